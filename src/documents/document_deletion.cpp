// Deletion through the quarantine: a row and a folder cannot change in one
// transaction, so the folder is first moved aside under a fresh name, then
// the row is deleted, and only then are the files removed. A start-up after
// a crash between the steps finishes what was begun. No step follows a
// symbolic link: a move or a recursive removal never leaves the documents
// root.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/utf8.h"
#include "documents/document_store.h"
#include "documents/store_paths.h"
#include "storage/sqlite.h"

namespace ombrix::documents {
namespace fs = std::filesystem;
namespace {

constexpr const char* kQuarantineName = ".quarantine";

bool canonical_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path canonical_path = fs::canonical(path, ec);
  if (ec) return false;
  fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return false;
  return path_begins_with(canonical_path, canonical_folder);
}

// Creates one folder level, private to the user. EEXIST is reported as such.
int make_folder(const fs::path& path) { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }

void remove_quarantined(const fs::path& quarantined) {
  std::error_code ignored;
  fs::remove_all(quarantined, ignored);  // removes links themselves, never what they point to
  const fs::path move_folder = quarantined.parent_path();
  if (::rmdir(move_folder.c_str()) == 0) (void)::rmdir(move_folder.parent_path().c_str());
}

// The entries of a folder, or nothing when it cannot be listed.
std::optional<std::vector<fs::directory_entry>> list_folder(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return std::nullopt;
  return entries;
}

bool is_id_folder(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  return is_valid_utf8(name) && validate_document_id(name) && is_real_directory(entry.path());
}

}  // namespace

DocStatus DocumentStore::delete_row(std::string_view document_id) {
  const auto failed = make_err(DocStoreError::Storage);
  auto lease = connect();
  if (!lease) return failed;
  sqlite::Connection& connection = lease->connection();
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::Immediate);
  if (!transaction) return failed;
  auto remove = connection.prepare("DELETE FROM documents WHERE id = ?1 AND doc_format = 'brisko-docx'");
  if (!remove || !remove->bind_text(1, document_id) || !remove->run()) return failed;
  if (!transaction->commit()) return failed;
  return Unit{};
}

DocStatus DocumentStore::move_to_quarantine(const fs::path& folder, const fs::path& target) {
  const auto failed = make_err(DocStoreError::QuarantineMoveFailed);
  if (!is_real_directory(folder)) return failed;
  if (!target.has_parent_path()) return failed;
  const fs::path move_folder = target.parent_path();
  const fs::path root = docs_root(app_data_);
  if (!is_real_directory(root)) return failed;
  const fs::path quarantine = root / kQuarantineName;
  if (int error = make_folder(quarantine); error != 0 && (error != EEXIST || !is_real_directory(quarantine))) {
    return failed;
  }
  if (make_folder(move_folder) != 0) return failed;
  if (!canonical_inside(move_folder, root)) return failed;
  if (!env_.file_system->rename(folder, target)) return failed;
  if (!folder.has_parent_path()) return make_err(DocStoreError::SnapshotSaveFailed);
  if (!flush_folder(*env_.file_system, folder.parent_path()) || !flush_folder(*env_.file_system, move_folder)) {
    return make_err(DocStoreError::SnapshotSaveFailed);
  }
  return Unit{};
}

DocStatus DocumentStore::restore_from_quarantine(const fs::path& quarantined, const fs::path& previous) {
  const auto failed = make_err(DocStoreError::SnapshotSaveFailed);
  const fs::path root = docs_root(app_data_);
  const fs::path quarantine = root / kQuarantineName;
  const fs::path move_folder = quarantined.parent_path();
  if (!is_real_directory(root) || !is_real_directory(quarantine) || !is_real_directory(move_folder)) return failed;
  if (!canonical_inside(quarantined, quarantine)) return failed;
  if (!is_real_directory(quarantined)) return failed;
  struct stat info {};
  if (::lstat(previous.c_str(), &info) == 0 || errno != ENOENT) return failed;
  if (!is_real_directory(previous.parent_path())) return failed;
  if (!env_.file_system->rename(quarantined, previous)) return failed;
  if (!flush_folder(*env_.file_system, previous.parent_path()) || !flush_folder(*env_.file_system, move_folder)) {
    return failed;
  }
  if (::rmdir(move_folder.c_str()) == 0) (void)::rmdir(quarantine.c_str());
  return make_err(DocStoreError::Storage);
}

