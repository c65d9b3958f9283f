// Exports that keep the compressed runs of rows of earlier exports: an edit
// costs the runs it changes, and what comes out is, entry for entry, what a
// full write of the same model gives, after edits of every kind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/tests/apply_ops.h"
#include "spreadsheet_engine/workbook_edits.h"
#include "spreadsheet_engine/workbook_loader.h"
#include "spreadsheet_engine/worker_pool.h"
#include "spreadsheet_engine/worksheet_io.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_engine {
namespace {

using nlohmann::json;

constexpr std::uint32_t kRows = 30'000;
constexpr std::uint64_t kCells = 3 * kRows;

std::string data_sheet() {
  std::string part =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  for (std::uint32_t r = 1; r <= kRows; ++r) {
    const std::string n = std::to_string(r);
    part += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + std::to_string(r % 97) + "</v></c><c r=\"B" + n +
            "\" t=\"inlineStr\"><is><t>item " + n + "</t></is></c><c r=\"C" + n + "\"><f>A" + n + "*2</f><v>" +
            std::to_string(2 * (r % 97)) + "</v></c></row>";
  }
  return part + "</sheetData></worksheet>";
}

// A package of the parts every one needs (content types naming the
// overrides `types`, the root relationships) and `parts`.
std::string package_of(const std::string& types, const std::vector<std::pair<std::string, std::string>>& parts) {
  ZipWriter writer;
  const auto add = [&](std::string_view name, std::string_view content) {
    EXPECT_TRUE(writer.add_entry(name, content).ok());
  };
  add("[Content_Types].xml",
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)" +
          types + "</Types>");
  add("_rels/.rels",
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  for (const auto& [name, content] : parts) add(name, content);
  auto bytes = writer.finish();
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::string();
}

// The workbook part's relationships, to the targets of `links` ("rIdN" ->
// type and target).
std::string workbook_rels(const std::string& links) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
         links + "</Relationships>";
}

// Two sheets, a styles part and no shared strings: the edits below create
// the shared strings part, a third sheet and new cell formats.
std::string package() {
  return package_of(
      R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
      R"(<Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
      R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)",
      {{"xl/_rels/workbook.xml.rels",
        workbook_rels(
            R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
            R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/>)"
            R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)")},
       {"xl/workbook.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
        R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
        R"(<sheet name="Data" sheetId="1" r:id="rId1"/><sheet name="Notes" sheetId="2" r:id="rId2"/></sheets></workbook>)"},
       {"xl/styles.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)"
        R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
        R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
        R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
        R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs></styleSheet>)"},
       {"xl/worksheets/sheet1.xml", data_sheet()},
       {"xl/worksheets/sheet2.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
        R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>note</t></is></c></row></sheetData></worksheet>)"}});
}

using testing::ops_of;

// Every entry's name and decompressed content, in order.
std::vector<std::pair<std::string, std::string>> contents(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  auto archive = ZipReader::open(bytes);
  EXPECT_TRUE(archive.ok());
  if (!archive) return out;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto content = archive->read_entry(i, std::uint64_t{1} << 30);
    EXPECT_TRUE(content.ok()) << archive->entry(i).name;
    out.emplace_back(archive->entry(i).name, content.ok() ? *content : std::string());
  }
  return out;
}

// The number of entries whose name or content differs (a missing or extra
// entry counts as one).
std::size_t differences(const std::string& a, const std::string& b) {
  const auto left = contents(a);
  const auto right = contents(b);
  std::size_t out = left.size() > right.size() ? left.size() - right.size() : right.size() - left.size();
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    if (left[i] != right[i]) {
      ADD_FAILURE() << "entry " << left[i].first << " / " << right[i].first << " differs";
      ++out;
    }
  }
  return out;
}

