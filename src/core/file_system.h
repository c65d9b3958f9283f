#pragma once
// The file-system seam. Every operation that decides whether data survives a
// crash or a full disk goes through a FileSystem, so tests can make any one
// of them fail (FaultInjectingFileSystem) without permission tricks, which
// do not work when the tests run as root.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_bytes.h"
#include "core/result.h"

namespace ombrix {

// A failed file-system call: what was attempted, on which path, and the
// operating system's error number.
struct IoError {
  std::string operation;
  std::filesystem::path path;
  int errno_value = 0;

  // One line for logs, e.g. "write /data/x.tmp-1f: No space left on device (errno 28)".
  std::string message() const;
};

// An open file descriptor together with the path it was opened under. Closes
// the descriptor on destruction, ignoring errors; call FileSystem::close to
// see them.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Gives up ownership: returns the descriptor (or -1) and leaves the handle closed.
  int release();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

enum class FsOperation {
  create_exclusive,
  write,
  sync_file,
  close,
  sync_directory,
  rename,
  remove_file,
  read_file,
  exists,
  create_directories,
};

// The name used in IoError::operation for `op`, e.g. "sync_file".
std::string_view fs_operation_name(FsOperation op);

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `path`, which must not exist yet (O_CREAT|O_EXCL), for writing,
  // with permission bits `mode` (the umask applies). EEXIST when it exists.
  virtual Result<FileHandle, IoError> create_exclusive(const std::filesystem::path& path,
                                                       mode_t mode) = 0;

  // Writes all of `bytes` at the file's current offset, continuing after
  // short writes and interrupted calls. On failure some prefix may be written.
  virtual Status<IoError> write(FileHandle& file, std::string_view bytes) = 0;

  // Flushes the file's data and metadata to the storage device (fsync).
  virtual Status<IoError> sync_file(FileHandle& file) = 0;

  // Flushes the existing file at `path`, written through another handle or
  // by another process, to the storage device. By default the real file
  // system's (counted as sync_file where calls are counted).
  virtual Status<IoError> sync_file_at(const std::filesystem::path& path);

  // Closes the handle and reports a deferred write error, if any. The handle
  // is closed afterwards whatever the outcome.
  virtual Status<IoError> close(FileHandle& file) = 0;

  // Flushes the folder's entries (names created, renamed or removed) to the
  // storage device.
  virtual Status<IoError> sync_directory(const std::filesystem::path& folder) = 0;

  // Renames `from` to `to`, atomically replacing an existing `to`. Both must
  // be on the same file system.
  virtual Status<IoError> rename(const std::filesystem::path& from,
                                 const std::filesystem::path& to) = 0;

  // Removes the file (not a folder) at `path`. ENOENT when there is none.
  virtual Status<IoError> remove_file(const std::filesystem::path& path) = 0;

  // Reads the whole file. Fails with EFBIG, before reading anything, when
  // the file is longer than `max_bytes`.
  virtual Result<std::string, IoError> read_file(const std::filesystem::path& path,
                                                 std::size_t max_bytes) = 0;

  // The file's bytes for reading through once, without holding them all in
  // memory where the file system can map them (see FileBytes); the same
  // limit as read_file. By default read_file's bytes (counted as read_file).
  virtual Result<FileBytes, IoError> map_file(const std::filesystem::path& path, std::size_t max_bytes);

  // Whether anything (file, folder, link) exists at `path`; a dangling
  // symbolic link counts as existing.
  virtual Result<bool, IoError> exists(const std::filesystem::path& path) = 0;

  // Creates `folder` and any missing parents; succeeds when it already exists.
  // Every folder it creates is private to the user (0700): they hold the
  // user's data. Folders that were there already keep their mode.
  virtual Status<IoError> create_directories(const std::filesystem::path& folder) = 0;
};

// The real file system through POSIX calls. Stateless; safe from any thread.
class PosixFileSystem final : public FileSystem {
 public:
  Result<FileHandle, IoError> create_exclusive(const std::filesystem::path& path,
                                               mode_t mode) override;
  Status<IoError> write(FileHandle& file, std::string_view bytes) override;
  Status<IoError> sync_file(FileHandle& file) override;
  Status<IoError> close(FileHandle& file) override;
  Status<IoError> sync_directory(const std::filesystem::path& folder) override;
  Status<IoError> rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
  Status<IoError> remove_file(const std::filesystem::path& path) override;
  Result<std::string, IoError> read_file(const std::filesystem::path& path,
                                         std::size_t max_bytes) override;
  // A private read-only mapping of the file.
  Result<FileBytes, IoError> map_file(const std::filesystem::path& path, std::size_t max_bytes) override;
  Result<bool, IoError> exists(const std::filesystem::path& path) override;
  Status<IoError> create_directories(const std::filesystem::path& folder) override;
};

// The process's real file system.
FileSystem& posix_file_system();

// Wraps another FileSystem and makes chosen calls fail, for tests. Counts
// every call per operation (1-based, failed calls included) and keeps the
// order of all calls. Safe from several threads.
class FaultInjectingFileSystem final : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& base) : base_(base) {}

  // Makes call number `nth` of `op` fail with `errno_value`; with
  // `and_later`, every later call of `op` fails too. A failing call does not
  // reach the wrapped file system, except a failing write, which first
  // passes half of its bytes on, as a disk that fills up mid-write does, and
  // a failing close, which still closes the handle.
  void fail_call(FsOperation op, int nth, int errno_value, bool and_later = false);

  // How many times `op` has been called so far.
  int calls(FsOperation op) const;

  // Every call so far, in order.
  std::vector<FsOperation> history() const;

  Result<FileHandle, IoError> create_exclusive(const std::filesystem::path& path,
                                               mode_t mode) override;
  Status<IoError> write(FileHandle& file, std::string_view bytes) override;
  Status<IoError> sync_file(FileHandle& file) override;
  Status<IoError> sync_file_at(const std::filesystem::path& path) override;
  Status<IoError> close(FileHandle& file) override;
  Status<IoError> sync_directory(const std::filesystem::path& folder) override;
  Status<IoError> rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
  Status<IoError> remove_file(const std::filesystem::path& path) override;
  Result<std::string, IoError> read_file(const std::filesystem::path& path,
                                         std::size_t max_bytes) override;
  Result<bool, IoError> exists(const std::filesystem::path& path) override;
  Status<IoError> create_directories(const std::filesystem::path& folder) override;

 private:
  struct Fault {
    FsOperation op;
    int nth;
    int errno_value;
    bool and_later;
  };
  // Records the call and returns the errno to fail it with, or 0.
  int record_call(FsOperation op);

  FileSystem& base_;
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  static constexpr std::size_t kOperationKinds =
      static_cast<std::size_t>(FsOperation::create_directories) + 1;
  std::array<int, kOperationKinds> counts_{};
  std::vector<FsOperation> history_;
};

// Reads the file at `path` from start to end in blocks of at most 64 KiB,
// handing each to `sink`, without holding the whole file in memory. For
// digests of files that may be large.
Status<IoError> read_file_blocks(const std::filesystem::path& path,
                                 const std::function<void(std::string_view)>& sink);

}  // namespace ombrix
