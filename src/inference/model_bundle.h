#pragma once
// Offline model bundles: a folder whose files must match SHA-256 digests
// pinned by the caller before anything in it is loaded. Nothing is ever
// fetched; a file that is absent or differs stops the load.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::inference {

struct PinnedFile {
  std::string name;    // bare file name inside the bundle folder
  std::string sha256;  // 64 lower-case hexadecimal characters
};

// The files of a bundle in the order they are checked.
using PinnedFiles = std::vector<PinnedFile>;

struct BundleFault {
  enum class Kind { Open, Read, Mismatch };
  Kind kind;
  std::string file;      // the bare name
  std::string os_error;  // empty for a mismatch
};

// Streams each file through SHA-256 in 1 MiB reads, so large weights are
// never held in memory; the first fault in table order is returned.
std::optional<BundleFault> verify_bundle(const std::filesystem::path& folder, const PinnedFiles& files);

// The pinned digest of `name`, when the table has one.
const PinnedFile* find_pinned(const PinnedFiles& files, std::string_view name);

}  // namespace ombrix::inference
