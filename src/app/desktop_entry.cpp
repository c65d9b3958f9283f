#include "app/desktop_entry.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "app/application.h"
#include "core/emergency_log.h"
#include "domain/storage_layout.h"
#include "logging/runtime_log.h"
#include "platform/data_folder.h"

namespace ombrix::app {
namespace {

// Why the program cannot keep its data, as one line, or nothing when it can.
// A service, a cron job or `env -i` may start it without HOME, a shell
// with a relative one; a folder of another user's may stand where the data
// goes. Each is the environment's doing, so it is said plainly here, before
// anything starts, and never ends in a panic later. So is a disk that is
// full or read-only, found by a write rather than by the permission bits.
std::optional<std::string> data_folder_problem(const std::optional<std::filesystem::path>& data_root) {
  if (!data_root) {
    return "ombrix: no data folder: " + platform::no_data_root_reason() +
           "; set HOME, or XDG_DATA_HOME to an absolute folder, and start ombrix again";
  }
  std::error_code ec;
  std::filesystem::create_directories(*data_root, ec);
  if (ec) return "ombrix: the data folder " + data_root->string() + " cannot be created: " + ec.message();
  // A read-only file system is no matter of this user's rights: the write
  // below names it.
  if (::access(data_root->c_str(), W_OK | X_OK) != 0 && errno != EROFS) {
    return "ombrix: the data folder " + data_root->string() + " cannot be written by this user: " +
           std::strerror(errno) + "; give this user that folder, or set XDG_DATA_HOME to a folder of its own";
  }
  if (const auto cause = platform::folder_write_problem(*data_root)) {
    return "ombrix: the data folder " + data_root->string() + " cannot be written: " + *cause +
           "; free space there, or set XDG_DATA_HOME to a folder on another file system, and start ombrix again";
  }
  return std::nullopt;
}

}  // namespace

int desktop_entry() {
  const auto data_root = platform::user_data_root();
  if (const auto problem = data_folder_problem(data_root)) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }
  std::shared_ptr<RuntimeLogWriter> writer;
  if (data_root) writer = open_runtime_log_writer(domain::runtime_log_folder(*data_root));
  install_runtime_log_writer(std::move(writer));
  if (data_root) set_emergency_log_target(domain::runtime_log_folder(*data_root));
  install_emergency_hooks();
  // A peer that goes away must never kill the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  return run(data_root);
}

}  // namespace ombrix::app
