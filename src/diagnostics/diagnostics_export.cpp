#include "diagnostics/diagnostics_export.h"

#include <algorithm>

#include "core/core_messages.h"
#include "core/event_log.h"
#include "diagnostics/diagnostics_messages.h"
#include "logging/redaction.h"
#include "core/time_text.h"
#include "diagnostics/export_file_name.h"
#include "diagnostics/export_refusals.h"
#include "core/utf8.h"
#include "diagnostics/text_rules.h"

namespace ombrix::diagnostics {

namespace {

ErrorEnvelope store_unavailable_error() {
  return ErrorEnvelope::make(StableErrorCode::ExportFailed, user_message(DiagnosticsMessageKey::diagnostics_log_unavailable),
                             user_message(DiagnosticsMessageKey::restart_app_or_reinstall));
}

ErrorEnvelope query_failed_error() {
  return ErrorEnvelope::make(StableErrorCode::ExportFailed, user_message(DiagnosticsMessageKey::diagnostics_log_query_failed), user_message(DiagnosticsMessageKey::retry_export_later));
}

ErrorEnvelope write_failed_error() {
  return ErrorEnvelope::make(StableErrorCode::ExportFailed, user_message(DiagnosticsMessageKey::cannot_write_diagnostics_file),
                             user_message(DiagnosticsMessageKey::choose_other_location_or_check_disk_space));
}

bool sensitive(std::string_view text) { return classify_sensitive_key(text).has_value(); }

// A request id is shown unless it is blank or exactly "none".
bool request_id_shown(const std::optional<std::string>& request_id) {
  return request_id && !is_blank(*request_id) && *request_id != "none";
}

struct SelectedRow {
  const StoredDiagnosticRow* row;
  DiagnosticEventType kind;
};

std::vector<SelectedRow> select_rows(const std::vector<StoredDiagnosticRow>& rows, const LogExportInput& input,
                                     const EventKindClassifier& classify) {
  const std::string keyword =
      input.keyword ? lowercase_full(trim_unicode_white_space(*input.keyword)) : std::string();
  std::vector<SelectedRow> selected;
  for (const StoredDiagnosticRow& row : rows) {
    const auto kind = classify(row);
    if (!kind || *kind == DiagnosticEventType::RuntimeLifecycle) continue;
    if (!keyword.empty() && lowercase_full(row.tool_name).find(keyword) == std::string::npos) continue;
    selected.push_back({&row, *kind});
  }
  std::sort(selected.begin(), selected.end(), [](const SelectedRow& a, const SelectedRow& b) {
    if (a.row->timestamp_ms != b.row->timestamp_ms) return a.row->timestamp_ms < b.row->timestamp_ms;
    return a.row->id < b.row->id;
  });
  return selected;
}

// The line of `selected`, or nothing when any text of the row is sensitive,
// the message and a hidden request id included. The texts are tested as
// stored; the line as written, with every field escaped.
std::optional<std::string> export_line(const SelectedRow& selected) {
  const StoredDiagnosticRow& row = *selected.row;
  const std::string time = rfc3339_utc_millis(row.timestamp_ms);
  const std::string_view kind = event_kind_display_name(selected.kind);
  const std::string status = status_display(row.status);
  std::string line = time;
  line.append(kExportSeparator).append(kind);
  line.append(kExportSeparator).append(escape_export_field(row.tool_name));
  line.append(kExportSeparator).append(escape_export_field(status));
  if (request_id_shown(row.request_id)) line.append(kExportSeparator).append(escape_export_field(*row.request_id));
  if (sensitive(time) || sensitive(kind) || sensitive(row.tool_name) || sensitive(status) ||
      (row.request_id && sensitive(*row.request_id)) || (row.message && sensitive(*row.message)) ||
      sensitive(line)) {
    return std::nullopt;
  }
  return line;
}

}  // namespace

std::string_view event_kind_display_name(DiagnosticEventType kind) {
  switch (kind) {
    case DiagnosticEventType::ConnectionInitialized: return user_message(DiagnosticsMessageKey::client_connected_event);
    case DiagnosticEventType::ConnectionClosed: return user_message(DiagnosticsMessageKey::client_disconnected_event);
    case DiagnosticEventType::ToolCallCompleted: return user_message(DiagnosticsMessageKey::call_completed_event);
    case DiagnosticEventType::TunnelStarted: return user_message(DiagnosticsMessageKey::tunnel_started_event);
    case DiagnosticEventType::TunnelStopped: return user_message(DiagnosticsMessageKey::tunnel_stopped_event);
    case DiagnosticEventType::TunnelReconnected: return user_message(DiagnosticsMessageKey::tunnel_reconnected_event);
    case DiagnosticEventType::TunnelAuthSucceeded: return user_message(DiagnosticsMessageKey::tunnel_auth_succeeded_event);
    case DiagnosticEventType::TunnelAuthFailed: return user_message(DiagnosticsMessageKey::tunnel_auth_failed_event);
    case DiagnosticEventType::TunnelSecretRotated: return user_message(DiagnosticsMessageKey::tunnel_secret_rotated_event);
    case DiagnosticEventType::RuntimeLifecycle: return "";
  }
  return "";
}

std::string status_display(const std::string& status) {
  if (status == "ok") return user_message(DiagnosticsMessageKey::status_ok_label);
  if (status == "error") return user_message(DiagnosticsMessageKey::status_error_label);
  if (status == "cancelled") return user_message(CoreMessageKey::cancelled);
  return status;
}

Result<ExportContent, ErrorEnvelope> build_diagnostics_export(DiagnosticsStore* store, const LogExportInput& input,
                                                              const EventKindClassifier& classify) {
  if (store == nullptr || store->is_disabled()) return make_err(store_unavailable_error());
  const std::uint64_t failures_before = read_failure_count(*store);
  DiagnosticQuery query;
  query.since_ms = input.since_ms;
  query.limit = kDiagnosticQueryMaxRows;
  const std::vector<StoredDiagnosticRow> rows = query_diagnostic_events(*store, query);
  // An empty answer is also what a failed query gives; the counter tells.
  if (read_failure_count(*store) > failures_before) return make_err(query_failed_error());

  ExportContent content;
  content.text.append(kExportNote).push_back('\n');
  for (const SelectedRow& selected : select_rows(rows, input, classify)) {
    auto line = export_line(selected);
    if (!line) {
      store->add_dropped(1);
      log_event(EventLevel::Warn, "diagnostic log row skipped during export due to redaction blacklist hit");
      continue;
    }
    content.text.append(*line).push_back('\n');
    ++content.entry_count;
  }
  if (auto refusal = export_size_refusal(content.text)) return make_err(std::move(*refusal));
  return content;
}

Result<LogExportResult, ErrorEnvelope> write_diagnostics_export(const std::filesystem::path& path,
                                                                const std::string& content,
                                                                std::int64_t entry_count, const ExportFiles& files) {
  if (auto refusal = export_size_refusal(content)) return make_err(std::move(*refusal));
  auto name = export_file_name(path);
  if (!name) return make_err(std::move(name).error());
  const auto split = split_export_path(path);
  if (!path.is_absolute() || !write_export_file(files, split->folder, *name, ".diagnostics-export", content)) {
    return make_err(write_failed_error());
  }
  LogExportResult result;
  result.exported = true;
  result.file_name = std::move(name).value();
  result.byte_length = static_cast<std::int64_t>(content.size());
  result.entry_count = entry_count;
  return result;
}

Result<PreparedExport, ErrorEnvelope> prepare_log_export(DiagnosticsStore* store, const LogExportInput& input,
                                                         const EventKindClassifier& classify,
                                                         const DiagnosticsExportEnv& env) {
  auto proposed = suggested_export_file_name(input.suggested_file_name,
                                             default_export_file_name("diagnostics-", env.clock->now_epoch_ms()));
  if (!proposed) return make_err(std::move(proposed).error());
  auto content = build_diagnostics_export(store, input, classify);
  if (!content) return make_err(std::move(content).error());
  PreparedExport prepared;
  prepared.content = std::move(content).value();
  prepared.dialog.title = user_message(DiagnosticsMessageKey::export_to_file_title);
  prepared.dialog.filters = {platform::FileFilter{"Text", {"txt"}}};
  prepared.dialog.file_name = std::move(proposed).value();
  return prepared;
}

Result<LogExportResult, ErrorEnvelope> finish_log_export(const std::optional<std::filesystem::path>& chosen,
                                                         const ExportContent& content,
                                                         const DiagnosticsExportEnv& env) {
  if (!chosen) return LogExportResult{};
  return write_diagnostics_export(*chosen, content.text, content.entry_count, env.files);
}

Result<LogExportResult, ErrorEnvelope> log_export(DiagnosticsStore* store, const LogExportInput& input,
                                                  const EventKindClassifier& classify,
                                                  platform::DialogService& dialogs, const DiagnosticsExportEnv& env) {
  auto prepared = prepare_log_export(store, input, classify, env);
  if (!prepared) return make_err(std::move(prepared).error());
  const auto chosen = platform::save_file_and_wait(dialogs, std::move(prepared->dialog));
  return finish_log_export(chosen, prepared->content, env);
}

}  // namespace ombrix::diagnostics
