#pragma once
// Which entries of an XLSX package still name a sheet the way references
// do: "Data!A1", "'Q 1'!A1" (the quote also written as &apos;), a pivot
// source's sheet="Data". A name that is only part of a longer sheet name,
// or that stands in a cell's text, is not a reference and is not reported.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "zip/zip_reader.h"

namespace ombrix::test_support {

inline std::string xml_escaped(std::string_view text, bool attribute) {
  std::string out;
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"' && attribute) out += "&quot;";
    else out += c;
  }
  return out;
}

// True when `text` holds `form` at a position where a reference could start
// (not inside a longer name).
inline bool holds_reference(std::string_view text, std::string_view form, bool bare) {
  for (std::size_t at = text.find(form); at != std::string_view::npos; at = text.find(form, at + 1)) {
    if (!bare || at == 0) return true;
    const unsigned char before = static_cast<unsigned char>(text[at - 1]);
    // "]" ends the book of an external reference: "[1]Data!A1" names another workbook's sheet.
    const bool name_char = std::isalnum(before) || before == '_' || before == '.' || before == '\'' || before == ']' ||
                           before >= 0x80;
    if (!name_char) return true;
  }
  return false;
}

inline std::vector<std::string> entries_naming_sheet(std::string_view package, std::string_view name) {
  std::string quoted = "'";
  for (const char c : name) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  quoted += "'";
  const std::string text_name = xml_escaped(name, false);
  const std::string text_quoted = xml_escaped(quoted, false);
  std::string entity_quoted;
  for (const char c : text_quoted) entity_quoted += c == '\'' ? std::string("&apos;") : std::string(1, c);
  const std::string source = "sheet=\"" + xml_escaped(name, true) + "\"";
  std::vector<std::string> out;
  auto archive = ZipReader::open(package);
  if (!archive) return out;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    const std::string& entry = archive->entry(i).name;
    if (!entry.ends_with(".xml") && !entry.ends_with(".rels") && !entry.ends_with(".vml")) continue;
    if (entry.ends_with("sharedStrings.xml")) continue;  // cell texts, never references
    auto content = archive->read_entry(i, std::size_t{1} << 28);
    if (!content) continue;
    std::string text = std::move(*content);
    // A link to another file names that file's sheets.
    if (entry.ends_with(".rels")) {
      for (std::size_t at = text.find("<Relationship "); at != std::string::npos; at = text.find("<Relationship ", at)) {
        const std::size_t end = text.find('>', at);
        if (end == std::string::npos) break;
        if (text.substr(at, end - at).find("TargetMode=\"External\"") != std::string::npos) text.erase(at, end + 1 - at);
        else at = end;
      }
    }
    if (holds_reference(text, text_name + "!", true) || holds_reference(text, text_quoted + "!", false) ||
        holds_reference(text, entity_quoted + "!", false) || holds_reference(text, source, false)) {
      out.push_back(entry);
    }
  }
  return out;
}

}  // namespace ombrix::test_support
