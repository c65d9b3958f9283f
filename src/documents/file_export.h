#pragma once
// The paths a user picked in a dialog, and the export of a document to one
// of them. A grant binds the chosen path to its purpose and document for one
// use within 300 seconds. The export writes beside the target, flushes, and
// re-checks the target's fingerprint right before the rename, so a file that
// another program created or changed meanwhile is never overwritten.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/blake3.h"
#include "core/clock.h"
#include "core/file_system.h"
#include "core/random.h"
#include "documents/doc_store_error.h"

namespace ombrix::documents {

enum class GrantAccess : std::uint8_t { ImportRead, ExportWrite };

class FileGrant {
 public:
  static constexpr std::chrono::seconds kLifetime{300};

  static FileGrant for_import(std::filesystem::path path, const Clock& clock = system_clock());
  static FileGrant for_save_as(std::filesystem::path path, std::string document_id,
                               const Clock& clock = system_clock());

  // The path, once: the grant must be unexpired (its expiry instant still
  // counts), for this access and exactly this document (or none for both).
  // InvalidArgument otherwise; a refusal never uses the grant up.
  DocResult<std::filesystem::path> redeem(GrantAccess access, std::optional<std::string_view> document_id,
                                          const Clock& clock = system_clock());

 private:
  FileGrant(std::filesystem::path path, std::optional<std::string> document_id, GrantAccess access,
            std::chrono::steady_clock::time_point expires_at)
      : path_(std::move(path)), document_id_(std::move(document_id)), access_(access), expires_at_(expires_at) {}

  std::filesystem::path path_;
  std::optional<std::string> document_id_;
  GrantAccess access_;
  std::chrono::steady_clock::time_point expires_at_;
  std::atomic<bool> used_{false};
};

struct TargetFingerprint {
  std::uint64_t length = 0;
  Blake3Digest digest{};
  bool operator==(const TargetFingerprint&) const = default;
};

// Length and digest of an existing regular file (not a link) of at most
// 64 MiB. NotFound when it cannot be read, PayloadTooLarge when larger.
DocResult<TargetFingerprint> fingerprint_target(const std::filesystem::path& path);

// Unchanged since `earlier` (or still absent without one): success.
// WriteConflict when a file appeared or changed, NotFound when it vanished
// or can no longer be fingerprinted.
DocStatus check_export_target(const std::filesystem::path& path, const std::optional<TargetFingerprint>& earlier);

// Writes `docx` to ".tmp-brisko-export-XXXXXX.docx" beside the target,
// flushes it, re-checks the target and renames onto it. NotFound and
// WriteConflict from the re-check leave the target untouched; any
// file-system failure is SnapshotSaveFailed. The temporary file never
// survives a failure.
DocStatus export_docx_to_target(const std::filesystem::path& target, std::string_view docx,
                                const std::optional<TargetFingerprint>& earlier, FileSystem& fs = posix_file_system(),
                                RandomSource& random = os_random_source());

}  // namespace ombrix::documents
