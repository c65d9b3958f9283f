#include "core/json_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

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

TEST(JsonParse, RepeatedKeysAreFoundAtAnyDepth) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":1,"b":{"a":2}})", false},      {R"({"a":{"b":1,"b":2}})", true},
      {R"([{"a":1},{"a":1}])", false},          {R"([1,[{"x":[{"k":1,"k":1}]}]])", true},
      {R"({"a":[{"b":1}],"a":3})", true},      {"{\"a\":", true},
      {"[1,]", true},                           {std::string(300, '[') + std::string(300, ']'), false},
      {std::string("{}\0", 3), true},          {"\xEF\xBB\xBF{\"a\":{}}", false},
  };
  for (const auto& [text, repeats] : cases) EXPECT_EQ(any_key_repeats(text), repeats) << text;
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

// nlohmann's parser as this reader used it before it read through the
// shared cursor: depth and NUL checked first, "-0" made a float after.
std::optional<nlohmann::json> earlier_reading(std::string_view text) {
  if (json_nesting_depth(text, kDefaultJsonMaxDepth) > kDefaultJsonMaxDepth) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* at = pending.back();
    pending.pop_back();
    if (at->is_number_integer() && !at->is_number_unsigned() && at->get<std::int64_t>() == 0) *at = -0.0;
    if (at->is_structured()) {
      for (auto& member : *at) pending.push_back(&member);
    }
  }
  return value;
}

// The value with every number's kind written out, so 1, 1u and 1.0 differ.
std::string typed(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_unsigned: return "u" + value.dump();
    case nlohmann::json::value_t::number_integer: return "i" + value.dump();
    case nlohmann::json::value_t::number_float:
      return (std::signbit(value.get<double>()) ? "f-" : "f") + nlohmann::json(std::fabs(value.get<double>())).dump();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (const auto& item : value) out += typed(item) + ",";
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      for (const auto& [key, member] : value.items()) out += nlohmann::json(key).dump() + ":" + typed(member) + ",";
      return out + "}";
    }
    default: return value.dump();
  }
}

void expect_read_as_before(std::string_view text) {
  const auto before = earlier_reading(text);
  auto now = parse_json(text);
  const std::string shown =
      nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  ASSERT_EQ(now.ok(), before.has_value()) << shown << (now.ok() ? "" : " -> " + now.error().message);
  if (before) {
    EXPECT_EQ(typed(*now), typed(*before)) << shown;
  }
  const bool accepted_before =
      nlohmann::json::accept(text.begin(), text.end()) && text.find('\0') == std::string_view::npos;
  EXPECT_EQ(is_json_text(text), accepted_before) << shown;
}

TEST(JsonParse, ReadsEveryTextAsTheEarlierParserDid) {
  const std::vector<std::string> texts = {
      R"({"object":"list","data":[{"index":0,"embedding":[0.25,-1,3e-2,1E2,-0.0,1e-400]}]})",
      R"([0,-0,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([1.5,1e308,1e309,-1e309,123456789012345678901234567890,0.1e1,1E+2,1e-2])",
      R"({"b":[{"y":1,"x":2}],"a":{"k":1,"k":[2]},"":null,"\u00e9":"\ud83d\ude00"})",
      R"({"s":"a\"\\\/\b\f\n\r\t\u0000\u001f","t":true,"f":false,"n":null})",
      "\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB{}", "\xEF\xBB\xBF", " \t\r\n[] \n",
      "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "[01]", "[1.]", "[.5]", "[-]", "[+1]", "[1e]",
      "[tru]", "[truex]", "[nul]", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\u12\"", "\"\\x\"",
      "\"\xff\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xc3\"", "\"\x7f\"",
      "\"a\x1f\"", "\x0b[]", "[]]", "{}}", "", " ", "[", "{\"a\":[", std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'), std::string("[1]\0", 4),
  };
  for (const auto& text : texts) expect_read_as_before(text);

  // Mutations of the seeds reach corners no table lists: every text either
  // reads to the same value or is refused by both.
  std::mt19937 random(69);
  const std::string alphabet = "{}[],:\"\\-+.eE0123456789tfnul \n\xEF\xBB\xBF\xFF\xC3\xA9\x01";
  for (int round = 0; round < 4000; ++round) {
    std::string text = texts[random() % 5];
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        default: text[at] = alphabet[random() % alphabet.size()]; break;
      }
    }
    expect_read_as_before(text);
  }
}

// Readers that took nlohmann's parser without a nesting cap pass the text's
// own length as the cap: any depth then reads, and is refused, as it was.
TEST(JsonParse, TheTextsLengthAsTheCapReadsAnyDepthAsTheUncappedParserDid) {
  const auto nested = [](std::size_t depth, std::string_view inner, std::string_view tail) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']') + std::string(tail);
  };
  const std::vector<std::string> texts = {
      nested(129, "\"x\"", ""),
      nested(3'000, "", ""),
      R"({"error":{"message":"no","deep":)" + nested(2'000, "1", "}}"),
      nested(20'000, "", "]"),
      nested(2'000, "\"\xff\"", ""),
      std::string(20'000, '['),
      R"({"a":)" + nested(300, "\"\\ud800\"", "}"),
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40) + "… (" + std::to_string(text.size()) + " bytes)");
    const auto before = nlohmann::json::parse(text, nullptr, false);
    auto now = parse_json(text, text.size());
    ASSERT_EQ(now.ok(), !before.is_discarded()) << (now.ok() ? "" : now.error().message);
    if (now.ok()) {
      EXPECT_EQ(*now, before);
    }
  }
}

TEST(JsonParse, SyntaxErrorsSayWhereAsTheProviderReaderDoes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,\n\"b\" 2}", "expected `:` at line 2 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message, message);
  }
}

}  // namespace
}  // namespace ombrix
