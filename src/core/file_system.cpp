/*
 * Implements file access over POSIX calls, with failures returned as an IoError holding the
 * operation, the path and the errno value. Descriptors are wrapped in a move-only handle as soon
 * as they are opened, so early returns close them. A second implementation counts calls, can make
 * chosen ones fail, and passes the rest to a base file system. The separate create, write, sync,
 * close, rename and directory sync steps let a caller build a durable file replacement and test a
 * failure at each step.
 */
#include "core/file_system.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace ombrix {

namespace {

constexpr std::size_t kReadBlockBytes = 64 * 1024;

// The errno value is taken as an argument, so it is read before the strings built here can
// allocate and disturb it.
Err<IoError> io_err(FsOperation op, const std::filesystem::path& path, int errno_value) {
  return make_err(IoError{std::string(fs_operation_name(op)), path, errno_value});
}

// Opens an existing file or folder read-only; -1 with errno set on failure.
int open_for_reading(const std::filesystem::path& path, int extra_flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// fsync of `file`, retried when interrupted; failures reported as `op`.
Status<IoError> fsync_retrying(FsOperation op, const FileHandle& file) {
  int rc;
  do {
    rc = ::fsync(file.fd());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return io_err(op, file.path(), errno);
  return Unit{};
}

// An open file to read and its status; a folder is refused as EISDIR.
struct OpenedFile {
  FileHandle file;
  struct stat info {};
};

Result<OpenedFile, IoError> open_file_to_read(const std::filesystem::path& path) {
  int fd = open_for_reading(path, 0);
  if (fd < 0) return io_err(FsOperation::read_file, path, errno);
  // The handle owns the descriptor from here on, so the error returns below close it. Their errno
  // is read before that close runs.
  OpenedFile opened{FileHandle(fd, path)};
  if (::fstat(opened.file.fd(), &opened.info) != 0) return io_err(FsOperation::read_file, path, errno);
  // Opening a folder read-only succeeds on POSIX systems, so it has to be recognised from its
  // status.
  if (S_ISDIR(opened.info.st_mode)) return io_err(FsOperation::read_file, path, EISDIR);
  return opened;
}

// Reads up to `size` bytes, retrying interrupted calls; -1 with errno on failure.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

std::string IoError::message() const {
  // Gives, for example, "read_file /a/b: No such file or directory (errno 2)" on Linux.
  return operation + " " + path.string() + ": " +
         std::generic_category().message(errno_value) + " (errno " +
         std::to_string(errno_value) + ")";
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so just one of the two handles closes the descriptor.
FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then store its stale number
  // again.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// The caller now has to close the descriptor. The path stays in the handle, and close() below
// still uses it for its error.
int FileHandle::release() { return std::exchange(fd_, -1); }

std::string_view fs_operation_name(FsOperation op) {
  switch (op) {
    case FsOperation::create_exclusive: return "create_exclusive";
    case FsOperation::write: return "write";
    case FsOperation::sync_file: return "sync_file";
    case FsOperation::close: return "close";
    case FsOperation::sync_directory: return "sync_directory";
    case FsOperation::rename: return "rename";
    case FsOperation::remove_file: return "remove_file";
    case FsOperation::read_file: return "read_file";
    case FsOperation::exists: return "exists";
    case FsOperation::create_directories: return "create_directories";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------
// PosixFileSystem

Result<FileHandle, IoError> PosixFileSystem::create_exclusive(const std::filesystem::path& path,
                                                              mode_t mode) {
  int fd;
  do {
    // O_EXCL makes an existing name fail with EEXIST, even when it is a symbolic link, so nothing
    // is overwritten. The process umask can still take bits away from `mode`.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_err(FsOperation::create_exclusive, path, errno);
  return FileHandle(fd, path);
}

Status<IoError> PosixFileSystem::write(FileHandle& file, std::string_view bytes) {
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  // One call may accept only part of the data: if 6 of 10 bytes are taken, the next round offers
  // the remaining 4. After an error, the bytes already accepted stay in the file. Empty input
  // succeeds without a system call.
  while (left > 0) {
    ssize_t wrote = ::write(file.fd(), next, left);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return io_err(FsOperation::write, file.path(), errno);
    }
    // A regular file never accepts zero bytes of a non-empty write; guard
    // against looping for ever on a device that does.
    if (wrote == 0) return io_err(FsOperation::write, file.path(), EIO);
    next += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  return Unit{};
}

Status<IoError> PosixFileSystem::sync_file(FileHandle& file) {
  return fsync_retrying(FsOperation::sync_file, file);
}

Status<IoError> FileSystem::sync_file_at(const std::filesystem::path& path) {
  // fsync needs no write access: it flushes what any handle wrote.
  int fd = open_for_reading(path, 0);
  if (fd < 0) return io_err(FsOperation::sync_file, path, errno);
  FileHandle file(fd, path);
  return fsync_retrying(FsOperation::sync_file, file);
}

Status<IoError> PosixFileSystem::close(FileHandle& file) {
  // Ownership is given up before the close, so the handle's destructor cannot close the same
  // number a second time. Closing an already closed handle reports EBADF.
  int fd = file.release();
  if (fd < 0) return io_err(FsOperation::close, file.path(), EBADF);
  // On Linux the descriptor is gone even when close reports EINTR, so a
  // retry could close someone else's descriptor.
  if (::close(fd) != 0 && errno != EINTR) {
    return io_err(FsOperation::close, file.path(), errno);
  }
  return Unit{};
}

Status<IoError> PosixFileSystem::sync_directory(const std::filesystem::path& folder) {
  // Syncing a file does not by itself make its name durable; after a create or rename, the folder
  // holding the entry needs its own fsync. O_DIRECTORY refuses anything that is not a folder.
  int fd = open_for_reading(folder, O_DIRECTORY);
  if (fd < 0) return io_err(FsOperation::sync_directory, folder, errno);
  FileHandle dir(fd, folder);
  return fsync_retrying(FsOperation::sync_directory, dir);
}

Status<IoError> PosixFileSystem::rename(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  // An existing file at `to` is replaced atomically. The error names only `from`, even when the
  // cause lies with `to`.
  if (::rename(from.c_str(), to.c_str()) != 0) return io_err(FsOperation::rename, from, errno);
  return Unit{};
}

Status<IoError> PosixFileSystem::remove_file(const std::filesystem::path& path) {
  // A missing file is an error here (ENOENT), and a symbolic link is removed itself, not its
  // target.
  if (::unlink(path.c_str()) != 0) return io_err(FsOperation::remove_file, path, errno);
  return Unit{};
}

Result<std::string, IoError> PosixFileSystem::read_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  auto opened = open_file_to_read(path);
  if (!opened) return make_err(std::move(opened).error());
  const FileHandle& file = opened->file;
  const struct stat& info = opened->info;
  // The sign is tested first because a negative size would turn into a huge unsigned number. A
  // file of exactly `max_bytes` is accepted.
  if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    return io_err(FsOperation::read_file, path, EFBIG);
  }
  std::string text;
  // The size is only a reservation hint. The loop reads to the real end, so files that report size
  // 0 but have content, as many under /proc do, are still read in full.
  text.reserve(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)));
  std::string block(kReadBlockBytes, '\0');
  for (;;) {
    ssize_t got = read_some(file.fd(), block.data(), block.size());
    if (got < 0) return io_err(FsOperation::read_file, path, errno);
    if (got == 0) break;
    // The file may have grown since fstat.
    if (text.size() + static_cast<std::size_t>(got) > max_bytes) {
      // With a limit of 100000, a first block of 65536 bytes fits; a second of 40000 would make
      // 105536 and is refused before it is appended.
      return io_err(FsOperation::read_file, path, EFBIG);
    }
    text.append(block.data(), static_cast<std::size_t>(got));
  }
  return text;
}

Result<FileBytes, IoError> FileSystem::map_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Fallback without a mapping: the whole file is read into memory, under the same size limit.
  auto bytes = read_file(path, max_bytes);
  if (!bytes) return make_err(std::move(bytes).error());
  return FileBytes(std::move(bytes).value());
}

Result<FileBytes, IoError> PosixFileSystem::map_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = open_file_to_read(path);
  if (!opened) return make_err(std::move(opened).error());
  const FileHandle& file = opened->file;
  const struct stat& info = opened->info;
  // Devices and pipes have no meaningful st_size to map by, so only regular files go on.
  if (!S_ISREG(info.st_mode)) return io_err(FsOperation::read_file, path, EINVAL);
  const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  if (size > max_bytes) return io_err(FsOperation::read_file, path, EFBIG);
  // mmap rejects a length of zero, so an empty file becomes an empty buffer.
  if (size == 0) return FileBytes(std::string());
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (mapping == MAP_FAILED) return io_err(FsOperation::read_file, path, errno);
  // The mapping outlives the descriptor, which closes when `opened` goes out of scope. The
  // returned object now has to unmap it.
  return FileBytes::adopt_mapping(mapping, size);
}

Result<bool, IoError> PosixFileSystem::exists(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  if (::lstat(path.c_str(), &info) == 0) return true;
  // ENOTDIR means that a parent in the path is not a folder, so nothing can exist below it. Other
  // failures, such as a denied search permission, leave the answer unknown and are returned as
  // errors.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return io_err(FsOperation::exists, path, errno);
}

Status<IoError> PosixFileSystem::create_directories(const std::filesystem::path& folder) {
  // Made one level at a time with mkdir(0700), so no folder is ever open to
  // others between its creation and a later chmod.
  std::vector<std::filesystem::path> missing;
  // Climbs to the nearest existing ancestor. For /a/b/c with only /a present, `missing` becomes
  // /a/b/c, /a/b. The loop also ends at the root, which is its own parent, and at the empty path
  // that a relative folder runs out to.
  for (std::filesystem::path at = folder; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    struct stat info {};
    // stat follows links, so a link to a folder serves as an ancestor.
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return io_err(FsOperation::create_directories, at, ENOTDIR);
      break;
    }
    if (errno != ENOENT) return io_err(FsOperation::create_directories, at, errno);
    missing.push_back(at);
  }
  // Walks the list backwards because a parent must exist before its child can be made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted since another process may have made the folder meanwhile. It also covers
    // a trailing slash: "/a/b/" lists both "/a/b/" and "/a/b", and the second mkdir finds the
    // folder already there.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return io_err(FsOperation::create_directories, *it, errno);
    }
  }
  return Unit{};
}

