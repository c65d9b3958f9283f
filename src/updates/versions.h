#pragma once
// Release versions: Semantic Versioning 2.0.0 for the manifest and the
// newer-than rule of the check, and the looser major.minor.patch reading the
// update state applies to every offer on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::updates {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The canonical text: "1.4.0-rc.1+7".
  std::string text() const;
};

// Strict Semantic Versioning 2.0.0 text (no leading zeros in numbers or
// numeric pre-release identifiers); absent when the text is anything else.
std::optional<SemVer> parse_semver(std::string_view text);

// True only when `candidate` ranks strictly above `current`: precedence
// first, then build metadata (none ranks below any, 1.0.0+10 above 1.0.0+9).
bool version_is_newer(const SemVer& candidate, const SemVer& current);

struct VersionTriplet {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const VersionTriplet&) const = default;
};

// Reads the part before the first "-" or "+" as exactly three runs of
// decimal digits separated by "."; leading zeros are allowed.
std::optional<VersionTriplet> read_version_triplet(std::string_view text);

}  // namespace ombrix::updates
