#pragma once
// The sheet editor's edit batch as its command reads it at the door: the
// operations read into ApplyOp once, here, together with what the command
// answers about the batch as it was sent before anything is applied (its
// count, its size, the first item that names no editor kind or reaches past
// the row limits) and the list as received, which the answer journal
// compares a repeated operation id against. Plain values; any thread.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire_records/record_reader.h"
#include "wire_records/spreadsheet_ops.h"

namespace ombrix {

inline constexpr std::size_t kMaxEditorOperationRows = 1000;

// What is wrong with one item of the batch as sent, found before the item is
// read as an operation. Items that are not objects are left to the reading.
enum class EditorItemFault : std::uint8_t {
  // "type" missing, not a string, or no kind the sheet editor sends; the
  // detail is the value as the refusal shows it: None, Some(String("x")).
  UnknownType,
  // "range" is a text that is no A1 range; the detail is the parser's words.
  UnreadableRange,
  // A span of 1000 rows or more, or a count past 1000.
  RowsAffected,
  // A row number of 1000 or more.
  RowIndex,
  // A "values" grid of more than 1000 rows.
  TooManyRows,
};

struct EditorItemFinding {
  EditorItemFault fault = EditorItemFault::UnknownType;
  std::string detail;
  bool operator==(const EditorItemFinding&) const = default;
};

class EditorOperations {
 public:
  EditorOperations() = default;
  // The items of an array as the editor sent them.
  EditorOperations(std::vector<nlohmann::json> items);  // NOLINT(google-explicit-constructor)
  EditorOperations(std::initializer_list<nlohmann::json> items)
      : EditorOperations(std::vector<nlohmann::json>(items)) {}

  std::size_t size() const { return received_.size(); }
  bool empty() const { return received_.empty(); }
  // The compact text length of the list, bytes that are not UTF-8 counted
  // as their replacement.
  std::size_t text_bytes() const { return text_bytes_; }
  // The first fault of the first object item that has one.
  const std::optional<EditorItemFinding>& first_finding() const { return first_finding_; }
  // Every item read as an engine operation, or nothing when one is not one.
  const std::optional<std::vector<ApplyOp>>& operations() const { return operations_; }
  const nlohmann::json& received() const { return received_; }

  bool operator==(const EditorOperations& other) const { return received_ == other.received_; }

 private:
  nlohmann::json received_ = nlohmann::json::array();
  std::size_t text_bytes_ = 2;
  std::optional<EditorItemFinding> first_finding_;
  std::optional<std::vector<ApplyOp>> operations_;
};

template <>
struct ValueReader<EditorOperations> {
  static constexpr std::string_view expected = "a sequence";
  static ReadStatus read(const nlohmann::json& value, EditorOperations& out, ReadMode mode);
};

// Help shows the field as the list of JSON values it arrives as.
template <>
struct record_detail::ValueDescription<EditorOperations> : record_detail::ValueDescription<std::vector<nlohmann::json>> {};

// The diagnostic text of a JSON value as the unknown-type refusal shows it:
// String("a"), Number(1), Bool(true), Null, Array [...], Object {...}.
std::string json_debug_text(const nlohmann::json& value);

}  // namespace ombrix