FileSystem& posix_file_system() {
  // Created on first use and shared by all callers; the language makes that initialisation
  // thread-safe.
  static PosixFileSystem file_system;
  return file_system;
}

// ---------------------------------------------------------------------------
// FaultInjectingFileSystem

void FaultInjectingFileSystem::fail_call(FsOperation op, int nth, int errno_value,
                                         bool and_later) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Fault{op, nth, errno_value, and_later});
}

int FaultInjectingFileSystem::calls(FsOperation op) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(op)];
}

std::vector<FsOperation> FaultInjectingFileSystem::history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

// Returns the errno to inject, or 0 to let the call through. Calls are counted from 1 for each
// operation: a fault with nth 2 spares the first rename and fails the second, and with `and_later`
// every rename after it too. The first matching fault in the order added wins, so one registered
// with errno 0 injects nothing and hides later matches. The lock is released before the caller
// reaches the base file system.
int FaultInjectingFileSystem::record_call(FsOperation op) {
  std::lock_guard lock(mutex_);
  history_.push_back(op);
  const int call = ++counts_[static_cast<std::size_t>(op)];
  for (const Fault& fault : faults_) {
    if (fault.op != op) continue;
    if (call == fault.nth || (fault.and_later && call > fault.nth)) return fault.errno_value;
  }
  return 0;
}

