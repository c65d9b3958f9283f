#pragma once
// The version a Debian package says it is, read from its own control data
// (the "Version" field of control in control.tar.*), not from what the
// manifest announces: the signature covers the package's bytes, so a
// correctly signed old package offered under a new version number would
// otherwise be installed as a rollback.

#include <string>
#include <string_view>

#include "core/result.h"

namespace ombrix::updates {

// The "Version" field of the package's control file, trimmed. Fails with a
// trace text for anything that is not a well-formed package with one.
// control.tar may be stored plain or compressed with gzip, xz or zstd.
Result<std::string, std::string> deb_package_version(std::string_view package);

}  // namespace ombrix::updates
