#pragma once
// The spreadsheet side's save states, change kinds, engine names, AI-write
// stop phases and chunked-save phases, as the command records and events
// write them. They sit with the records, below the sheets library that
// sets them.

#include <cstdint>

#include "core/wire_text.h"

namespace ombrix {

enum class WorkbookSaveState : std::uint8_t { Loading, Ready, Saving, Saved, Unsaved, Failed, Restricted };
enum class SheetsChangeKind : std::uint8_t { ExternalWrite, ExternalTargetChanged };
// "quillet" is the retired engine that stored rows may still name.
enum class SheetsEngineId : std::uint8_t { BriskoXlsx, Quillet };
enum class AiWriteStopPhase : std::uint8_t { Stopping, Stopped, StoppedWithRollback, Restricted };
enum class BriskoSheetsSavePhase : std::uint8_t {
  Begin, ReadEntry, WriteEntry, Commit, Cancel, Recovery, RecoveryRestore, RecoveryDiscard
};

OMBRIX_WIRE_TEXTS(WorkbookSaveState, "loading", "ready", "saving", "saved", "unsaved", "failed",
                  "restricted");
OMBRIX_WIRE_TEXTS(SheetsChangeKind, "external_write", "external_target_changed");
OMBRIX_WIRE_TEXTS(SheetsEngineId, "brisko-xlsx", "quillet");
OMBRIX_WIRE_TEXTS(AiWriteStopPhase, "stopping", "stopped", "stopped-with-rollback", "restricted");
OMBRIX_WIRE_TEXTS(BriskoSheetsSavePhase, "begin", "read_entry", "write_entry", "commit", "cancel",
                  "recovery", "recovery_restore", "recovery_discard");

}  // namespace ombrix