Result<FileHandle, IoError> FaultInjectingFileSystem::create_exclusive(
    const std::filesystem::path& path, mode_t mode) {
  if (int e = record_call(FsOperation::create_exclusive)) {
    return io_err(FsOperation::create_exclusive, path, e);
  }
  return base_.create_exclusive(path, mode);
}

Status<IoError> FaultInjectingFileSystem::write(FileHandle& file, std::string_view bytes) {
  // An injected failure still writes the first half, 5 of 10 bytes for instance, so callers meet a
  // partly written file as they would after a real error.
  if (int e = record_call(FsOperation::write)) {
    // Ignore the outcome: the injected error is what the caller sees.
    (void)base_.write(file, bytes.substr(0, bytes.size() / 2));
    return io_err(FsOperation::write, file.path(), e);
  }
  return base_.write(file, bytes);
}

Status<IoError> FaultInjectingFileSystem::sync_file(FileHandle& file) {
  // The base sync is skipped, so an injected failure leaves the data without the requested flush.
  if (int e = record_call(FsOperation::sync_file)) {
    return io_err(FsOperation::sync_file, file.path(), e);
  }
  return base_.sync_file(file);
}

Status<IoError> FaultInjectingFileSystem::sync_file_at(const std::filesystem::path& path) {
  // Shares the sync_file counter, so `nth` counts syncs by handle and by path together.
  if (int e = record_call(FsOperation::sync_file)) return io_err(FsOperation::sync_file, path, e);
  return base_.sync_file_at(path);
}

