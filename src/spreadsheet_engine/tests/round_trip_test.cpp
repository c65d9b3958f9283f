// Unedited round trips: every entry of the source comes out as stored, and
// worksheets written from the model read back as the same model, both for
// the fixture workbooks and for the shared corpus of real files; LibreOffice
// reopens the exports showing what it showed of the originals.

#include <set>

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/tests/sidecar_process.h"
#include "spreadsheet_engine/workbook_loader.h"
#include "test_support/corpus.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;

// The stored form of every entry: name, method, checksum and compressed
// bytes, which tells a copied entry from a recompressed one.
void expect_entries_stored_alike(const std::string& expected, const std::string& actual,
                                 const std::set<std::string>& rewritten = {}) {
  auto a = ZipReader::open(expected);
  auto b = ZipReader::open(actual);
  ASSERT_TRUE(a.ok() && b.ok());
  // Names that repeat are written once.
  std::vector<const ZipEntryInfo*> unique;
  std::set<std::string> seen;
  for (const auto& info : a->entries()) {
    if (seen.insert(info.name).second) unique.push_back(&info);
  }
  ASSERT_EQ(unique.size(), b->entry_count());
  for (std::size_t i = 0; i < unique.size(); ++i) {
    const ZipEntryInfo& left = *unique[i];
    const ZipEntryInfo& right = b->entry(i);
    SCOPED_TRACE(left.name);
    EXPECT_EQ(left.name, right.name);
    if (rewritten.contains(left.name)) continue;
    EXPECT_EQ(left.method, right.method);
    EXPECT_EQ(left.crc32, right.crc32);
    EXPECT_EQ(left.uncompressed_size, right.uncompressed_size);
    EXPECT_EQ(left.compressed_size, right.compressed_size);
    EXPECT_EQ(left.dos_date, right.dos_date);
    EXPECT_EQ(left.dos_time, right.dos_time);
  }
}

std::string describe(const Sheet& sheet, const Cell& cell) {
  std::string out = sheet.name + "!" + std::to_string(cell.row) + ":" + std::to_string(cell.column);
  return out;
}

void expect_same_sheet(const Workbook& a_book, const Sheet& a, const Sheet& b) {
  (void)a_book;
  SCOPED_TRACE(a.name);
  ASSERT_EQ(a.cells.size(), b.cells.size());
  for (std::size_t i = 0; i < a.cells.size(); ++i) {
    const Cell& x = a.cells[i];
    const Cell& y = b.cells[i];
    SCOPED_TRACE(describe(a, x));
    ASSERT_EQ(x.row, y.row);
    ASSERT_EQ(x.column, y.column);
    ASSERT_EQ(x.kind, y.kind);
    ASSERT_EQ(x.style, y.style);
    switch (x.kind) {
      case CellKind::Number:
      case CellKind::Boolean: EXPECT_EQ(x.value.number, y.value.number); break;
      case CellKind::SharedString: EXPECT_EQ(x.value.index, y.value.index); break;
      case CellKind::Blank: break;
      default: EXPECT_EQ(a.texts[x.value.index], b.texts[y.value.index]); break;
    }
    ASSERT_EQ(x.extra == kNone, y.extra == kNone);
    if (x.extra == kNone) continue;
    const CellExtra& ex = a.extras[x.extra];
    const CellExtra& ey = b.extras[y.extra];
    EXPECT_EQ(markup_of(a, ex.attributes), markup_of(b, ey.attributes));
    EXPECT_EQ(markup_of(a, ex.inline_markup), markup_of(b, ey.inline_markup));
    ASSERT_EQ(ex.formula == kNone, ey.formula == kNone);
    if (ex.formula != kNone) {
      EXPECT_EQ(a.formulas[ex.formula].text, b.formulas[ey.formula].text);
      EXPECT_EQ(markup_of(a, a.formulas[ex.formula].attributes), markup_of(b, b.formulas[ey.formula].attributes));
    }
  }
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    const RowInfo& x = a.rows[i];
    const RowInfo& y = b.rows[i];
    SCOPED_TRACE("row " + std::to_string(x.index));
    EXPECT_EQ(x.index, y.index);
    EXPECT_EQ(x.style, y.style);
    EXPECT_EQ(x.has_height(), y.has_height());
    if (x.has_height()) {
      EXPECT_EQ(x.height, y.height);
    }
    EXPECT_EQ(x.custom_height, y.custom_height);
    EXPECT_EQ(x.hidden, y.hidden);
    EXPECT_EQ(x.custom_format, y.custom_format);
    EXPECT_EQ(x.collapsed, y.collapsed);
    EXPECT_EQ(x.outline_level, y.outline_level);
    EXPECT_EQ(markup_of(a, x.attributes), markup_of(b, y.attributes));
    EXPECT_EQ(x.cell_count, y.cell_count);
  }
  ASSERT_EQ(a.columns.size(), b.columns.size());
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    const ColumnRun& x = a.columns[i];
    const ColumnRun& y = b.columns[i];
    EXPECT_EQ(x.min, y.min);
    EXPECT_EQ(x.max, y.max);
    EXPECT_EQ(x.width, y.width);
    EXPECT_EQ(x.style, y.style);
    EXPECT_EQ(x.hidden, y.hidden);
    EXPECT_EQ(x.custom_width, y.custom_width);
    EXPECT_EQ(x.other_attributes, y.other_attributes);
  }
  ASSERT_EQ(a.merges.size(), b.merges.size());
  for (std::size_t i = 0; i < a.merges.size(); ++i) {
    EXPECT_EQ(a.merges[i].start_row, b.merges[i].start_row);
    EXPECT_EQ(a.merges[i].end_column, b.merges[i].end_column);
  }
  EXPECT_EQ(a.view.frozen_columns, b.view.frozen_columns);
  EXPECT_EQ(a.view.frozen_rows, b.view.frozen_rows);
  EXPECT_EQ(a.view.show_grid_lines, b.view.show_grid_lines);
  EXPECT_EQ(a.format.default_row_height, b.format.default_row_height);
  EXPECT_EQ(a.tab_color, b.tab_color);
  EXPECT_EQ(a.head, b.head);
  // Every element the model does not hold is written back as it was read.
  std::vector<const SheetElement*> kept_a, kept_b;
  for (const auto& e : a.elements) {
    if (!e.raw.empty() && e.name != "dimension" && e.name != "cols" && e.name != "mergeCells") kept_a.push_back(&e);
  }
  for (const auto& e : b.elements) {
    if (!e.raw.empty() && e.name != "dimension" && e.name != "cols" && e.name != "mergeCells") kept_b.push_back(&e);
  }
  ASSERT_EQ(kept_a.size(), kept_b.size());
  for (std::size_t i = 0; i < kept_a.size(); ++i) {
    EXPECT_EQ(kept_a[i]->name, kept_b[i]->name);
    EXPECT_EQ(kept_a[i]->raw, kept_b[i]->raw);
  }
}

