/*
 * Pins the text form of the provider settings and how it is read back. Written text is compared
 * literally, then parsed and read again to show that nothing is lost; reading alone is also
 * checked for absent keys and for refusals.
 */
#include "wire_records/provider_settings.h"

#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using testing::expect_refusals;
using testing::parse_text;

TEST(ProviderSettings, WrittenCompactWithNullsForAbsentValues) {
  // Absent values are written as null rather than left out, so the keys stay the same whatever is
  // set.
  ProviderSettingsFile settings{{"remote", "https://api.example/v1", std::nullopt},
                                {"local", std::nullopt, "bge-m3"},
                                {"off", std::nullopt, std::nullopt},
                                std::nullopt};
  const std::string text = provider_settings_json_text(settings);
  EXPECT_EQ(text,
            R"({"llm":{"mode":"remote","endpoint":"https://api.example/v1","model":null},)"
            R"("embedding":{"mode":"local","endpoint":null,"model":"bge-m3"},)"
            R"("rerank":{"mode":"off","endpoint":null,"model":null},"ranking":null})");

  auto round_trip = from_json_value<ProviderSettingsFile>(parse_text(text));
  // ASSERT stops the test here, because the next line dereferences the result and needs a record.
  ASSERT_TRUE(round_trip.ok()) << round_trip.error().message;
  EXPECT_EQ(*round_trip, settings);

  // The quotes in the mode must be escaped when written and restored when read, so the round trip
  // is repeated with them.
  settings.ranking = RankingSetting{"hybrid \"rrf\""};
  const std::string with_ranking = provider_settings_json_text(settings);
  EXPECT_NE(with_ranking.find(R"("ranking":{"mode":"hybrid \"rrf\""})"), std::string::npos);
  auto reread = from_json_value<ProviderSettingsFile>(parse_text(with_ranking));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(*reread, settings);
}

TEST(ProviderSettings, ReadByTheCommonRules) {
  // Older or hand-made text need not carry the nulls: a missing `ranking` or `endpoint` reads as
  // nullopt.
  auto without_ranking_key = from_json_value<ProviderSettingsFile>(parse_text(
      R"({"llm": {"mode": "a"}, "embedding": {"mode": "b"}, "rerank": {"mode": "c"}})"));
  ASSERT_TRUE(without_ranking_key.ok());
  EXPECT_EQ(without_ranking_key->ranking, std::nullopt);
  EXPECT_EQ(without_ranking_key->llm.endpoint, std::nullopt);

  // Values that are present are read before missing keys are reported: {"ranking": 1} complains
  // about the integer, not about the absent `llm`.
  expect_refusals<ProviderSettingsFile>({
      {R"({"llm": {"mode": "a"}, "embedding": {"mode": "b"}})", "missing field `rerank`"},
      {R"({"llm": {"endpoint": "e"}})", "missing field `mode`"},
      {R"({"llm": "remote"})", R"(invalid type: string "remote", expected struct ProviderSetting)"},
      {R"({"ranking": 1})", "invalid type: integer `1`, expected struct RankingSetting"},
      {"[]", "invalid length 0, expected struct ProviderSettingsFile with 4 elements"},
  });
}

}  // namespace
}  // namespace ombrix
