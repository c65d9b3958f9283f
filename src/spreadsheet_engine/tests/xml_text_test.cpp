// Cell texts that XML cannot hold as they are: written in SpreadsheetML's
// "_xHHHH_" form and read back as the same text, literal escapes kept
// literal, every rewritten part well formed, and a package that a faulty
// writer left with raw forbidden bytes opened and written out repaired.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ooxml/workbook_package.h"
#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/tests/sidecar_process.h"
#include "spreadsheet_engine/xml_text.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Output is compared byte for byte and then parsed, so a wrong escape and a malformed one fail
// separately. An underscore is escaped only where the text after it would read as an escape:
// "_x0000_" gains "_x005F", while "_x00_" (two digits) and "_xZZZZ_" (not hex) stay as they are.
TEST(CellText, WrittenInEscapedFormAndReadBackUnchanged) {
  struct Case {
    std::string text;
    std::string stored;
  };
  // Literals are split after a hex escape because C++ takes every following hex digit into it:
  // "\x01b" would be the single byte 0x1B. The s suffix keeps the length of "\0", which would
  // otherwise be an empty string. A carriage return needs "&#13;" because an XML parser turns a
  // raw one into a line feed.
  const Case cases[] = {
      {"a\x01" "b", "a_x0001_b"},
      {"\0"s, "_x0000_"},
      {"tab\tline\ncr\r", "tab\tline\ncr&#13;"},
      {"v\x0B" "f\x0C" "e\x1F", "v_x000B_f_x000C_e_x001F_"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "_xFFFE__xFFFF_"},
      {"_x0000_", "_x005F_x0000_"},
      {"_x005F_", "_x005F_x005F_"},
      {"_x00_ _xZZZZ_ x_", "_x00_ _xZZZZ_ x_"},
      {"<&>\"'", "&lt;&amp;&gt;\"'"},
      {"中文，全角", "中文，全角"},
      {"😀", "😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string out;
    append_cell_text(out, c.text);
    EXPECT_EQ(out, c.stored);
    WellFormedCheck check;
    check.feed("<t>" + out + "</t>");
    EXPECT_EQ(check.finish(), "");
  }
  // Reading decodes escapes as other producers write them: lower-case
  // digits, surrogate pairs; a lone surrogate stays as written.
  EXPECT_EQ(decode_cell_text("_x005F_x0000_"), "_x0000_");
  EXPECT_EQ(decode_cell_text("a_x000d_b_x000A_"), "a\rb\n");
  // The halves combine to one character: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
  EXPECT_EQ(decode_cell_text("_xD83D__xDE00_"), "😀");
  // "_x0041" lacks the closing underscore, so it is no escape and must not become "A".
  EXPECT_EQ(decode_cell_text("_xD800_ and _x0041"), "_xD800_ and _x0041");
  EXPECT_EQ(first_forbidden_character("ok\x01"), "U+0001");
  EXPECT_EQ(first_forbidden_character("\xEF\xBF\xBE"), "U+FFFE");
  EXPECT_EQ(first_forbidden_character("正常 text\t"), "");
}

// The repair has to carry state between feeds, since a forbidden character may be split over two
// of them. Only the joined output is compared, so the test leaves open which call returns the
// bytes of a split character.
TEST(CellText, RepairEscapesRawForbiddenBytesAcrossPieces) {
  ForbiddenCharacterRepair repair;
  std::string out(repair.feed("<t>a\x01"));
  out += repair.feed("\xEF");  // U+FFFE cut after its first byte
  // The first two bytes complete U+FFFE. The next character starts with the same byte, EF, but is
  // an allowed full-width comma, so the lead byte alone must not decide.
  out += repair.feed("\xBF\xBE\xEF\xBC\x8C</t>");
  out += repair.finish();
  EXPECT_EQ(out, "<t>a_x0001__xFFFE_，</t>");
  EXPECT_TRUE(repair.repaired());

  ForbiddenCharacterRepair clean;
  EXPECT_EQ(clean.feed("<t>plain\ttext</t>"), "<t>plain\ttext</t>");
  EXPECT_FALSE(clean.repaired());
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ombrix-cell-text-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so the path is taken from the buffer only after the
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Maps entry names to their contents. A package that cannot be opened fails the test and gives an
// empty map; an entry that cannot be read is left out.
std::map<std::string, std::string> package_entries(const std::string& bytes) {
  std::map<std::string, std::string> out;
  auto archive = ZipReader::open(bytes);
  EXPECT_TRUE(archive.ok());
  if (!archive) return out;
  const ooxml::PackageEntryIndex index(*archive);
  for (const auto& info : archive->entries()) {
    auto content = ooxml::read_package_entry(index, info.name, 1u << 30);
    // Two layers are checked before the double dereference: the read itself, then the content it
    // may hold.
    if (content && *content) out[info.name] = **content;
  }
  return out;
}

// Entries are written in the map's name order, not in the order of the package they came from. A
// failed finish gives an empty string.
std::string package_of(const std::map<std::string, std::string>& entries) {
  ZipWriter writer;
  for (const auto& [name, content] : entries) EXPECT_TRUE(writer.add_entry(name, content).ok());
  auto bytes = writer.finish();
  return bytes.ok() ? *bytes : std::string();
}

void expect_xml_parts_well_formed(const std::string& package) {
  for (const auto& [name, content] : package_entries(package)) {
    if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
    WellFormedCheck check;
    check.feed(content);
    EXPECT_EQ(check.finish(), "") << name;
  }
}

// GoogleTest builds a new fixture object for each test, so engine process and directory are not
// shared between tests.
class CellTextThroughTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixture_set().complete) GTEST_SKIP() << fixture_set().skip_reason;
  }

  std::string open(const fs::path& file) {
    return engine_.result_of("engine_open", {{"path", file.string()}, {"locale", "zh"}})["sessionId"];
  }
  // The column is zero-based (9 is J, 10 is K) and the end row inclusive: six rows read 0 to 5.
  // Rows must be at least 1, or the unsigned subtraction wraps. Values keep the order of the
  // reply's cells.
  json read_column(const std::string& session, std::uint32_t column, std::uint32_t rows) {
    const json read = engine_.result_of("engine_read", {{"sessionId", session}, {"sheetId", "1"},
        {"range", {{"startRow", 0}, {"endRow", rows - 1}, {"startColumn", column}, {"endColumn", column}}}});
    json values = json::array();
    for (const auto& cell : read["cells"]) values.push_back(cell["value"]);
    return values;
  }
  std::string export_to(const std::string& session, const fs::path& source, const fs::path& target) {
    const json exported = engine_.call("engine_export_archive",
        {{"sessionId", session}, {"sourcePath", source.string()}, {"targetPath", target.string()}});
    EXPECT_EQ(exported["ok"], true) << exported.dump();
    return read_file(target);
  }

  SidecarProcess engine_;
  TempDir dir_;
};

