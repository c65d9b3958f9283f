/*
 * Writes a package to a folder of its own, runs the configured command on it and waits for the
 * result. The folder object lives in the installing call's scope, so each return there, early or
 * late, removes the package. The file is completely written, flushed and closed before the command
 * starts. The end-of-process hook runs only after exit status 0.
 */
#include "updates/package_installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ombrix::updates {
namespace {

// Removes the temporary folder and what it holds when it goes away.
class PrivateFolder {
 public:
  PrivateFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // A relative or empty TMPDIR is ignored in favour of /tmp, so the path handed to the installer
    // is absolute.
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/ombrix-update-XXXXXX";
    // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards. On
    // failure `path_` stays empty, which callers test for.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;  // mode 0700
  }
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Status<std::string> write_private_file(const std::filesystem::path& path, const std::string& bytes) {
  // O_EXCL makes the call fail if the name already exists, even as a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_err("cannot create the package file: " + std::string(std::strerror(errno)));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is treated as failure too, or the loop could spin without progress. The
    // partial file is left to the folder's destructor.
    if (n <= 0) {
      ::close(fd);
      return make_err(std::string("cannot write the package file"));
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  // The fsync result is stored first so that the descriptor is closed even when flushing failed.
  if (::close(fd) != 0 || !synced) return make_err(std::string("cannot flush the package file"));
  return Unit{};
}

// The installer runs as the user would run it from here: our streams, our
// process group, our signal mask and dispositions, our open descriptors.
Result<int, std::string> run_and_wait(platform::ProcessSpawner& spawner, const std::vector<std::string>& argv) {
  platform::SpawnOptions options;
  options.argv = argv;
  options.close_other_fds = false;
  auto child = spawner.spawn(options);
  if (!child) {
    if (child.error().kind == platform::SpawnError::Kind::Start)
      return make_err("cannot start the installer: " + std::string(std::strerror(child.error().error_number)));
    return make_err("cannot start the installer: " + child.error().message);
  }
  // A package installation takes as long as it takes.
  const auto ended = (*child)->wait_until(std::chrono::steady_clock::time_point::max());
  if (!ended) return make_err(std::string("lost the installer process"));
  // A child ended by a signal has no exit code.
  if (!ended->code) return make_err(std::string("the installer was ended by a signal"));
  return *ended->code;
}

}  // namespace

CommandPackageInstaller::CommandPackageInstaller(std::vector<std::string> command, std::string file_suffix,
                                                 std::function<void()> end_process,
                                                 platform::ProcessSpawner& spawner)
    : command_(std::move(command)), file_suffix_(std::move(file_suffix)), end_process_(std::move(end_process)),
      spawner_(&spawner) {}

Status<std::string> CommandPackageInstaller::install(const std::string& version, const std::string& package) {
  // Without this check the package path would become argv[0], the program to run.
  if (command_.empty()) return make_err(std::string("no installer command is configured"));
  PrivateFolder folder;
  if (folder.path().empty()) return make_err(std::string("cannot create a private folder for the package"));
  const auto package_path = folder.path() / ("ombrix-" + version + file_suffix_);
  if (auto written = write_private_file(package_path, package); !written) return written;
  std::vector<std::string> argv = command_;
  argv.push_back(package_path.string());
  auto exit_status = run_and_wait(*spawner_, argv);
  if (!exit_status) return make_err(std::move(exit_status).error());
  if (*exit_status != 0) return make_err("the installer exited with status " + std::to_string(*exit_status));
  // An empty std::function throws when called, so a missing hook is skipped.
  if (end_process_) end_process_();
  return Unit{};
}

}  // namespace ombrix::updates
