/*
 * Checks batches of edit operations and turns them into the JSON the engine takes. An MCP request
 * passes check_mcp_apply_request, which has check_operation_batch_limits split formulas out of
 * cell and range writes; translate_operations_to_engine_ops then builds the engine records, and
 * the editor's batch goes to it without that split. Origins run parallel to the operations, so a
 * refusal can name the operation the caller sent even after one has become several.
 * collect_operation_ranges later folds a batch into one change notice. Nothing here keeps state
 * between calls.
 */
#include "spreadsheet_host/edit_operations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "core/utf8.h"
#include "grid/a1_reference.h"
#include "grid/grid_messages.h"
#include "grid/text_grid.h"
#include "spreadsheet_host/engine_errors.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

ErrorEnvelope invalid(std::string message, std::string next_step) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, std::move(message), std::move(next_step));
}

ErrorEnvelope rows_out_of_range() { return invalid(user_message(SpreadsheetHostMessageKey::range_write_row_count_out_of_range), user_message(SpreadsheetHostMessageKey::narrow_write_range)); }

// Zero rows are refused as well as too many, so a write that passes has at least one row.
bool rows_in_range(std::size_t rows) { return rows >= 1 && rows <= kMaxWriteRows; }

// Text is measured in bytes, not characters, and a text of exactly kMaxCellTextBytes still passes.
// Arrays and objects fall through to the refusal at the end.
Result<nlohmann::json, ErrorEnvelope> convert_cell_value(const nlohmann::json& value) {
  if (value.is_null() || value.is_boolean()) return value;
  // Integers go through double too, so 1 and 1.0 reach number_value as the same number.
  if (value.is_number()) return number_value(value.get<double>());
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().size() > kMaxCellTextBytes)
      return make_err(invalid(user_message(GridMessageKey::cell_text_too_long), user_message(SpreadsheetHostMessageKey::shorten_text)));
    return value;
  }
  return make_err(invalid(user_message(GridMessageKey::cell_value_type_unsupported), user_message(SpreadsheetHostMessageKey::use_string_number_boolean_or_null)));
}

// Numbers take the same path through number_value as in convert_cell_value, so a pasted number and
// one given in a values grid reach the engine in one form. An empty cell becomes null, and the
// other alternatives convert to JSON directly.
nlohmann::json grid_value_to_json(const grid::GridValue& value) {
  return std::visit(
      [](const auto& held) -> nlohmann::json {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, grid::GridEmpty>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          return number_value(held);
        } else {
          return held;
        }
      },
      value);
}

// Builds the rows the engine writes, from the tab-separated text when it is given and not empty,
// else from the values. An empty text counts as not given, so values sent beside it are still
// used. The first cell that cannot be converted refuses the whole write.
Result<nlohmann::json, ErrorEnvelope> write_rows(const sheet_op::RangeWrite& write) {
  nlohmann::json rows = nlohmann::json::array();
  if (write.tsv && !write.tsv->empty()) {
    // Parsed text is held to the same row limit as a values grid: a long
    // paste must not slip past the limit that its values form obeys.
    const grid::TabGrid grid = grid::parse_tsv_grid(*write.tsv);
    if (!rows_in_range(grid.size())) return make_err(rows_out_of_range());
    for (const auto& row : grid) {
      auto& out = rows.emplace_back(nlohmann::json::array());
      for (const auto& value : row) out.push_back(grid_value_to_json(value));
    }
    return rows;
  }
  if (!write.values) return make_err(invalid(user_message(GridMessageKey::range_write_missing_values), user_message(SpreadsheetHostMessageKey::give_values_or_tsv)));
  if (!rows_in_range(write.values->size())) return make_err(rows_out_of_range());
  for (const auto& row : *write.values) {
    auto& out = rows.emplace_back(nlohmann::json::array());
    for (const auto& cell : row) {
      auto converted = convert_cell_value(cell);
      if (!converted) return make_err(std::move(converted).error());
      out.push_back(std::move(converted).value());
    }
  }
  return rows;
}

