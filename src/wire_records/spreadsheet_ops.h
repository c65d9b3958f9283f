#pragma once
// Spreadsheet operations (`ApplyOp`, 22 kinds tagged by "type") and the two
// payloads of internal sheet requests: an edit batch (`ApplyPayload`) and a
// range read (`ReadRangePayload`). Reading is purely structural: ranges,
// sheet ids, names, formulas and cell values are carried unchanged and judged
// by the engine; batch rules (atomic, counts, row limits) belong to the
// edit-apply path.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire_records/record_reader.h"
#include "wire_records/spreadsheet_params.h"

namespace ombrix {

// The member records of the operations. Every caller's operation, the AI
// client's items included, is read into these and carried as ApplyOp up to
// the engine line.
namespace sheet_op {

using ValueRows = std::vector<std::vector<nlohmann::json>>;

struct CellSet {
  std::string range;
  nlohmann::json value;  // any value, null included
  bool operator==(const CellSet&) const = default;
};
struct CellClear {
  std::string range;
  bool operator==(const CellClear&) const = default;
};
// Either, both or neither of `values` and `tsv`; which a batch may use is the
// edit path's rule.
struct RangeWrite {
  std::string range;
  std::optional<ValueRows> values;
  std::optional<std::string> tsv;
  bool operator==(const RangeWrite&) const = default;
};
struct FormulaSet {
  std::string range;
  std::string formula;
  bool operator==(const FormulaSet&) const = default;
};
struct RangeStyle {
  std::string range;
  CellStyle style;
  bool operator==(const RangeStyle&) const = default;
};
struct RangeMerge {
  std::string range;
  bool operator==(const RangeMerge&) const = default;
};
struct RangeUnmerge {
  std::string range;
  bool operator==(const RangeUnmerge&) const = default;
};
struct SheetFreeze {
  std::uint32_t frozen_rows = 0;
  std::uint32_t frozen_columns = 0;
  bool operator==(const SheetFreeze&) const = default;
};
struct SheetRename {
  std::string sheet_id;
  std::string name;
  bool operator==(const SheetRename&) const = default;
};
struct SheetRemove {
  std::string sheet_id;
  bool operator==(const SheetRemove&) const = default;
};
// No name leaves the name to the engine.
struct SheetCreate {
  std::optional<std::string> name;
  bool operator==(const SheetCreate&) const = default;
};
// No count leaves the number of rows or columns to the engine.
struct RowInsert {
  std::uint32_t at = 0;
  std::optional<std::uint32_t> count;
  bool operator==(const RowInsert&) const = default;
};
struct RowDelete {
  std::uint32_t at = 0;
  std::optional<std::uint32_t> count;
  bool operator==(const RowDelete&) const = default;
};
struct ColumnInsert {
  std::uint32_t at = 0;
  std::optional<std::uint32_t> count;
  bool operator==(const ColumnInsert&) const = default;
};
struct ColumnDelete {
  std::uint32_t at = 0;
  std::optional<std::uint32_t> count;
  bool operator==(const ColumnDelete&) const = default;
};
struct FilterApply {
  FilterSpec spec;
  bool operator==(const FilterApply&) const = default;
};
struct FilterClear {
  bool operator==(const FilterClear&) const = default;
};
struct RangeSort {
  SortSpec spec;
  bool operator==(const RangeSort&) const = default;
};
struct RangeDedupe {
  DedupeSpec spec;
  bool operator==(const RangeDedupe&) const = default;
};
struct RangeAutofill {
  std::string source_range;
  std::string target_range;
  bool operator==(const RangeAutofill&) const = default;
};
struct Undo {
  bool operator==(const Undo&) const = default;
};
struct Redo {
  bool operator==(const Redo&) const = default;
};

// The key tables of the 22 kinds in ApplyOp's order, naming each kind in
// refusals as "struct variant <enum_name>::<Kind>" (CellSet, …, Redo) and
// treating unknown keys as `unknown_keys` says.
std::array<RecordShape, 22> member_shapes(std::string_view enum_name, UnknownKeys unknown_keys);

}  // namespace sheet_op

// One engine operation. In the object form "type" may stand anywhere and the
// other keys form the kind's record (unknown keys skipped); in the array form
// the name comes first, then the record's elements in declaration order.
// "range.write" may leave "values" and "tsv" off the end of its array; the
// optional "count" and "name" elsewhere must be given, possibly null.
struct ApplyOp {
  using Variant =
      std::variant<sheet_op::CellSet, sheet_op::CellClear, sheet_op::RangeWrite,
                   sheet_op::FormulaSet, sheet_op::RangeStyle, sheet_op::RangeMerge,
                   sheet_op::RangeUnmerge, sheet_op::SheetFreeze, sheet_op::SheetRename,
                   sheet_op::SheetRemove, sheet_op::SheetCreate, sheet_op::RowInsert,
                   sheet_op::RowDelete, sheet_op::ColumnInsert, sheet_op::ColumnDelete,
                   sheet_op::FilterApply, sheet_op::FilterClear, sheet_op::RangeSort,
                   sheet_op::RangeDedupe, sheet_op::RangeAutofill, sheet_op::Undo,
                   sheet_op::Redo>;