DocStatus DocumentStore::delete_document(WriteAdmission admission, std::string_view document_id,
                                         std::int64_t expected_version, bool discard_unsaved) {
  WriteAdmission held = std::move(admission);
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  auto mutex = document_lock(document_id);
  std::lock_guard lock(*mutex);
  auto record = document_record(document_id);
  if (!record) return make_err(record.error());
  if (record->content_version != expected_version) return make_err(DocStoreError::WriteConflict);
  if (has_unsaved_edits(document_id) && !discard_unsaved) return make_err(DocStoreError::InvalidArgument);

  auto folder = document_folder(app_data_, document_id);
  if (!folder) return make_err(folder.error());
  const std::string move_id = uuid_v4(*env_.random);
  if (!validate_document_id(move_id)) return make_err(DocStoreError::Storage);
  const fs::path quarantined = docs_root(app_data_) / kQuarantineName / move_id / std::string(document_id);

  bool moved = false;
  struct stat info {};
  if (::lstat(folder->c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return make_err(DocStoreError::QuarantineMoveFailed);
    if (auto done = move_to_quarantine(*folder, quarantined); !done) return done;
    moved = true;
  } else if (errno != ENOENT) {
    return make_err(DocStoreError::QuarantineMoveFailed);
  }

  if (auto deleted = delete_row(document_id); !deleted) {
    if (moved) return restore_from_quarantine(quarantined, *folder);
    return deleted;
  }
  forget_session(document_id);
  clear_restriction(document_id);
  forget_document_lock(document_id);
  if (moved) remove_quarantined(quarantined);
  return Unit{};
}

DocStatus DocumentStore::recover_quarantined_document(const fs::path& folder) {
  const auto failed = make_err(DocStoreError::Storage);
  const std::string document_id = folder.filename().string();
  auto row_present = [&]() -> DocResult<bool> {
    // Its own scope: the statement and connection must be gone before the
    // delete below needs the database's write lock.
    auto lease = connect();
    if (!lease) return failed;
    sqlite::Connection& connection = lease->connection();
    auto exists = connection.prepare(
        "SELECT EXISTS(SELECT 1 FROM documents WHERE id = ?1 AND doc_format = 'brisko-docx')");
    if (!exists || !exists->bind_text(1, document_id)) return failed;
    auto step = exists->step();
    if (!step || !*step) return failed;
    return exists->column_int64(0) != 0;
  }();
  if (!row_present) return make_err(row_present.error());
  if (*row_present) {
    if (auto deleted = delete_row(document_id); !deleted) return deleted;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return failed;
  return Unit{};
}

DocStatus DocumentStore::recover_quarantine() {
  const auto failed = make_err(DocStoreError::Storage);
  const fs::path quarantine = docs_root(app_data_) / kQuarantineName;
  struct stat info {};
  if (::lstat(quarantine.c_str(), &info) != 0) {
    if (errno == ENOENT) return Unit{};
    return failed;
  }
  if (!S_ISDIR(info.st_mode)) return failed;
  auto move_folders = list_folder(quarantine);
  if (!move_folders) return failed;
  for (const fs::directory_entry& move_folder : *move_folders) {
    if (!is_id_folder(move_folder)) return failed;
    auto documents = list_folder(move_folder.path());
    if (!documents) return failed;
    for (const fs::directory_entry& document : *documents) {
      if (!is_id_folder(document)) return failed;
      if (auto recovered = recover_quarantined_document(document.path()); !recovered) return recovered;
    }
    if (::rmdir(move_folder.path().c_str()) != 0) return failed;
  }
  (void)::rmdir(quarantine.c_str());
  return Unit{};
}

}  // namespace ombrix::documents
