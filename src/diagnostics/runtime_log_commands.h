#pragma once
// The two front-end commands that read the runtime log back: the list of
// the newest matching records, and their redacted export to a file the user
// places with a save dialog.

#include <filesystem>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/error_envelope.h"
#include "core/result.h"
#include "core/runtime_state.h"
#include "diagnostics/export_writer.h"
#include "logging/runtime_log.h"
#include "platform/dialogs.h"
#include "wire_records/log_inputs.h"
#include "wire_records/log_records.h"

namespace ombrix::diagnostics {

// What the commands need of the runtime owner, read once per call.
struct RuntimeLogScope {
  RuntimeState state = RuntimeState::Starting;
  // The log folder; absent while the owner has no data folder.
  std::optional<std::filesystem::path> folder;
};

// The newest records matching `input`, with the corrupt-line and file
// counts. Refuses (RUNTIME_NOT_READY) unless the runtime is "ready-locked",
// "ready" or "paused", or while there is no folder; refuses
// (INVALID_ARGUMENT) an unknown level text, a limit outside 1 to 2000, or a
// `sinceMs` not before the upper bound (`untilMs`, else now).
Result<RuntimeLogQueryResult, ErrorEnvelope> runtime_log_list(const RuntimeLogScope& scope,
                                                              const RuntimeLogQueryInputDto& input,
                                                              const Clock& clock = system_clock());

// The file content of an export, built before any dialog is shown.
struct ExportContent {
  std::string text;
  std::int64_t entry_count = 0;
};

// The export's content: the note line, then the selected records oldest
// first, one line each; a record in which the sensitivity test finds
// anything is left out. Checks, in order: the runtime state, then waits up to
// 250 ms for `writer` (when given) to drain, then the levels, folder, query
// and the 1 MiB size.
Result<ExportContent, ErrorEnvelope> build_runtime_log_export(const RuntimeLogScope& scope,
                                                              const RuntimeLogExportInput& input,
                                                              const std::shared_ptr<RuntimeLogWriter>& writer,
                                                              const Clock& clock = system_clock());

// The seams of runtime_log_export. Production passes the defaults and the
// installed runtime log writer.
struct RuntimeLogExportEnv {
  ExportFiles files;
  const Clock* clock = &system_clock();
  std::shared_ptr<RuntimeLogWriter> writer;
};

// What an export has settled before its save dialog: the content and the
// dialog to show.
struct PreparedExport {
  ExportContent content;
  platform::SaveFileDialog dialog;
};

// The steps before the dialog: the proposed file name, then the content.
Result<PreparedExport, ErrorEnvelope> prepare_runtime_log_export(const RuntimeLogScope& scope,
                                                                 const RuntimeLogExportInput& input,
                                                                 const RuntimeLogExportEnv& env);

// The steps after the dialog: nothing chosen answers `exported` false;
// otherwise the file is written atomically at `chosen`, and a path without a
// usable folder (a relative one among them) is refused as a failed write.
Result<LogExportResult, ErrorEnvelope> finish_runtime_log_export(const std::optional<std::filesystem::path>& chosen,
                                                                 const ExportContent& content,
                                                                 const RuntimeLogExportEnv& env);

// The whole command: checks the proposed file name, builds the content, asks
// the user for a path (blocking until the dialog closes) and writes the file
// atomically. A cancelled dialog answers `exported` false and writes nothing.
Result<LogExportResult, ErrorEnvelope> runtime_log_export(const RuntimeLogScope& scope,
                                                          const RuntimeLogExportInput& input,
                                                          platform::DialogService& dialogs,
                                                          const RuntimeLogExportEnv& env);

}  // namespace ombrix::diagnostics
