#include "platform/data_folder.h"

#include <cstdlib>
#include <string_view>

namespace ombrix::platform {

namespace {

// An unset and an empty variable both count as not set.
std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

bool absolute(std::string_view value) { return !value.empty() && value.front() == '/'; }

}  // namespace

std::optional<std::filesystem::path> user_data_root() {
  if (const std::string_view xdg = variable("XDG_DATA_HOME"); absolute(xdg)) {
    return std::filesystem::path(xdg) / kBundleIdentifier;
  }
  if (const std::string_view home = variable("HOME"); absolute(home)) {
    return std::filesystem::path(home) / ".local" / "share" / kBundleIdentifier;
  }
  return std::nullopt;
}

std::string no_data_root_reason() {
  if (user_data_root()) return {};
  const std::string_view home = variable("HOME");
  if (home.empty()) return "neither XDG_DATA_HOME (an absolute path) nor HOME is set";
  return "HOME is the relative path \"" + std::string(home) +
         "\" and XDG_DATA_HOME (an absolute path) is not set";
}

}  // namespace ombrix::platform