// The worksheet entries whose reported pieces do not make up the entry's
// data exactly (a head, runs of ascending rows, a tail), or that have none.
std::size_t unmatched_piece_layouts(const WrittenPackage& written) {
  auto archive = ZipReader::open(written.bytes);
  if (!archive) return 1;
  std::size_t out = 0;
  for (const auto& info : archive->entries()) {
    if (!info.name.starts_with("xl/worksheets/sheet")) continue;
    const auto found = written.worksheet_pieces.find(info.name);
    if (found == written.worksheet_pieces.end()) continue;  // copied from the base
    const auto& pieces = found->second;
    std::uint64_t bytes = 0;
    bool ordered = pieces.size() >= 2 && !pieces.front().rows && !pieces.back().rows;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      bytes += pieces[i].deflated_bytes;
      if (i == 0 || i + 1 == pieces.size()) continue;
      ordered = ordered && pieces[i].rows && pieces[i].first_row <= pieces[i].last_row &&
                (i == 1 || pieces[i - 1].last_row < pieces[i].first_row);
    }
    if (!ordered || bytes != info.compressed_size) {
      ADD_FAILURE() << info.name << " pieces do not make up the entry";
      ++out;
    }
  }
  return out;
}

class ExportRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = load_workbook(base_, {}, nullptr, pool_.poster());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    workbook_ = std::move(loaded).value();
  }

  // As the engine's sessions apply a batch: the cache told what it changed.
  void apply(const json& operations) {
    log_ = UndoLog{};
    auto applied = apply_batch(workbook_, "1", ops_of(operations), log_);
    ASSERT_TRUE(applied) << operations.dump() << ": " << applied.error().message;
    note_batch_changes(runs_, workbook_, log_);
  }

  // The export with the cache beside a full write of the same model: the
  // number of differing entries, and the cells each wrote as text.
  struct Compared {
    std::size_t differences = 0;
    std::uint64_t incremental_cells = 0;
    std::uint64_t full_cells = 0;
    std::uint64_t runs_digested = 0;  // by the export with the cache
    std::uint64_t rows_measured = 0;  // by the export with the cache
  };
  Compared export_both() {
    auto incremental = export_workbook(workbook_, base_, ExportOptions{.poster = pool_.poster(), .runs = &runs_});
    auto full = export_workbook(workbook_, base_, ExportOptions{.poster = pool_.poster()});
    EXPECT_TRUE(incremental.ok() && full.ok());
    if (!incremental.ok() || !full.ok()) return {1, 0, 0, 0};
    EXPECT_EQ(unmatched_piece_layouts(*incremental), 0u);
    EXPECT_EQ(incremental->worksheet_pieces, full->worksheet_pieces);
    return {differences(incremental->bytes, full->bytes) + unlike_whole_writes(*incremental),
            incremental->cells_written, full->cells_written, incremental->runs_digested,
            incremental->rows_measured};
  }

  // The rewritten worksheet entries whose text is not what the writer
  // gives for the whole sheet at once, which finds the used area from every
  // cell.
  std::size_t unlike_whole_writes(const WrittenPackage& written) {
    std::size_t out = 0;
    for (const auto& [name, content] : contents(written.bytes)) {
      if (!written.worksheet_pieces.contains(name)) continue;
      const Sheet* sheet = nullptr;
      for (const Sheet& candidate : workbook_.sheets) {
        if (candidate.part_path == name) sheet = &candidate;
      }
      if (sheet == nullptr || content != write_worksheet(*sheet)) {
        ADD_FAILURE() << name << " is not the sheet written whole";
        ++out;
      }
    }
    return out;
  }

  // The used area the exported part of sheet `part` states.
  std::string stated_area(std::string_view part) {
    auto written = export_workbook(workbook_, base_, ExportOptions{.poster = pool_.poster(), .runs = &runs_});
    EXPECT_TRUE(written.ok());
    if (!written.ok()) return {};
    EXPECT_EQ(unlike_whole_writes(*written), 0u);
    last_rows_measured_ = written->rows_measured;
    for (const auto& [name, content] : contents(written->bytes)) {
      if (name != part) continue;
      const auto at = content.find("<dimension ref=\"");
      if (at == std::string::npos) return "none";
      const auto end = content.find('"', at + 16);
      return content.substr(at + 16, end - at - 16);
    }
    return "no part";
  }

  std::uint64_t last_rows_measured_ = 0;

  const std::string base_ = package();
  WorkerPool pool_{4};
  Workbook workbook_;
  WorksheetRunCache runs_;
  UndoLog log_;
};

