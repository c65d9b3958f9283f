/*
 * Keeps one recovery draft per workbook on disk as a package plus a metadata record, and judges
 * later whether the two still belong together. Writing stores the package first and then a record
 * holding its digest and length; reading hashes the package again and compares. The outcome
 * separates a draft that can be restored from one that can only be copied, one that is absent and
 * one that is broken. The id is checked before a folder path is built from it. The start-up sweep
 * works on the same folder layout and on the ".tmp-" marker that writes put in their temporary
 * names.
 */
#include "spreadsheet_host/recovery_drafts.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/blake3.h"
#include "core/json_parse.h"
#include "core/json_writer.h"
#include "spreadsheet_host/authoritative_xlsx.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackageName = "recovery.xlsx";
constexpr std::string_view kMetaName = "recovery.json";
constexpr std::size_t kMaxMetaBytes = 64 * 1024;

std::atomic<std::uint64_t> temp_counter{0};

// The clock reading and the counter are joined as text. The counter is atomic and keeps apart two
// tokens taken at the same reading, and a clock before 1970 counts as 0.
std::string temp_token() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::to_string(nanos < 0 ? 0 : nanos) + std::to_string(temp_counter.fetch_add(1));
}

// The temporary sits in the target's own folder, so the rename never crosses a file system. A step
// that fails after creation leaves the temporary behind; its ".tmp-" name is what
// sweep_recovery_drafts looks for.
Status<IoError> write_draft_file(FileSystem& files, const fs::path& folder, std::string_view name,
                                 std::string_view bytes) {
  if (!create_private_directories(files, folder)) return make_err(IoError{"create_directories", folder, EIO});
  const fs::path temp = folder / ("." + std::string(name) + ".tmp-" + temp_token());
  {
    auto file = files.create_exclusive(temp, 0600);
    if (!file) return make_err(file.error());
    if (auto written = files.write(*file, bytes); !written) return make_err(written.error());
    // The content must be flushed before the rename, or a crash could leave the final name
    // pointing at incomplete bytes.
    if (auto synced = files.sync_file(*file); !synced) return make_err(synced.error());
    if (auto closed = files.close(*file); !closed) return make_err(closed.error());
  }
  if (auto renamed = files.rename(temp, folder / name); !renamed) return make_err(renamed.error());
  // The rename is a change to the folder, so the folder needs its own flush to make the new name
  // last.
  if (auto synced = files.sync_directory(folder); !synced) return make_err(synced.error());
  return Unit{};
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && !error;
}

// A path that does not exist is no error for remove_all, so removing an absent draft succeeds.
bool remove_tree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  return !error;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace

std::string recovery_draft_meta_text(const RecoveryDraftMeta& meta) {
  JsonWriter writer;
  writer.begin_object();
  writer.member("blake3", meta.blake3);
  writer.key("byte_length").unsigned_integer(meta.byte_length);
  writer.key("base_complete_version");
  if (meta.base_complete_version) {
    writer.unsigned_integer(*meta.base_complete_version);
  } else {
    writer.null();
  }
  writer.key("created_at_ms").unsigned_integer(meta.created_at_ms);
  writer.end_object();
  return writer.take();
}

std::optional<RecoveryDraftMeta> parse_recovery_draft_meta(std::string_view text) {
  // The reader keeps the last of a repeated key; a repeat anywhere makes
  // the record unreadable, so keys are checked on their own pass.
  if (any_key_repeats(text)) return std::nullopt;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& value = *parsed;
  const auto blake3 = value.find("blake3");
  if (blake3 == value.end() || !blake3->is_string()) return std::nullopt;
  const auto length = unsigned_member(value, "byte_length");
  const auto created = unsigned_member(value, "created_at_ms");
  if (!length || !created) return std::nullopt;
  RecoveryDraftMeta meta{blake3->get<std::string>(), *length, std::nullopt, *created};
  // An absent key and an explicit null both mean no base version, and null is what
  // recovery_draft_meta_text writes then. A value of another kind rejects the whole record instead
  // of passing as no base.
  const auto base = value.find("base_complete_version");
  if (base != value.end() && !base->is_null()) {
    if (!base->is_number_unsigned()) return std::nullopt;
    meta.base_complete_version = base->get<std::uint64_t>();
  }
  return meta;
}

bool is_well_formed_draft_id(std::string_view workbook_id) { return is_storable_id(workbook_id); }

fs::path drafts_folder(const fs::path& data_root) { return data_root / "integrations" / "sheets" / "drafts"; }

fs::path draft_folder(const fs::path& data_root, std::string_view workbook_id) {
  return drafts_folder(data_root) / std::string(workbook_id);
}