// The engine takes every kind's record as the kind describes it, but for
// the cell values a caller writes, which are checked and brought to the
// engine's number form here.
Result<nlohmann::json, ErrorEnvelope> engine_op(const ApplyOp& operation) {
  // A cell.set is rebuilt instead of passed through, so that its value is the converted one and
  // not the one the caller sent.
  if (const auto* set = std::get_if<sheet_op::CellSet>(&operation.value)) {
    auto value = convert_cell_value(set->value);
    if (!value) return make_err(std::move(value).error());
    return nlohmann::json{{"type", std::string(operation.name())}, {"range", set->range}, {"value", std::move(value).value()}};
  }
  if (const auto* write = std::get_if<sheet_op::RangeWrite>(&operation.value)) {
    auto rows = write_rows(*write);
    if (!rows) return make_err(std::move(rows).error());
    return nlohmann::json{{"type", std::string(operation.name())}, {"range", write->range}, {"values", std::move(rows).value()}};
  }
  return operation.to_json_value();
}

bool is_history(const ApplyOp& op) {
  return std::holds_alternative<sheet_op::Undo>(op.value) || std::holds_alternative<sheet_op::Redo>(op.value);
}
bool is_sheet_create(const ApplyOp& op) { return std::holds_alternative<sheet_op::SheetCreate>(op.value); }

using Region = grid::CellRange;

// apply_under_lease collects ranges after the engine has applied the batch, when a refusal would
// come too late; a range that does not parse therefore yields a default Region and no error.
Region parsed_or_origin(std::string_view text) {
  auto parsed = grid::parse_a1_range(text);
  return parsed ? parsed.value() : Region{};
}

Region spec_region(const Range& range) { return Region{range.start_row, range.start_col, range.end_row, range.end_col}; }

// Gives the last index of a span, inclusive: at 4 with count 3 ends at 6. A missing or zero count
// is taken as 1, so the end never lies before the start. The sum is made in 64 bits and capped, so
// at 4294967295 with count 2 gives 4294967295 instead of wrapping to 0.
std::uint32_t span_end(std::uint32_t at, const std::optional<std::uint32_t>& count) {
  const std::uint64_t n = count.value_or(0) == 0 ? 1 : *count;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{at} + n - 1,
                                                            std::numeric_limits<std::uint32_t>::max()));
}

// Maps one operation to the region and kind of change it adds to the notice that
// collect_operation_ranges builds.
std::pair<Region, SheetChangeKind> contribution(const ApplyOp& operation) {
  using K = SheetChangeKind;
  return std::visit(
      [](const auto& op) -> std::pair<Region, SheetChangeKind> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, sheet_op::CellSet> || std::is_same_v<T, sheet_op::CellClear> ||
                      std::is_same_v<T, sheet_op::RangeWrite> || std::is_same_v<T, sheet_op::FormulaSet>) {
          return {parsed_or_origin(op.range), K::Cells};
        } else if constexpr (std::is_same_v<T, sheet_op::RangeStyle>) {
          return {parsed_or_origin(op.range), K::Style};
        } else if constexpr (std::is_same_v<T, sheet_op::RowInsert> || std::is_same_v<T, sheet_op::RowDelete>) {
          // Only the rows are worked out: an insert of 3 rows at 4 gives rows 4 to 6 with both
          // columns 0, and the kind Rows tells what the region means.
          return {Region{op.at, 0, span_end(op.at, op.count), 0}, K::Rows};
        } else if constexpr (std::is_same_v<T, sheet_op::ColumnInsert> ||
                             std::is_same_v<T, sheet_op::ColumnDelete>) {
          return {Region{0, op.at, 0, span_end(op.at, op.count)}, K::Columns};
        } else if constexpr (std::is_same_v<T, sheet_op::RangeMerge> || std::is_same_v<T, sheet_op::RangeUnmerge>) {
          return {parsed_or_origin(op.range), K::Structure};
        } else if constexpr (std::is_same_v<T, sheet_op::SheetFreeze> || std::is_same_v<T, sheet_op::SheetRename> ||
                             std::is_same_v<T, sheet_op::SheetRemove> || std::is_same_v<T, sheet_op::SheetCreate>) {
          return {Region{}, K::Structure};
        } else if constexpr (std::is_same_v<T, sheet_op::FilterApply>) {
          return {spec_region(op.spec.range), K::Filter};
        } else if constexpr (std::is_same_v<T, sheet_op::FilterClear>) {
          return {Region{}, K::Filter};
        } else if constexpr (std::is_same_v<T, sheet_op::RangeSort> || std::is_same_v<T, sheet_op::RangeDedupe>) {
          return {spec_region(op.spec.range), K::Reorder};
        } else if constexpr (std::is_same_v<T, sheet_op::RangeAutofill>) {
          // The region is the one that gets filled, not the cells the fill starts from.
          return {parsed_or_origin(op.target_range), K::Cells};
        } else {
          // Undo and redo end here, as they name no range. A kind added to the variant without a
          // branch of its own would also compile and be reported as Cells with a default Region.
          return {Region{}, K::Cells};
        }
      },
      operation.value);
}