TEST_F(ExportRuns, AOneCellEditWritesOnlyTheRunItFallsInAfterTheFirstExport) {
  apply(json::parse(R"([{"type":"cell.set","range":"A20000","value":5}])"));
  const Compared first = export_both();
  EXPECT_EQ(first.differences, 0u);
  EXPECT_EQ(first.incremental_cells, kCells);  // nothing kept yet
  EXPECT_EQ(first.full_cells, kCells);
  EXPECT_GE(first.runs_digested, 6u);  // every run read
  EXPECT_EQ(first.rows_measured, kRows);

  // The cell and its dependent lie in one run; the sheet holds several.
  // Only that run is read: the others are known unchanged since the last
  // export without being read again.
  for (const char* range : {"A20001", "A3", "B29999"}) {
    SCOPED_TRACE(range);
    apply(json::array({{{"type", "cell.set"}, {"range", range}, {"value", 7}}}));
    const Compared next = export_both();
    EXPECT_EQ(next.differences, 0u);
    EXPECT_GT(next.incremental_cells, 0u);
    EXPECT_LE(next.incremental_cells, kCells / 6);
    EXPECT_EQ(next.full_cells, kCells);
    EXPECT_EQ(next.runs_digested, 1u);
    // The used area is that of the runs kept with their bytes and of the
    // one read again.
    EXPECT_GT(next.rows_measured, 0u);
    EXPECT_LE(next.rows_measured, kRows / 6);
  }
  // An export with nothing changed since writes and reads no run.
  const Compared unchanged = export_both();
  EXPECT_EQ(unchanged.incremental_cells, 0u);
  EXPECT_EQ(unchanged.runs_digested, 0u);
  EXPECT_EQ(unchanged.rows_measured, 0u);
  // Two batches between exports: the runs of both are read.
  apply(json::parse(R"([{"type":"cell.set","range":"A2","value":1}])"));
  apply(json::parse(R"([{"type":"cell.set","range":"A29000","value":1}])"));
  const Compared two = export_both();
  EXPECT_EQ(two.differences, 0u);
  EXPECT_EQ(two.runs_digested, 2u);
}

// A formula's result stored in a run other than the edited cell's is a
// change of that run too; a row entry added inside a run, or after the
// last, changes the runs' rows. Whatever the cache cannot tell from a
// batch's rows (an undo, a rollback, a change of the sheet's layout) makes
// the next export read every run again.
TEST_F(ExportRuns, RunsChangedByResultsNewRowsAndWholeSheetChangesAreReadAgain) {
  apply(json::parse(R"J([{"type":"formula.set","range":"D25000","formula":"=A5*3"}])J"));
  ASSERT_EQ(export_both().differences, 0u);
  struct Case {
    const char* batch;
    std::uint64_t least_runs;  // read by the export after it
    std::uint64_t most_runs;
  };
  const Case cases[] = {
      {R"J([{"type":"cell.set","range":"A5","value":11}])J", 2, 2},  // A5's run and D25000's
      {R"J([{"type":"cell.set","range":"E40000","value":1}])J", 1, 1},  // a row after the last
      {R"J([{"type":"range.write","range":"A30500:B30501","values":[[1,"x"],[2,"y"]]}])J", 1, 2},
      {R"J([{"type":"row.insert","at":100,"count":1}])J", 7, 100},  // rows below move
      {R"J([{"type":"cell.set","range":"B7","value":"after the insert"}])J", 1, 1},
      {R"J([{"type":"range.merge","range":"G1:H2"}])J", 7, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch);
    apply(json::parse(c.batch));
    const Compared compared = export_both();
    EXPECT_EQ(compared.differences, 0u);
    EXPECT_GE(compared.runs_digested, c.least_runs);
    EXPECT_LE(compared.runs_digested, c.most_runs);
  }
  // Rolled back, as an undo does: the cache is told nothing of its rows.
  apply(json::parse(R"J([{"type":"cell.set","range":"A12000","value":99}])J"));
  roll_back(workbook_, log_);
  runs_.forget_layouts();
  const Compared undone = export_both();
  EXPECT_EQ(undone.differences, 0u);
  EXPECT_GE(undone.runs_digested, 7u);
}

