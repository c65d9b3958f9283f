#pragma once
// Builds small workbook packages in memory for the inspection tests.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zip/zip_writer.h"

namespace ombrix::ooxml::testing {

inline const std::string kMinimalStyles =
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)"
    R"(<fills count="1"><fill><patternFill patternType="none"/></fill></fills>)"
    R"(<borders count="1"><border/></borders>)"
    R"(<cellXfs count="1"><xf fontId="0" fillId="0" borderId="0" numFmtId="0"/></cellXfs>)"
    R"(</styleSheet>)";

inline std::string worksheet(const std::string& inner) {
  return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
         inner + "</worksheet>";
}

// Entries by name; the defaults make a valid one-sheet package.
struct PackageBuilder {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"xl/workbook.xml",
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
       R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
       R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
       R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
       R"(</Relationships>)"},
      {"xl/styles.xml", kMinimalStyles},
      {"xl/worksheets/sheet1.xml", worksheet("<sheetData/>")},
  };

  PackageBuilder& set(const std::string& name, std::string data) {
    for (auto& entry : entries) {
      if (entry.first == name) {
        entry.second = std::move(data);
        return *this;
      }
    }
    entries.emplace_back(name, std::move(data));
    return *this;
  }
  PackageBuilder& remove(const std::string& name) {
    std::erase_if(entries, [&](const auto& entry) { return entry.first == name; });
    return *this;
  }
  std::string build(const std::map<std::string, ZipEntrySettings>& settings = {}) const {
    ZipWriter writer;
    for (const auto& [name, data] : entries) {
      const auto found = settings.find(name);
      auto added = writer.add_entry(name, data, found == settings.end() ? ZipEntrySettings{}
                                                                          : found->second);
      if (!added) return {};
    }
    auto archive = writer.finish();
    return archive ? std::move(archive).value() : std::string();
  }
};

}  // namespace ombrix::ooxml::testing
