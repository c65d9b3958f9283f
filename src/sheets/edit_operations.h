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

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "records/engine_records.h"
#include "records/spreadsheet_ops.h"
#include "sheets/sheet_change_events.h"
#include "sheets/workbook_store.h"

namespace ombrix::sheets {

inline constexpr std::size_t kMaxBatchOperations = 1000;
inline constexpr std::size_t kMaxWriteRows = 1000;
inline constexpr std::size_t kMaxCellTextBytes = 1'048'576;

// One write as its caller describes it.
struct WriteEnvelope {
  std::optional<std::int64_t> expected_version;
  std::string request_id;
  std::string workbook_id;
  std::optional<std::string> operation_id;
  std::optional<nlohmann::json> payload;  // the batch as received
  std::optional<WriteSource> source;
};

struct CheckedBatch {
  std::string operation_id;  // trimmed, never empty
  std::vector<ApplyOp> operations;
  std::optional<std::string> sheet_id;
  std::int64_t expected_workbook_version = 0;
  WriteSource source = WriteSource::User;
};

Result<CheckedBatch, ErrorEnvelope> validate_apply_payload(WriteEnvelope envelope);

// The id of the first sheet; another sheet named (after trimming) is
// refused, and a session without sheets is WORKBOOK_SESSION_NOT_READY.
Result<std::string, ErrorEnvelope> check_default_sheet_only(const std::vector<EngineSheetInfo>& sheets,
                                                            const std::optional<std::string>& sheet_id);

// One engine operation object per operation ("type" plus its keys). A lone
// undo or redo, and a batch made only of sheet creations, are batches of
// their own kind; either kind mixed with anything else is refused. Rows of a
// range.write, whether given as values or as tab-separated text, must number
// 1 to 1000.
Result<std::vector<nlohmann::json>, ErrorEnvelope> translate_operations_to_engine_ops(
    std::span<const ApplyOp> operations);

// The bounding box of the cells the operations name and the kind of the
// first; an operation naming no cells counts as A1.
PendingSheetChange collect_operation_ranges(std::string_view workbook_id, std::string_view sheet_id,
                                            std::span<const ApplyOp> operations, WriteSource source);

}  // namespace ombrix::sheets
