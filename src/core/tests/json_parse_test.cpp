#include "core/json_parse.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ombrix {
namespace {

TEST(JsonParse, DepthIsCappedBeforeParsing) {
  const std::string at_limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json(at_limit).ok());

  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  auto refused = parse_json(too_deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, JsonParseError::Kind::TooDeep);

  // A million open brackets is refused without recursion or a huge tree.
  auto huge = parse_json(std::string(1'000'000, '{'));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind, JsonParseError::Kind::TooDeep);
}

TEST(JsonParse, BracketsInsideStringsDoNotCount) {
  const std::string text = R"({"a":"[[[[{{{{\"]]]]","b":[1]})";
  EXPECT_EQ(json_nesting_depth(text, 128), 2u);
  auto parsed = parse_json(text, 2);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["a"], "[[[[{{{{\"]]]]");
}

TEST(JsonParse, SyntaxErrorsAreValues) {
  for (std::string_view text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"\xff\""}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().kind, JsonParseError::Kind::Syntax);
    EXPECT_FALSE(parsed.error().message.empty());
  }
}

TEST(JsonParse, NumberKindsFollowTheReadingRules) {
  const struct {
    std::string_view text;
    nlohmann::json::value_t kind;
  } cases[] = {
      {"0", nlohmann::json::value_t::number_unsigned},
      {"-0", nlohmann::json::value_t::number_float},
      {"-1", nlohmann::json::value_t::number_integer},
      {"18446744073709551615", nlohmann::json::value_t::number_unsigned},
      {"18446744073709551616", nlohmann::json::value_t::number_float},
      {"-9223372036854775809", nlohmann::json::value_t::number_float},
      {"1.0", nlohmann::json::value_t::number_float},
      {"1e2", nlohmann::json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(std::string("[") + std::string(c.text) + "]");
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ((*parsed)[0].type(), c.kind) << c.text;
  }
  EXPECT_TRUE(std::signbit((*parse_json("-0")).get<double>()));
}

TEST(JsonParse, NothingMayFollowTheValue) {
  for (const std::string& text : {std::string("{}\0garbage", 10), std::string("{}\0", 3), std::string("{} {}"),
                                 std::string("1 2"), std::string("\"a\0b\"", 5)}) {
    EXPECT_FALSE(parse_json(text).ok()) << text;
    EXPECT_FALSE(is_json_text(text)) << text;
  }
  EXPECT_TRUE(parse_json(" {} \n").ok());
  EXPECT_TRUE(is_json_text(" {} \n"));
}

TEST(JsonParse, RepeatedTopLevelKeysAreFoundNestedOnesAreNot) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":1,"b":2})", false},          {R"({"a":1,"a":2})", true},
      {R"({"a":{"b":1,"b":2}})", false},    {R"({"a":[{"a":1}],"a":3})", true},
      {R"([{"a":1},{"a":1}])", false},      {"{\"a\":", true},
  };
  for (const auto& [text, repeats] : cases) EXPECT_EQ(top_level_key_repeats(text), repeats) << text;
}

TEST(JsonParse, TopLevelFloatTextIsTheSourceText) {
  EXPECT_EQ(top_level_float_text(R"({"id":18446744073709551616,"x":1})", "id"), "18446744073709551616");
  EXPECT_EQ(top_level_float_text(R"({"id":-0})", "id"), "-0");
  EXPECT_EQ(top_level_float_text(R"({"id":1.50})", "id"), "1.50");
  EXPECT_EQ(top_level_float_text(R"({"id":1.5,"id":2.5e0})", "id"), "2.5e0") << "the last one counts";
  EXPECT_EQ(top_level_float_text(R"({"id":1.5,"id":7})", "id"), std::nullopt);
  EXPECT_EQ(top_level_float_text(R"({"a":{"id":1.5}})", "id"), std::nullopt) << "only top-level members";
  EXPECT_EQ(top_level_float_text(R"({"id":[1.5]})", "id"), std::nullopt);
  EXPECT_EQ(top_level_float_text(R"([1.5])", "id"), std::nullopt);
  EXPECT_EQ(top_level_float_text(std::string("{\"id\":1.5}\0x", 12), "id"), std::nullopt);
}

}  // namespace
}  // namespace ombrix
