#include "diagnostics/runtime_log_commands.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/core_messages.h"
#include "core/event_log.h"
#include "diagnostics/diagnostics_messages.h"
#include "logging/redaction.h"
#include "core/time_text.h"
#include "diagnostics/export_file_name.h"
#include "diagnostics/export_refusals.h"
#include "diagnostics/runtime_log_reader.h"

namespace ombrix::diagnostics {

namespace {

constexpr std::int64_t kDefaultLimit = 500;
constexpr std::int64_t kMaxLimit = 2000;
constexpr std::chrono::milliseconds kDrainWait{250};

ErrorEnvelope runtime_not_ready_error() {
  return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(DiagnosticsMessageKey::runtime_not_ready_no_app_log),
                             user_message(DiagnosticsMessageKey::wait_for_runtime_or_copy_log_file));
}

ErrorEnvelope bad_level_error() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(DiagnosticsMessageKey::runtime_log_level_invalid),
                             user_message(DiagnosticsMessageKey::log_level_choices));
}

ErrorEnvelope no_folder_error() {
  return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(DiagnosticsMessageKey::runtime_log_folder_undetermined), user_message(CoreMessageKey::wait_for_runtime_latin));
}

ErrorEnvelope bad_query_error() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(DiagnosticsMessageKey::runtime_log_query_invalid),
                             user_message(DiagnosticsMessageKey::check_time_range_and_limit));
}

ErrorEnvelope write_failed_error() {
  return ErrorEnvelope::make(StableErrorCode::ExportFailed, user_message(DiagnosticsMessageKey::cannot_write_runtime_log_file),
                             user_message(DiagnosticsMessageKey::choose_other_location_no_file_created));
}

bool runtime_readable(RuntimeState state) {
  return state == RuntimeState::ReadyLocked || state == RuntimeState::Ready || state == RuntimeState::Paused;
}

// The filter keys both inputs share.
struct FilterInput {
  const std::optional<std::int64_t>& since_ms;
  const std::optional<std::int64_t>& until_ms;
  const std::optional<std::vector<std::string>>& levels;
  const std::optional<std::int64_t>& limit;
};

struct PreparedRead {
  std::filesystem::path folder;
  RuntimeLogQuery query;
};

// The common checks after the runtime state: levels, folder, query.
Result<PreparedRead, ErrorEnvelope> prepare_read(const RuntimeLogScope& scope, const FilterInput& filter,
                                                 const Clock& clock) {
  PreparedRead prepared;
  if (filter.levels) {
    for (const std::string& text : *filter.levels) {
      const auto level = runtime_log_level_from_text(text);
      if (!level) return make_err(bad_level_error());
      prepared.query.levels.push_back(*level);
    }
  }
  if (!scope.folder) return make_err(no_folder_error());
  prepared.folder = *scope.folder;
  const std::int64_t limit = filter.limit.value_or(kDefaultLimit);
  const std::int64_t until = filter.until_ms.value_or(std::max<std::int64_t>(clock.now_epoch_ms(), 0));
  if (limit < 1 || limit > kMaxLimit || (filter.since_ms && *filter.since_ms >= until)) {
    return make_err(bad_query_error());
  }
  prepared.query.since_ms = filter.since_ms;
  prepared.query.until_ms = until;
  prepared.query.limit = static_cast<std::size_t>(limit);
  return prepared;
}

std::int64_t capped(std::uint64_t count) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(count, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

bool sensitive(std::string_view text) { return classify_sensitive_key(text).has_value(); }

// The export line of `record`, or nothing when any part of it, or the whole
// line, is sensitive. The parts are tested as read; the line as written,
// with every field escaped.
std::optional<std::string> export_line(const ParsedRuntimeLogRecord& record) {
  const std::string timestamp = rfc3339_utc_millis(record.timestamp_ms);
  std::string line = timestamp;
  for (std::string_view part : {std::string_view(record.level), std::string_view(record.event_code),
                                std::string_view(record.target)}) {
    line.append(kExportSeparator).append(escape_export_field(part));
  }
  if (record.error_code) line.append(kExportSeparator).append(escape_export_field(*record.error_code));
  if (record.message) line.append(kExportSeparator).append(escape_export_field(*record.message));
  if (sensitive(timestamp) || sensitive(record.level) || sensitive(record.event_code) || sensitive(record.target) ||
      (record.error_code && sensitive(*record.error_code)) || (record.message && sensitive(*record.message)) ||
      sensitive(line)) {
    return std::nullopt;
  }
  return line;
}

std::string_view unreadable_reason_text(UnreadableReason reason) {
  switch (reason) {
    case UnreadableReason::TooLarge: return "too_large";
    case UnreadableReason::ReadFailed: return "read_failed";
    case UnreadableReason::NotUtf8: return "not_utf8";
  }
  return "read_failed";
}

RuntimeLogReadResult read_and_report(const PreparedRead& prepared) {
  RuntimeLogReadResult read = read_runtime_log_records(prepared.folder, prepared.query);
  for (const UnreadableLogFile& file : read.unreadable_files) {
    log_event(EventLevel::Warn, "runtime log file left unread",
              {{"file", file.name}, {"reason", std::string(unreadable_reason_text(file.reason))}});
  }
  return read;
}

}  // namespace

