#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace ombrix {
namespace {

std::string json_quoted(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},  // DEL and '/' are written as they are
      {"中文 ✓ 😀", "\"中文 ✓ 😀\""},
      {"\xff", "\"\xEF\xBF\xBD\""},               // stray byte
      {"a\xC3", "\"a\xEF\xBF\xBD\""},             // truncated sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong '/'
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      // Escapes and replacements between runs of bytes copied as they are.
      {"ab\"cd\\ef\ngh", R"("ab\"cd\\ef\ngh")"},
      {"x中\ty\xffz😀", "\"x中\\ty\xEF\xBF\xBDz😀\""},
      {"\"\"end", R"("\"\"end")"},
      {"start\x01", R"("start\u0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quoted(c.input), c.expected) << c.input;
}

TEST(JsonWriter, CompactObjectsArraysAndCommas) {
  JsonWriter writer;
  writer.begin_object()
      .member("a", std::int64_t{1})
      .key("list").begin_array().string("x").boolean(false).null().begin_object().end_object().end_array()
      .key("empty").begin_array().end_array()
      .optional_member("skipped", std::optional<std::string>())
      .optional_member("kept", std::optional<std::string>("v"))
      .nullable_member("nothing", std::nullopt)
      .member("n", std::numeric_limits<std::int64_t>::min())
      .member("u", std::numeric_limits<std::uint64_t>::max())
      .end_object();
  EXPECT_EQ(writer.text(),
            R"({"a":1,"list":["x",false,null,{}],"empty":[],"kept":"v","nothing":null,)"
            R"("n":-9223372036854775808,"u":18446744073709551615})");
}

TEST(JsonWriter, FloatsInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {1.0, "1.0"},        {0.5, "0.5"},         {-2.5, "-2.5"},
      {0.1, "0.1"},        {1e16, "1e16"},       {9007199254740992.0, "9007199254740992.0"},
      {123456.789, "123456.789"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},
      {1.5e300, "1.5e300"}, {-0.0, "-0.0"},      {0.0, "0.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    JsonWriter writer;
    writer.float64(c.value);
    EXPECT_EQ(writer.text(), c.expected);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(writer.text().c_str(), nullptr), c.value) << writer.text();
    }
  }
}

TEST(JsonWriter, NumbersIntegralWithinSafeRangeAreIntegers) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {11.0, "11"}, {10.5, "10.5"}, {-0.0, "0"}, {-3.0, "-3"},
      {9007199254740991.0, "9007199254740991"}, {-9007199254740991.0, "-9007199254740991"},
      {9007199254740992.0, "9007199254740992.0"}, {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    JsonWriter writer;
    writer.number(c.value);
    EXPECT_EQ(writer.text(), c.expected);
  }
}

TEST(JsonWriter, JsonValuesKeepSortedKeysAndNumberKinds) {
  nlohmann::json value = nlohmann::json::parse(
      R"({"zeta":1,"Alpha":[1,-2,3.0,"s"],"alpha":{"b":true,"a":null},"é":18446744073709551615})");
  EXPECT_EQ(to_json_text(value),
            R"({"Alpha":[1,-2,3.0,"s"],"alpha":{"a":null,"b":true},"zeta":1,"é":18446744073709551615})");
}

}  // namespace
}  // namespace ombrix
