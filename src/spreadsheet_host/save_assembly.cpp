/*
 * Builds the package for a save by staging changed entries as files, having the engine write a new
 * package beside them and reading that back. The work happens in a private folder whose guard
 * object deletes it on return, so the caller receives bytes and never a path. Failures on the way
 * collapse into one failure kind. The remaining functions turn a failed engine or file step into
 * the refusal shown to the user.
 */
#include "spreadsheet_host/save_assembly.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/engine_params.h"
#include "spreadsheet_host/engine_supervisor.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A clock before 1970 is clamped to 0, as a negative count would wrap to a huge unsigned number.
std::uint64_t epoch_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::string lower_hex(std::uint64_t value) {
  // Sixteen hex digits hold any 64-bit value, and the last byte is for the terminator. There is no
  // padding: 255 gives "ff".
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// Removes the staging folder with everything in it on every path out; a
// failed removal changes no outcome.
struct StagingFolder {
  fs::path path;
  explicit StagingFolder(fs::path folder) : path(std::move(folder)) {}
  // A copy would delete the folder when it died, while the first guard still needed it.
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

std::string save_staging_folder_name(std::uint64_t nanos, std::uint64_t counter) {
  return "brisko-save-" + lower_hex(nanos) + lower_hex(counter);
}

Result<std::string, SaveFailureKind> assemble_saved_package(
    EngineSupervisor& engine, std::string_view source_path, const EntryChangeSet& changes, FileSystem& files,
    const std::function<void(const std::filesystem::path&)>& finish) {
  std::error_code no_temp;
  const fs::path temp = fs::temp_directory_path(no_temp);
  if (no_temp) return make_err(SaveFailureKind::Io);
  const fs::path folder = temp / save_staging_folder_name(epoch_nanos(), next_workbook_file_name_number());
  // Created exclusively and private: a folder planted under the name
  // beforehand is refused rather than handed to the engine.
  if (::mkdir(folder.c_str(), 0700) != 0) return make_err(SaveFailureKind::Io);
  // The guard starts only after mkdir has succeeded, so a folder that already existed under the
  // name is not deleted.
  const StagingFolder cleanup{folder};

  auto replaced = write_staged_entry_file(files, folder, "repl", changes.replaced);
  if (!replaced) return make_err(SaveFailureKind::Io);
  auto added = write_staged_entry_file(files, folder, "add", changes.added);
  if (!added) return make_err(SaveFailureKind::Io);
  const fs::path target = folder / "assembled.xlsx";
  // JSON text must be valid UTF-8, hence the replacement in the path sent to the engine. The file
  // is read back under the unchanged path.
  const json params = save_archive_params(source_path, replace_invalid_utf8(target.string()),
                                          std::move(replaced).value(), changes.removals, std::move(added).value());
  if (!engine.request(SidecarMethod::SaveArchive, params)) return make_err(SaveFailureKind::Io);
  // Runs before the read-back, so what it rewrites is part of the returned bytes. Calling an empty
  // std::function would throw, hence the test.
  if (finish) finish(target);
  auto bytes = files.read_file(target, kMaxWorkbookFileBytes);
  if (!bytes) return make_err(SaveFailureKind::Io);
  return std::move(bytes).value();
}

// The sense is the reverse of engine_unavailable_error: here a filled argument means failure.
std::optional<ErrorEnvelope> engine_unavailable_from_error(const std::optional<IoError>& error) {
  if (!error) return std::nullopt;
  return engine_unavailable_envelope();
}

Result<std::string, ErrorEnvelope> save_as_draft_read_error(Result<std::string, IoError> read) {
  if (read) return std::move(read).value();
  return make_err(ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::save_as_failed_cannot_read_draft),
                                      user_message(SpreadsheetHostMessageKey::retry_current_version_unchanged)));
}

}  // namespace ombrix::spreadsheet_host
