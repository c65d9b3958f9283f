#pragma once
// The staging folder: every governed document keeps a snapshot of its source
// bytes there under its document id, with two companions, "<id>.basename"
// (the UTF-8 name, nothing else) and "<id>.meta" (StagingMeta as compact
// JSON). The snapshot is what every ingest, resumed ingest and re-index reads;
// the user's own file is read once, at import.
//
// All files lie directly in the folder. A document id that could name
// anything else (empty, holding a slash, "..", NUL) is refused by every
// operation here, so no caller can reach outside the folder through one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "knowledge/governance/governance_types.h"

namespace ombrix::knowledge {

struct StagingMeta {
  std::string origin;        // "file" (grant import) or "ai" (AI-client import)
  std::string display_name;  // the name shown for the document
  std::string coarse_type;   // coarse_type_of_file_name(display_name)
  std::uint64_t byte_length = 0;

  bool operator==(const StagingMeta&) const = default;
};

// Compact JSON with the four keys in declaration order.
std::string staging_meta_json(const StagingMeta& meta);
// Keys in any order, unknown keys ignored; nothing for a missing or repeated
// key, a wrong type (negative or fractional length included) or trailing text.
std::optional<StagingMeta> parse_staging_meta(std::string_view text);

// True when `doc_id` can name a file directly inside the staging folder.
bool is_staging_document_id(std::string_view doc_id);

// Trimmed (Unicode White_Space), 1 to 255 bytes, and free of "/", "\\",
// "..", NUL, LF and CR.
bool is_safe_staging_name(std::string_view name);

// The staged name of an inline text: `display_name` when its extension
// (ASCII case ignored) is "md", "txt" or "csv", else `display_name` + ".md";
// a name over 255 bytes keeps its extension and loses the end of its stem,
// cut on a character boundary (and before any dots it would end in), so a
// long title still names a file.
std::string staged_content_name(std::string_view display_name);

// "pdf", "docx", "xlsx", "pptx", "epub", "md" (md, markdown), "csv", else
// "txt", from the text after the last "." compared in ASCII lower case.
std::string coarse_type_of_file_name(std::string_view name);

// Copies the regular file at `source` to `staged` while hashing it, and
// returns the SHA-256 of the bytes as lower-case hex.
// - The source must be a regular file reached without following a link at
//   its last component: links, FIFOs, devices, folders and unopenable paths
//   are InvalidGrant, and nothing is created.
// - The copy stops as soon as more than kMaxImportBytes have been read
//   (Engine, "io_failed", "source exceeds 200 MB") and its partial output is
//   removed; a file that grows while it is copied cannot slip past.
// - `staged` is created exclusively (never through an existing name or link);
//   failing that is Storage. A read failure is Engine "io_failed",
//   "source read failed"; write and flush failures are Storage, and leave the
//   partial copy for the start-up sweep.
GovernanceResult<std::string> copy_to_staging(FileSystem& fs, const std::filesystem::path& source,
                                              const std::filesystem::path& staged);

// Writes "<doc_id>.basename". InvalidGrant for an unsafe name (nothing
// written), Storage for a failed write.
GovernanceStatus write_staging_basename(FileSystem& fs, const std::filesystem::path& folder,
                                        std::string_view doc_id, std::string_view base_name);

// Writes "<doc_id>.meta"; Storage on failure.
GovernanceStatus write_staging_meta(FileSystem& fs, const std::filesystem::path& folder,
                                    std::string_view doc_id, const StagingMeta& meta);

// Engine "io_failed" with "staging basename missing" when it cannot be read,
// "staging basename invalid" when it is not UTF-8 or not a safe name.
GovernanceResult<std::string> read_staging_basename(FileSystem& fs, const std::filesystem::path& folder,
                                                    std::string_view doc_id);

// Nothing on any failure; never reports.
std::optional<StagingMeta> read_staging_meta(FileSystem& fs, const std::filesystem::path& folder,
                                             std::string_view doc_id);

// Removes the snapshot, then the base name, then the metadata; each failure
// (an absent file included) is ignored.
void remove_staged_files(FileSystem& fs, const std::filesystem::path& folder, std::string_view doc_id);

// Flushes an existing file (never creating it); Storage on failure.
GovernanceStatus fsync_path(const std::filesystem::path& path);

// Writes `bytes` as a new staged snapshot (exclusive create, flushed, folder
// flushed); Storage on failure.
GovernanceStatus write_staged_content(FileSystem& fs, const std::filesystem::path& staged,
                                      std::string_view bytes);

}  // namespace ombrix::knowledge
