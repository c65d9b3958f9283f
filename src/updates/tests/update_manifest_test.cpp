/*
 * Feeds small JSON documents to the manifest reader and checks which are accepted, which version
 * comes out and which download entry is chosen for a platform. Reading comes first:
 * select_platform_entry works on a manifest that read_update_manifest has already accepted.
 */
#include "updates/update_manifest.h"

#include <gtest/gtest.h>

namespace ombrix::updates {
namespace {

TEST(ReadUpdateManifest, ReadsTheObjectAndArrayFormsAndRefusesMalformedOnes) {
  struct Case {
    const char* json;
    std::optional<std::string> version;  // absent: unreadable
  };
  // Leading v letters are dropped, so "vv0.2.0" gives 0.2.0, and name stands in when version is
  // absent or null. The array form lists version, notes, date, platforms, url and signature in
  // that order. With platforms present the top-level url is not looked at, so 7 passes there.
  // Dates are checked against the calendar: 29 February is accepted in 2024 and refused in 2023,
  // and a date without a time is refused.
  const Case cases[] = {
      {R"({"version":"v0.2.0","url":"https://u.test/p","signature":"s"})", "0.2.0"},
      {R"({"version":"vv0.2.0","url":"https://u.test/p","signature":"s"})", "0.2.0"},
      {R"({"name":"0.2.0","url":"https://u.test/p","signature":"s"})", "0.2.0"},
      {R"({"version":null,"name":"0.3.0","url":"https://u.test/p","signature":"s"})", "0.3.0"},
      {R"({"version":"0.2.0","notes":null,"pub_date":null,"platforms":null,"url":"https://u.test/p","signature":"s"})",
       "0.2.0"},
      {R"(["0.2.0","notes","2024-02-29T10:00:00.5+08:00",null,"https://u.test/p","s"])", "0.2.0"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://u.test/p","signature":"s"}},"url":7})",
       "0.2.0"},
      {R"({"version":"0.2.0","url":"https://u.test/p"})", std::nullopt},
      {R"({"version":"0.2.0","signature":"s"})", std::nullopt},
      {R"({"version":"0.2.0","url":"/relative","signature":"s"})", std::nullopt},
      {R"({"version":"0.2","url":"https://u.test/p","signature":"s"})", std::nullopt},
      {R"({"version":2,"url":"https://u.test/p","signature":"s"})", std::nullopt},
      {R"({"url":"https://u.test/p","signature":"s"})", std::nullopt},
      {R"({"version":"0.2.0","pub_date":"2024-13-01T00:00:00Z","url":"https://u.test/p","signature":"s"})",
       std::nullopt},
      {R"({"version":"0.2.0","pub_date":"2023-02-29T00:00:00Z","url":"https://u.test/p","signature":"s"})",
       std::nullopt},
      {R"({"version":"0.2.0","pub_date":"2024-01-01","url":"https://u.test/p","signature":"s"})", std::nullopt},
      {R"({"version":"0.2.0","notes":5,"url":"https://u.test/p","signature":"s"})", std::nullopt},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://u.test/p"}}})", std::nullopt},
      {R"({"version":"0.2.0","platforms":[]})", std::nullopt},
      {R"("0.2.0")", std::nullopt},
  };
  for (const auto& c : cases) {
    // parse throws on broken syntax, so each case has to be valid JSON and the refusals concern
    // its shape and values.
    auto manifest = read_update_manifest(nlohmann::json::parse(c.json));
    if (c.version) {
      ASSERT_TRUE(manifest) << c.json;
      EXPECT_EQ(manifest->version.text(), *c.version) << c.json;
    } else {
      EXPECT_FALSE(manifest) << c.json;
    }
  }
}

TEST(SelectPlatformEntry, PrefersTheInstallerTypeKeyThenTheBareKey) {
  auto entry = [](const char* url) { return nlohmann::json{{"url", url}, {"signature", "s"}}; };
  auto select = [](const nlohmann::json& platforms, const char* installer_type) {
    auto manifest = read_update_manifest(nlohmann::json{{"version", "1.0.0"}, {"platforms", platforms}});
    auto chosen = select_platform_entry(*manifest, "linux", "x86_64", installer_type);
    return chosen ? chosen->url : std::string("<none>");
  };
  const nlohmann::json both = {{"linux-x86_64-deb", entry("https://u.test/deb")},
                               {"linux-x86_64", entry("https://u.test/any")}};
  EXPECT_EQ(select(both, "deb"), "https://u.test/deb");
  // No "linux-x86_64-unknown" key exists, so the bare "linux-x86_64" entry is taken.
  EXPECT_EQ(select(both, "unknown"), "https://u.test/any");
  EXPECT_EQ(select({{"linux-x86_64", entry("https://u.test/any")}}, "deb"), "https://u.test/any");
  EXPECT_EQ(select({{"windows-x86_64", entry("https://u.test/win")}}, "deb"), "<none>");

  // A manifest without platforms offers its top-level url whatever platform is asked for, here
  // linux with deb.
  auto flat = read_update_manifest(
      nlohmann::json{{"version", "1.0.0"}, {"url", "https://u.test/flat"}, {"signature", "s"}});
  EXPECT_EQ(select_platform_entry(*flat, "linux", "x86_64", "deb")->url, "https://u.test/flat");
}

}  // namespace
}  // namespace ombrix::updates
