/*
 * Flattens block trees into text segments with source locators, and reads sheet names straight
 * from an XLSX archive for tables that lack a heading. The DOCX walk numbers blocks in reading
 * order and carries the current heading path along. The XLSX walk pairs each table with the
 * level-2 heading before it and makes one segment per row. Both return a single empty segment when
 * the blocks yield none.
 */
#include "knowledge/ingest/document_blocks.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/utf8.h"
#include "zip/zip_reader.h"

namespace ombrix::knowledge {
namespace {

// "xl/workbook.xml" lists sheets and a few settings; anything larger than
// this is not a workbook part worth reading for names.
constexpr std::uint64_t kMaxWorkbookXmlBytes = 8u << 20;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Empty values are removed before joining, so they leave no doubled spaces.
std::string cell_text(const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  std::copy_if(values.begin(), values.end(), std::back_inserter(kept), [](const auto& v) { return !v.empty(); });
  return join(kept, " ");
}

// Empty cells keep their separators here, so the columns stay recognisable; render_rows drops them
// instead.
std::string table_text(const TableBlock& table) {
  std::vector<std::string> rows;
  for (const auto& row : table.rows) {
    std::vector<std::string> cells;
    for (const auto& cell : row) cells.push_back(cell_text(cell));
    rows.push_back(join(cells, " | "));
  }
  return join(rows, "\n");
}

// Lists and containers make no segment themselves; the walk goes down into them with the same
// counter and heading path. An instance serves for one run, since run moves its segments out.
class DocxWalk {
 public:
  std::vector<ParsedSegment> run(const std::vector<DocBlock>& blocks) {
    walk(blocks);
    if (segments_.empty()) segments_.push_back(ParsedSegment{});
    return std::move(segments_);
  }

 private:
  void walk(const std::vector<DocBlock>& blocks) {
    // Each block type needs a visit overload, so a type added to the variant does not compile
    // until it has one.
    for (const auto& block : blocks) std::visit([&](const auto& b) { visit(b); }, block.value);
  }
  void visit(const HeadingBlock& heading) {
    // A heading replaces the path from its own level down: with the path A, B, C a level-2 heading
    // X cuts it to A and gives A, X.
    const auto depth = std::max<std::uint32_t>(heading.level, 1) - 1;
    if (path_.size() > depth) path_.resize(depth);
    path_.push_back(heading.text);
    emit(heading.text);
  }
  void visit(const ParagraphBlock& paragraph) { emit(paragraph.text); }
  void visit(const TableBlock& table) { emit(table_text(table)); }
  void visit(const VerbatimBlock& verbatim) { emit(verbatim.text); }
  void visit(const ListBlock& list) {
    for (const auto& item : list.items) walk(item);
  }
  void visit(const ContainerBlock& container) { walk(container.blocks); }

  void emit(std::string text) {
    // The counter stays at its maximum instead of wrapping round to 0.
    if (counter_ < std::numeric_limits<std::uint32_t>::max()) ++counter_;
    segments_.push_back({std::move(text), DocxLocator{counter_, counter_, path_}});
  }

  std::uint32_t counter_ = 0;
  std::vector<std::string> path_;
  std::vector<ParsedSegment> segments_;
};

// Names come from the first row alone, even when there are several header rows. Under the header
// "Name", "Age" a row "Ann", "30" becomes "Name: Ann | Age: 30".
std::vector<std::string> render_rows(const TableBlock& table) {
  std::vector<std::string> header;
  if (!table.rows.empty()) {
    for (const auto& cell : table.rows.front()) header.push_back(cell_text(cell));
  }
  std::vector<std::string> rendered;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const bool plain = table.header_rows == 0 || r < table.header_rows;
    std::vector<std::string> cells;
    for (std::size_t c = 0; c < table.rows[r].size(); ++c) {
      auto value = cell_text(table.rows[r][c]);
      if (value.empty()) continue;
      // Cells in header rows, in tables without a header, beyond the header's width or under an
      // empty header cell show just their value.
      const bool named = !plain && c < header.size() && !header[c].empty();
      cells.push_back(named ? header[c] + ": " + value : std::move(value));
    }
    // A row without values still gives an empty string, so positions keep matching row_numbers in
    // xlsx_row_segments.
    rendered.push_back(join(cells, " | "));
  }
  return rendered;
}

std::string decode_entities(std::string text) {
  // The ampersand has to come last: "&amp;lt;" stands for the text "&lt;" and would turn into "<"
  // if "&amp;" were decoded first.
  const std::pair<std::string_view, std::string_view> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, from)) {
      out.append(text, from, at - from);
      out += plain;
      from = at + entity.size();
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

std::optional<std::string> sheet_tag_name(std::string_view tag) {
  for (const char quote : {'"', '\''}) {
    const std::string key = std::string("name=") + quote;
    const auto at = tag.find(key);
    if (at == std::string_view::npos) continue;
    const auto start = at + key.size();
    const auto end = tag.find(quote, start);
    if (end == std::string_view::npos) return std::nullopt;
    return decode_entities(std::string(tag.substr(start, end - start)));
  }
  return std::nullopt;
}

}  // namespace

