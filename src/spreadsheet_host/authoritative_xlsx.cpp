/*
 * Stores workbook versions as xlsx files and reads the current one back against its recorded
 * length and digest. Bytes in memory go through a temporary file, a sync, a rename and a
 * read-back; a file already staged on disk is mapped, then synced and hashed on threads before it
 * is renamed. Both routes end in the same two database steps, taken only after the file has its
 * final name and its folder is synced. A version's path comes from the workbook id, the file id
 * and the expected version plus one, so staging and recording must be given the same values.
 */
#include "spreadsheet_host/authoritative_xlsx.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/blake3.h"

namespace ombrix::spreadsheet_host {

namespace {

// `workbook_file_name_counter`: shared by stored file ids and save staging
// folders, so two names drawn in one nanosecond still differ.
std::atomic<std::uint64_t> workbook_file_name_counter{0};
std::atomic<std::uint64_t> workbook_id_counter{0};
std::atomic<std::uint64_t> import_token_counter{0};

// A clock set before the epoch gives 0, which keeps a minus sign out of the names built from it.
std::string wall_clock_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::to_string(nanos < 0 ? 0 : nanos);
}

Err<SaveFailureKind> failed(const IoError& error) { return make_err(classify_storage_io_error(error)); }

// The BLAKE3 digest of `bytes` taken on a thread of its own, joined by
// take() or, on a path that does not need it, by the destructor; taken on
// the calling thread when no thread can be started.
class DigestBeside {
 public:
  // The view is not copied, so the buffer must outlive this object. The thread captures `this`,
  // which is why copying is deleted.
  explicit DigestBeside(std::string_view bytes) : bytes_(bytes) {
    try {
      thread_ = std::thread([this] { digest_ = blake3_hex(bytes_); });
    } catch (const std::system_error&) {
      digest_ = blake3_hex(bytes_);
    }
  }
  // Destroying a joinable std::thread ends the program, so an early return in the caller waits
  // here for the hash to finish.
  ~DigestBeside() {
    if (thread_.joinable()) thread_.join();
  }
  DigestBeside(const DigestBeside&) = delete;
  DigestBeside& operator=(const DigestBeside&) = delete;

  // The join also makes the thread's write to digest_ visible here. The digest is moved out, so it
  // can be taken only once.
  std::string take() {
    if (thread_.joinable()) thread_.join();
    return std::move(digest_);
  }

 private:
  std::string_view bytes_;
  std::string digest_;
  std::thread thread_;
};

}  // namespace