Status<IoError> FaultInjectingFileSystem::close(FileHandle& file) {
  if (int e = record_call(FsOperation::close)) {
    // The file is really closed even though a failure is reported, so tests do not leak
    // descriptors. The path is copied first, so the error does not depend on what the base leaves
    // in the handle.
    std::filesystem::path path = file.path();
    (void)base_.close(file);
    return io_err(FsOperation::close, path, e);
  }
  return base_.close(file);
}

Status<IoError> FaultInjectingFileSystem::sync_directory(const std::filesystem::path& folder) {
  if (int e = record_call(FsOperation::sync_directory)) {
    return io_err(FsOperation::sync_directory, folder, e);
  }
  return base_.sync_directory(folder);
}

Status<IoError> FaultInjectingFileSystem::rename(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  // An injected failure returns before the base is called, so both names stay as they were.
  if (int e = record_call(FsOperation::rename)) return io_err(FsOperation::rename, from, e);
  return base_.rename(from, to);
}

Status<IoError> FaultInjectingFileSystem::remove_file(const std::filesystem::path& path) {
  if (int e = record_call(FsOperation::remove_file)) {
    return io_err(FsOperation::remove_file, path, e);
  }
  return base_.remove_file(path);
}

Result<std::string, IoError> FaultInjectingFileSystem::read_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
  if (int e = record_call(FsOperation::read_file)) return io_err(FsOperation::read_file, path, e);
  return base_.read_file(path, max_bytes);
}

Result<bool, IoError> FaultInjectingFileSystem::exists(const std::filesystem::path& path) {
  if (int e = record_call(FsOperation::exists)) return io_err(FsOperation::exists, path, e);
  return base_.exists(path);
}

Status<IoError> FaultInjectingFileSystem::create_directories(const std::filesystem::path& folder) {
  if (int e = record_call(FsOperation::create_directories)) {
    return io_err(FsOperation::create_directories, folder, e);
  }
  return base_.create_directories(folder);
}

// ---------------------------------------------------------------------------

Status<IoError> read_file_blocks(const std::filesystem::path& path,
                                 const std::function<void(std::string_view)>& sink) {
  // There is no size limit here, as only one block is held at a time. A folder passes the open and
  // fails at the first read.
  int fd = open_for_reading(path, 0);
  if (fd < 0) return io_err(FsOperation::read_file, path, errno);
  FileHandle file(fd, path);
  std::string block(kReadBlockBytes, '\0');
  for (;;) {
    ssize_t got = read_some(file.fd(), block.data(), block.size());
    // The sink may already have received earlier blocks by now, so the caller must discard partial
    // results on an error.
    if (got < 0) return io_err(FsOperation::read_file, path, errno);
    // An empty file succeeds without the sink being called.
    if (got == 0) return Unit{};
    // The view points into `block`, which the next read overwrites, so the sink must copy whatever
    // it wants to keep. Block boundaries can fall anywhere, even inside a multi-byte character.
    sink(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
}

}  // namespace ombrix
