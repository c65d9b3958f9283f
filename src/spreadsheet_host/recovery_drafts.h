#pragma once
// At most one recovery draft per workbook, beside the workbook store under
// "integrations/sheets/drafts/{workbook id}/": the unsaved package
// "recovery.xlsx" and its metadata "recovery.json" (digest, length, the
// version the edits started from, when it was written). Each file is
// written under a temporary name, flushed, renamed into place and its
// folder flushed, so a crash leaves either the old or the new file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/file_system.h"
#include "core/result.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;

struct RecoveryDraftMeta {
  std::string blake3;
  std::uint64_t byte_length = 0;
  std::optional<std::uint64_t> base_complete_version;
  std::uint64_t created_at_ms = 0;
  bool operator==(const RecoveryDraftMeta&) const = default;
};

// The compact JSON text of the metadata file, keys in fixed order.
std::string recovery_draft_meta_text(const RecoveryDraftMeta& meta);
// Nothing when the text is not one object with the required keys, or names
// a key twice.
std::optional<RecoveryDraftMeta> parse_recovery_draft_meta(std::string_view text);

// 1 to 64 ASCII letters, digits, '-' or '_'.
bool is_well_formed_draft_id(std::string_view workbook_id);

std::filesystem::path drafts_folder(const std::filesystem::path& data_root);
std::filesystem::path draft_folder(const std::filesystem::path& data_root, std::string_view workbook_id);

struct DraftInvalidId {};
struct DraftFileFailed {
  IoError error;
};
struct DraftMetaFailed {};
using DraftWriteFailure = std::variant<DraftInvalidId, DraftFileFailed, DraftMetaFailed>;

Result<RecoveryDraftMeta, DraftWriteFailure> write_recovery_draft(FileSystem& fs,
                                                                  const std::filesystem::path& data_root,
                                                                  std::string_view workbook_id,
                                                                  std::string_view bytes,
                                                                  std::optional<std::uint64_t> base_version,
                                                                  std::uint64_t created_at_ms);

struct DraftVerified {
  RecoveryDraftMeta meta;
  std::filesystem::path package;
};
struct DraftAbsent {};
// recovery.xlsx is readable but its metadata is missing or does not match.
struct DraftUnusable {
  std::filesystem::path package;
  std::string reason;
};
struct DraftFailed {
  std::string reason;
};
using RecoveryDraftRead = std::variant<DraftVerified, DraftAbsent, DraftUnusable, DraftFailed>;

RecoveryDraftRead read_recovery_draft(FileSystem& fs, const std::filesystem::path& data_root,
                                      std::string_view workbook_id);

struct RecoveryDraftProbe {
  bool available = false;
  bool restorable = false;
  std::optional<std::filesystem::path> package;
};
RecoveryDraftProbe probe_recovery_draft(FileSystem& fs, const std::optional<std::filesystem::path>& data_root,
                                        std::string_view workbook_id);

enum class DraftDiscardFailure : std::uint8_t { InvalidId, Io };
// A draft that does not exist counts as discarded.
Status<DraftDiscardFailure> discard_recovery_draft(const std::filesystem::path& data_root,
                                                   std::string_view workbook_id);

// Start-up clean-up: loose files, ill-named folders, folders of workbooks
// the database no longer holds, and temporaries of interrupted writes. A
// folder that still holds a readable recovery.xlsx of a known workbook is
// kept even without its metadata, as it may be the only copy of unsaved
// work; so is every folder whose workbook cannot be looked up.
// `workbook_exists` answers true, false, or nothing when it cannot tell.
// Returns the number of files and folders removed.
using WorkbookExists = std::function<std::optional<bool>(std::string_view workbook_id)>;
std::uint64_t sweep_recovery_drafts(const std::filesystem::path& data_root, const WorkbookExists& workbook_exists);

}  // namespace ombrix::spreadsheet_host