// Folders created here get owner-only permissions, while those already present keep theirs. If /a
// exists and /a/b/c is asked for, `missing` holds /a/b/c and /a/b, and /a is left alone.
bool create_private_directories(FileSystem& fs, const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  // A root is its own parent and a relative path runs out to empty; without both tests the walk
  // would not end.
  for (std::filesystem::path at = folder; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    auto present = fs.exists(at);
    if (!present) return false;
    if (*present) break;
    missing.push_back(at);
  }
  if (!fs.create_directories(folder)) return false;
  for (const auto& created : missing) {
    std::error_code ignored;
    std::filesystem::permissions(created, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
  }
  return true;
}

// Errors about permission and space get their own kinds, so callers can tell them apart; any other
// errno becomes Io.
SaveFailureKind classify_storage_io_error(const IoError& error) {
  switch (error.errno_value) {
    case EACCES:
    case EPERM:
    case EROFS:
      return SaveFailureKind::AccessDenied;
    case ENOSPC:
    case EDQUOT:
      return SaveFailureKind::DiskFull;
    default:
      return SaveFailureKind::Io;
  }
}

// Ids become parts of file paths, so dots and slashes are refused, and with them names such as
// "..". The length must be 1 to 64 bytes.
bool is_storable_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Result<VerifiedFile, SaveFailureKind> write_verified_xlsx(FileSystem& fs,
                                                          const std::filesystem::path& target,
                                                          std::string_view temp_stem,
                                                          std::string_view bytes) {
  const std::filesystem::path folder = target.parent_path();
  if (folder.empty()) return make_err(SaveFailureKind::Io);
  if (!create_private_directories(fs, folder)) return make_err(SaveFailureKind::Io);
  // Placed in the target's own folder so that the rename stays within one directory.
  const std::filesystem::path temp = folder / ("." + std::string(temp_stem) + ".tmp.xlsx");
  // The digest is taken while the disk takes the bytes: it reads only the
  // caller's buffer, which outlives the call.
  DigestBeside digest(bytes);
  {
    auto file = fs.create_exclusive(temp, 0600);
    if (!file) return failed(file.error());
    if (auto written = fs.write(*file, bytes); !written) return failed(written.error());
    // Synced before the rename, so the final name is not given to contents the disk may not hold
    // yet.
    if (auto synced = fs.sync_file(*file); !synced) return failed(synced.error());
    if (auto closed = fs.close(*file); !closed) return failed(closed.error());
  }
  if (auto renamed = fs.rename(temp, target); !renamed) return failed(renamed.error());
  // The new name must survive a power loss before any row points at it.
  if (auto synced = fs.sync_directory(folder); !synced) return failed(synced.error());

  // What the file reads back as must be the very bytes given; their digest,
  // taken once, is then the file's.
  auto read_back = fs.read_file(target, kMaxWorkbookFileBytes);
  if (!read_back) return failed(read_back.error());
  // The whole contents are compared, not just the length. A file that differs is removed before
  // Mismatch is returned, and no database row has been written for it at this point.
  if (*read_back != bytes) {
    (void)fs.remove_file(target);
    return make_err(SaveFailureKind::Mismatch);
  }
  return VerifiedFile{digest.take(), static_cast<std::int64_t>(bytes.size())};
}

namespace {

// Starts `work` on `thread`, or does it here when no thread can be started.
void start_beside(std::thread& thread, std::function<void()> work) {
  try {
    thread = std::thread(std::move(work));
  } catch (const std::system_error&) {
    work();
  }
}

// Does nothing on a thread already joined, so settle_as and the destructor can both call it.
void join(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

// Names a version file that is on disk under its own name: pending, then
// complete while the workbook moves from the expected version.
Result<CommittedXlsxFile, SaveFailureKind> record_written_xlsx(XlsxAuthority& authority,
                                                               const AuthoritativeTarget& target,
                                                               std::string_view file_id, std::string relative,
                                                               const VerifiedFile& written, std::int64_t now_ms) {
  // With expected version 4, the file, its row and both version numbers in the result are all 5.
  // The path built by version_relative_path uses the same sum.
  const std::int64_t version = target.expected_version + 1;
  const NewXlsxFile file{target.workbook_id, std::string(file_id), written.content_blake3,
                         target.origin,      written.byte_length, version,
                         now_ms};
  // Both database steps report Database on failure and leave the file on disk where it is.
  if (auto pending = authority.insert_pending_xlsx_file(file); !pending) {
    return make_err(SaveFailureKind::Database);
  }
  // Takes the old version number beside a file that carries the new one, because the workbook is
  // to move from one to the other.
  if (auto advanced = authority.complete_xlsx_file_and_advance(file, target.expected_version);
      !advanced) {
    return make_err(SaveFailureKind::Database);
  }
  const auto unsigned_version = static_cast<std::uint64_t>(version);
  return CommittedXlsxFile{std::move(relative), written.content_blake3, unsigned_version, unsigned_version,
                           static_cast<std::uint64_t>(written.byte_length)};
}

// Both ids are checked before a path is built from them. Callers turn the empty result into Io.
std::optional<std::string> version_relative_path(const AuthoritativeTarget& target, std::string_view file_id) {
  if (!is_storable_id(target.workbook_id) || !is_storable_id(file_id)) return std::nullopt;
  return xlsx_relative_path(target.workbook_id, file_id, target.expected_version + 1);
}

}  // namespace

// The file is written and verified first, so a failed write leaves the database untouched. The
// file id also serves as the stem of the temporary name.
Result<CommittedXlsxFile, SaveFailureKind> record_authoritative_xlsx(
    FileSystem& fs, XlsxAuthority& authority, const AuthoritativeTarget& target,
    std::string_view file_id, std::string_view bytes, std::int64_t now_ms) {
  auto relative = version_relative_path(target, file_id);
  if (!relative) return make_err(SaveFailureKind::Io);
  auto written =
      write_verified_xlsx(fs, workbook_store_path(authority.data_root(), *relative), file_id, bytes);
  if (!written) return make_err(written.error());
  return record_written_xlsx(authority, target, file_id, std::move(*relative), *written, now_ms);
}

// Creates the folder but not the file: the caller writes to the returned path and then hands it to
// open(). The folder is the one the final file will use, so settling needs only a rename.
Result<std::filesystem::path, SaveFailureKind> StagedXlsxFile::stage(FileSystem& fs,
                                                                     const std::filesystem::path& data_root,
                                                                     const AuthoritativeTarget& target,
                                                                     std::string_view file_id) {
  auto relative = version_relative_path(target, file_id);
  if (!relative) return make_err(SaveFailureKind::Io);
  const std::filesystem::path folder = workbook_store_path(data_root, *relative).parent_path();
  if (folder.empty() || !create_private_directories(fs, folder)) return make_err(SaveFailureKind::Io);
  // The name every other version write stages under, which the start-up
  // sweep knows for a leftover.
  return folder / ("." + std::string(file_id) + ".tmp.xlsx");
}

// Takes over the staged file: if mapping fails it is removed here, otherwise the returned object
// removes it unless it is settled.
Result<std::unique_ptr<StagedXlsxFile>, SaveFailureKind> StagedXlsxFile::open(FileSystem& fs,
                                                                              std::filesystem::path staged) {
  auto mapped = fs.map_file(staged, kMaxWorkbookFileBytes);
  if (!mapped) {
    (void)fs.remove_file(staged);
    return failed(mapped.error());
  }
  return std::unique_ptr<StagedXlsxFile>(new StagedXlsxFile(fs, std::move(staged), std::move(mapped).value()));
}

// Both threads capture `this`, so the object must keep its address; open() creates it on the heap.
// The file system is held by reference and must outlive it.
StagedXlsxFile::StagedXlsxFile(FileSystem& fs, std::filesystem::path staged, FileBytes bytes)
    : fs_(fs), staged_(std::move(staged)), bytes_(std::move(bytes)) {
  // The disk takes the bytes while the caller proves them; the digest reads
  // the same pages beside.
  start_beside(flush_, [this] { flushed_ = fs_.sync_file_at(staged_); });
  start_beside(digest_thread_, [this] { digest_ = blake3_hex(bytes_.view()); });
}

StagedXlsxFile::~StagedXlsxFile() {
  // Both threads use members of this object and the staged file, so they must end before either
  // goes away.
  join(flush_);
  join(digest_thread_);
  // Reached unsettled when the caller gives up or when settle_as fails before its rename succeeds;
  // the staged file is then deleted.
  if (!settled_) (void)fs_.remove_file(staged_);
}

// The joins come first because flushed_ and digest_ are written by the threads. A failed flush
// stops before the rename, so the file never gets its final name.
Result<VerifiedFile, SaveFailureKind> StagedXlsxFile::settle_as(const std::filesystem::path& target) {
  join(flush_);
  join(digest_thread_);
  if (!flushed_) return failed(flushed_.error());
  if (auto renamed = fs_.rename(staged_, target); !renamed) return failed(renamed.error());
  // Set right after the rename, before the folder sync can fail: from here the staged name is gone
  // and the destructor has nothing to remove.
  settled_ = true;
  // The new name must survive a power loss before any row points at it.
  if (auto synced = fs_.sync_directory(target.parent_path()); !synced) return failed(synced.error());
  return VerifiedFile{digest_, static_cast<std::int64_t>(bytes_.size())};
}

// Needs the target and file id given to stage(), so that the final path lies in the staged file's
// folder. Rows are written only once settling has succeeded.
Result<CommittedXlsxFile, SaveFailureKind> record_staged_xlsx(XlsxAuthority& authority, const AuthoritativeTarget& target,
                                                              std::string_view file_id, StagedXlsxFile& staged,
                                                              std::int64_t now_ms) {
  auto relative = version_relative_path(target, file_id);
  if (!relative) return make_err(SaveFailureKind::Io);
  auto settled = staged.settle_as(workbook_store_path(authority.data_root(), *relative));
  if (!settled) return make_err(settled.error());
  return record_written_xlsx(authority, target, file_id, std::move(*relative), *settled, now_ms);
}

// An empty optional means there is no current file: the workbook has no state, no latest id, or no
// complete row with that id. A file that cannot be read is Io, and one that differs from its row
// is Mismatch.
Result<std::optional<AuthoritativeXlsx>, SaveFailureKind> read_authoritative_xlsx(
    FileSystem& fs, XlsxAuthority& authority, std::string_view workbook_id) {
  auto state = authority.load_workbook_xlsx_state(workbook_id);
  if (!state) return make_err(SaveFailureKind::Database);
  if (!*state || !(*state)->latest_complete_xlsx_id) return std::optional<AuthoritativeXlsx>();
  auto files = authority.list_complete_xlsx_files(workbook_id);
  if (!files) return make_err(SaveFailureKind::Database);
  const std::string& latest = *(*state)->latest_complete_xlsx_id;
  for (const XlsxFileRecord& row : *files) {
    if (row.id != latest) continue;
    std::filesystem::path path = workbook_store_path(authority.data_root(), row.relative_path);
    auto bytes = fs.read_file(path, kMaxWorkbookFileBytes);
    if (!bytes) return make_err(SaveFailureKind::Io);
    // The length is compared first, so a file of the wrong size is refused without hashing it.
    if (static_cast<std::int64_t>(bytes->size()) != row.byte_length ||
        blake3_hex(*bytes) != row.content_blake3) {
      return make_err(SaveFailureKind::Mismatch);
    }
    return std::optional(AuthoritativeXlsx{std::move(path), std::move(bytes).value()});
  }
  return std::optional<AuthoritativeXlsx>();
}

// fetch_add returns the value before the increment, so the first number is 0 and concurrent
// callers get different ones.
std::uint64_t next_workbook_file_name_number() { return workbook_file_name_counter.fetch_add(1); }

// Letters, digits and a hyphen only, and with at most 19 digits of time and 20 of counter it stays
// within the 64 bytes is_storable_id allows.
std::string next_xlsx_file_id() {
  return "xlsx-" + wall_clock_nanos() + std::to_string(next_workbook_file_name_number());
}

// Has its own counter, so the numbers do not follow those of file ids. The form also passes
// is_storable_id, which every version path requires.
std::string next_workbook_id() {
  return "wb-xlsx-" + wall_clock_nanos() + "-" + std::to_string(workbook_id_counter.fetch_add(1));
}

// The counter keeps two tokens drawn at the same clock reading apart within one process.
std::string next_import_token() {
  return wall_clock_nanos() + "-" + std::to_string(import_token_counter.fetch_add(1));
}

}  // namespace ombrix::spreadsheet_host
