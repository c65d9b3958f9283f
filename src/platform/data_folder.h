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

// Why `folder` takes no write now, as a clause for a one-line refusal that
// names the cause and the space left ("No space left on device (0 KiB left
// there)"), or nothing when it does. Writes and removes a file of 1 MiB:
// permission bits say nothing of a full disk, a spent quota or a file
// system mounted read-only. Blocking; any thread.
std::optional<std::string> folder_write_problem(const std::filesystem::path& folder);

// The space this user may still fill where `folder` is ("12 KiB"), or
// "unknown space".
std::string space_left_text(const std::filesystem::path& folder);

}  // namespace ombrix::platform