constexpr std::size_t kMaxFormulaBytes = 8192;

ErrorEnvelope bad_range_or_formula() { return invalid(user_message(SpreadsheetHostMessageKey::invalid_sheet_request), user_message(SpreadsheetHostMessageKey::check_range_or_formula)); }

// The cells a range.write would write, as JSON values: its tab-separated
// text when that is given and not empty, else its values.
std::optional<sheet_op::ValueRows> written_grid(const sheet_op::RangeWrite& write) {
  // This choice between text and values must match the one in write_rows, or formulas would be
  // sought in cells that are not the ones written.
  if (write.tsv && !write.tsv->empty()) {
    sheet_op::ValueRows rows;
    for (const auto& row : grid::parse_tsv_grid(*write.tsv)) {
      auto& out = rows.emplace_back();
      for (const auto& value : row) out.push_back(grid_value_to_json(value));
    }
    return rows;
  }
  return write.values;
}

// Row and column are offsets from the top left of the written grid, not positions on the sheet.
// The text is a copy, because the grid's own cell is emptied once the formula is found.
struct FormulaCell {
  std::size_t row = 0;
  std::size_t column = 0;
  std::string text;
};

// Takes the formulas out of the grid row by row and leaves null in their place. From [["a",
// "=B1"], [1, 2]] it returns one entry at row 0, column 1, and the grid becomes [["a", null], [1,
// 2]].
std::vector<FormulaCell> formula_cells(sheet_op::ValueRows& rows) {
  std::vector<FormulaCell> found;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      auto& cell = rows[r][c];
      if (!cell.is_string() || !is_formula_text(cell.get_ref<const std::string&>())) continue;
      found.push_back({r, c, cell.get<std::string>()});
      // Must follow the copy above, since the assignment destroys the string the cell held.
      cell = nullptr;
    }
  }
  return found;
}

// Appends the range.write without its formulas and one formula.set per
// formula cell, in scan order.
Status<ErrorEnvelope> expand_range_write(const sheet_op::RangeWrite& write, std::vector<ApplyOp>& out) {
  std::optional<sheet_op::ValueRows> rows = written_grid(write);
  if (!rows) {
    // A write with neither text nor values is passed on as it is; write_rows refuses it at
    // translation.
    out.push_back(ApplyOp{write});
    return Unit{};
  }
  std::vector<FormulaCell> formulas = formula_cells(*rows);
  if (formulas.empty()) {
    out.push_back(ApplyOp{write});
    return Unit{};
  }
  // The range is parsed only now because only formulas need cell addresses; a write without them
  // has already been passed on unchanged.
  auto range = grid::parse_a1_range(write.range);
  if (!range) return make_err(bad_range_or_formula());
  // Counts the operations already in the list, the write itself and its formulas. With a limit of
  // 1000, 990 operations before a write with 10 formulas make 1001 and are refused.
  if (out.size() + 1 + formulas.size() > kMaxBatchOperations)
    return make_err(invalid(user_message(SpreadsheetHostMessageKey::batch_over_limit_after_formula_expansion), user_message(SpreadsheetHostMessageKey::submit_fewer_formula_cells)));
  // The text form is dropped because write_rows would prefer it, and it still contains the
  // formulas. The write also has to come before its formula.set operations, or its null cells
  // would be written over them.
  out.push_back(ApplyOp{sheet_op::RangeWrite{write.range, std::move(rows), std::nullopt}});
  for (auto& formula : formulas) {
    // Start and offset are zero-based, while an A1 row counts from 1. For a write to B2:C3, a
    // formula at offset row 1, column 1 gets column 1 + 1 = 2 and row 1 + 1 + 1 = 3, which is C3.
    // The 64-bit sums cannot wrap before the column is tested.
    const std::uint64_t column = std::uint64_t{range->start_column} + formula.column;
    const std::uint64_t row = std::uint64_t{range->start_row} + formula.row + 1;
    // Columns 0 to 16383 pass. Formulas added before the refusal do no harm, as
    // check_operation_batch_limits gives up its whole list on an error.
    if (column >= 16384) return make_err(bad_range_or_formula());
    auto letters = grid::column_letters_checked(static_cast<std::uint32_t>(column));
    if (!letters) return make_err(bad_range_or_formula());
    out.push_back(ApplyOp{sheet_op::FormulaSet{*letters + std::to_string(row), std::move(formula.text)}});
  }
  return Unit{};
}

