#pragma once
// Reading the runtime log files back: "runtime.log" and its five rotated
// predecessors, parsed line by line, filtered, ordered newest first and cut
// to a limit. The reader shares no lock with the writer thread: a line being
// appended can come out incomplete and is then counted as corrupt.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "logging/runtime_log.h"

namespace ombrix::diagnostics {

// A file larger than this is reported as unreadable and not read. The writer
// rotates at 5 MiB, so only a file placed by hand comes near it.
inline constexpr std::size_t kMaxRuntimeLogFileBytes = 16 * 1024 * 1024;

// One line as read back. Keys other than these (the emergency line's
// "classification", for one) are ignored.
struct ParsedRuntimeLogRecord {
  std::int64_t timestamp_ms = 0;
  std::string level;
  std::string target;
  std::string event_code;
  std::optional<std::string> error_code;
  std::optional<std::string> message;

  bool operator==(const ParsedRuntimeLogRecord&) const = default;
};

// The record of one line, or nothing when the line is not one: a JSON
// object (white space around it allowed) without repeated keys, whose
// "timestamp_ms" is a signed 64-bit integer, whose "level" is one of the
// five level texts and whose "target" and "event_code" are texts;
// "error_code" and "message" may be missing or null, else texts.
std::optional<ParsedRuntimeLogRecord> parse_runtime_log_line(std::string_view line);

// The level whose text is `text` exactly, or nothing.
std::optional<RuntimeLogLevel> runtime_log_level_from_text(std::string_view text);

struct RuntimeLogQuery {
  std::optional<std::int64_t> since_ms;  // inclusive
  std::int64_t until_ms = 0;             // exclusive
  // Levels to keep; empty keeps all.
  std::vector<RuntimeLogLevel> levels;
  std::size_t limit = 500;
};

enum class UnreadableReason { TooLarge, ReadFailed, NotUtf8 };

struct UnreadableLogFile {
  std::string name;  // "runtime.log", "runtime.log.1", ...
  UnreadableReason reason = UnreadableReason::ReadFailed;

  bool operator==(const UnreadableLogFile&) const = default;
};

struct RuntimeLogReadResult {
  // Newest first: time descending, then event code descending, then message
  // ascending (none first), then reading order.
  std::vector<ParsedRuntimeLogRecord> records;
  // Lines that were neither blank nor a record, in files that could be read.
  std::uint64_t corrupt_lines = 0;
  // Candidate files that exist, readable or not.
  std::uint64_t scanned_files = 0;
  // Files that exist but whose lines were not counted.
  std::vector<UnreadableLogFile> unreadable_files;
};

// Scans "runtime.log", then "runtime.log.1" to "runtime.log.5" in `folder`,
// streaming each file and keeping only the best `limit` records, so memory
// follows the query rather than the files. A file that cannot be read, is
// too large or is not valid UTF-8 counts nowhere but in `unreadable_files`.
// Never fails.
RuntimeLogReadResult read_runtime_log_records(const std::filesystem::path& folder,
                                              const RuntimeLogQuery& query,
                                              FileSystem& fs = posix_file_system());

}  // namespace ombrix::diagnostics
