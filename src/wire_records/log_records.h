#pragma once
// Results of the runtime-log list and of the log exports, with the entry of
// one stored runtime-log line. (The activity list of diagnostic events has
// its own writer beside the settings summary.) Write them with
// result_json_text(); keys come in member order and an absent optional
// member is left out, a count of zero that is known being written as 0.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error_envelope.h"
#include "core/json_writer.h"
#include "wire_records/result_writing.h"

namespace ombrix {

struct RuntimeLogEntryView {
  std::string timestamp;
  std::int64_t timestamp_ms = 0;
  std::string level;
  std::string target;
  std::string event_code;
  std::optional<std::string> error_code;  // the stored text, unchanged
  std::optional<std::string> message;

  // The entry of one stored line: the stored texts unchanged, `timestamp_ms`
  // as stored and `timestamp` the same instant as an RFC 3339 UTC text with
  // milliseconds (a time of 0 or less, or beyond year 9999, as the epoch).
  static RuntimeLogEntryView from_stored(std::int64_t timestamp_ms, std::string level,
                                         std::string target, std::string event_code,
                                         std::optional<std::string> error_code,
                                         std::optional<std::string> message);
  bool operator==(const RuntimeLogEntryView&) const = default;
};

// runtime_log_list.
struct RuntimeLogQueryResult {
  std::vector<RuntimeLogEntryView> records;
  std::optional<std::int64_t> corrupt_lines;
  std::optional<std::int64_t> scanned_files;
};

// log_export and runtime_log_export; each optional member only when the
// exporter supplied it.
struct LogExportResult {
  bool exported = false;
  std::optional<std::string> file_name;
  std::optional<std::int64_t> byte_length;
  std::optional<std::int64_t> entry_count;
  std::optional<ErrorEnvelope> error;
};

void write_json(JsonWriter& writer, const RuntimeLogEntryView& entry);
void write_json(JsonWriter& writer, const RuntimeLogQueryResult& result);
void write_json(JsonWriter& writer, const LogExportResult& result);

}  // namespace ombrix
