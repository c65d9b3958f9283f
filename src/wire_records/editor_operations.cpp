/*
 * Judges a batch of editor items as raw JSON and reads the same batch into operations. The
 * constructor keeps the array, measures its text, runs check_item over the objects until one
 * yields a finding, and last hands the whole array to read_apply_op_list. check_item tests the
 * kind before the row limits, so an unknown kind hides a row fault in the same item. The
 * debug-text helpers word the detail of an unknown kind.
 */
#include "wire_records/editor_operations.h"

#include <array>
#include <cstdio>

#include "grid/a1_reference.h"
#include "grid/number_text.h"

namespace ombrix {
namespace {

using Finding = std::optional<EditorItemFinding>;

Finding fault(EditorItemFault kind, std::string detail = {}) { return EditorItemFinding{kind, std::move(detail)}; }

// The library stores signed and unsigned integers apart, so 5 can arrive as either and both are
// accepted. -1, 5.0, "5" and a missing member give nothing, and the limit checks then pass over
// that key.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

// Null for a non-object and for an absent key alike; a key that holds JSON null gives a pointer to
// that null. The pointer looks into `object`, which must outlive it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Finding check_row_span(std::uint64_t start, std::uint64_t end) {
  // A reversed span counts as zero rows, since the unsigned subtraction would otherwise wrap to a
  // huge number. By example: 0 to 999 passes, 0 to 1000 is RowsAffected, and 500 to 1000 spans
  // only 500 rows but is RowIndex.
  const std::uint64_t rows = end < start ? 0 : end - start;
  if (rows >= kMaxEditorOperationRows) return fault(EditorItemFault::RowsAffected);
  if (end >= kMaxEditorOperationRows) return fault(EditorItemFault::RowIndex);
  return std::nullopt;
}

Finding check_pair(const nlohmann::json& object, std::string_view start_key, std::string_view end_key) {
  const auto start = non_negative_integer(member(object, start_key));
  const auto end = non_negative_integer(member(object, end_key));
  if (!start || !end) return std::nullopt;
  return check_row_span(*start, *end);
}

// The row bounds hold for every key that names rows, whatever the kind: the
// editor's items are judged as sent, before their kind's record is read.
Finding check_row_limits(const nlohmann::json& op) {
  if (const auto* range = member(op, "range")) {
    if (range->is_string()) {
      auto parsed = grid::parse_a1_range(range->get_ref<const std::string&>());
      if (!parsed) return fault(EditorItemFault::UnreadableRange, parsed.error());
      if (auto found = check_row_span(parsed->start_row, parsed->end_row)) return found;
    } else if (range->is_object()) {
      if (auto found = check_pair(*range, "startRow", "endRow")) return found;
    }
  }
  if (const auto* spec = member(op, "spec"); spec && spec->is_object()) {
    if (const auto* range = member(*spec, "range"); range && range->is_object()) {
      if (auto found = check_pair(*range, "startRow", "endRow")) return found;
    }
  }
  if (auto found = check_pair(op, "startRow", "endRow")) return found;
  // A count may equal the limit where a row number may not: 1000 rows are numbered 0 to 999, so
  // count 1000 passes and row 1000 is refused.
  if (const auto count = non_negative_integer(member(op, "count")); count && *count > kMaxEditorOperationRows)
    return fault(EditorItemFault::RowsAffected);
  if (auto found = check_pair(op, "start", "end")) return found;
  if (const auto* values = member(op, "values");
      values && values->is_array() && values->size() > kMaxEditorOperationRows)
    return fault(EditorItemFault::TooManyRows);
  if (const auto rows = non_negative_integer(member(op, "rowCount")); rows && *rows > kMaxEditorOperationRows)
    return fault(EditorItemFault::RowsAffected);
  if (const auto row = non_negative_integer(member(op, "row")); row && *row >= kMaxEditorOperationRows)
    return fault(EditorItemFault::RowIndex);
  return std::nullopt;
}

Finding check_item(const nlohmann::json& op) {
  const auto* type = member(op, "type");
  // The null test must come first, as the later ones dereference `type`. A missing type gives
  // None, the number 5 gives Some(Number(5)).
  if (type == nullptr || !type->is_string() || !ApplyOp::is_editor_name(type->get_ref<const std::string&>()))
    return fault(EditorItemFault::UnknownType, type == nullptr ? "None" : "Some(" + json_debug_text(*type) + ")");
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
      // Keeps a float apart from an integer: the text 2 becomes 2.0, which shows as Number(2.0)
      // and not Number(2).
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
      // nlohmann::json keeps object keys sorted, so {"b":1,"a":true} comes out as Object {"a":
      // Bool(true), "b": Number(1)} whatever order was sent.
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

}  // namespace

std::string json_debug_text(const nlohmann::json& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// received_ must be initialised before text_bytes_, which dumps it; the order of the member
// declarations sees to that. The replace handler keeps dump() from throwing on bytes that are not
// UTF-8. An empty list dumps as [], the same 2 bytes a default-constructed batch reports.
EditorOperations::EditorOperations(std::vector<nlohmann::json> items)
    : received_(std::move(items)),
      text_bytes_(received_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size()) {
  for (const auto& item : received_) {
    if (!item.is_object()) continue;
    if ((first_finding_ = check_item(item))) break;
  }
  // Runs even after a finding, so the two answers are separate. When the reading fails,
  // operations_ stays empty and that alone tells of it.
  auto read = read_apply_op_list(received_);
  if (read) operations_ = std::move(read).value();
}

// A value that is not an array is refused and leaves `out` untouched. A batch with a faulty item
// still reads with success; the fault shows in first_finding() or operations().
ReadStatus ValueReader<EditorOperations>::read(const nlohmann::json& value, EditorOperations& out, ReadMode) {
  if (!value.is_array()) return make_err(RecordReadError::invalid_type(value, expected));
  out = EditorOperations(value.get<std::vector<nlohmann::json>>());
  return Unit{};
}

}  // namespace ombrix
