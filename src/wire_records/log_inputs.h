#pragma once
// Input records of the log commands: runtime_log_list, runtime_log_export and
// log_export. Every key is defaulted: an empty object or array is a record
// without any filter. The readers do not compare or bound the values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire_records/record_reader.h"

namespace ombrix {

// runtime_log_list (its `input` itself may be absent or null).
struct RuntimeLogQueryInputDto {
  std::optional<std::int64_t> since_ms;
  std::optional<std::int64_t> until_ms;
  std::optional<std::vector<std::string>> levels;
  std::optional<std::int64_t> limit;

  static const RecordSpec<RuntimeLogQueryInputDto>& record_spec();
  bool operator==(const RuntimeLogQueryInputDto&) const = default;
};

// runtime_log_export: the same filter and the proposed file name.
struct RuntimeLogExportInput {
  std::optional<std::int64_t> since_ms;
  std::optional<std::int64_t> until_ms;
  std::optional<std::vector<std::string>> levels;
  std::optional<std::int64_t> limit;
  std::optional<std::string> suggested_file_name;

  static const RecordSpec<RuntimeLogExportInput>& record_spec();
  bool operator==(const RuntimeLogExportInput&) const = default;
};

// log_export (diagnostic events). Note the order: `keyword` comes first.
struct LogExportInput {
  std::optional<std::string> keyword;
  std::optional<std::int64_t> since_ms;
  std::optional<std::string> suggested_file_name;

  static const RecordSpec<LogExportInput>& record_spec();
  bool operator==(const LogExportInput&) const = default;
};

}  // namespace ombrix
