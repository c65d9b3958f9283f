#pragma once
// Where the MCP core hands its diagnostic records: the diagnostics store
// implements it. Recording never waits; what happens to a record (queued,
// refused by redaction, dropped) is the sink's business.

#include <cstdint>

#include "logging/redaction.h"

namespace ombrix {

enum class DiagnosticRecordOutcome : std::uint8_t { Queued, Rejected, Dropped };

class DiagnosticsSink {
 public:
  virtual ~DiagnosticsSink() = default;
  // Takes the entry over. Must not block; callable from any thread.
  virtual DiagnosticRecordOutcome record(DiagnosticLogEntry entry) = 0;
};

// A sink without a store behind it: entries pass redaction and are dropped.
// Stands in wherever no diagnostics database can be written.
class DroppingDiagnosticsSink final : public DiagnosticsSink {
 public:
  DiagnosticRecordOutcome record(DiagnosticLogEntry entry) override;
};

}  // namespace ombrix
