#pragma once
// The governance side's way into "domain.sqlite": an existing file only (a
// read must never leave an empty database behind for the next start to
// refuse), foreign keys on, the usual busy wait.

#include <filesystem>
#include <optional>

#include "storage/sqlite.h"

namespace ombrix::knowledge {

// Nothing when the file is absent, not a regular file, cannot be opened, or
// foreign keys cannot be switched on.
std::optional<sqlite::Connection> open_domain_connection(const std::filesystem::path& path);

}  // namespace ombrix::knowledge
