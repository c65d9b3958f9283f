#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/file_system.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = testing::TempDir() + "atomic-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // Names of everything in the folder, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Distinct bytes, NULs included, so a mix of old and new content is visible.
std::string pattern_bytes(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 256);
  return bytes;
}

class AtomicFile : public testing::Test {
 protected:
  ScratchFolder folder_;
  fs::path target_ = folder_.path() / "provider-settings.json";
  const std::string old_bytes_ = pattern_bytes(100 * 1024, 1);
  // 200 KiB: four write blocks of at most 64 KiB.
  const std::string new_bytes_ = pattern_bytes(200 * 1024, 2);
};

TEST_F(AtomicFile, CreatesTheFileWithTheGivenModeAndExactBytes) {
  ASSERT_TRUE(write_file_atomically(posix_file_system(), target_, new_bytes_, 0600));
  EXPECT_EQ(get(target_), new_bytes_);
  struct stat info {};
  ASSERT_EQ(::stat(target_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{target_.filename().string()});

  ASSERT_TRUE(write_file_atomically(posix_file_system(), target_, ""));
  EXPECT_EQ(get(target_), "");
}

TEST_F(AtomicFile, AReplacementKeepsTheModeOfTheFileItReplaces) {
  const mode_t previous_umask = ::umask(022);
  auto mode_of = [](const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
  };
  ASSERT_TRUE(write_file_atomically(posix_file_system(), target_, old_bytes_));
  EXPECT_EQ(mode_of(target_), 0600u) << "a new file is private unless told otherwise";
  for (const mode_t kept : {0600, 0640, 0604}) {
    ASSERT_EQ(::chmod(target_.c_str(), kept), 0);
    ASSERT_TRUE(write_file_atomically(posix_file_system(), target_, new_bytes_, 0644));
    EXPECT_EQ(mode_of(target_), static_cast<unsigned>(kept));
  }
  ::umask(previous_umask);
}

TEST_F(AtomicFile, ReplacesAnExistingFileWithDataFlushedBeforeTheRename) {
  put(target_, old_bytes_);
  FaultInjectingFileSystem recorder(posix_file_system());
  Status<IoError> written = write_file_atomically(recorder, target_, new_bytes_);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(get(target_), new_bytes_);
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{target_.filename().string()});
  using Op = FsOperation;
  const std::vector<Op> expected = {Op::create_exclusive, Op::write,     Op::write,
                                    Op::write,            Op::write,     Op::sync_file,
                                    Op::close,            Op::rename,    Op::sync_directory};
  EXPECT_EQ(recorder.history(), expected);
}

TEST_F(AtomicFile, AFailureBeforeTheRenameLeavesTheOldFileAndNoTemporary) {
  struct Case {
    FsOperation op;
    int nth;
    int errno_value;
  };
  const Case cases[] = {
      {FsOperation::create_exclusive, 1, ENOSPC},
      {FsOperation::write, 1, ENOSPC},
      {FsOperation::write, 3, ENOSPC},
      {FsOperation::sync_file, 1, EIO},
      {FsOperation::close, 1, EIO},
      {FsOperation::rename, 1, EXDEV},
  };
  for (bool old_file_exists : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fs_operation_name(c.op)) + " #" + std::to_string(c.nth) +
                   (old_file_exists ? ", replacing" : ", creating"));
      std::error_code ec;
      fs::remove(target_, ec);
      if (old_file_exists) put(target_, old_bytes_);

      FaultInjectingFileSystem faulty(posix_file_system());
      faulty.fail_call(c.op, c.nth, c.errno_value);
      Status<IoError> written = write_file_atomically(faulty, target_, new_bytes_);

      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().errno_value, c.errno_value);
      EXPECT_EQ(written.error().operation, fs_operation_name(c.op));
      if (old_file_exists) {
        EXPECT_EQ(get(target_), old_bytes_);
        EXPECT_EQ(folder_.entries(), std::vector<std::string>{target_.filename().string()});
      } else {
        EXPECT_TRUE(folder_.entries().empty());
      }
    }
  }
}

