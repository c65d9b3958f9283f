#include "spreadsheet_host/edit_journal.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/user_messages.h"
#include "core/utf8.h"
#include "grid/a1_reference.h"
#include "grid/number_text.h"
#include "spreadsheet_host/edit_operations.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/sheets_host.h"

namespace ombrix::spreadsheet_host {
namespace {

constexpr std::size_t kMaxOperationRows = 1000;

constexpr auto kAcceptedTypes = std::to_array<std::string_view>(
    {"cell.set", "cell.clear", "range.write", "formula.set", "range.style", "range.merge", "range.unmerge",
     "sheet.freeze", "sheet.rename", "sheet.remove", "sheet.create", "row.insert", "row.delete", "column.insert",
     "column.delete", "filter.apply", "filter.clear", "history.undo", "history.redo"});

ErrorEnvelope refusal(StableErrorCode code, std::string message, std::string next_step) {
  return ErrorEnvelope::make(code, std::move(message), std::move(next_step));
}

ErrorEnvelope rows_affected() {
  return refusal(StableErrorCode::PayloadTooLarge, user_message(MessageKey::operation_rows_over_limit),
                 user_message(MessageKey::narrow_operation_to_1000_rows));
}
ErrorEnvelope row_index() {
  return refusal(StableErrorCode::PayloadTooLarge, user_message(MessageKey::operation_row_number_over_limit),
                 user_message(MessageKey::lower_operation_row_numbers));
}
ErrorEnvelope too_many_rows() {
  return refusal(StableErrorCode::PayloadTooLarge, "单个操作行数超出上限 (最大 1000 行)",
                 "请缩小操作行数至 1000 行以内后重试");
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Status<ErrorEnvelope> check_row_span(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t rows = end < start ? 0 : end - start;
  if (rows >= kMaxOperationRows) return make_err(rows_affected());
  if (end >= kMaxOperationRows) return make_err(row_index());
  return Unit{};
}

Status<ErrorEnvelope> check_pair(const nlohmann::json& object, std::string_view start_key, std::string_view end_key) {
  const auto start = non_negative_integer(member(object, start_key));
  const auto end = non_negative_integer(member(object, end_key));
  if (!start || !end) return Unit{};
  return check_row_span(*start, *end);
}

Status<ErrorEnvelope> check_row_limits(const nlohmann::json& op) {
  if (const auto* range = member(op, "range")) {
    if (range->is_string()) {
      auto parsed = grid::parse_a1_range(range->get_ref<const std::string&>());
      if (!parsed)
        return make_err(refusal(StableErrorCode::InvalidArgument, user_message(MessageKey::invalid_cell_range_prefix) + parsed.error(),
                                "请提供合法的 A1 格式单元格范围，例如 A1:Z1000"));
      if (auto ok = check_row_span(parsed->start_row, parsed->end_row); !ok) return ok;
    } else if (range->is_object()) {
      if (auto ok = check_pair(*range, "startRow", "endRow"); !ok) return ok;
    }
  }
  if (const auto* spec = member(op, "spec"); spec && spec->is_object()) {
    if (const auto* range = member(*spec, "range"); range && range->is_object()) {
      if (auto ok = check_pair(*range, "startRow", "endRow"); !ok) return ok;
    }
  }
  if (auto ok = check_pair(op, "startRow", "endRow"); !ok) return ok;
  if (const auto count = non_negative_integer(member(op, "count")); count && *count > kMaxOperationRows)
    return make_err(rows_affected());
  if (auto ok = check_pair(op, "start", "end"); !ok) return ok;
  if (const auto* values = member(op, "values"); values && values->is_array() && values->size() > kMaxOperationRows)
    return make_err(too_many_rows());
  if (const auto rows = non_negative_integer(member(op, "rowCount")); rows && *rows > kMaxOperationRows)
    return make_err(rows_affected());
  if (const auto row = non_negative_integer(member(op, "row")); row && *row >= kMaxOperationRows)
    return make_err(row_index());
  return Unit{};
}

Status<ErrorEnvelope> check_operation(const nlohmann::json& op) {
  const auto* type = member(op, "type");
  const bool accepted = type != nullptr && type->is_string() &&
                        std::find(kAcceptedTypes.begin(), kAcceptedTypes.end(),
                                  type->get_ref<const std::string&>()) != kAcceptedTypes.end();
  if (!accepted) {
    const std::string shown = type == nullptr ? "None" : "Some(" + json_debug_text(*type) + ")";
    return make_err(refusal(StableErrorCode::InvalidArgument,
                            "未知操作类型 " + shown + "：operations 必须是 SheetsMutationPort 翻译产物",
                            "请通过翻译层提交编辑操作；vendor 保存载荷需经 SheetsMutationPort 翻译"));
  }
  return check_row_limits(op);
}

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          std::array<char, 12> buffer{};
          std::snprintf(buffer.data(), buffer.size(), "\\u{%x}", c);
          out += buffer.data();
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_debug(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: out += "Null"; return;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case nlohmann::json::value_t::number_unsigned: out += "Number(" + std::to_string(value.get<std::uint64_t>()) + ")"; return;
    case nlohmann::json::value_t::number_integer: out += "Number(" + std::to_string(value.get<std::int64_t>()) + ")"; return;
    case nlohmann::json::value_t::number_float: {
      const double number = value.get<double>();
      std::string text = grid::shortest_positional_decimal(number);
      if (text.find('.') == std::string::npos) text += ".0";
      out += "Number(" + text + ")";
      return;
    }
    case nlohmann::json::value_t::string:
      out += "String(";
      append_debug_string(out, value.get_ref<const std::string&>());
      out += ")";
      return;
    case nlohmann::json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += "]";
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_debug_string(out, key);
        out += ": ";
        append_debug(out, item);
      }
      out += "}";
      return;
    }
    default: out += "Null"; return;
  }
}