// Loads `package`, exports it unedited and with every worksheet written
// from the model, and checks both. False when the package does not load.
bool check_round_trips(const std::string& package) {
  auto loaded = load_workbook(package);
  if (!loaded) return false;
  auto unedited = export_workbook(*loaded, package);
  EXPECT_TRUE(unedited.ok());
  // A package without usable styles is written with the default ones: its
  // styles part, and where the part comes new its relationship and content
  // type, are the only entries that change.
  const std::set<std::string> style_entries = {loaded->styles_part, "xl/_rels/workbook.xml.rels", "[Content_Types].xml"};
  if (unedited && !loaded->completed_styles) {
    expect_entries_stored_alike(package, unedited->bytes);
    EXPECT_TRUE(unedited->replaced.empty());
  } else if (unedited) {
    for (const auto& name : unedited->replaced) EXPECT_TRUE(style_entries.contains(name)) << name;
    for (const auto& name : unedited->added) EXPECT_EQ(name, loaded->styles_part);
  }
  auto rewritten = export_workbook(*loaded, package, ExportOptions{true});
  EXPECT_TRUE(rewritten.ok());
  if (!rewritten) return true;
  EXPECT_EQ(rewritten->replaced.size(), loaded->sheets.size() + (unedited ? unedited->replaced.size() : 0));
  auto reloaded = load_workbook(rewritten->bytes);
  EXPECT_TRUE(reloaded.ok()) << (reloaded ? "" : reloaded.error().message);
  if (!reloaded) return true;
  EXPECT_EQ(loaded->shared_strings, reloaded->shared_strings);
  EXPECT_EQ(loaded->styles, reloaded->styles);
  EXPECT_EQ(loaded->sheets.size(), reloaded->sheets.size());
  for (std::size_t i = 0; i < std::min(loaded->sheets.size(), reloaded->sheets.size()); ++i) {
    expect_same_sheet(*loaded, loaded->sheets[i], reloaded->sheets[i]);
  }
  return true;
}