TEST_F(AtomicFile, AFolderFlushFailureIsReportedWithTheNewFileInPlace) {
  put(target_, old_bytes_);
  FaultInjectingFileSystem faulty(posix_file_system());
  faulty.fail_call(FsOperation::sync_directory, 1, EIO);
  Status<IoError> written = write_file_atomically(faulty, target_, new_bytes_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().operation, "sync_directory");
  EXPECT_EQ(written.error().path, folder_.path());
  EXPECT_EQ(get(target_), new_bytes_);
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{target_.filename().string()});
}

TEST_F(AtomicFile, ATakenTemporaryNameIsRetriedWithAnotherButNotForEver) {
  put(target_, old_bytes_);
  FaultInjectingFileSystem once(posix_file_system());
  once.fail_call(FsOperation::create_exclusive, 1, EEXIST);
  ASSERT_TRUE(write_file_atomically(once, target_, new_bytes_));
  EXPECT_EQ(once.calls(FsOperation::create_exclusive), 2);
  EXPECT_EQ(get(target_), new_bytes_);

  FaultInjectingFileSystem always(posix_file_system());
  always.fail_call(FsOperation::create_exclusive, 1, EEXIST, /*and_later=*/true);
  Status<IoError> written = write_file_atomically(always, target_, old_bytes_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().errno_value, EEXIST);
  EXPECT_EQ(always.calls(FsOperation::create_exclusive), 8);
  EXPECT_EQ(get(target_), new_bytes_);
}

TEST_F(AtomicFile, ALongestPossibleTargetNameStillGetsATemporary) {
  const fs::path target = folder_.path() / std::string(255, 'n');
  ASSERT_TRUE(write_file_atomically(posix_file_system(), target, "long"));
  EXPECT_EQ(get(target), "long");
  EXPECT_EQ(folder_.entries(), std::vector<std::string>{std::string(255, 'n')});
}

// Forwards to the real file system but kills the process the moment a
// chosen call begins, as a crash or an OOM kill would.
class KillingFileSystem final : public FileSystem {
 public:
  KillingFileSystem(FsOperation op, int nth) : op_(op), nth_(nth) {}

  Result<FileHandle, IoError> create_exclusive(const fs::path& p, mode_t m) override {
    maybe_die(FsOperation::create_exclusive);
    return real_.create_exclusive(p, m);
  }
  Status<IoError> write(FileHandle& f, std::string_view bytes) override {
    if (is_fatal(FsOperation::write)) {
      // Die with half of this block on disk.
      (void)real_.write(f, bytes.substr(0, bytes.size() / 2));
      ::raise(SIGKILL);
    }
    return real_.write(f, bytes);
  }
  Status<IoError> sync_file(FileHandle& f) override {
    maybe_die(FsOperation::sync_file);
    return real_.sync_file(f);
  }
  Status<IoError> close(FileHandle& f) override {
    maybe_die(FsOperation::close);
    return real_.close(f);
  }
  Status<IoError> sync_directory(const fs::path& p) override {
    maybe_die(FsOperation::sync_directory);
    return real_.sync_directory(p);
  }
  Status<IoError> rename(const fs::path& a, const fs::path& b) override {
    maybe_die(FsOperation::rename);
    return real_.rename(a, b);
  }
  Status<IoError> remove_file(const fs::path& p) override { return real_.remove_file(p); }
  Result<std::string, IoError> read_file(const fs::path& p, std::size_t max) override {
    return real_.read_file(p, max);
  }
  Result<bool, IoError> exists(const fs::path& p) override { return real_.exists(p); }
  Status<IoError> create_directories(const fs::path& p) override {
    return real_.create_directories(p);
  }

 private:
  bool is_fatal(FsOperation op) { return op == op_ && ++seen_ == nth_; }
  void maybe_die(FsOperation op) {
    if (is_fatal(op)) ::raise(SIGKILL);
  }

  PosixFileSystem real_;
  FsOperation op_;
  int nth_;
  int seen_ = 0;
};

