#pragma once
// The per-user data folder: $XDG_DATA_HOME/com.tolv.ombrix, else
// ~/.local/share/com.tolv.ombrix.

#include <filesystem>
#include <optional>
#include <string>

namespace ombrix::platform {

inline constexpr const char* kBundleIdentifier = "com.tolv.ombrix";

// The data root, or nothing when neither XDG_DATA_HOME nor HOME names an
// absolute folder. A relative XDG_DATA_HOME is ignored, as the XDG base
// directory rules say; a relative HOME names nothing, since it would put the
// data under whatever folder the program happened to start in. Pure: looks
// only at the environment, never at the disk.
std::optional<std::filesystem::path> user_data_root();

// Why user_data_root() names nothing, as a clause for a one-line refusal
// that names the variable at fault; empty when it names a root.
std::string no_data_root_reason();

}  // namespace ombrix::platform
