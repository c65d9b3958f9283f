/*
 * Builds a minimal one-sheet XLSX package from constant XML parts, places it on disk as a
 * workbook's blank template, and writes a save's entries out as staged files. The package is
 * zipped once per process and the same string serves later calls. The template path is first
 * worked out from the host's data root and the checked id, then the disk is asked, and the package
 * is written just when no file is there. Template failures of every kind end in one
 * engine-unavailable envelope, so callers cannot tell a missing data root from a failed write.
 */
#include "spreadsheet_host/blank_workbook.h"

#include <stdexcept>

#include "core/atomic_file.h"
#include "spreadsheet_host/engine_errors.h"
#include "spreadsheet_host/sheets_host.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_host {

namespace {

// The part bodies below leave the XML declaration out; build_blank_package puts this in front of
// each one.
constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                          "\n";

// The xml default is plain application/xml, so the workbook, styles and sheet parts each need an
// Override with their own type. A part added to the package needs its entry here too, under its
// absolute part name.
constexpr std::string_view kContentTypes =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(</Types>)";

constexpr std::string_view kRootRelationships =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

// The sheet's r:id is resolved through kWorkbookRelationships, where rId1 is the worksheet, so the
// two constants must change together.
constexpr std::string_view kWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)";

// Targets are relative to the folder of xl/workbook.xml: worksheets/sheet1.xml means
// xl/worksheets/sheet1.xml.
constexpr std::string_view kWorkbookRelationships =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";

// Each count attribute must equal the number of its children. The fills none and gray125 are the
// two that spreadsheet programs expect in first and second place, so a custom fill would start at
// index 2.
constexpr std::string_view kStyles =
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(<dxfs count="0"/><tableStyles count="0" defaultTableStyle="TableStyleMedium2" defaultPivotStyle="PivotStyleLight16"/>)"
    R"(</styleSheet>)";

constexpr std::string_view kSheet =
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<dimension ref="A1"/><sheetViews><sheetView workbookViewId="0"/></sheetViews>)"
    R"(<sheetFormatPr defaultRowHeight="15"/><sheetData/></worksheet>)";

std::string build_blank_package() {
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"[Content_Types].xml", kContentTypes}, {"_rels/.rels", kRootRelationships},
      {"xl/workbook.xml", kWorkbook},         {"xl/_rels/workbook.xml.rels", kWorkbookRelationships},
      {"xl/styles.xml", kStyles},             {"xl/worksheets/sheet1.xml", kSheet},
  };
  ZipWriter writer;
  for (const auto& [name, body] : parts) {
    const std::string xml = std::string(kDeclaration) + std::string(body);
    // The inputs are constants, so a refusal here can only come from the program itself and is
    // thrown, not returned as a Result.
    if (auto added = writer.add_entry(name, xml); !added) throw std::logic_error("blank workbook part");
  }
  auto archive = writer.finish();
  if (!archive) throw std::logic_error("blank workbook package");
  return std::move(archive).value();
}

}  // namespace

const std::string& blank_workbook_package() {
  // A function-local static is initialised once even when several threads arrive together; if the
  // build throws, the next call tries again.
  static const std::string package = build_blank_package();
  return package;
}

Result<std::filesystem::path, ErrorEnvelope> locate_blank_template(const SheetsHost& host,
                                                                  std::string_view workbook_id) {
  const auto root = host.data_root();
  // The id is checked before it becomes a folder name in the path, so an id with a slash or dots
  // is refused here.
  if (!root || !is_storable_id(workbook_id)) return make_err(engine_unavailable_envelope());
  return workbook_folder(*root, workbook_id) / "session-blank.xlsx";
}

Result<std::filesystem::path, ErrorEnvelope> ensure_blank_template(FileSystem& fs, const SheetsHost& host,
                                                                  std::string_view workbook_id) {
  auto path = locate_blank_template(host, workbook_id);
  if (!path) return path;
  auto present = fs.exists(*path);
  // A failed look at the disk is a refusal and does not count as an absent file, which would lead
  // to a write over a template that may exist.
  if (!present) return make_err(engine_unavailable_envelope());
  if (*present) return path;
  // The folder has to exist first, because the atomic write creates its temporary file in it.
  if (!create_private_directories(fs, path->parent_path())) return make_err(engine_unavailable_envelope());
  if (!write_file_atomically(fs, *path, blank_workbook_package())) return make_err(engine_unavailable_envelope());
  return path;
}

Result<std::vector<nlohmann::json>, SaveFailureKind> write_staged_entry_file(
    FileSystem& fs, const std::filesystem::path& staging_folder, std::string_view prefix,
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<nlohmann::json> references;
  references.reserve(entries.size());
  for (std::size_t index = 0; index < entries.size(); ++index) {
    // File names come from the prefix and index alone; the entry's own name goes just into the
    // reference. With prefix p, the second entry lands in p-1.bin. Calls sharing a folder need
    // different prefixes, or they write the same names.
    const auto path = staging_folder / (std::string(prefix) + "-" + std::to_string(index) + ".bin");
    if (!write_file_atomically(fs, path, entries[index].second)) return make_err(SaveFailureKind::Io);
    references.push_back({{"name", entries[index].first}, {"contentPath", path.string()}});
  }
  return references;
}

}  // namespace ombrix::spreadsheet_host