TEST_F(AtomicFile, AKilledWriterNeverLeavesAHalfWrittenTarget) {
  struct Case {
    FsOperation op;
    int nth;
    bool new_content_expected;
  };
  const Case cases[] = {
      {FsOperation::write, 2, false},
      {FsOperation::write, 16, false},
      {FsOperation::sync_file, 1, false},
      {FsOperation::close, 1, false},
      {FsOperation::rename, 1, false},
      {FsOperation::sync_directory, 1, true},
  };
  // 1 MiB: sixteen write blocks.
  const std::string large_new = pattern_bytes(1024 * 1024, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fs_operation_name(c.op)) + " #" + std::to_string(c.nth));
    put(target_, old_bytes_);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KillingFileSystem killer(c.op, c.nth);
      (void)write_file_atomically(killer, target_, large_new);
      ::_exit(3);  // not reached when the kill point is hit
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    const std::string now = get(target_);
    EXPECT_EQ(now.size(), c.new_content_expected ? large_new.size() : old_bytes_.size());
    EXPECT_TRUE(now == (c.new_content_expected ? large_new : old_bytes_));

    // A killed process cannot clean up; its temporary is the only leftover allowed.
    for (const std::string& name : folder_.entries()) {
      if (name == target_.filename().string()) continue;
      EXPECT_EQ(name.rfind(target_.filename().string() + ".tmp-", 0), 0u) << name;
      fs::remove(folder_.path() / name);
    }
  }
}

class FileSystemSeam : public testing::Test {
 protected:
  ScratchFolder folder_;
  PosixFileSystem posix_;
};

TEST_F(FileSystemSeam, PosixOperationsReportErrnoAsValues) {
  const fs::path file = folder_.path() / "a";
  Result<FileHandle, IoError> created = posix_.create_exclusive(file, 0644);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(posix_.write(*created, std::string_view("hello\0world", 11)));
  ASSERT_TRUE(posix_.sync_file(*created));
  ASSERT_TRUE(posix_.close(*created));
  EXPECT_FALSE(created->is_open());

  Result<FileHandle, IoError> again = posix_.create_exclusive(file, 0644);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errno_value, EEXIST);
  EXPECT_EQ(again.error().operation, "create_exclusive");

  Result<std::string, IoError> read = posix_.read_file(file, 11);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::string("hello\0world", 11));
  Result<std::string, IoError> too_long = posix_.read_file(file, 10);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().errno_value, EFBIG);

  EXPECT_TRUE(*posix_.exists(file));
  ASSERT_TRUE(posix_.remove_file(file));
  EXPECT_FALSE(*posix_.exists(file));
  Status<IoError> removed_again = posix_.remove_file(file);
  ASSERT_FALSE(removed_again);
  EXPECT_EQ(removed_again.error().errno_value, ENOENT);
  EXPECT_EQ(removed_again.error().message(),
            "remove_file " + file.string() + ": No such file or directory (errno 2)");

  const fs::path nested = folder_.path() / "x" / "y";
  ASSERT_TRUE(posix_.create_directories(nested));
  ASSERT_TRUE(posix_.create_directories(nested));
  EXPECT_TRUE(posix_.sync_directory(nested));
  Status<IoError> not_a_folder = posix_.sync_directory(folder_.path() / "none");
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().errno_value, ENOENT);
}

TEST_F(FileSystemSeam, InjectedWriteFailureLeavesAPartialFileLikeAFullDisk) {
  FaultInjectingFileSystem faulty(posix_);
  faulty.fail_call(FsOperation::write, 2, ENOSPC, /*and_later=*/true);
  const fs::path file = folder_.path() / "partial";
  Result<FileHandle, IoError> created = faulty.create_exclusive(file, 0644);
  ASSERT_TRUE(created);
  EXPECT_TRUE(faulty.write(*created, "1234"));
  EXPECT_FALSE(faulty.write(*created, "5678"));
  Status<IoError> third = faulty.write(*created, "ab");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().errno_value, ENOSPC);
  EXPECT_EQ(third.error().path, file);
  ASSERT_TRUE(faulty.close(*created));
  EXPECT_EQ(get(file), "123456a");
  EXPECT_EQ(faulty.calls(FsOperation::write), 3);
}

}  // namespace
}  // namespace ombrix