TEST_F(ExportRuns, EveryKindOfEditGivesTheContentOfAFullWrite) {
  const char* batches[] = {
      R"J([{"type":"cell.set","range":"A20000","value":5}])J",
      R"J([{"type":"cell.set","range":"B3","value":"new text"},{"type":"cell.clear","range":"A7"}])J",
      R"J([{"type":"formula.set","range":"D5","formula":"=SUM(A1:A10)"}])J",
      R"J([{"type":"range.write","range":"A10:B11","values":[[1,"x"],[true,null]]}])J",
      R"J([{"type":"range.style","range":"A100:B120","style":{"bold":true}}])J",
      R"J([{"type":"range.style","range":"A29990","style":{"italic":true,"backgroundColor":"#FFEE00"}}])J",
      R"J([{"type":"row.insert","at":1000,"count":2}])J",
      R"J([{"type":"row.delete","at":500,"count":1}])J",
      R"J([{"type":"column.insert","at":1,"count":1}])J",
      R"J([{"type":"column.delete","at":1,"count":1}])J",
      R"J([{"type":"range.merge","range":"E1:F2"},{"type":"sheet.freeze","frozenRows":1,"frozenColumns":1}])J",
      R"J([{"type":"range.unmerge","range":"E1:F2"}])J",
      R"J([{"type":"sheet.create","name":"Extra"},{"type":"cell.set","range":"Extra!A1","value":3}])J",
      R"J([{"type":"sheet.rename","sheetId":"2","name":"Renamed"}])J",
      R"J([{"type":"cell.set","range":"Renamed!B2","value":"in the renamed sheet"}])J",
      R"J([{"type":"sheet.remove","sheetId":"2"}])J",
      R"J([{"type":"row.delete","at":0,"count":5}])J",
      R"J([{"type":"cell.set","range":"A25000","value":-1.5}])J",
  };
  std::uint64_t incremental = 0, full = 0;
  for (const char* batch : batches) {
    SCOPED_TRACE(batch);
    apply(json::parse(batch));
    const Compared compared = export_both();
    EXPECT_EQ(compared.differences, 0u);
    incremental += compared.incremental_cells;
    full += compared.full_cells;
  }
  EXPECT_LT(incremental, full);
}

