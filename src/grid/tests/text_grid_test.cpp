/*
 * Checks the CSV and tab-separated readers and writers, in large part by round trip: what a writer
 * produces must read back as the same records or values. Fixed tables cover line ends, quoting and
 * refusals, generated records cover combinations of special characters, and Python's csv module
 * gives a second opinion. The export cases also fix the limit to the exact byte.
 */
#include "grid/text_grid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "grid/number_text.h"

namespace ombrix::grid {
namespace {

using Records = CsvRecords;

TEST(CsvReading, RecordsFieldsAndLineEnds) {
  // A final line end closes its record and opens no other: one line end after a,b gives one
  // record, and two give a second record of one empty field. A byte order mark is kept as part of
  // the first field.
  const std::pair<std::string, Records> table[] = {
      {"a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"a,b\n", {{"a", "b"}}},
      {"a,b\n\n", {{"a", "b"}, {""}}},
      {"\n", {{""}}},
      {",", {{"", ""}}},
      {"", {}},
      {"a\rb", {{"a"}, {"b"}}},
      {"a\r\n\r\nb", {{"a"}, {""}, {"b"}}},
      {"a,b\nc", {{"a", "b"}, {"c"}}},
      {"\"x\"\"y\",\"1,2\"", {{"x\"y", "1,2"}}},
      {"\"a\r\nb\"\r\n", {{"a\r\nb"}}},
      {"\"\"", {{""}}},
      {" a , b ", {{" a ", " b "}}},
      {"\xEF\xBB\xBF" "a", {{"\xEF\xBB\xBF" "a"}}},
      {"\xE4\xB8\xAD,\"\xE6\x96\x87\"", {{"\xE4\xB8\xAD", "\xE6\x96\x87"}}},
  };
  for (const auto& [text, records] : table) {
    const auto parsed = parse_csv_records(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, records) << text;
  }
}

TEST(CsvReading, RefusesWithItsThreeMessages) {
  EXPECT_EQ(parse_csv_records("\"a\"b").error(), "CSV 的引号字段在结束引号之后还有字符");
  // The leading blank already makes the field unquoted, so the quote after it is refused.
  EXPECT_EQ(parse_csv_records(" \"a\"").error(), "CSV 的未加引号字段中含有引号");
  EXPECT_EQ(parse_csv_records("a\"b").error(), "CSV 的未加引号字段中含有引号");
  EXPECT_EQ(parse_csv_records("\"abc").error(), "CSV 含有未闭合的引号字段");
  // The two final quotes read as one escaped quote, which leaves the field open at the end of the
  // text.
  EXPECT_EQ(parse_csv_records("x,\"a\"\"").error(), "CSV 含有未闭合的引号字段");
}

TEST(CsvWriting, QuotesOnlyWhatNeedsItAndReadsBackExactly) {
  const Records rows = {{"plain", " blank ", "", "a,b", "say \"hi\"", "cr\rlf\n", "=1+1"},
                        {"second"}};
  const std::string text = write_csv_text(rows);
  EXPECT_EQ(text,
            "plain, blank ,,\"a,b\",\"say \"\"hi\"\"\",\"cr\rlf\n\",=1+1\r\nsecond");
  EXPECT_EQ(*parse_csv_records(text), rows);
  // A last record of one empty field survives the trip.
  for (const Records& tail : {Records{{"a"}, {""}}, Records{{""}}, Records{{""}, {""}}}) {
    EXPECT_EQ(*parse_csv_records(write_csv_text(tail)), tail);
  }
  EXPECT_EQ(write_csv_text({{"a"}, {""}, {"b"}}), "a\r\n\r\nb");

  // Random fields drawn from the characters that matter.
  std::mt19937 random(7);
  // The last two bytes are one UTF-8 character. The index below stops short of the final byte, and
  // drawing the first adds both, so no broken sequence is generated.
  const std::string alphabet = "a,\"\r\n \t\xC3\xA9";
  for (int round = 0; round < 200; ++round) {
    Records generated(1 + random() % 4);
    for (auto& record : generated) {
      // A record gets at least one field, since the reader never returns one with none.
      record.resize(1 + random() % 4);
      for (auto& field : record) {
        for (std::size_t n = random() % 6; n > 0; --n) {
          const std::size_t at = random() % (alphabet.size() - 1);
          field += alphabet[at] == '\xC3' ? std::string("\xC3\xA9") : std::string(1, alphabet[at]);
        }
      }
    }
    const auto back = parse_csv_records(write_csv_text(generated));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, generated);
  }
}

TEST(CsvExport, GridFromA1ToTheFurthestCell) {
  const auto grid = [](std::vector<SparseCell> cells) {
    return cells_to_text_grid(cells, 1 << 20).value();
  };
  EXPECT_EQ(grid({}), "");
  EXPECT_EQ(grid({{0, 0, nlohmann::json()}, {3, 3, std::nullopt}}), "");
  EXPECT_EQ(grid({{1, 1, nlohmann::json(5)}}), ",\r\n,5");
  // An object with a string under "type" is written as that string alone; the other object becomes
  // compact JSON with sorted keys, then gets CSV quotes. The last literal has no exact double and
  // rounds to 9007199254740992.
  EXPECT_EQ(grid({{0, 0, nlohmann::json(3.0)},
                  {0, 1, nlohmann::json(3.25)},
                  {0, 2, nlohmann::json(true)},
                  {0, 3, nlohmann::json("a,b")},
                  {0, 4, nlohmann::json{{"type", "x"}, {"v", 1}}},
                  {0, 5, nlohmann::json::parse(R"({"b":1,"a":[1,"x"]})")},
                  {0, 6, nlohmann::json(1e21)},
                  {0, 7, nlohmann::json(-0.0)},
                  {0, 8, nlohmann::json(9007199254740993.0)}}),
            "3,3.25,TRUE,\"a,b\",x,\"{\"\"a\"\":[1,\"\"x\"\"],\"\"b\"\":1}\","
            "1000000000000000000000,0,9007199254740992");
  EXPECT_EQ(grid({{0, 0, nlohmann::json("first")}, {0, 0, nlohmann::json("later")}}), "later");
}

TEST(CsvExport, AFarCellIsRefusedOnceTheTextPassesTheLimit) {
  // Each absent row costs 16,383 commas and a line end, so the limit of 1,048,576 bytes is passed
  // at zero-based row 63 and the later rows are not built.
  const std::vector<SparseCell> far = {{1048575, 16383, nlohmann::json(1)}};
  EXPECT_FALSE(cells_to_text_grid(far, 1 << 20));
  const std::vector<SparseCell> near = {{2, 2, nlohmann::json(1)}};
  // Two commas in each of three rows, two line ends of two bytes and the digit make 6 + 4 + 1 = 11
  // bytes, so a limit of 10 must fail.
  EXPECT_EQ(cells_to_text_grid(near, 11), ",,\r\n,,\r\n,,1");
  EXPECT_FALSE(cells_to_text_grid(near, 10));
}

GridValue text(std::string value) { return GridValue(std::move(value)); }
const GridValue kEmpty = GridEmpty{};

TEST(TabText, ReadsTypedPaddedRows) {
  EXPECT_EQ(parse_tsv_grid("a b\tc\nd"),
            (TabGrid{{text("a b"), text("c")}, {text("d"), kEmpty}}));
  // Lower-case true stays text, and 007 loses its zeros as a number. -0.0 compares equal to 0.0,
  // so the sign of zero is not checked here.
  EXPECT_EQ(parse_tsv_grid("TRUE\ttrue\t1.50\t-0\t\"\"\t007"),
            (TabGrid{{true, text("true"), 1.5, -0.0, kEmpty, 7.0}}));
  for (const char* ending : {"x\n", "x\r\n", "x\n\n\r\n"}) {
    EXPECT_EQ(parse_tsv_grid(ending), (TabGrid{{text("x")}})) << ending;
  }
  EXPECT_TRUE(parse_tsv_grid("").empty());
  EXPECT_TRUE(parse_tsv_grid("\n\r\n").empty());
  // Empty lines are dropped at the end only; one in the middle becomes a row of empty cells as
  // wide as the widest row.
  EXPECT_EQ(parse_tsv_grid("a\tb\n\nc"),
            (TabGrid{{text("a"), text("b")}, {kEmpty, kEmpty}, {text("c"), kEmpty}}));
  EXPECT_EQ(parse_tsv_grid("\"a\tb\"\tc"), (TabGrid{{text("a\tb"), text("c")}}));
  EXPECT_EQ(parse_tsv_grid("\"line\nbreak\"\t\"say \"\"x\"\"\""),
            (TabGrid{{text("line\nbreak"), text("say \"x\"")}}));
  // An unbalanced quote runs on to the end of the text.
  EXPECT_EQ(parse_tsv_grid("\"a\tb\nc"), (TabGrid{{text("\"a\tb\nc")}}));
}

TEST(TabText, PlainNumbers) {
  for (const char* yes : {"12", "-0.5", "007", "1e5", "2.5E-3", "1E+2"}) {
    EXPECT_TRUE(is_plain_number(yes)) << yes;
  }
  // from_chars alone would accept inf, nan, .5 and 1., so these cases guard the stricter scan
  // before it; 1e400 has the right form but overflows.
  for (const char* no : {"+1", ".5", "1.", "1e", "1,000", "0x10", " 1", "1 ", "1e400", "-", "",
                         "inf", "nan", "1e+"}) {
    EXPECT_FALSE(is_plain_number(no)) << no;
  }
}

TEST(TabText, WhatIsWrittenReadsBackAsTheSameValues) {
  const TabGrid grid = {
      {text("TRUE"), text("1"), text("-0.5"), text("a\tb"), text("q\"uote"), text("line\r\nx")},
      {true, false, 1e21, 0.1, -3.0, kEmpty},
      {text(" lead"), text("\"quoted\""), text("=SUM(A1)"), text(""), 9007199254740993.0, text("x")},
  };
  std::string clip;
  for (std::size_t r = 0; r < grid.size(); ++r) {
    if (r > 0) clip += "\r\n";
    for (std::size_t c = 0; c < grid[r].size(); ++c) {
      if (c > 0) clip += "\t";
      clip += grid_value_to_text(grid[r][c]);
    }
  }
  TabGrid expected = grid;
  expected[2][3] = kEmpty;  // an empty text is an empty cell
  expected[2][4] = 9007199254740992.0;
  EXPECT_EQ(parse_tsv_grid(clip), expected);
  EXPECT_EQ(grid_value_to_text(1e21), "1000000000000000000000");
  EXPECT_EQ(grid_value_to_text(text("TRUE")), "\"TRUE\"");
  EXPECT_EQ(grid_value_to_text(kEmpty), "");
}

TEST(NumberText, IntegersUpTo2To53AndShortestDecimalsOtherwise) {
  EXPECT_EQ(number_text(3.0), "3");
  EXPECT_EQ(number_text(-0.0), "0");
  EXPECT_EQ(number_text(-42.0), "-42");
  EXPECT_EQ(number_text(9007199254740991.0), "9007199254740991");
  EXPECT_EQ(number_text(9007199254740992.0), "9007199254740992");
  EXPECT_EQ(number_text(0.1), "0.1");
  EXPECT_EQ(number_text(1e-7), "0.0000001");
  EXPECT_EQ(number_text(-2.5), "-2.5");
}

// Python's csv module, an independent reader, sees the same records.
TEST(CsvWriting, PythonCsvReadsTheSameRecords) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const Records rows = {{"a,b", "say \"hi\"", "x\r\ny", ""}, {"", "\xE4\xB8\xAD"}};
  const auto dir = std::filesystem::temp_directory_path() / ("ombrix-csv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "in.csv", std::ios::binary) << write_csv_text(rows); }
  // The output stream above was a temporary, so the file is already closed when Python opens it.
  // newline='' stops Python from translating the CR LF inside a field.
  const std::string command =
      "/usr/bin/python3 -c \"import csv,json,sys; "
      "print(json.dumps(list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))))\" " +
      (dir / "in.csv").string() + " > " + (dir / "out.json").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "out.json");
  const auto parsed = nlohmann::json::parse(in);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(parsed, nlohmann::json(rows));
}

}  // namespace
}  // namespace ombrix::grid
