#pragma once
// The steps an edit batch passes between the request and the engine: the
// write request's own check, the default-sheet rule, the translation of the
// operations into what the engine's apply request carries, and the summary
// of what an applied batch changed. Every refusal is an INVALID_ARGUMENT
// envelope unless said otherwise.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error_envelope.h"
#include "core/result.h"
#include "wire_records/engine_records.h"
#include "wire_records/spreadsheet_ops.h"
#include "spreadsheet_host/engine_request.h"
#include "spreadsheet_host/sheet_change_events.h"
#include "spreadsheet_host/workbook_store.h"

namespace ombrix::spreadsheet_host {

inline constexpr std::size_t kMaxBatchOperations = 1000;
inline constexpr std::size_t kMaxWriteRows = 1000;
inline constexpr std::size_t kMaxCellTextBytes = 1'048'576;

// Where an operation sent to the engine came from in the caller's list.
struct OperationOrigin {
  std::size_t position = 0;  // zero-based
  std::string type;          // the operation's type as the caller named it
  bool operator==(const OperationOrigin&) const = default;
};

struct CheckedBatch {
  std::string operation_id;  // trimmed, never empty
  std::vector<ApplyOp> operations;
  std::optional<std::string> sheet_id;
  std::int64_t expected_workbook_version = 0;
  WriteSource source = WriteSource::User;
  // For each operation, its position and type in the list the caller sent:
  // an expanded write becomes several operations of one origin.
  std::vector<OperationOrigin> origins{};
};

// An AI client's batch as the spreadsheet tool read it: its operations in
// the order sent, before any check of the batch.
struct McpApplyRequest {
  std::string request_id;
  std::string operation_id;
  std::string workbook_id;
  std::vector<ApplyOp> operations;
  std::optional<std::string> sheet_id;
  std::int64_t expected_workbook_version = 0;
};

// An AI client's batch after its one check: typed, with formula texts
// expanded, as it goes on to the engine.
struct McpEditBatch {
  std::string request_id;
  std::string workbook_id;
  CheckedBatch checked;
};

// The one check of an AI client's batch, holding its limits and messages:
// only the fifteen public kinds (ApplyOp::is_public), a non-empty operation
// id, 1 to 1000 operations, 1 to 1000 rows for each range.write given as
// values, and at most 1000 operations once formula texts are expanded. What
// needs the workbook (its version, its sheets) and the engine's own wire
// rules are judged when the batch is applied.
Result<McpEditBatch, ErrorEnvelope> check_mcp_apply_request(McpApplyRequest request);

// The refusals a write request and an AI client's batch share.
ErrorEnvelope missing_write_fields();
ErrorEnvelope unreadable_payload();

// The limits every batch obeys before formula texts are expanded: 1 to 1000
// operations, 1 to 1000 rows for each range.write given as values.
Status<ErrorEnvelope> check_operation_counts(std::span<const ApplyOp> operations);

// Each operation's origin: its own position and type.
std::vector<OperationOrigin> origins_of(std::span<const ApplyOp> operations);

// A text of 2 to 8192 bytes starting with "=": typed into a cell, it is a
// formula rather than text.
bool is_formula_text(std::string_view text);

// Rewrites the batch so that every formula text written as a cell value
// becomes a formula.set of its own (a range.write keeps its other cells and
// gets an empty value where a formula was). The expanded batch must still
// hold at most 1000 operations, and the ranges of writes holding formulas
// must parse.
Result<CheckedBatch, ErrorEnvelope> check_operation_batch_limits(CheckedBatch batch);

// What a committed write answers.
struct ApplyReceipt {
  std::string lease_id;
  std::int64_t operation_count = 0;  // of the expanded batch
  std::string operation_id;          // trimmed
  std::string request_id;
  std::string save_state;
  std::string workbook_id;
  std::int64_t workbook_version = 0;
  bool operator==(const ApplyReceipt&) const = default;
};

ApplyReceipt build_apply_receipt(const McpEditBatch& batch, std::string_view lease_id,
                                 std::int64_t workbook_version, std::string_view save_state);

// The id of the first sheet; another sheet named (after trimming) is
// refused, its next step naming the request (`label`, as "读取" or
// "应用编辑"), the id asked for and the default sheet's; a session without
// sheets is WORKBOOK_SESSION_NOT_READY.
Result<std::string, ErrorEnvelope> check_default_sheet_only(const std::vector<EngineSheetInfo>& sheets,
                                                            const std::optional<std::string>& sheet_id,
                                                            std::string_view label);

// One engine operation object per operation ("type" plus its keys). A lone
// undo or redo, and a batch made only of sheet creations, are batches of
// their own kind; either kind mixed with anything else is refused. Rows of a
// range.write, whether given as values or as tab-separated text, must number
// 1 to 1000.
Result<EngineOperations, ErrorEnvelope> translate_operations_to_engine_ops(std::span<const ApplyOp> operations);

// A checked batch made ready for the engine on a session's sheets: the
// default sheet it writes to (refused for another sheet, for removing the
// default sheet, or for a session without sheets) and its engine
// operations. The two are refused at different moments of a write, the
// sheet before the write lease is taken and the operations once it is
// held, so each keeps its own outcome.
struct PreparedEngineBatch {
  Result<std::string, ErrorEnvelope> sheet_id;
  Result<EngineOperations, ErrorEnvelope> engine_operations;
};

PreparedEngineBatch prepare_engine_batch(const std::vector<EngineSheetInfo>& sheets, const CheckedBatch& batch);

// The bounding box of the cells the operations name and the kind of the
// first; an operation naming no cells counts as A1.
PendingSheetChange collect_operation_ranges(std::string_view workbook_id, std::string_view sheet_id,
                                            std::span<const ApplyOp> operations, WriteSource source);

}  // namespace ombrix::spreadsheet_host
