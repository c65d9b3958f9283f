/*
 * Table tests for two version readers and one comparison. parse_semver is strict and its results
 * feed version_is_newer, while read_version_triplet keeps just three numbers. Their rules differ:
 * 01.02.003 reads as a triplet, though parse_semver refuses leading zeros.
 */
#include "updates/versions.h"

#include <gtest/gtest.h>

namespace ombrix::updates {
namespace {

// Build metadata counts only when precedence ties: 0.1.9+1 beats 0.1.9, but 1.0.0-rc.1+5 stays
// below 1.0.0. Numeric parts compare as numbers, so +10 beats +9 and beta.11 beats beta.2.
TEST(VersionIsNewer, FollowsSemverPrecedenceThenBuildMetadata) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.2.0", "0.1.9", true},
      {"0.1.9", "0.1.9", false},
      {"0.1.8", "0.1.9", false},
      {"0.1.10", "0.1.9", true},
      {"0.1.9-beta", "0.1.9", false},
      {"0.1.10-beta", "0.1.9", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},
      {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"0.1.9+1", "0.1.9", true},
      {"0.1.9", "0.1.9+1", false},
      {"1.0.0+10", "1.0.0+9", true},
      {"1.0.0+9", "1.0.0+10", false},
      {"1.0.0+b", "1.0.0+a", true},
      {"1.0.0-rc.1+5", "1.0.0", false},
      {"18446744073709551615.0.0", "1.0.0", true},
  };
  for (const auto& c : cases) {
    auto candidate = parse_semver(c.candidate);
    auto current = parse_semver(c.current);
    // Both must have parsed before they are dereferenced below.
    ASSERT_TRUE(candidate && current) << c.candidate << " " << c.current;
    EXPECT_EQ(version_is_newer(*candidate, *current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(ParseSemver, RefusesWhatSemverForbidsAndKeepsCanonicalText) {
  // The last entry is one more than a 64-bit unsigned number can hold; the largest that fits
  // parses in the table above.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "v1.2.3",
                          " 1.2.3", "1.2.3_x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  // Leading zeros are allowed in build metadata, unlike in numeric pre-release parts, and come
  // back unchanged.
  EXPECT_EQ(parse_semver("1.4.0-rc.1+007")->text(), "1.4.0-rc.1+007");
}

TEST(ReadVersionTriplet, IgnoresSuffixesAllowsLeadingZerosAndNeedsThreeNumbers) {
  struct Case {
    const char* text;
    std::optional<VersionTriplet> triplet;
  };
  const Case cases[] = {
      {"1.4.0-beta.2", VersionTriplet{1, 4, 0}},
      {"1.2.3+build.7", VersionTriplet{1, 2, 3}},
      {"01.02.003", VersionTriplet{1, 2, 3}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_version_triplet(c.text), c.triplet) << c.text;
}

}  // namespace
}  // namespace ombrix::updates