Result<RecoveryDraftMeta, DraftWriteFailure> write_recovery_draft(FileSystem& files, const fs::path& data_root,
                                                                  std::string_view workbook_id,
                                                                  std::string_view bytes,
                                                                  std::optional<std::uint64_t> base_version,
                                                                  std::uint64_t created_at_ms) {
  // The id becomes a folder name, so it is checked before any path is built; one such as "../x"
  // would otherwise lead out of the drafts folder.
  if (!is_well_formed_draft_id(workbook_id)) return make_err(DraftWriteFailure{DraftInvalidId{}});
  RecoveryDraftMeta meta{blake3_hex(bytes), bytes.size(), base_version, created_at_ms};
  const fs::path folder = draft_folder(data_root, workbook_id);
  // The package goes first. If the metadata write then fails, the new package lies beside the old
  // record or none, which read_recovery_draft reports as unusable but still there to be copied. In
  // the other order a new record could describe a package that was never written.
  if (auto written = write_draft_file(files, folder, kPackageName, bytes); !written) {
    return make_err(DraftWriteFailure{DraftFileFailed{written.error()}});
  }
  if (auto written = write_draft_file(files, folder, kMetaName, recovery_draft_meta_text(meta)); !written) {
    return make_err(DraftWriteFailure{DraftMetaFailed{}});
  }
  return meta;
}

RecoveryDraftRead read_recovery_draft(FileSystem& files, const fs::path& data_root, std::string_view workbook_id) {
  if (!is_well_formed_draft_id(workbook_id)) return DraftFailed{"invalid workbook id"};
  const fs::path folder = draft_folder(data_root, workbook_id);
  const fs::path package = folder / kPackageName;
  const fs::path meta_path = folder / kMetaName;
  const bool has_package = is_file(package);
  const bool has_meta = is_file(meta_path);
  if (!has_package) {
    // A record without its package is a damaged draft, not an absent one, so it is told apart from
    // an empty folder.
    if (has_meta) return DraftFailed{"recovery.xlsx missing or unreadable"};
    return DraftAbsent{};
  }
  // The package is read before the metadata is judged: if it cannot be read there is nothing to
  // copy either, and the result is a failure even with a good record.
  auto bytes = files.read_file(package, kMaxWorkbookFileBytes);
  if (!bytes) return DraftFailed{"recovery.xlsx unreadable"};
  if (!has_meta) return DraftUnusable{package, "recovery.json missing"};
  auto meta_text = files.read_file(meta_path, kMaxMetaBytes);
  if (!meta_text) return DraftUnusable{package, "recovery.json unreadable"};
  auto meta = parse_recovery_draft_meta(*meta_text);
  if (!meta) return DraftUnusable{package, "recovery.json unparsable"};
  if (meta->blake3 != blake3_hex(*bytes) || meta->byte_length != bytes->size()) {
    return DraftUnusable{package, "recovery.json digest/length mismatch"};
  }
  return DraftVerified{std::move(*meta), package};
}

// Reads and hashes the whole package, so a probe costs as much as a read. A verified draft gives
// available and restorable, an unusable one only available; absent and failed drafts look the same
// here.
RecoveryDraftProbe probe_recovery_draft(FileSystem& files, const std::optional<fs::path>& data_root,
                                        std::string_view workbook_id) {
  if (!data_root) return {};
  const RecoveryDraftRead read = read_recovery_draft(files, *data_root, workbook_id);
  if (const auto* verified = std::get_if<DraftVerified>(&read)) return {true, true, verified->package};
  if (const auto* unusable = std::get_if<DraftUnusable>(&read)) return {true, false, unusable->package};
  return {};
}

Status<DraftDiscardFailure> discard_recovery_draft(const fs::path& data_root, std::string_view workbook_id) {
  if (!is_well_formed_draft_id(workbook_id)) return make_err(DraftDiscardFailure::InvalidId);
  if (!remove_tree(draft_folder(data_root, workbook_id))) return make_err(DraftDiscardFailure::Io);
  return Unit{};
}

// Each successful removal counts once, whatever a folder held. A known workbook's folder with one
// temporary and only recovery.json adds 2: the temporary, then the folder.
std::uint64_t sweep_recovery_drafts(const fs::path& data_root, const WorkbookExists& workbook_exists) {
  std::error_code error;
  fs::directory_iterator listing(drafts_folder(data_root), error);
  // A drafts folder that is missing or cannot be listed ends the sweep with nothing removed.
  if (error) return 0;
  std::uint64_t removed = 0;
  for (const auto& entry : listing) {
    std::error_code kind_error;
    if (!entry.is_directory(kind_error)) {
      std::error_code remove_error;
      if (fs::remove(entry.path(), remove_error) && !remove_error) ++removed;
      continue;
    }
    const std::string name = entry.path().filename().string();
    if (!is_well_formed_draft_id(name)) {
      if (remove_tree(entry.path())) ++removed;
      continue;
    }
    // Without a lookup function every well-named folder counts as unknown and is kept.
    const std::optional<bool> exists = workbook_exists ? workbook_exists(name) : std::nullopt;
    if (!exists) continue;  // cannot tell: keep what may be unsaved work
    if (!*exists) {
      if (remove_tree(entry.path())) ++removed;
      continue;
    }
    std::error_code inner_error;
    for (const auto& inner : fs::directory_iterator(entry.path(), inner_error)) {
      if (inner.path().filename().string().find(".tmp-") == std::string::npos) continue;
      std::error_code remove_error;
      if (fs::remove(inner.path(), remove_error) && !remove_error) ++removed;
    }
    // Metadata alone holds nothing to recover; a package without metadata
    // can still be saved as a copy, so it stays.
    if (!is_file(entry.path() / kPackageName)) {
      if (remove_tree(entry.path())) ++removed;
    }
  }
  return removed;
}

}  // namespace ombrix::spreadsheet_host
