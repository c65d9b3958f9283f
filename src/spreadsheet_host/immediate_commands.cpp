#include "spreadsheet_host/immediate_commands.h"

#include <cmath>
#include <type_traits>
#include <variant>

#include "core/utf8.h"
#include "grid/number_text.h"
#include "grid/text_grid.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

constexpr std::size_t kMaxSaveRequestBytes = 1'048'576;
constexpr std::size_t kMaxRemovals = 10'000;
constexpr std::size_t kMaxAddedEntries = 1'000;
constexpr std::size_t kMaxEntryNameBytes = 255;
constexpr std::size_t kMaxChunkBytes = 1'048'576;

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

ErrorEnvelope refusal(StableErrorCode code, std::string message, std::string next_step) {
  return ErrorEnvelope::make(code, std::move(message), std::move(next_step));
}

std::string display_text(const grid::GridValue& value) {
  return std::visit(
      [](const auto& held) -> std::string {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, grid::GridEmpty>) {
          return {};
        } else if constexpr (std::is_same_v<T, bool>) {
          return held ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          const std::string text = grid::shortest_positional_decimal(held);
          return std::signbit(held) && text == "0" ? "-0" : text;
        } else {
          return held;
        }
      },
      value);
}

grid::GridValue grid_value_of(const nlohmann::json& value) {
  if (value.is_null()) return grid::GridEmpty{};
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool entry_name_fits(std::string_view name) { return !name.empty() && name.size() <= kMaxEntryNameBytes; }

ErrorEnvelope phases_exclusive() {
  return refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::save_phase_payloads_exclusive),
                 user_message(SpreadsheetHostMessageKey::submit_by_phase_protocol));
}

}  // namespace

Result<SheetsSessionUpdateResult, ErrorEnvelope> brisko_sheets_session_update(
    const SheetsHost& host, const BriskoSheetsSessionUpdateInput& input) {
  if (is_blank(input.workbook_id))
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_workbook_id), user_message(SpreadsheetHostMessageKey::choose_valid_workbook)));
  if (!host.has_cached_version(input.workbook_id))
    return make_err(refusal(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::workbook_session_not_ready),
                            user_message(SpreadsheetHostMessageKey::open_workbook_first)));
  if (input.state == DocumentSessionState::Clean) {
    if (!input.expected_workbook_version)
      return make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_expected_workbook_version),
                              user_message(SpreadsheetHostMessageKey::clean_state_needs_expected_version)));
    if (host.cached_version(input.workbook_id) != input.expected_workbook_version)
      return make_err(refusal(StableErrorCode::WorkbookWriteConflict, user_message(SpreadsheetHostMessageKey::workbook_changed_elsewhere_or_conflict),
                              user_message(SpreadsheetHostMessageKey::refresh_workbook_then_retry)));
  }
  return SheetsSessionUpdateResult{input.workbook_id, input.state};
}

Result<ClipboardParseResult, ErrorEnvelope> brisko_sheets_clipboard_parse(const BriskoSheetsClipboardParseInput& input) {
  if (input.text.size() > kClipboardTextLimit)
    return make_err(refusal(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::clipboard_text_over_1_mib), user_message(SpreadsheetHostMessageKey::copy_in_batches_or_shrink_selection)));
  const grid::TabGrid grid = grid::parse_tsv_grid(input.text);
  if (grid.size() > kClipboardRowLimit)
    return make_err(refusal(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::clipboard_rows_over_limit),
                            user_message(SpreadsheetHostMessageKey::copy_fewer_rows)));
  ClipboardParseResult result;
  result.rows = static_cast<std::int32_t>(grid.size());
  result.cols = grid.empty() ? 0 : static_cast<std::int32_t>(grid.front().size());
  result.values.reserve(grid.size());
  for (const auto& row : grid) {
    auto& texts = result.values.emplace_back();
    texts.reserve(row.size());
    for (const auto& value : row) texts.push_back(display_text(value));
  }
  result.operations.push_back(clipboard_write_operation(input.target_range, input.text));
  return result;
}

Result<ClipboardFormatResult, ErrorEnvelope> brisko_sheets_clipboard_format(
    const BriskoSheetsClipboardFormatInput& input) {
  if (input.values.size() > kClipboardRowLimit)
    return make_err(refusal(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::clipboard_format_rows_over_limit),
                            user_message(SpreadsheetHostMessageKey::select_fewer_rows)));
  std::string text;
  for (std::size_t r = 0; r < input.values.size(); ++r) {
    if (r > 0) text += "\r\n";
    const auto& row = input.values[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) text += '\t';
      text += grid::grid_value_to_text(grid_value_of(row[c]));
    }
    // Checked as the text grows, so a huge grid is refused before it is
    // built whole; the text is never cut.
    if (text.size() > kClipboardTextLimit)
      return make_err(refusal(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::clipboard_text_built_over_1_mib), user_message(SpreadsheetHostMessageKey::copy_smaller_range)));
  }
  const auto length = static_cast<std::int32_t>(text.size());
  return ClipboardFormatResult{std::move(text), length};
}

Status<ErrorEnvelope> validate_save_request(const BriskoSheetsSaveInput& input) {
  if (is_blank(input.workbook_id))
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_workbook_id), user_message(SpreadsheetHostMessageKey::choose_valid_workbook)));
  if (is_blank(input.operation_id))
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_operation_id), user_message(SpreadsheetHostMessageKey::provide_unique_operation_id)));
  if (input.commit) {
    if (input.read_entry || input.write_entry) return make_err(phases_exclusive());
    if (input.commit->save_request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() >
        kMaxSaveRequestBytes)
      return make_err(refusal(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::save_request_over_1_mib),
                              user_message(SpreadsheetHostMessageKey::submit_edits_in_batches_then_retry)));
    if (input.commit->removals.size() > kMaxRemovals || input.commit->added_entry_names.size() > kMaxAddedEntries)
      return make_err(refusal(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::entry_changes_over_limit),
                              user_message(SpreadsheetHostMessageKey::submit_fewer_entry_changes)));
    return Unit{};
  }
  if (input.read_entry) {
    if (input.write_entry) return make_err(phases_exclusive());
    if (entry_name_fits(input.read_entry->name) && input.read_entry->chunk_index >= 0) return Unit{};
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::read_entry_shape_invalid),
                            user_message(SpreadsheetHostMessageKey::request_listed_entry_and_chunk)));
  }
  if (input.write_entry) {
    const auto& chunk = *input.write_entry;
    if (entry_name_fits(chunk.name) && chunk.chunk_index >= 0 && chunk.chunk_index < chunk.total_chunks &&
        chunk.content.size() <= kMaxChunkBytes && chunk.content_sha256.size() == 64)
      return Unit{};
    return make_err(refusal(StableErrorCode::InvalidArgument,
                            user_message(SpreadsheetHostMessageKey::write_entry_shape_invalid), user_message(SpreadsheetHostMessageKey::resend_entry_by_chunk_protocol)));
  }
  return Unit{};
}

}  // namespace ombrix::spreadsheet_host