std::vector<ParsedSegment> docx_block_segments(const std::vector<DocBlock>& blocks) { return DocxWalk().run(blocks); }

std::vector<ParsedSegment> xlsx_row_segments(const std::vector<DocBlock>& blocks,
                                             const std::function<std::vector<std::string>()>& workbook_sheet_names) {
  std::vector<ParsedSegment> segments;
  std::optional<std::string> current;
  // The outer optional records whether the names were asked for, the inner one holds the answer.
  // No sheet or several sheets also count as an answer and are not asked for again.
  std::optional<std::optional<std::string>> single_sheet;  // asked at most once
  for (const auto& block : blocks) {
    if (const auto* heading = std::get_if<HeadingBlock>(&block.value)) {
      if (heading->level != 2) continue;
      current = trim_unicode_white_space(heading->text).empty() ? std::nullopt : std::optional(heading->text);
      continue;
    }
    const auto* table = std::get_if<TableBlock>(&block.value);
    if (!table) continue;
    // A heading names just one table. The name is taken away even when that table has no rows, so
    // a second table of the same sheet needs its heading repeated.
    auto sheet = std::exchange(current, std::nullopt);
    if (!sheet) {
      if (!single_sheet) {
        const auto names = workbook_sheet_names();
        single_sheet = names.size() == 1 ? std::optional(names.front()) : std::nullopt;
      }
      sheet = *single_sheet;
    }
    std::uint32_t row = 0;
    auto rendered = render_rows(*table);
    for (std::size_t r = 0; r < rendered.size(); ++r) {
      auto& text = rendered[r];
      // Given numbers win; rows beyond the list count on from the last number. Without a list the
      // rows are 1, 2, 3.
      if (r < table->row_numbers.size()) {
        row = table->row_numbers[r];
      } else if (row < std::numeric_limits<std::uint32_t>::max()) {
        ++row;
      }
      SourceLocator locator = sheet ? SourceLocator(XlsxRowsLocator{*sheet, row, row}) : SourceLocator{};
      segments.push_back({std::move(text), std::move(locator)});
    }
  }
  if (segments.empty()) segments.push_back(ParsedSegment{});
  return segments;
}

std::vector<std::string> sheet_names_from_workbook_xml(std::string_view xml) {
  std::vector<std::string> names;
  for (auto at = xml.find("<sheet"); at != std::string_view::npos; at = xml.find("<sheet", at + 6)) {
    const auto after = at + 6;
    if (after >= xml.size()) break;
    const char next = xml[after];
    // The character after the match has to end the tag name, which rules out "<sheets" and
    // "<sheetView".
    if (!(next == '/' || next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r')) continue;
    const auto close = xml.find('>', after);
    const auto tag = xml.substr(after, close == std::string_view::npos ? std::string_view::npos : close - after);
    if (auto name = sheet_tag_name(tag)) names.push_back(std::move(*name));
    // The next tag starts past this one's end, so unclosed tags cost one
    // pass, not one search to the end each.
    if (close == std::string_view::npos) break;
    // The loop adds 6 again, so the search resumes at close + 1. The subtraction cannot wrap,
    // because close lies at least 6 past the match.
    at = close - 6 + 1;
  }
  return names;
}

std::vector<std::string> workbook_sheet_names(std::string_view xlsx_bytes) {
  auto archive = ZipReader::open(xlsx_bytes);
  if (!archive) return {};
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    const auto& entry = archive->entry(i);
    // The first entry with this exact name decides: if it is a folder, cannot be read within the
    // size limit or is not valid UTF-8, the result is empty and no later entry is tried.
    if (entry.name != "xl/workbook.xml") continue;
    if (entry.is_folder()) return {};
    auto xml = archive->read_entry(i, kMaxWorkbookXmlBytes);
    if (!xml || !is_valid_utf8(*xml)) return {};
    return sheet_names_from_workbook_xml(*xml);
  }
  return {};
}

}  // namespace ombrix::knowledge