  Variant value;

  // The 22 "type" texts in declaration order ("cell.set" … "history.redo").
  static std::span<const std::string_view> names();
  // The kind named `name` byte for byte, or the unknown-variant refusal
  // listing all 22 names.
  static Result<std::size_t, RecordReadError> variant_from_name(std::string_view name);
  // One operation from a JSON object or array; anything else is refused with
  // "invalid type: …, expected internally tagged enum ApplyOp".
  static Result<ApplyOp, RecordReadError> from_json_value(const nlohmann::json& value);

  // The fifteen kinds an AI client may send, in the order its refusals list
  // them ("cell.set", "cell.clear", "range.write", "formula.set",
  // "range.style", "range.merge", "range.unmerge", "sheet.freeze",
  // "row.insert", "row.delete", "column.insert", "column.delete",
  // "sheet.rename", "sheet.create", "sheet.remove").
  static std::span<const std::string_view> public_names();
  // An AI client's item: one of the public kinds with the same keys and
  // forms as from_json_value, except that unknown keys are refused (the
  // key-less kinds aside). Refusals name "internally tagged enum
  // McpOperation" and "struct variant McpOperation::<Kind>".
  static Result<ApplyOp, RecordReadError> from_public_json_value(const nlohmann::json& value);

  // The "type" text of the operation held.
  std::string_view name() const { return names()[value.index()]; }
  // Whether an AI client may send the kind held.
  bool is_public() const;

  bool operator==(const ApplyOp&) const = default;
};

template <>
struct ValueReader<ApplyOp> {
  static ReadStatus read(const nlohmann::json& value, ApplyOp& out, ReadMode mode);
};

// The operations of a JSON array, in order; the first refused item refuses
// the whole list.
Result<std::vector<ApplyOp>, RecordReadError> read_apply_op_list(const nlohmann::json& array);

// The reader of a field holding an AI client's items: a JSON array read by
// ApplyOp::from_public_json_value, the first refused item refusing the list.
struct PublicApplyOpListReader {
  static ReadStatus read(const nlohmann::json& value, std::vector<ApplyOp>& out, ReadMode mode);
};

// Whether the batch holds a "sheet.remove" of `sheet_id` (byte-wise equal).
bool batch_removes_sheet(std::span<const ApplyOp> operations, std::string_view sheet_id);

// One edit batch. Unknown keys are refused; in the array form all five
// elements must be given ("sheetId" may be null).
struct ApplyPayload {
  std::string workbook_id;
  std::optional<std::string> sheet_id;
  std::int64_t expected_workbook_version = 0;
  bool atomic = false;
  std::vector<ApplyOp> operations;

  static const RecordSpec<ApplyPayload>& record_spec();
  bool operator==(const ApplyPayload&) const = default;
};

// A range read. Unknown keys are skipped; in the array form only "sheetId"
// and "range" must be given. The four options are type-checked only.
struct ReadRangePayload {
  std::optional<std::string> sheet_id;
  std::string range;
  std::optional<std::string> format;
  std::optional<bool> include_display;
  std::optional<bool> include_formula;
  std::optional<bool> include_meta;

  static const RecordSpec<ReadRangePayload>& record_spec();
  bool operator==(const ReadRangePayload&) const = default;
};

}  // namespace ombrix
