/*
 * Checks a cell value's conversions both ways: parsed JSON into a CellValue, and a CellValue out
 * to plain text and to JSON. The JSON comes by two routes, a json tree and a JsonWriter, which
 * must agree character for character. The last test covers list helpers that prefix failure paths
 * and convert a vector up to its first error.
 */
#include "wire_records/cell_values.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ombrix {
namespace {

using nlohmann::json;

// Numbers are held as double, so 2^53 + 1 rounds to 9007199254740992. Arrays and objects become
// compact JSON text with sorted keys.
TEST(CellValues, FromJsonValues) {
  const std::pair<std::string_view, CellValue> cases[] = {
      {"null", std::monostate{}},
      {"true", true},
      {"3", 3.0},
      {"-2", -2.0},
      {"2.5", 2.5},
      {"9007199254740993", 9007199254740992.0},
      {R"("=A1")", std::string("=A1")},
      {"[1, 2]", std::string("[1,2]")},
      {R"({"b": [true], "a": "x"})", std::string(R"({"a":"x","b":[true]})")},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(cell_value_from_json(json::parse(text)), expected) << text;
  }
}

TEST(CellValues, ToClipboardTextAndJson) {
  struct Case {
    CellValue value;
    std::string_view text;
    std::string_view json_text;
  };
  // Text and JSON part ways at the edges: -0.0 keeps its sign only in text, and NaN and infinity
  // become null in JSON. 2^53 - 1 is still written as an integer, while 2^53 is written as a float
  // with ".0".
  const Case cases[] = {
      {std::monostate{}, "", "null"},
      {true, "true", "true"},
      {false, "false", "false"},
      {3.0, "3", "3"},
      {1.0, "1", "1"},
      {0.5, "0.5", "0.5"},
      {-2.5, "-2.5", "-2.5"},
      {-0.0, "-0", "0"},
      {1e21, "1000000000000000000000", "1e21"},
      {1e-7, "0.0000001", "1e-7"},
      {9007199254740991.0, "9007199254740991", "9007199254740991"},
      {9007199254740992.0, "9007199254740992", "9007199254740992.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "null"},
      {-std::numeric_limits<double>::infinity(), "-inf", "null"},
      {std::string("a\tb"), "a\tb", R"("a\tb")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell_value_text(c.value), c.text);
    EXPECT_EQ(to_json_text(cell_value_to_json(c.value)), c.json_text) << c.text;
    JsonWriter writer;
    write_cell_value(writer, c.value);
    EXPECT_EQ(writer.text(), c.json_text) << c.text;
  }
  EXPECT_TRUE(cell_value_to_json(1.0).is_number_integer());
  EXPECT_TRUE(cell_value_to_json(9007199254740992.0).is_number_float());
}

struct Failure {
  std::string path;
  std::string message;
};

TEST(CellValues, ListConversions) {
  std::vector<Failure> failures = {{"/0/range", "m1"}, {"", "m2"}};
  // An empty path becomes the bare prefix, with no trailing slash.
  prefix_failure_paths("/operations", failures);
  EXPECT_EQ(failures[0].path, "/operations/0/range");
  EXPECT_EQ(failures[1].path, "/operations");
  EXPECT_EQ(failures[1].message, "m2");

  int calls = 0;
  const auto halve = [&](int n) -> Result<int, std::string> {
    ++calls;
    if (n % 2 != 0) return make_err("odd " + std::to_string(n));
    return n / 2;
  };
  auto all = convert_all(std::vector<int>{2, 4, 6}, halve);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<int>{1, 2, 3}));

  // Resetting the counter lets it prove the early stop: 2 and 4 convert, 5 fails, and 8 never
  // reaches halve.
  calls = 0;
  auto third_fails = convert_all(std::vector<int>{2, 4, 5, 8}, halve);
  ASSERT_FALSE(third_fails.ok());
  EXPECT_EQ(third_fails.error(), "odd 5");
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace ombrix
