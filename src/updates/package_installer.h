#pragma once
// Handing a verified package to the system's installer: the package is
// written to a private temporary folder and a configured command runs with
// its path as the last argument. The command's success ends the process.

#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "updates/update_backend.h"

namespace ombrix::updates {

class CommandPackageInstaller final : public PackageInstaller {
 public:
  // `command` is the program and its leading arguments, looked up on PATH;
  // `file_suffix` names the package type (".deb"); `end_process` runs after
  // the installer succeeded. `spawner` (the real one unless a test scripts
  // it) must outlive the installer.
  CommandPackageInstaller(std::vector<std::string> command, std::string file_suffix,
                          std::function<void()> end_process,
                          platform::ProcessSpawner& spawner = platform::system_process_spawner());

  // Waits for the installer; its exit status 0 is success. The package file
  // is removed afterwards either way.
  Status<std::string> install(const std::string& version, const std::string& package) override;

 private:
  const std::vector<std::string> command_;
  const std::string file_suffix_;
  const std::function<void()> end_process_;
  platform::ProcessSpawner* const spawner_;
};

}  // namespace ombrix::updates
