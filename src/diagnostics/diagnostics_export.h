#pragma once
// The redacted export of recent diagnostic events to a file the user places
// with a save dialog: the newest 500 rows since a time, optionally narrowed
// by a keyword on the tool name, oldest first, one line each in Chinese.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error_envelope.h"
#include "core/result.h"
#include "diagnostics/diagnostic_event_type.h"
#include "diagnostics/diagnostics_store.h"
#include "diagnostics/export_writer.h"
#include "diagnostics/runtime_log_commands.h"
#include "platform/dialogs.h"
#include "wire_records/log_inputs.h"
#include "wire_records/log_records.h"

namespace ombrix::diagnostics {

// The kind of a stored row, or nothing when it is not recognised. The
// activity list's classifier, passed in so both read rows alike.
using EventKindClassifier = std::function<std::optional<DiagnosticEventType>(const StoredDiagnosticRow&)>;

// "客户端已连接", "调用完成", ... for each kind but "runtime_lifecycle",
// which is never exported (empty).
std::string_view event_kind_display_name(DiagnosticEventType kind);

// "成功" for "ok", "失败" for "error", "已取消" for "cancelled", otherwise the
// status unchanged.
std::string status_display(const std::string& status);

// The content: the note line, then one line per recognised row (not
// "runtime_lifecycle") whose tool name, lower-cased, contains the trimmed,
// lower-cased keyword, oldest first (time, then id). A row in which the
// sensitivity test finds anything, written or not, is left out and counted
// as dropped by the store. Refuses when `store` is null or disabled, when
// the query failed, or when the content is over 1 MiB.
Result<ExportContent, ErrorEnvelope> build_diagnostics_export(DiagnosticsStore* store, const LogExportInput& input,
                                                              const EventKindClassifier& classify);

// Writes `content` atomically at `path` (a ".diagnostics-export" temporary
// in its folder, then a rename). Refuses when the content is over 1 MiB,
// when the path has no usable file name, or when it is not absolute or the
// write fails.
Result<LogExportResult, ErrorEnvelope> write_diagnostics_export(const std::filesystem::path& path,
                                                                const std::string& content,
                                                                std::int64_t entry_count,
                                                                const ExportFiles& files = {});

struct DiagnosticsExportEnv {
  ExportFiles files;
  const Clock* clock = &system_clock();
};

// The steps before the dialog: the proposed file name, then the content.
Result<PreparedExport, ErrorEnvelope> prepare_log_export(DiagnosticsStore* store, const LogExportInput& input,
                                                         const EventKindClassifier& classify,
                                                         const DiagnosticsExportEnv& env = {});

// The steps after the dialog: nothing chosen answers `exported` false;
// otherwise write_diagnostics_export at `chosen`.
Result<LogExportResult, ErrorEnvelope> finish_log_export(const std::optional<std::filesystem::path>& chosen,
                                                         const ExportContent& content,
                                                         const DiagnosticsExportEnv& env = {});

// The whole command: proposed name, content, save dialog (blocking until it
// closes), write. Every refusal but the write's comes before the dialog.
Result<LogExportResult, ErrorEnvelope> log_export(DiagnosticsStore* store, const LogExportInput& input,
                                                  const EventKindClassifier& classify,
                                                  platform::DialogService& dialogs,
                                                  const DiagnosticsExportEnv& env = {});

}  // namespace ombrix::diagnostics