enum class NumberKind { Integer, Fraction, Other };
NumberKind number_kind(const nlohmann::json& value) {
  if (value.is_number_integer()) return NumberKind::Integer;  // signed or unsigned
  if (value.is_number_float()) return NumberKind::Fraction;
  return NumberKind::Other;
}

bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const bool a_negative = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
  const bool b_negative = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
  if (a_negative != b_negative) return false;
  if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

std::string json_debug_text(const nlohmann::json& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const NumberKind a_kind = number_kind(a);
  const NumberKind b_kind = number_kind(b);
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
  if (trim_unicode_white_space(input.workbook_id).empty())
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(MessageKey::missing_workbook_id), user_message(MessageKey::choose_valid_workbook)));
  if (trim_unicode_white_space(input.operation_id).empty())
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(MessageKey::missing_operation_id), user_message(MessageKey::provide_unique_operation_id)));
  if (!host.has_cached_version(input.workbook_id) &&
      !sessions.registry().contains(input.workbook_id, sessions.engine().generation()))
    return make_err(refusal(StableErrorCode::WorkbookSessionNotReady, user_message(MessageKey::workbook_session_not_ready),
                            user_message(MessageKey::open_workbook_first)));
  if (input.operations.empty() || input.operations.size() > kMaxBatchOperations)
    return make_err(refusal(StableErrorCode::PayloadTooLarge, "单次提交操作数超出上限 (最大 1000 个操作)",
                            user_message(MessageKey::submit_edits_in_batches)));
  const nlohmann::json list(input.operations);
  if (list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > kMaxBatchJsonBytes)
    return make_err(refusal(StableErrorCode::PayloadTooLarge, "单次提交请求体超出上限 (最大 1 MiB)",
                            user_message(MessageKey::submit_edits_in_batches)));
  for (const auto& op : input.operations) {
    if (!op.is_object()) continue;
    if (auto ok = check_operation(op); !ok) return ok;
  }
  return Unit{};
}

std::string edit_journal_key(std::string_view workbook_id, std::string_view operation_id) {
  std::string key(workbook_id);
  key += ':';
  key += operation_id;
  return key;
}

std::optional<Result<EditsApplyResult, ErrorEnvelope>> EditOperationJournal::lookup(
    std::string_view key, const std::vector<nlohmann::json>& operations) const {
  const nlohmann::json list(operations);
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  if (!json_values_equal(found->second.operations, list))
    return Result<EditsApplyResult, ErrorEnvelope>(
        make_err(refusal(StableErrorCode::InvalidArgument, "相同 operationId 已被使用但 payload 不一致",
                         "请生成新的 operationId 重新提交")));
  return Result<EditsApplyResult, ErrorEnvelope>(found->second.answer);
}

void EditOperationJournal::record(std::string_view key, const std::vector<nlohmann::json>& operations,
                                  const EditsApplyResult& answer) {
  Entry entry{nlohmann::json(operations), answer};
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(key); found != entries_.end()) {
    found->second = std::move(entry);
    return;
  }
  if (entries_.size() >= kEditJournalCapacity && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.emplace_back(key);
  entries_.emplace(std::string(key), std::move(entry));
}

}  // namespace ombrix::spreadsheet_host
