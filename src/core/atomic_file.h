#pragma once
// Whole-file replacement that a crash, a full disk or a failed call can never
// leave half-written.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/file_system.h"
#include "core/result.h"

namespace ombrix {

// Writes `bytes` to `target` so that readers, and the disk after a crash,
// see either the complete old file (or none) or the complete new one:
// creates "<target name>.tmp-<random>" exclusively in the same folder,
// writes it in blocks, flushes it, closes it, renames it over `target` and
// flushes the folder. A replaced file's permission bits are kept exactly; a
// new file gets `mode` (the umask applies).
//
// A failure up to and including the rename leaves `target` untouched and
// removes the temporary file (it stays behind only if that removal fails
// too). A failure to flush the folder after the rename is reported although
// `target` already holds the new bytes, because their survival of a power
// loss is then not assured. The folder must exist.
Status<IoError> write_file_atomically(FileSystem& fs, const std::filesystem::path& target,
                                      std::string_view bytes, mode_t mode = 0600);

}  // namespace ombrix