Result<RuntimeLogQueryResult, ErrorEnvelope> runtime_log_list(const RuntimeLogScope& scope,
                                                              const RuntimeLogQueryInputDto& input,
                                                              const Clock& clock) {
  if (!runtime_readable(scope.state)) return make_err(runtime_not_ready_error());
  auto prepared = prepare_read(scope, {input.since_ms, input.until_ms, input.levels, input.limit}, clock);
  if (!prepared) return make_err(std::move(prepared).error());
  RuntimeLogReadResult read = read_and_report(*prepared);
  RuntimeLogQueryResult result;
  result.records.reserve(read.records.size());
  for (ParsedRuntimeLogRecord& record : read.records) {
    result.records.push_back(RuntimeLogEntryView::from_stored(
        record.timestamp_ms, std::move(record.level), std::move(record.target), std::move(record.event_code),
        std::move(record.error_code), std::move(record.message)));
  }
  result.corrupt_lines = capped(read.corrupt_lines);
  result.scanned_files = capped(read.scanned_files);
  return result;
}

Result<ExportContent, ErrorEnvelope> build_runtime_log_export(const RuntimeLogScope& scope,
                                                              const RuntimeLogExportInput& input,
                                                              const std::shared_ptr<RuntimeLogWriter>& writer,
                                                              const Clock& clock) {
  if (!runtime_readable(scope.state)) return make_err(runtime_not_ready_error());
  // Lines still queued would be missing from the file; the outcome of the
  // wait does not matter, a slow disk only makes the export a little older.
  if (writer) (void)writer->wait_until_drained(kDrainWait);
  auto prepared = prepare_read(scope, {input.since_ms, input.until_ms, input.levels, input.limit}, clock);
  if (!prepared) return make_err(std::move(prepared).error());
  RuntimeLogReadResult read = read_and_report(*prepared);
  std::reverse(read.records.begin(), read.records.end());

  ExportContent content;
  content.text.append(kExportNote).push_back('\n');
  for (const ParsedRuntimeLogRecord& record : read.records) {
    auto line = export_line(record);
    if (!line) continue;
    content.text.append(*line).push_back('\n');
    ++content.entry_count;
  }
  if (auto refusal = export_size_refusal(content.text)) return make_err(std::move(*refusal));
  return content;
}

Result<PreparedExport, ErrorEnvelope> prepare_runtime_log_export(const RuntimeLogScope& scope,
                                                                 const RuntimeLogExportInput& input,
                                                                 const RuntimeLogExportEnv& env) {
  auto proposed =
      suggested_export_file_name(input.suggested_file_name,
                                 default_export_file_name("runtime-logs-", env.clock->now_epoch_ms()));
  if (!proposed) return make_err(std::move(proposed).error());
  auto content = build_runtime_log_export(scope, input, env.writer, *env.clock);
  if (!content) return make_err(std::move(content).error());
  PreparedExport prepared;
  prepared.content = std::move(content).value();
  prepared.dialog.title = user_message(DiagnosticsMessageKey::export_runtime_log_title);
  prepared.dialog.filters = {platform::FileFilter{"Text", {"txt"}}};
  prepared.dialog.file_name = std::move(proposed).value();
  return prepared;
}

Result<LogExportResult, ErrorEnvelope> finish_runtime_log_export(const std::optional<std::filesystem::path>& chosen,
                                                                 const ExportContent& content,
                                                                 const RuntimeLogExportEnv& env) {
  if (!chosen) return LogExportResult{};
  auto name = export_file_name(*chosen);
  if (!name) return make_err(std::move(name).error());
  const auto split = split_export_path(*chosen);
  if (!chosen->is_absolute() ||
      !write_export_file(env.files, split->folder, *name, ".runtime-log-export", content.text)) {
    return make_err(write_failed_error());
  }
  LogExportResult result;
  result.exported = true;
  result.file_name = std::move(name).value();
  result.byte_length = static_cast<std::int64_t>(content.text.size());
  result.entry_count = content.entry_count;
  return result;
}

Result<LogExportResult, ErrorEnvelope> runtime_log_export(const RuntimeLogScope& scope,
                                                          const RuntimeLogExportInput& input,
                                                          platform::DialogService& dialogs,
                                                          const RuntimeLogExportEnv& env) {
  auto prepared = prepare_runtime_log_export(scope, input, env);
  if (!prepared) return make_err(std::move(prepared).error());
  const auto chosen = platform::save_file_and_wait(dialogs, std::move(prepared->dialog));
  return finish_runtime_log_export(chosen, prepared->content, env);
}

}  // namespace ombrix::diagnostics
