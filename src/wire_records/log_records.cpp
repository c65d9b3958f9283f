/*
 * Builds the entry view of a stored runtime-log line and writes the log results as JSON objects.
 * Stored values enter through from_stored, the entries are gathered in a query result, and the
 * write_json overloads emit them between begin_object and end_object. The order of the write calls
 * is the key order of the output. No state is shared beyond the writer handed in.
 */
#include "wire_records/log_records.h"

#include "core/time_text.h"

namespace ombrix {

RuntimeLogEntryView RuntimeLogEntryView::from_stored(std::int64_t timestamp_ms, std::string level,
                                                     std::string target, std::string event_code,
                                                     std::optional<std::string> error_code,
                                                     std::optional<std::string> message) {
  // The braces fill the members by position, so this order must follow the declaration in the
  // struct. Level, target and event code are all strings: swapping two of them would still compile
  // and mislabel every entry.
  return RuntimeLogEntryView{rfc3339_utc_millis(timestamp_ms), timestamp_ms,      std::move(level),
                             std::move(target),                std::move(event_code),
                             std::move(error_code),            std::move(message)};
}

void write_json(JsonWriter& writer, const RuntimeLogEntryView& entry) {
  writer.begin_object();
  write_member(writer, "timestamp", entry.timestamp);
  write_member(writer, "timestampMs", entry.timestamp_ms);
  write_member(writer, "level", entry.level);
  write_member(writer, "target", entry.target);
  write_member(writer, "eventCode", entry.event_code);
  write_optional_member(writer, "errorCode", entry.error_code);
  write_optional_member(writer, "message", entry.message);
  writer.end_object();
}

// The records key is written even when the list is empty, while the two counts appear only if they
// were set.
void write_json(JsonWriter& writer, const RuntimeLogQueryResult& result) {
  writer.begin_object();
  write_member(writer, "records", result.records);
  write_optional_member(writer, "corruptLines", result.corrupt_lines);
  write_optional_member(writer, "scannedFiles", result.scanned_files);
  writer.end_object();
}

// Nothing here ties the members together: exported and error are written as given, so whoever
// fills the result must keep them consistent.
void write_json(JsonWriter& writer, const LogExportResult& result) {
  writer.begin_object();
  write_member(writer, "exported", result.exported);
  write_optional_member(writer, "fileName", result.file_name);
  write_optional_member(writer, "byteLength", result.byte_length);
  write_optional_member(writer, "entryCount", result.entry_count);
  write_optional_member(writer, "error", result.error);
  writer.end_object();
}

}  // namespace ombrix
