#pragma once
// The one way the sheet editor changes a workbook: a batch of engine
// operations (undo and redo included) checked, applied as one atomic step
// under the workbook's write lease, the version raised by one, the change
// published to the viewers and the front end, and the answer remembered
// under the client's operation id.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "wire_records/sheet_inputs.h"
#include "wire_records/sheet_results.h"
#include "spreadsheet_host/edit_journal.h"
#include "spreadsheet_host/edit_operations.h"
#include "spreadsheet_host/engine_sessions.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;

inline constexpr const char* kSheetsContentUpdatedEvent = "brisko-sheets-content-updated";

// Sends a front-end event; failures are the emitter's to swallow.
using FrontEndEmitter = std::function<void(std::string_view event, std::string_view payload_json)>;

// The editor's batch once its cheap checks passed: every item read as an
// operation (else the unreadable-payload refusal), then the batch's counts;
// the operation id trimmed. Every refusal is INVALID_ARGUMENT.
Result<CheckedBatch, ErrorEnvelope> check_editor_batch(const BriskoSheetsEditsApplyInput& input);

struct EditApplication {
  SheetsHost& host;
  EngineSessions& sessions;
  EditOperationJournal& journal;
  FrontEndEmitter emit;
  std::chrono::milliseconds lease_wait{5000};
};

// Every refusal has dataAffected false. It goes again only when an AI write
// closed the session it took (EngineSessions::again_while_replaced), and
// then on the session opened on the version that write stored, until that
// window ends (WORKBOOK_BUSY); the only undo it sends is the one that takes
// back a batch whose version step failed after the engine pushed it onto
// its journal. Blocks the calling thread on the lease and the engine.
Result<EditsApplyResult, ErrorEnvelope> apply_workbook_edits(const EditApplication& app,
                                                             const BriskoSheetsEditsApplyInput& input);

}  // namespace ombrix::spreadsheet_host