ErrorEnvelope engine_only_kind() {
  return invalid(user_message(SpreadsheetHostMessageKey::mcp_allows_fifteen_public_kinds), user_message(SpreadsheetHostMessageKey::use_listed_operation_shapes));
}

}  // namespace

ErrorEnvelope missing_write_fields() {
  return invalid(user_message(SpreadsheetHostMessageKey::write_missing_operation_id_source_or_version), user_message(SpreadsheetHostMessageKey::complete_the_three_fields));
}

ErrorEnvelope unreadable_payload() { return invalid(user_message(SpreadsheetHostMessageKey::request_payload_field_invalid), user_message(SpreadsheetHostMessageKey::complete_fields)); }

Status<ErrorEnvelope> check_operation_counts(std::span<const ApplyOp> operations) {
  if (operations.empty() || operations.size() > kMaxBatchOperations)
    return make_err(invalid(user_message(SpreadsheetHostMessageKey::operation_count_out_of_range), user_message(SpreadsheetHostMessageKey::submit_1_to_1000_operations)));
  for (const auto& op : operations) {
    const auto* write = std::get_if<sheet_op::RangeWrite>(&op.value);
    // Rows of tab-separated text are known only after parsing, so they are left for write_rows to
    // count.
    if (write == nullptr || (write->tsv && !write->tsv->empty())) continue;
    if (!write->values || !rows_in_range(write->values->size())) return make_err(rows_out_of_range());
  }
  return Unit{};
}

// Positions are zero-based and belong to the list as given, so this has to run before formulas are
// split out.
std::vector<OperationOrigin> origins_of(std::span<const ApplyOp> operations) {
  std::vector<OperationOrigin> origins;
  origins.reserve(operations.size());
  for (std::size_t position = 0; position < operations.size(); ++position)
    origins.push_back(OperationOrigin{position, std::string(operations[position].name())});
  return origins;
}

// A lone "=" is not a formula, and nothing is trimmed, so " =A1" is plain text. Text over
// kMaxFormulaBytes is not a formula either and stays an ordinary cell value.
bool is_formula_text(std::string_view text) {
  return text.size() >= 2 && text.size() <= kMaxFormulaBytes && text.front() == '=';
}

Result<McpEditBatch, ErrorEnvelope> check_mcp_apply_request(McpApplyRequest request) {
  if (!std::all_of(request.operations.begin(), request.operations.end(),
                   [](const ApplyOp& op) { return op.is_public(); }))
    return make_err(engine_only_kind());
  const std::string_view trimmed_id = trim_unicode_white_space(request.operation_id);
  if (trimmed_id.empty()) return make_err(missing_write_fields());
  if (auto counted = check_operation_counts(request.operations); !counted)
    return make_err(std::move(counted).error());
  // Must be taken before the operations are moved into the batch below, which leaves nothing to
  // read names from.
  std::vector<OperationOrigin> origins = origins_of(request.operations);
  auto expanded = check_operation_batch_limits(CheckedBatch{std::string(trimmed_id), std::move(request.operations),
                                                            request.sheet_id, request.expected_workbook_version,
                                                            WriteSource::Mcp, std::move(origins)});
  if (!expanded) return make_err(std::move(expanded).error());
  return McpEditBatch{request.request_id, request.workbook_id, std::move(expanded).value()};
}

