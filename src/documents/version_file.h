#pragma once
// A new version file written so that it is never half there and never
// replaces anything: a temporary name, flushed, renamed to its versioned
// name, the folder flushed, then read back and compared. The guard removes
// what was written unless the caller disarms it after its transaction
// committed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/blake3.h"
#include "core/file_system.h"
#include "documents/doc_store_error.h"

namespace ombrix::documents {

class VersionFileGuard {
 public:
  VersionFileGuard() = default;
  VersionFileGuard(FileSystem& fs, std::filesystem::path target, std::filesystem::path temporary,
                   std::filesystem::path folder);
  VersionFileGuard(VersionFileGuard&& other) noexcept;
  VersionFileGuard& operator=(VersionFileGuard&& other) noexcept;
  VersionFileGuard(const VersionFileGuard&) = delete;
  VersionFileGuard& operator=(const VersionFileGuard&) = delete;
  // While armed: removes the temporary file (if still named), the target,
  // and flushes the folder; every failure ignored.
  ~VersionFileGuard();

  void temporary_moved() { temporary_.reset(); }
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  void clean_up();

  FileSystem* fs_ = nullptr;
  std::filesystem::path target_;
  std::optional<std::filesystem::path> temporary_;
  std::filesystem::path folder_;
  bool armed_ = false;
};

struct WrittenVersionFile {
  Blake3Digest digest{};
  std::uint64_t length = 0;
  VersionFileGuard guard;
};

// Writes `bytes` to `target` through ".tmp-{file_id}.docx" beside it.
// SnapshotSaveFailed for any failure, and when something already exists at
// the target (which is then left alone).
DocResult<WrittenVersionFile> write_version_file(FileSystem& fs, const std::filesystem::path& target,
                                                 std::string_view bytes, std::string_view file_id);

// Flushes a folder's entries to disk; SnapshotSaveFailed on failure.
DocStatus flush_folder(FileSystem& fs, const std::filesystem::path& folder);

}  // namespace ombrix::documents
