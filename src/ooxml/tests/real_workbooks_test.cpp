// Workbooks written by openpyxl and re-saved by LibreOffice, inspected here
// and read by openpyxl: both readings must agree cell by cell.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "grid/a1_reference.h"
#include "ooxml/effective_style.h"
#include "ooxml/number_formats.h"
#include "ooxml/workbook_package.h"
#include "ooxml/theme_colors.h"

namespace ombrix::ooxml {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The scripts are run from the source tree whose path the build passes in as OMBRIX_SOURCE_DIR, so
// the working directory of the test binary does not matter.
const fs::path kScripts = fs::path(OMBRIX_SOURCE_DIR) / "src" / "ooxml" / "tests" / "fixtures";

// Binary mode keeps the bytes of a ZIP archive unchanged. A file that cannot be opened gives an
// empty string rather than an error, so a missing package would show up later as a failed
// inspection.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The command goes through the shell, which the callers rely on for redirection and for chaining
// with "&&". Status zero alone counts as success.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The two readings of one file side by side: package holds the raw bytes of the .xlsx for our
// inspector, openpyxl the JSON that the dump script printed for the same file. Both come from the
// same path, which is what allows sheets and cells to be paired.
struct Fixture {
  std::string name;
  std::string package;
  json openpyxl;
};

// Made once for the suite: one openpyxl workbook, and one LibreOffice call
// that re-saves it and converts a CSV file.
class RealWorkbooks : public ::testing::Test {
 protected:
  // A missing tool or failed script is only noted in skip_reason_ here; SetUp turns the note into
  // a skip for each test. A missing LibreOffice is no reason to skip: it merely leaves fixtures_
  // with the openpyxl entry alone.
  static void SetUpTestSuite() {
    if (!fs::exists("/usr/bin/python3") || !run("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null")) {
      skip_reason_ = "python3-openpyxl is not installed";
      return;
    }
    // The process id keeps test binaries that run side by side out of each other's directory. An
    // earlier process may have had the same id, so whatever it left behind is removed before the
    // directories are made.
    dir_ = fs::temp_directory_path() / ("ombrix-xlsx-fixtures-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "in");
    fs::create_directories(dir_ / "out");
    const std::string python = "/usr/bin/python3 ";
    // The script takes two output paths. The CSV goes straight into "in", where LibreOffice will
    // pick it up, while the workbook stays beside it so that the untouched file remains available
    // as its own fixture.
    if (!run(python + (kScripts / "make_workbook.py").string() + " " +
             (dir_ / "openpyxl.xlsx").string() + " " + (dir_ / "in" / "lo_csv.csv").string())) {
      skip_reason_ = "the fixture script failed";
      return;
    }
    std::vector<std::string> names = {"openpyxl"};
    // LibreOffice names its result after the input file. The copy therefore carries the fixture
    // name already, and out/lo_resaved.xlsx cannot be confused with the original openpyxl.xlsx.
    fs::copy_file(dir_ / "openpyxl.xlsx", dir_ / "in" / "lo_resaved.xlsx");
    if (run("command -v soffice >/dev/null")) {
      // A profile directory of its own keeps this call apart from a LibreOffice that the user has
      // open, which would otherwise hold the lock on the default profile. Lying inside dir_, the
      // profile is removed together with the rest.
      const std::string soffice =
          "cd " + dir_.string() + " && soffice --headless -env:UserInstallation=file://" +
          (dir_ / "profile").string() +
          " --convert-to xlsx --outdir out in/lo_resaved.xlsx in/lo_csv.csv >/dev/null 2>&1";
      if (run(soffice)) {
        // Both results are copied before either name is added, so the two LibreOffice fixtures
        // exist together or not at all. A test that has found lo_resaved may therefore insist on
        // lo_csv.
        fs::copy_file(dir_ / "out" / "lo_resaved.xlsx", dir_ / "lo_resaved.xlsx");
        fs::copy_file(dir_ / "out" / "lo_csv.xlsx", dir_ / "lo_csv.xlsx");
        names.push_back("lo_resaved");
        names.push_back("lo_csv");
      }
    }
    for (const auto& name : names) {
      const fs::path xlsx = dir_ / (name + ".xlsx");
      const fs::path dump = dir_ / (name + ".json");
      // The dump is the script's standard output, redirected to a file. One package that openpyxl
      // cannot read skips the whole suite, since without the second reading there is nothing to
      // compare.
      if (!run(python + (kScripts / "dump_workbook.py").string() + " " + xlsx.string() + " > " +
               dump.string())) {
        skip_reason_ = "openpyxl could not read " + name;
        return;
      }
      std::ifstream in(dump);
      fixtures_.push_back(Fixture{name, read_file(xlsx), json::parse(in)});
    }
  }
  static void TearDownTestSuite() {
    // dir_ is still empty when openpyxl was not found, because the setup returns before naming a
    // directory; nothing was created then.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    // GTEST_SKIP in SetUp also keeps the test body from running, so the bodies may use
    // fixture("openpyxl") without checking for null.
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  // The pointer leads into fixtures_, which does not change once the suite is set up, so it stays
  // valid for the length of a test. Null means that the file was not made on this machine.
  static const Fixture* fixture(const std::string& name) {
    for (const auto& f : fixtures_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }

  static inline fs::path dir_;
  // Empty means that the tests may run.
  static inline std::string skip_reason_;
  static inline std::vector<Fixture> fixtures_;
};

// JSON null is how a Python None arrives. It becomes nullopt so that it compares equal to an
// attribute our reader did not find; a value that is neither null nor a string throws.
std::optional<std::string> text_or_none(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// openpyxl's colour record against ours. openpyxl gives a pattern fill the
// colour "00000000" where the part states none.
void expect_color(const json& theirs, const std::optional<StyleColor>& ours, const std::string& where) {
  if (!ours) {
    const json unset = {{"rgb", "00000000"}};
    EXPECT_TRUE(theirs.is_null() || theirs == unset) << where << ": " << theirs;
    return;
  }
  if (const auto* rgb = std::get_if<RgbColor>(&*ours)) {
    // A fatal assertion inside a helper leaves only that helper. It protects the look-up on the
    // next line, and the caller goes on with the remaining fields of the cell.
    ASSERT_TRUE(theirs.contains("rgb")) << where << ": " << theirs;
    // openpyxl reports eight digits with the alpha first, and ours has dropped them: "FFFF0000" is
    // normalized to "#FF0000" before the comparison.
    EXPECT_EQ(normalize_hex_color(theirs["rgb"].get<std::string>()), rgb->text) << where;
  } else if (const auto* theme = std::get_if<ThemeColor>(&*ours)) {
    ASSERT_TRUE(theirs.contains("theme")) << where << ": " << theirs;
    EXPECT_EQ(theirs["theme"].get<std::uint32_t>(), theme->index) << where;
    EXPECT_DOUBLE_EQ(theirs["tint"].get<double>(), theme->tint) << where;
  } else if (const auto* indexed = std::get_if<IndexedColor>(&*ours)) {
    ASSERT_TRUE(theirs.contains("indexed")) << where << ": " << theirs;
    EXPECT_EQ(theirs["indexed"].get<std::uint32_t>(), indexed->index) << where;
  } else {
    EXPECT_TRUE(theirs.contains("auto")) << where << ": " << theirs;
  }
}

// A side that we do not record must be null in the dump as well. The null check comes before the
// fields are read, so that a side only we report fails with its location.
void expect_side(const json& theirs, const std::optional<PoolBorderSide>& ours, const std::string& where) {
  if (!ours) {
    EXPECT_TRUE(theirs.is_null()) << where << ": " << theirs;
    return;
  }
  ASSERT_FALSE(theirs.is_null()) << where;
  EXPECT_EQ(theirs["style"], ours->style) << where;
  expect_color(theirs["color"], ours->color, where + ".color");
}

// Sheets are paired by position and cells by row and column; merges, pane, sizes and theme follow.
// A fatal assertion ends the comparison of this file, while plain expectations let it continue and
// report further differences.
void compare_with_openpyxl(const Fixture& f, const XlsxPackageInspection& inspection) {
  const StylePool& pool = inspection.styles;
  const json& sheets = f.openpyxl["sheets"];
  // The loop below indexes our sheets with openpyxl's count, so the two counts must match first.
  ASSERT_EQ(inspection.sheets.size(), sheets.size()) << f.name;
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    const InspectedSheet& sheet = inspection.sheets[s];
    const json& theirs = sheets[s];
    const std::string at = f.name + "!" + sheet.name;
    EXPECT_EQ(sheet.name, theirs["name"]);

    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> styles;
    // Turned into a map because the look-ups come from openpyxl's list. Our positions count from
    // zero, cell A1 being row 0 and column 0, so the dump has to count the same way to be found
    // here.
    for (const auto& cell : sheet.cells) styles[{cell.row, cell.column}] = cell.style;
    for (const auto& cell : theirs["cells"]) {
      const std::uint32_t row = cell["row"];
      const std::uint32_t column = cell["column"];
      const std::string where = at + "!" + grid::format_a1_cell(row, column);
      const auto found = styles.find({row, column});
      ASSERT_NE(found, styles.end()) << where;
      // Each id is checked against its pool before it is used as an index: the cell's style
      // against cell_xfs, then the font and fill ids of that format.
      ASSERT_LT(found->second, pool.cell_xfs.size()) << where;
      const CellXf& xf = pool.cell_xfs[found->second];

      ASSERT_LT(xf.font_id, pool.fonts.size()) << where;
      const PoolFont& font = pool.fonts[xf.font_id];
      EXPECT_EQ(cell["font"]["b"], font.bold) << where;
      EXPECT_EQ(cell["font"]["i"], font.italic) << where;
      // Converting a JSON null to double would throw, hence the test for null first. A font
      // without a size is nullopt on both sides.
      EXPECT_EQ(cell["font"]["sz"].is_null() ? std::nullopt : std::optional<double>(cell["font"]["sz"]),
                font.size) << where;
      EXPECT_EQ(text_or_none(cell["font"]["name"]), font.name) << where;
      EXPECT_EQ(text_or_none(cell["font"]["scheme"]), font.scheme) << where;
      expect_color(cell["font"]["color"], font.color, where + ".font");

      ASSERT_LT(xf.fill_id, pool.fills.size()) << where;
      const PoolFill& fill = pool.fills[xf.fill_id];
      // A fill that states no pattern type and one that says "none" look the same in a sheet, so
      // both readings fall back to "none" here.
      EXPECT_EQ(text_or_none(cell["fill"]["patternType"]).value_or("none"), fill.pattern_type.value_or("none"))
          << where;
      expect_color(cell["fill"]["fgColor"], fill.fg_color, where + ".fill");

      const json& alignment = cell["alignment"];
      // Stands in for a format without an alignment element. openpyxl must then report no
      // horizontal or vertical value and the default for wrapping.
      const XfAlignment none;
      const XfAlignment& ours = xf.alignment ? *xf.alignment : none;
      EXPECT_EQ(text_or_none(alignment["horizontal"]), ours.horizontal) << where;
      EXPECT_EQ(text_or_none(alignment["vertical"]), ours.vertical) << where;
      EXPECT_EQ(alignment["wrap"], ours.wrap_text) << where;

      const PoolBorder no_border;
      // Unlike fonts and fills, borders may be absent from the pool altogether. An id outside it
      // counts as a border without sides, and openpyxl has to report four null sides for the cell.
      const PoolBorder& border = xf.border_id < pool.borders.size() ? pool.borders[xf.border_id] : no_border;
      expect_side(cell["border"]["left"], border.left, where + ".left");
      expect_side(cell["border"]["right"], border.right, where + ".right");
      expect_side(cell["border"]["top"], border.top, where + ".top");
      expect_side(cell["border"]["bottom"], border.bottom, where + ".bottom");

      // openpyxl renumbers declared codes that equal a built-in one, so the
      // codes are compared, not the ids.
      if (const auto code = number_format_code_of_xf(pool, found->second)) {
        EXPECT_EQ(cell["numberFormat"], *code) << where;
      } else {
        // No code is acceptable only for an id that the format itself defines, which a file may
        // use without declaring it.
        EXPECT_TRUE(is_builtin_number_format(xf.num_fmt_id)) << where;
      }
    }

    std::vector<std::string> merges;
    // A reference that cannot be normalized is kept with a "?" in front, so it breaks the
    // comparison visibly instead of dropping out of the list.
    for (const auto& ref : sheet.merges) merges.push_back(grid::normalize_merge_range(ref).value_or("?" + ref));
    // Our merges come in file order, which a re-saving program is free to change. Sorting makes
    // the order irrelevant, provided the dump is sorted too.
    std::sort(merges.begin(), merges.end());
    EXPECT_EQ(json(merges), theirs["merges"]) << at;

    const json& pane = theirs["pane"];
    if (!pane.is_null() && pane["state"] == "frozen") {
      ASSERT_TRUE(sheet.frozen_pane) << at;
      // A frozen pane may state one direction only; the split that is left out is null in the dump
      // and zero in ours.
      EXPECT_EQ(sheet.frozen_pane->x_split, pane["xSplit"].is_null() ? 0 : pane["xSplit"].get<double>()) << at;
      EXPECT_EQ(sheet.frozen_pane->y_split, pane["ySplit"].is_null() ? 0 : pane["ySplit"].get<double>()) << at;
    } else {
      EXPECT_FALSE(sheet.frozen_pane) << at;
    }

    for (const auto& column : sheet.columns) {
      if (!column.width) continue;
      const bool listed = std::any_of(theirs["columns"].begin(), theirs["columns"].end(), [&](const json& d) {
        // openpyxl counts columns from one, ours from zero: our run 0-2 has to be listed as min 1
        // and max 3. Runs without a width were passed over above.
        return d["min"] == column.min + 1 && d["max"] == column.max + 1 && d["width"] == *column.width;
      });
      EXPECT_TRUE(listed) << at << " column " << column.min << "-" << column.max;
    }
    std::map<std::uint32_t, const InspectedRow*> rows;
    for (const auto& row : sheet.rows) rows[row.row] = &row;
    for (const auto& row : theirs["rows"]) {
      // A row to which openpyxl gives no height need not have an entry in ours, so only sized rows
      // are looked up.
      if (row["ht"].is_null()) continue;
      const auto found = rows.find(row["row"].get<std::uint32_t>());
      ASSERT_NE(found, rows.end()) << at << " row " << row["row"];
      EXPECT_EQ(found->second->height, row["ht"].get<double>()) << at << " row " << row["row"];
      EXPECT_EQ(found->second->hidden, row["hidden"].get<bool>()) << at << " row " << row["row"];
    }
  }

  const json& theme = f.openpyxl["theme"];
  if (theme.is_null()) {
    EXPECT_TRUE(inspection.theme_colors.empty()) << f.name;
  } else {
    // The slots are indexed below, so the count is settled first. A workbook with a theme has all
    // twelve slots, even those that state no colour.
    ASSERT_EQ(inspection.theme_colors.size(), 12u) << f.name;
    for (std::size_t slot = 0; slot < 12; ++slot) {
      const std::string name(kThemeSlotNames[slot]);
      // A slot missing from the dump becomes empty text, which is how our reader marks a slot
      // without a colour it can read.
      EXPECT_EQ(inspection.theme_colors[slot], theme.value(name, std::string())) << f.name << " " << name;
    }
  }
}

TEST_F(RealWorkbooks, InspectionAgreesWithOpenpyxl) {
  // Without this the loop would pass on an empty list.
  ASSERT_FALSE(fixtures_.empty());
  for (const auto& f : fixtures_) {
    SCOPED_TRACE(f.name);
    auto inspection = inspect_xlsx_package(f.package);
    ASSERT_TRUE(inspection.ok()) << inspection.error();
    EXPECT_TRUE(validate_style_pool(*inspection).empty()) << f.name;
    compare_with_openpyxl(f, *inspection);
  }
  if (!fixture("lo_resaved")) std::cout << "LibreOffice is not installed: only the openpyxl file\n";
}

// Turns the A1 text into a zero-based position and searches the sheet's cells for it. A missing
// cell is recorded as a failure, yet a default style is returned so that the other expectations in
// the test still run.
EffectiveCellStyle style_at(const XlsxPackageInspection& inspection, std::size_t sheet, const char* cell) {
  const auto position = grid::parse_stored_a1_cell(cell).value();
  for (const auto& c : inspection.sheets[sheet].cells) {
    if (c.row == position.row && c.column == position.column) return derive_effective_style(inspection, c.style);
  }
  ADD_FAILURE() << "no cell " << cell;
  return {};
}

TEST_F(RealWorkbooks, EffectiveStylesOfTheOpenpyxlWorkbook) {
  const auto inspection = inspect_xlsx_package(fixture("openpyxl")->package).value();
  ASSERT_EQ(inspection.sheets.size(), 3u);
  // Covers two things at once: text outside ASCII, and an ampersand that XML has to store as an
  // entity.
  EXPECT_EQ(inspection.sheets[2].name, "第三 & more");
  const auto a1 = style_at(inspection, 0, "A1");
  EXPECT_EQ(a1.bold, true);
  EXPECT_EQ(a1.font_size, 14.0);
  EXPECT_EQ(a1.font_family, "Arial");
  // openpyxl's default theme: accent1 4F81BD lightened by 40 % in RGB.
  EXPECT_EQ(style_at(inspection, 0, "B1").text_color, "#95B3D7");
  EXPECT_EQ(style_at(inspection, 0, "B1").italic, true);
  EXPECT_EQ(style_at(inspection, 0, "D1").background_color, "#FFFF00");
  EXPECT_EQ(style_at(inspection, 0, "E1").background_color, "#00FF00");
  EXPECT_FALSE(style_at(inspection, 0, "C2").background_color);
  // openpyxl stores "0.00%", "#,##0.00", "mm-dd-yy" and "@" as the built-in
  // ids 10, 4, 14 and 49 without declaring them: no code, so no class.
  for (const char* builtin : {"F1", "G1", "I1", "J1"}) {
    EXPECT_FALSE(style_at(inspection, 0, builtin).number_format) << builtin;
  }
  EXPECT_EQ(style_at(inspection, 0, "H1").number_format, "number:decimals=3");
  const auto a2 = style_at(inspection, 0, "A2");
  EXPECT_EQ(a2.horizontal_align, "center");
  EXPECT_EQ(a2.vertical_align, "center");
  EXPECT_EQ(a2.wrap, true);
  const auto b2 = style_at(inspection, 0, "B2").border.value();
  EXPECT_EQ(b2.top, (BorderSide{"thin", "#000000"}));
  // The side has a style but no colour. It stays nullopt and is not filled in with black, unlike
  // the top side, whose black is stated.
  EXPECT_EQ(b2.left, (BorderSide{"medium", std::nullopt}));
  EXPECT_EQ(b2.bottom, (BorderSide{"dashed", std::nullopt}));
  EXPECT_EQ(style_at(inspection, 1, "B3").text_color, "#FF0000");
  EXPECT_EQ(style_at(inspection, 2, "C5").text_color, "#123456");

  const InspectedSheet& data = inspection.sheets[0];
  // The first number is the frozen columns, the second the frozen rows: one column and two rows
  // here, two columns and no rows on the next sheet.
  EXPECT_EQ(data.frozen_pane, (FrozenPane{1, 2}));
  EXPECT_EQ(inspection.sheets[1].frozen_pane, (FrozenPane{2, 0}));
  EXPECT_EQ(data.merges, (std::vector<std::string>{"A4:C5"}));
  // Positions count from zero, so this is the sixth row of the sheet.
  const auto hidden = std::find_if(data.rows.begin(), data.rows.end(), [](const auto& r) { return r.row == 5; });
  if (hidden != data.rows.end()) {
    EXPECT_TRUE(hidden->hidden);
  }
}

TEST_F(RealWorkbooks, LibreOfficeKeepsWhatTheProofCompares) {
  const Fixture* resaved = fixture("lo_resaved");
  if (resaved == nullptr) GTEST_SKIP() << "LibreOffice is not installed";
  const auto inspection = inspect_xlsx_package(resaved->package).value();
  // Both sides of this comparison are our own readings, one taken before LibreOffice re-saved the
  // workbook and one after.
  const auto before = inspect_xlsx_package(fixture("openpyxl")->package).value();
  ASSERT_EQ(inspection.sheets.size(), 3u);
  // What the session sees in the openpyxl file, LibreOffice's package shows
  // without drift for the cells both write.
  for (const char* cell : {"A1", "D1", "E1", "H1", "A2"}) {
    const auto expected = style_at(before, 0, cell);
    EffectiveCellStyle stated;  // the fields a session reports reliably
    stated.bold = expected.bold;
    stated.italic = expected.italic;
    stated.font_size = expected.font_size;
    stated.background_color = expected.background_color;
    stated.horizontal_align = expected.horizontal_align;
    stated.wrap = expected.wrap;
    stated.number_format = expected.number_format;
    // Seven fields were copied into the stated style. The font family, text colour, vertical
    // alignment and border are left at their defaults.
    EXPECT_EQ(diff_effective_styles(stated, style_at(inspection, 0, cell)), std::vector<FieldDrift>{}) << cell;
  }
  // Headless conversions drop view settings such as the frozen pane.
  EXPECT_EQ(inspection.sheets[0].merges, (std::vector<std::string>{"A4:C5"}));

  const Fixture* csv = fixture("lo_csv");
  ASSERT_NE(csv, nullptr);
  const auto converted = inspect_xlsx_package(csv->package).value();
  ASSERT_EQ(converted.sheets.size(), 1u);
  EXPECT_EQ(converted.sheets[0].cells.size(), 9u);
}

// Takes the first 64 palette entries straight from the installed openpyxl. Its entries begin with
// two alpha digits, which the slice c[2:] removes, and the "#" is put back for the comparison.
TEST_F(RealWorkbooks, IndexedPaletteMatchesOpenpyxl) {
  const fs::path out = dir_ / "palette.txt";
  ASSERT_TRUE(run("/usr/bin/python3 -c \"from openpyxl.styles.colors import COLOR_INDEX; "
                  "print(' '.join(c[2:] for c in COLOR_INDEX[:64]))\" > " + out.string()));
  std::istringstream words(read_file(out));
  std::string word;
  std::uint32_t index = 0;
  // The index is declared outside the loop so that its final value tells how many words were read;
  // a short output would otherwise pass unnoticed.
  for (; words >> word; ++index) EXPECT_EQ(indexed_palette_color(index), "#" + word) << index;
  EXPECT_EQ(index, 64u);
}

}  // namespace
}  // namespace ombrix::ooxml
