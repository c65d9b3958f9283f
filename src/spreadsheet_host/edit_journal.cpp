/*
 * Decides whether an edit batch may start and whether it was answered before. apply_workbook_edits
 * runs precheck_edit_batch first, then builds a key with edit_journal_key and asks lookup, and
 * calls record with the same key and operations once the batch has succeeded. The lookup compares
 * operations through json_values_equal, so an operation id reused with other content is refused
 * instead of answered. The journal's map and its queue of keys change together under one mutex.
 */
#include "spreadsheet_host/edit_journal.h"

#include "core/utf8.h"
#include "spreadsheet_host/edit_operations.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

ErrorEnvelope refusal(StableErrorCode code, std::string message, std::string next_step) {
  return ErrorEnvelope::make(code, std::move(message), std::move(next_step));
}

// The three row refusals share PayloadTooLarge, so only their texts tell a caller which row rule
// the item broke.
ErrorEnvelope rows_affected() {
  return refusal(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::operation_rows_over_limit),
                 user_message(SpreadsheetHostMessageKey::narrow_operation_to_1000_rows));
}
ErrorEnvelope row_index() {
  return refusal(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::operation_row_number_over_limit),
                 user_message(SpreadsheetHostMessageKey::lower_operation_row_numbers));
}
ErrorEnvelope too_many_rows() {
  return refusal(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::operation_rows_over_1000),
                 user_message(SpreadsheetHostMessageKey::keep_operation_rows_within_1000));
}

ErrorEnvelope item_refusal(const EditorItemFinding& finding) {
  switch (finding.fault) {
    case EditorItemFault::UnknownType:
      return refusal(StableErrorCode::InvalidArgument,
                     user_message_with(SpreadsheetHostMessageKey::unknown_kind_not_from_translation, {finding.detail}),
                     user_message(SpreadsheetHostMessageKey::submit_edits_through_translation));
    case EditorItemFault::UnreadableRange:
      return refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::invalid_cell_range_prefix) + finding.detail,
                     user_message(SpreadsheetHostMessageKey::give_valid_a1_range));
    case EditorItemFault::RowsAffected: return rows_affected();
    case EditorItemFault::RowIndex: return row_index();
    case EditorItemFault::TooManyRows: return too_many_rows();
  }
  return rows_affected();
}

enum class NumberKind { Integer, Fraction, Other };
NumberKind number_kind(const nlohmann::json& value) {
  if (value.is_number_integer()) return NumberKind::Integer;  // signed or unsigned
  if (value.is_number_float()) return NumberKind::Fraction;
  return NumberKind::Other;
}

// Signed and unsigned storage may hold the same number, so signs are compared before values.
// Unsigned 18446744073709551615 read as a signed 64-bit value would look like -1; here one counts
// as non-negative and the other as negative, and they differ.
bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const bool a_negative = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
  const bool b_negative = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
  if (a_negative != b_negative) return false;
  if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const NumberKind a_kind = number_kind(a);
  const NumberKind b_kind = number_kind(b);
  // Numbers are settled before the type comparison below, because nlohmann::json gives a signed 5
  // and an unsigned 5 different types although they are equal here. A number against a string also
  // ends here, as Integer against Other.
  if (a_kind != NumberKind::Other || b_kind != NumberKind::Other) {
    if (a_kind != b_kind) return false;
    if (a_kind == NumberKind::Integer) return integers_equal(a, b);
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Keys are unique within an object, so equal sizes and every key of a found in b prove that b
    // has no extra member.
    if (a.size() != b.size()) return false;
    for (const auto& [key, item] : a.items()) {
      const auto found = b.find(key);
      if (found == b.end() || !json_values_equal(item, *found)) return false;
    }
    return true;
  }
  return a == b;
}

Status<ErrorEnvelope> precheck_edit_batch(SheetsHost& host, EngineSessions& sessions,
                                          const BriskoSheetsEditsApplyInput& input) {
  // Trimming serves the blank test only; the session check below uses the workbook id as it came.
  if (trim_unicode_white_space(input.workbook_id).empty())
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_workbook_id), user_message(SpreadsheetHostMessageKey::choose_valid_workbook)));
  if (trim_unicode_white_space(input.operation_id).empty())
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_operation_id), user_message(SpreadsheetHostMessageKey::provide_unique_operation_id)));
  // Either a cached version or a session registered under the engine's current generation is
  // enough to go on.
  if (!host.has_cached_version(input.workbook_id) &&
      !sessions.registry().contains(input.workbook_id, sessions.engine().generation()))
    return make_err(refusal(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::workbook_session_not_ready),
                            user_message(SpreadsheetHostMessageKey::open_workbook_first)));
  if (input.operations.empty() || input.operations.size() > kMaxBatchOperations)
    return make_err(refusal(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::batch_operations_over_1000),
                            user_message(SpreadsheetHostMessageKey::submit_edits_in_batches)));
  if (input.operations.text_bytes() > kMaxBatchJsonBytes)
    return make_err(refusal(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::batch_request_over_1_mib),
                            user_message(SpreadsheetHostMessageKey::submit_edits_in_batches)));
  if (const auto& finding = input.operations.first_finding()) return make_err(item_refusal(*finding));
  return Unit{};
}

// Workbook "wb1" and operation "op7" give "wb1:op7", so the same operation id used in "wb2" is
// held as an entry of its own.
std::string edit_journal_key(std::string_view workbook_id, std::string_view operation_id) {
  std::string key(workbook_id);
  key += ':';
  key += operation_id;
  return key;
}

std::optional<Result<EditsApplyResult, ErrorEnvelope>> EditOperationJournal::lookup(
    std::string_view key, const EditorOperations& operations) const {
  const nlohmann::json& list = operations.received();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  if (!json_values_equal(found->second.operations, list))
    return Result<EditsApplyResult, ErrorEnvelope>(
        make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::operation_id_reused_with_other_payload),
                         user_message(SpreadsheetHostMessageKey::make_new_operation_id))));
  // The answer is copied out before the lock is released, so a later eviction cannot touch what
  // the caller holds.
  return Result<EditsApplyResult, ErrorEnvelope>(found->second.answer);
}

// Only answers of applied batches arrive from apply_workbook_edits, which returns earlier on a
// refusal; a refused batch can therefore be sent again under its id.
void EditOperationJournal::record(std::string_view key, const EditorOperations& operations,
                                  const EditsApplyResult& answer) {
  // The operations are copied before the lock is taken, so a large batch does not hold up other
  // threads.
  Entry entry{operations.received(), answer};
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(key); found != entries_.end()) {
    found->second = std::move(entry);
    return;
  }
  // Both containers hold the same keys, once each. With 512 keys held, a new one pushes out the
  // oldest; the map entry goes first because its key is read from the front of the queue.
  if (entries_.size() >= kEditJournalCapacity && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.emplace_back(key);
  entries_.emplace(std::string(key), std::move(entry));
}

}  // namespace ombrix::spreadsheet_host