TEST_F(CellTextThroughTheEngine, ForbiddenCharactersAndLiteralEscapesSurviveExportAndReopen) {
  const fs::path source = fixture_set().dir / "features.xlsx";
  const std::string session = open(source);
  // The explicit length 7 carries the text past its embedded NUL, where a plain literal would end
  // at "nul".
  const json texts = {"a\u0001b", std::string("nul\0end", 7), "v\u000Bt", "\uFFFE", "_x0000_", "_x005F_x0000_"};
  json operations = json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    operations.push_back({{"type", "cell.set"}, {"range", "J" + std::to_string(i + 1)}, {"value", texts[i]}});
  }
  // A formula's cached text result goes through the same form.
  operations.push_back({{"type", "formula.set"}, {"range", "K1"}, {"formula", "=J1&\"!\""}});
  const json applied = engine_.call("engine_apply", {{"sessionId", session}, {"sheetId", "1"}, {"atomic", true},
                                                     {"operations", operations}});
  ASSERT_EQ(applied["ok"], true) << applied.dump();
  // Reading before the export tells a text damaged by the edit from one damaged by writing or
  // reopening.
  EXPECT_EQ(read_column(session, 9, texts.size()), texts);

  const std::string package = export_to(session, source, dir_.path() / "texts.xlsx");
  expect_xml_parts_well_formed(package);
  const std::string reopened = open(dir_.path() / "texts.xlsx");
  EXPECT_EQ(read_column(reopened, 9, texts.size()), texts);
  EXPECT_EQ(read_column(reopened, 10, 1), json::array({"a\u0001b!"}));
}

TEST_F(CellTextThroughTheEngine, APackageWithRawForbiddenBytesOpensAndExportsRepaired) {
  const fs::path source = fixture_set().dir / "features.xlsx";
  const std::string session = open(source);
  const json applied = engine_.call("engine_apply", {{"sessionId", session}, {"sheetId", "1"}, {"atomic", true},
      {"operations", {{{"type", "cell.set"}, {"range", "J1"}, {"value", "RAW-ONE"}},
                      {{"type", "range.write"}, {"range", "J2"}, {"values", {{"RAW-TWO"}}}}}}});
  ASSERT_EQ(applied["ok"], true) << applied.dump();
  auto entries = package_entries(export_to(session, source, dir_.path() / "clean.xlsx"));
  // What a faulty writer stored: the raw bytes in the shared strings.
  bool planted = false;
  // Every part is searched, so the test need not know which one holds the texts. The entries are
  // taken by reference so that the replacement lands in the map.
  for (auto& [name, content] : entries) {
    for (const auto& [marker, raw] : {std::pair{"RAW-ONE"s, "a\x01" "b"s}, std::pair{"RAW-TWO"s, "c\xEF\xBF\xBE" "d"s}}) {
      if (const auto at = content.find(marker); at != std::string::npos) {
        content.replace(at, marker.size(), raw);
        planted = true;
      }
    }
  }
  // Without this check a package with no marker replaced would go on as if it were faulty. One
  // replacement satisfies it; the read of J1 and J2 below then requires both.
  ASSERT_TRUE(planted);
  const fs::path broken = dir_.path() / "broken.xlsx";
  write_file(broken, package_of(entries));

  const std::string repaired = open(broken);
  EXPECT_EQ(read_column(repaired, 9, 2), json::array({"a\u0001b", "c\uFFFEd"}));
  // Unedited, the export still rewrites the faulty part in the escaped form.
  const std::string package = export_to(repaired, broken, dir_.path() / "repaired.xlsx");
  expect_xml_parts_well_formed(package);
  EXPECT_EQ(read_column(open(dir_.path() / "repaired.xlsx"), 9, 2), json::array({"a\u0001b", "c\uFFFEd"}));
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
