/*
 * Checks the exact text of serialized requests and the operations made for new sheets. The helper
 * written() keeps version, id and command fixed, so a test varies the parameters alone and
 * compares the whole line.
 */
#include "spreadsheet_host/engine_request.h"

#include <gtest/gtest.h>

namespace ombrix::spreadsheet_host {
namespace {

std::string written(const nlohmann::json& params) {
  std::string out;
  auto done = SidecarRequest{1, "r-1", "engine_apply", params}.serialize(out);
  // The streamed error() is evaluated when the check fails, so a success does not ask for an error
  // it lacks.
  EXPECT_TRUE(done.ok()) << done.error();
  return out;
}

TEST(SidecarRequestTest, FixedMembersFirstThenParamsInByteOrder) {
  const std::string fixed = R"({"version":1,"requestId":"r-1","command":"engine_apply")";
  EXPECT_EQ(written(nullptr), fixed + "}");
  EXPECT_EQ(written(nlohmann::json::object()), fixed + "}");

  nlohmann::json params = nlohmann::json::object();
  params["sheetId"] = "s1";
  params["sessionId"] = "x";
  params["operations"] = nlohmann::json::array({{{"type", "cell.set"}, {"value", 1}, {"range", "A1"}}});
  params["atomic"] = true;
  // Byte order puts capitals before small letters, so C comes ahead of atomic and b although it
  // was added last.
  params["b"] = 1;
  params["C"] = 2;
  EXPECT_EQ(written(params),
            fixed + R"(,"C":2,"atomic":true,"b":1,"operations":[{"range":"A1","type":"cell.set","value":1}],)"
                    R"("sessionId":"x","sheetId":"s1"})");
}

TEST(SidecarRequestTest, NumbersKeepTheirKindAndStringsStayOnOneLine) {
  // The left text is parsed first, which settles whether the number is an integer or a float: 1E2
  // becomes a float and is written 100.0, while 100 stays an integer. Small floats change to
  // exponent form between 0.00001 and 0.000001, and the 64-bit extremes keep all their digits.
  const std::pair<const char*, const char*> cases[] = {
      {"3.0", "3.0"},       {"100", "100"},       {"-0.0", "-0.0"},
      {"1e21", "1e21"},     {"0.000001", "1e-6"}, {"18446744073709551615", "18446744073709551615"},
      {"1E2", "100.0"},     {"0.10", "0.1"},      {"-9223372036854775808", "-9223372036854775808"},
      {"0.00001", "0.00001"}, {"1e16", "1e16"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(written({{"n", nlohmann::json::parse(in)}}),
              std::string(R"({"version":1,"requestId":"r-1","command":"engine_apply","n":)") + out + "}")
        << in;
  }
  // The line break must leave as an escape, because a raw one would split the request in two for a
  // reader that takes one line at a time.
  EXPECT_EQ(written({{"s", "a\nb\u0001\"表"}}),
            R"({"version":1,"requestId":"r-1","command":"engine_apply","s":"a\nb\u0001\"表"})");
  // JSON has no NaN, so it is written as null.
  EXPECT_EQ(written({{"f", std::nan("")}}),
            R"({"version":1,"requestId":"r-1","command":"engine_apply","f":null})");
}

TEST(SidecarRequestTest, ParamsThatAreNotAnObjectCannotBeFlattened) {
  const std::pair<nlohmann::json, const char*> cases[] = {
      {true, "a boolean"}, {5, "an integer"}, {-5, "an integer"}, {1.5, "a float"},
      {"x", "a string"},  {nlohmann::json::array(), "a sequence"},
  };
  for (const auto& [params, description] : cases) {
    std::string out;
    auto done = SidecarRequest{1, "r", "cancel", params}.serialize(out);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), std::string("can only flatten structs and maps (got ") + description + ")");
  }
}

TEST(MapSheetCreateOpsTest, NamesOnlyWhenTheyHoldMoreThanWhiteSpace) {
  // The last name is an ideographic space, which a test for ASCII blanks alone would take for a
  // real name. A padded name is kept with its padding.
  const std::vector<sheet_op::SheetCreate> creations{
      {"Q1"}, {" padded "}, {std::nullopt}, {""}, {"  \t"}, {"\u3000"}};
  std::vector<nlohmann::json> out;
  map_sheet_create_ops(creations, out);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].dump(), R"({"name":"Q1","type":"sheet.create"})");
  EXPECT_EQ(out[1].dump(), R"({"name":" padded ","type":"sheet.create"})");
  for (std::size_t i = 2; i < out.size(); ++i) EXPECT_EQ(out[i].dump(), R"({"type":"sheet.create"})") << i;
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
