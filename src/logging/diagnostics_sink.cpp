/*
 * Runs redaction only to choose which outcome to report.
 */
#include "logging/diagnostics_sink.h"

namespace ombrix {

DiagnosticRecordOutcome DroppingDiagnosticsSink::record(DiagnosticLogEntry entry) {
  // Only an unsafe tool name or status rejects.
  if (!redact_diagnostic_entry(std::move(entry))) return DiagnosticRecordOutcome::Rejected;
  return DiagnosticRecordOutcome::Dropped;
}

}  // namespace ombrix