// The used area a part states is put together from the areas kept with
// each run's bytes: it must still be the area of every cell after edits
// that grow or shrink it at any side, move it, empty a sheet, or are
// taken back. Each export is also checked against the sheet written whole.
TEST_F(ExportRuns, TheStatedUsedAreaFollowsEveryEdit) {
  constexpr std::string_view kData = "xl/worksheets/sheet1.xml";
  EXPECT_EQ(stated_area(kData), "none");  // unedited: copied from the base, which states none
  // Every row entry: the sheet's and row 35000's, kept without cells once
  // its cell is cleared.
  constexpr std::uint64_t kAll = kRows + 1;
  struct Case {
    const char* batch;
    std::string_view part;
    const char* area;
    std::uint64_t most_rows_measured;
  };
  const Case cases[] = {
      {R"J([{"type":"cell.set","range":"A1","value":5}])J", kData, "A1:C30000", kRows},
      // A cell written right of the area, then below it.
      {R"J([{"type":"cell.set","range":"E15000","value":1}])J", kData, "A1:E30000", kRows / 6},
      {R"J([{"type":"cell.set","range":"A35000","value":2}])J", kData, "A1:E35000", kRows / 6},
      // The cells at the far side cleared: the area shrinks back.
      {R"J([{"type":"cell.clear","range":"E15000"}])J", kData, "A1:C35000", kRows / 6},
      {R"J([{"type":"cell.clear","range":"A35000"}])J", kData, "A1:C30000", kRows / 6},
      // The first row and the first column emptied.
      {R"J([{"type":"cell.clear","range":"A1:C1"}])J", kData, "A2:C30000", kRows / 6},
      {R"J([{"type":"cell.clear","range":"A1:A30000"}])J", kData, "B2:C30000", kAll},
      {R"J([{"type":"column.insert","at":0,"count":2}])J", kData, "D2:E30000", kAll},
      {R"J([{"type":"row.insert","at":0,"count":3}])J", kData, "D5:E30003", kAll},
      {R"J([{"type":"row.delete","at":0,"count":10}])J", kData, "D1:E29993", kAll},
      {R"J([{"type":"column.delete","at":0,"count":3}])J", kData, "A1:B29993", kAll},
      // A sheet whose only cell goes, and a new sheet with one cell.
      {R"J([{"type":"cell.clear","range":"Notes!A1"}])J", "xl/worksheets/sheet2.xml", "A1", 1},
      {R"J([{"type":"sheet.create","name":"Extra"},{"type":"cell.set","range":"Extra!C7","value":3}])J",
       "xl/worksheets/sheet3.xml", "C7", kAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch);
    apply(json::parse(c.batch));
    EXPECT_EQ(stated_area(c.part), c.area);
    EXPECT_LE(last_rows_measured_, c.most_rows_measured);
  }
  // Taken back, as an undo does, then written again as before.
  apply(json::parse(R"J([{"type":"cell.set","range":"Z40000","value":1}])J"));
  EXPECT_EQ(stated_area(kData), "A1:Z40000");
  roll_back(workbook_, log_);
  runs_.forget_layouts();
  EXPECT_EQ(stated_area(kData), "A1:B29993");
  apply(json::parse(R"J([{"type":"cell.set","range":"Z40000","value":1}])J"));
  EXPECT_EQ(stated_area(kData), "A1:Z40000");
  EXPECT_LE(last_rows_measured_, kRows / 6);
}

// A batch taken back restores the sheet's pools, whose slots the next
// batch fills with other texts: a run must be known by what it holds, not
// by where its texts sit. Row 20000's formula reads a cell of another run,
// so only its text result tells the two batches apart there; the
// rows the batches insert lie in later runs.
TEST_F(ExportRuns, TextsThatReuseTheSlotsOfATakenBackBatchAreWrittenAnew) {
  apply(json::parse(R"J([{"type":"formula.set","range":"D20000","formula":"=B5&\"\""}])J"));
  ASSERT_EQ(export_both().differences, 0u);
  for (const char* text : {"alpha", "omega", "alpha"}) {
    SCOPED_TRACE(text);
    // The row insert makes the batch keep the whole sheet for its rollback.
    apply(json::array({{{"type", "row.insert"}, {"at", 29000}}, {{"type", "cell.set"}, {"range", "B5"}, {"value", text}}}));
    EXPECT_EQ(export_both().differences, 0u);
    // Taken back unexported: the next batch's result takes this one's slot.
    roll_back(workbook_, log_);
    runs_.forget_layouts();
  }
  EXPECT_EQ(export_both().differences, 0u);
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine

namespace ombrix::spreadsheet_engine {
namespace {

// A sheet reading its texts from a shared-strings part of `strings` items,
// as the office tools write them: `prefix` names the main namespace's prefix
// ("" for none) and `counts` whether the root tag states its counts.
std::string package_with_shared_strings(std::uint32_t strings, const std::string& prefix, bool counts) {
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string xmlns = prefix.empty() ? "xmlns=\"" + ns + "\"" : "xmlns:" + prefix.substr(0, prefix.size() - 1) + "=\"" + ns + "\"";
  std::string sst = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" "\n<" + prefix + "sst " + xmlns;
  if (counts) sst += " count=\"" + std::to_string(strings) + "\" uniqueCount=\"" + std::to_string(strings) + "\"";
  sst += ">";
  std::string sheet = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  for (std::uint32_t i = 0; i < strings; ++i) {
    const std::string n = std::to_string(i + 1);
    // A string with runs of formatting among the plain ones.
    sst += i == 7 ? "<" + prefix + "si><" + prefix + "r><" + prefix + "t>rich " + n + "</" + prefix + "t></" + prefix +
                        "r></" + prefix + "si>"
                  : "<" + prefix + "si><" + prefix + "t>loaded " + n + "</" + prefix + "t></" + prefix + "si>";
    sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(i) + "</v></c><c r=\"B" + n +
             "\"><v>" + n + "</v></c></row>";
  }
  sst += "</" + prefix + "sst>";
  sheet += "</sheetData></worksheet>";
  return package_of(
      R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
      R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)",
      {{"xl/_rels/workbook.xml.rels",
        workbook_rels(
            R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
            R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)")},
       {"xl/workbook.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
        R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
        R"(<sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
       {"xl/worksheets/sheet1.xml", sheet},
       {"xl/sharedStrings.xml", sst}});
}

// The strings a shared-strings part held when loaded are compressed once per
// session: each later export after a text edit compresses only its own head
// and the strings edits added, and writes the content a full write gives.
TEST(ExportSharedStrings, TextEditsCompressOnlyTheStringsTheyAdd) {
  struct Base {
    const char* name;
    std::string prefix;
    bool counts;
  };
  const Base bases[] = {{"plain", "", true}, {"prefixed, no counts", "x:", false}};
  struct Step {
    const char* operations;
    bool cuts_loaded;  // the loaded strings are cut out and compressed by this export
  };
  const Step steps[] = {
      {R"([{"type":"cell.set","range":"A1","value":"new one"}])", true},
      {R"([{"type":"cell.set","range":"A2","value":"new two"}])", false},
      {R"([{"type":"cell.set","range":"B3","value":42}])", false},
      {R"([{"type":"cell.set","range":"A4","value":"new one"},{"type":"cell.set","range":"C9","value":"<&> \"q\""}])",
       false},
      {R"([{"type":"cell.clear","range":"A5:A9"}])", false},
  };
  WorkerPool pool{2};
  for (const Base& base_case : bases) {
    SCOPED_TRACE(base_case.name);
    const std::string base = package_with_shared_strings(3000, base_case.prefix, base_case.counts);
    auto loaded = load_workbook(base, {}, nullptr, pool.poster());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    Workbook workbook = std::move(loaded).value();
    WorksheetRunCache runs;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.operations);
      UndoLog log;
      ASSERT_TRUE(apply_batch(workbook, "1", ops_of(json::parse(step.operations)), log));
      note_batch_changes(runs, workbook, log);
      auto incremental = export_workbook(workbook, base, ExportOptions{.poster = pool.poster(), .runs = &runs});
      auto full = export_workbook(workbook, base, ExportOptions{.poster = pool.poster()});
      ASSERT_TRUE(incremental.ok() && full.ok());
      EXPECT_EQ(differences(incremental->bytes, full->bytes), 0u);
      EXPECT_EQ(incremental->loaded_strings_compressed > 30'000, step.cuts_loaded) << incremental->loaded_strings_compressed;
      if (!step.cuts_loaded) {
        EXPECT_EQ(incremental->loaded_strings_compressed, 0u);
      }
    }
    // Taken back: the strings the batch added are no longer written.
    UndoLog log;
    ASSERT_TRUE(apply_batch(workbook, "1", ops_of(json::parse(R"([{"type":"cell.set","range":"A6","value":"gone"}])")), log));
    roll_back(workbook, log);
    runs.forget_layouts();
    auto incremental = export_workbook(workbook, base, ExportOptions{.poster = pool.poster(), .runs = &runs});
    auto full = export_workbook(workbook, base, ExportOptions{.poster = pool.poster()});
    ASSERT_TRUE(incremental.ok() && full.ok());
    EXPECT_EQ(differences(incremental->bytes, full->bytes), 0u);
    EXPECT_EQ(incremental->loaded_strings_compressed, 0u);
    for (const auto& [name, content] : contents(incremental->bytes)) {
      if (name != "xl/sharedStrings.xml") continue;
      EXPECT_NE(content.find("rich 8"), std::string::npos);
      EXPECT_NE(content.find(">new two<"), std::string::npos);
      EXPECT_NE(content.find("&lt;&amp;&gt;"), std::string::npos);
      EXPECT_EQ(content.find(">gone<"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