// Rebuilds the batch with each formula as its own formula.set, and keeps operations and origins
// the same length. The batch is taken by value, so a caller that passes a copy keeps its own
// unchanged if the expansion is refused.
Result<CheckedBatch, ErrorEnvelope> check_operation_batch_limits(CheckedBatch batch) {
  std::vector<ApplyOp> expanded;
  expanded.reserve(batch.operations.size());
  std::vector<OperationOrigin> origins;
  origins.reserve(batch.operations.size());
  for (std::size_t position = 0; position < batch.operations.size(); ++position) {
    auto& op = batch.operations[position];
    // Read before the operation is moved from below. A batch that came with too few origins gets
    // the operation's present position and name.
    const OperationOrigin origin =
        position < batch.origins.size() ? batch.origins[position] : OperationOrigin{position, std::string(op.name())};
    if (auto* set = std::get_if<sheet_op::CellSet>(&op.value);
        set != nullptr && set->value.is_string() && is_formula_text(set->value.get_ref<const std::string&>())) {
      expanded.push_back(ApplyOp{sheet_op::FormulaSet{std::move(set->range), set->value.get<std::string>()}});
    } else if (const auto* write = std::get_if<sheet_op::RangeWrite>(&op.value)) {
      if (auto added = expand_range_write(*write, expanded); !added) return make_err(std::move(added).error());
    } else {
      expanded.push_back(std::move(op));
    }
    // Every operation added in this round gets the same origin. A cell.set followed by a
    // range.write with two formula cells becomes four operations, whose origin positions are 0, 1,
    // 1, 1.
    origins.resize(expanded.size(), origin);
  }
  batch.operations = std::move(expanded);
  batch.origins = std::move(origins);
  return batch;
}

// The count is taken after formulas were split out, so a range.write with two formula cells counts
// as three. The fields are filled by position, and several are strings, so a swapped pair would
// still compile.
ApplyReceipt build_apply_receipt(const McpEditBatch& batch, std::string_view lease_id,
                                 std::int64_t workbook_version, std::string_view save_state) {
  return ApplyReceipt{std::string(lease_id),
                      static_cast<std::int64_t>(batch.checked.operations.size()),
                      batch.checked.operation_id,
                      batch.request_id,
                      std::string(save_state),
                      batch.workbook_id,
                      workbook_version};
}

namespace {

// A caller's text as a refusal shows it: control characters as spaces and
// at most 64 bytes, cut at a character boundary.
std::string shown_caller_text(std::string_view text) {
  constexpr std::size_t kMaxShownBytes = 64;
  std::string shown;
  for (const char c : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative,
    // fall below 0x20 and turn every non-ASCII character into spaces.
    const auto byte = static_cast<unsigned char>(c);
    shown.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
  }
  if (shown.size() > kMaxShownBytes) {
    // The cut steps back while it stands on a UTF-8 continuation byte. A three-byte character
    // starting at byte 63 puts such a byte at 64, so the cut moves to 63 and the character is
    // dropped whole.
    std::size_t cut = kMaxShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    shown += "…";
  }
  return shown;
}

}  // namespace

// The first sheet in the engine's list is the default one. A missing or blank id selects it, and
// any other id must equal it after trimming; the id returned is the engine's own, never the
// caller's text.
Result<std::string, ErrorEnvelope> check_default_sheet_only(const std::vector<EngineSheetInfo>& sheets,
                                                            const std::optional<std::string>& sheet_id,
                                                            std::string_view label) {
  // This guard has to come first, because front() on an empty list is undefined.
  if (sheets.empty())
    return make_err(engine_session_not_ready_envelope());
  const std::string& default_id = sheets.front().id;
  if (sheet_id) {
    const std::string_view requested = trim_unicode_white_space(*sheet_id);
    if (!requested.empty() && requested != default_id) {
      // The id is the caller's own text, shown back: bounded and on one line.
      return make_err(invalid(user_message(SpreadsheetHostMessageKey::only_default_sheet_allowed), user_message_with(SpreadsheetHostMessageKey::requested_sheet_is_not_default,
                                                                   {label, shown_caller_text(requested), default_id})));
    }
  }
  return default_id;
}