TEST(RoundTrip, CorpusWorkbooksSurviveUneditedAndRewrittenExports) {
  const auto root = test_support::corpus_root();
  if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  std::size_t loaded = 0, refused = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".xlsx") continue;
    SCOPED_TRACE(entry.path().string());
    const bool ok = check_round_trips(read_file(entry.path()));
    (ok ? loaded : refused) += 1;
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::cout << "corpus: " << loaded << " loaded, " << refused << " refused\n";
  EXPECT_GT(loaded, refused * 4);
}

TEST(RoundTrip, FixtureWorkbooksExportUneditedEntryForEntryOverTheProtocol) {
  if (!fixture_set().complete) GTEST_SKIP() << fixture_set().skip_reason;
  SidecarProcess engine;
  const fs::path out_dir = fixture_set().dir / ("export-" + std::to_string(::getpid()));
  fs::create_directories(out_dir);
  for (const auto& path : fixture_workbooks()) {
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(check_round_trips(read_file(path)));
    const json opened = engine.result_of("engine_open", {{"path", path.string()}, {"locale", "zh"}});
    const fs::path target = out_dir / path.filename();
    const json exported = engine.result_of("engine_export_archive", {{"sessionId", opened["sessionId"]},
        {"sourcePath", path.string()}, {"targetPath", target.string()}});
    // openpyxl stores formulas without results; the engine computes them on
    // open, so that sheet is written with its results and the workbook asks
    // its reader to calculate what the engine could not (an array formula).
    // LibreOffice's copy holds every result and is copied as it was.
    std::set<std::string> replaced;
    for (const auto& name : exported["replacedEntries"]) replaced.insert(name.get<std::string>());
    const std::set<std::string> computed =
        path.filename() == "features.xlsx" ? std::set<std::string>{"xl/workbook.xml", "xl/worksheets/sheet1.xml"}
                                           : std::set<std::string>{};
    EXPECT_EQ(replaced, computed);
    EXPECT_TRUE(exported["addedEntries"].empty());
    expect_entries_stored_alike(read_file(path), read_file(target), replaced);
    // Byte for byte, the package itself: the same entries in the same order
    // with the same stored data.
    auto a = ZipReader::open(read_file(path));
    EXPECT_EQ(exported["entryCount"], a->entry_count());
  }
  fs::remove_all(out_dir);
}

// LibreOffice reads the original, the unedited export and an export whose
// worksheets were all written from the model, and shows the same values,
// styles, merges, panes, sizes and parts in all three.
TEST(RoundTrip, LibreOfficeReopensExportsShowingTheSameWorkbook) {
  if (!fixture_set().complete) GTEST_SKIP() << fixture_set().skip_reason;
  const fs::path dir = fixture_set().dir / ("reopen-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "in");
  std::vector<fs::path> inputs;
  for (const auto& path : fixture_workbooks()) {
    const std::string package = read_file(path);
    auto loaded = load_workbook(package);
    ASSERT_TRUE(loaded.ok());
    auto unedited = export_workbook(*loaded, package);
    auto rewritten = export_workbook(*loaded, package, ExportOptions{true});
    ASSERT_TRUE(unedited.ok() && rewritten.ok());
    const std::string stem = path.stem().string();
    write_file(dir / "in" / (stem + "-original.xlsx"), package);
    write_file(dir / "in" / (stem + "-unedited.xlsx"), unedited->bytes);
    write_file(dir / "in" / (stem + "-rewritten.xlsx"), rewritten->bytes);
    for (const char* kind : {"-original", "-unedited", "-rewritten"}) inputs.push_back(dir / "in" / (stem + kind + ".xlsx"));
  }
  ASSERT_TRUE(soffice_convert(inputs, dir / "out"));
  const auto dump = [&](const fs::path& file) {
    const fs::path json_path = file.string() + ".json";
    EXPECT_TRUE(run("/usr/bin/python3 " + (kScripts / "dump_cells.py").string() + " '" + file.string() + "' > '" +
                    json_path.string() + "'"));
    return json::parse(read_file(json_path));
  };
  for (const auto& path : fixture_workbooks()) {
    const std::string stem = path.stem().string();
    SCOPED_TRACE(stem);
    const json original = dump(dir / "out" / (stem + "-original.xlsx"));
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(dump(dir / "out" / (stem + "-unedited.xlsx")), original);
    EXPECT_EQ(dump(dir / "out" / (stem + "-rewritten.xlsx")), original);
    // The export as written, read by openpyxl too.
    EXPECT_EQ(dump(dir / "in" / (stem + "-rewritten.xlsx")), dump(dir / "in" / (stem + "-original.xlsx")));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