// Accepts three shapes of batch: a single undo or redo, sheet creations only, or any mix of the
// other kinds.
Result<EngineOperations, ErrorEnvelope> translate_operations_to_engine_ops(std::span<const ApplyOp> operations) {
  EngineOperations out;
  // Only a batch of exactly one takes this way; two undos together reach the loop below and are
  // refused.
  if (operations.size() == 1 && is_history(operations.front())) {
    out.push_back({{"type", std::string(operations.front().name())}});
    return out;
  }
  // all_of is true for an empty list, hence the test for emptiness; an empty list goes on and
  // comes back as an empty result.
  if (!operations.empty() && std::all_of(operations.begin(), operations.end(), is_sheet_create)) {
    std::vector<sheet_op::SheetCreate> creations;
    creations.reserve(operations.size());
    for (const auto& op : operations) creations.push_back(std::get<sheet_op::SheetCreate>(op.value));
    map_sheet_create_ops(creations, out);
    return out;
  }
  // The whole list is searched before anything is translated, so a mixed batch gets this refusal
  // even when an earlier operation has a bad value.
  for (const auto& op : operations) {
    if (is_history(op) || is_sheet_create(op))
      return make_err(invalid(user_message(SpreadsheetHostMessageKey::history_and_sheet_create_submitted_alone),
                              user_message(SpreadsheetHostMessageKey::submit_history_or_sheet_create_alone)));
  }
  out.reserve(operations.size());
  for (const auto& op : operations) {
    auto translated = engine_op(op);
    if (!translated) return make_err(std::move(translated).error());
    out.push_back(std::move(translated).value());
  }
  return out;
}

namespace {

bool removes_sheet(const ApplyOp& op, std::string_view sheet_id) {
  const auto* remove = std::get_if<sheet_op::SheetRemove>(&op.value);
  return remove != nullptr && trim_unicode_white_space(remove->sheet_id) == sheet_id;
}

// Adds to the default sheet check that no operation in the batch may remove that sheet, since the
// batch is aimed at it.
Result<std::string, ErrorEnvelope> default_sheet_of(const std::vector<EngineSheetInfo>& sheets,
                                                    const CheckedBatch& batch) {
  auto sheet_id = check_default_sheet_only(sheets, batch.sheet_id, user_message(SpreadsheetHostMessageKey::apply_edits_label));
  if (!sheet_id) return sheet_id;
  const auto removal = std::find_if(batch.operations.begin(), batch.operations.end(),
                                    [&](const ApplyOp& op) { return removes_sheet(op, *sheet_id); });
  if (removal != batch.operations.end()) {
    const auto sent = static_cast<std::size_t>(removal - batch.operations.begin());
    // The number shown must be the caller's, not the index after expansion. If the caller's second
    // operation became three, a removal sent third stands at index 4, but its origin has position
    // 2 and the text says 3.
    const OperationOrigin origin =
        sent < batch.origins.size() ? batch.origins[sent] : OperationOrigin{sent, std::string(removal->name())};
    return make_err(invalid(user_message(SpreadsheetHostMessageKey::default_sheet_cannot_be_removed),
                            user_message_with(SpreadsheetHostMessageKey::numbered_operation_of_type,
                                              {std::to_string(origin.position + 1), origin.type}) +
                                user_message(SpreadsheetHostMessageKey::clear_default_sheet_or_remove_another)));
  }
  return sheet_id;
}

}  // namespace

// Both parts are worked out even when the first is a refusal, as neither needs the other's result.
PreparedEngineBatch prepare_engine_batch(const std::vector<EngineSheetInfo>& sheets, const CheckedBatch& batch) {
  return PreparedEngineBatch{default_sheet_of(sheets, batch), translate_operations_to_engine_ops(batch.operations)};
}

PendingSheetChange collect_operation_ranges(std::string_view workbook_id, std::string_view sheet_id,
                                            std::span<const ApplyOp> operations, WriteSource source) {
  PendingSheetChange change{std::string(workbook_id), std::string(sheet_id), Region{}, source, SheetChangeKind::Cells};
  // The first operation sets the region outright. Merging it into the default Region would stretch
  // every notice back to that starting region.
  bool first = true;
  for (const auto& op : operations) {
    const auto [region, kind] = contribution(op);
    if (first) {
      change.range = region;
      change.kind = kind;
      first = false;
      continue;
    }
    // The notice carries one rectangle around all the operations: edits to B2 and D5 are reported
    // as B2:D5, untouched cells between them included. The kind stays that of the first operation.
    change.range.start_row = std::min(change.range.start_row, region.start_row);
    change.range.start_column = std::min(change.range.start_column, region.start_column);
    change.range.end_row = std::max(change.range.end_row, region.end_row);
    change.range.end_column = std::max(change.range.end_column, region.end_column);
  }
  return change;
}

}  // namespace ombrix::spreadsheet_host
