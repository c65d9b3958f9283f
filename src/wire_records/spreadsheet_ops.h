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
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire_records/record_reader.h"
#include "wire_records/spreadsheet_params.h"

namespace ombrix {

// The member records of the operations. Every caller's operation, the AI
// client's items included, is read into these and carried as ApplyOp up to
// the engine line.
//
// Each kind describes itself once, here: `kind` gives its "type" text, its
// name in refusals and which callers send it; `keys()` lists its keys in
// declaration order (the array form's order), each with the member it fills
// and whether it must be given; a public kind's `public_schema()` gives the
// JSON schema of its keys for an AI client ("properties", one per key, and
// what else its schema says of the item). The readers, the engine line, the
// lists of names and the tool's schema of the items are all made from these.
namespace sheet_op {

using ValueRows = std::vector<std::vector<nlohmann::json>>;

// Which callers send a kind. The sheet editor sends every kind but the ones
// only the engine's own tools use; an AI client sends the public ones,
// `public_position` placing each in the list its refusals show.
struct KindDoors {
  bool editor = true;
  int public_position = -1;  // -1: not public
};

struct KindName {
  std::string_view type;     // "cell.set"
  std::string_view variant;  // "CellSet", as refusals name the record
  KindDoors doors;
};

// One key of a kind's record and the member it fills.
template <auto Member, Presence P>
struct Key {
  std::string_view name;
};
template <auto Member>
constexpr Key<Member, Presence::Required> required(std::string_view name) {
  return {name};
}
// The key may be given as null or left out (array form: must be given).
template <auto Member>
constexpr Key<Member, Presence::Optional> optional(std::string_view name) {
  return {name};
}
// The key may be left out, and the array form may end before it.
template <auto Member>
constexpr Key<Member, Presence::Defaulted> defaulted(std::string_view name) {
  return {name};
}

inline constexpr KindDoors kEditorOnly{true, -1};
inline constexpr KindDoors kEngineOnly{false, -1};
constexpr KindDoors editor_and_public(int position) { return {true, position}; }

// The JSON schema texts the public kinds' descriptions share, and the read
// tool's description of a cell style with them: the style switches, the
// alignments, the one border edge its four sides refer to, and the counts of
// the row and column operations.
inline constexpr std::string_view kBoldItalicStyleMembers = R"json("bold": {
 "type": "boolean"
},
"italic": {
 "type": "boolean"
})json";
inline constexpr std::string_view kAlignmentStyleMembers = R"json("horizontalAlign": {
 "type": "string",
 "enum": [
  "left",
  "center",
  "right"
 ]
},
"verticalAlign": {
 "type": "string",
 "enum": [
  "top",
  "middle",
  "bottom"
 ]
},
"wrap": {
 "type": "boolean"
})json";
inline constexpr std::string_view kBorderEdgeDefinitions = R"json("definitions": {
 "borderEdge": {
  "type": "object",
  "additionalProperties": false,
  "required": [
   "style"
  ],
  "properties": {
   "style": {
    "type": "string",
    "enum": [
     "thin",
     "medium",
     "thick",
     "dashed"
    ]
   },
   "color": {
    "type": "string",
    "pattern": "^#[0-9A-Fa-f]{6}$"
   }
  }
 }
})json";
inline constexpr std::string_view kRowCountSchema = R"json({
 "type": "integer",
 "minimum": 1,
 "maximum": 1048576
})json";
inline constexpr std::string_view kColumnCountSchema = R"json({
 "type": "integer",
 "minimum": 1,
 "maximum": 16384
})json";

struct CellSet {
  std::string range;
  nlohmann::json value;  // any value, null included
  static constexpr KindName kind{"cell.set", "CellSet", editor_and_public(0)};
  static constexpr auto keys() {
    return std::tuple{required<&CellSet::range>("range"), required<&CellSet::value>("value")};
  }
  static std::string public_schema() {
    return R"json({
 "properties": {
  "range": {
   "type": "string"
  },
  "value": {
   "description": "Cell value (null/boolean/number/string). A string starting with '=' (longer than '=' alone, at most 8192 chars) is automatically committed as a formula — the same as typing it in Excel; use formula.set for explicit control or prefix with a space to keep literal text."
  }
 }
})json";
  }
  bool operator==(const CellSet&) const = default;
};
struct CellClear {
  std::string range;
  static constexpr KindName kind{"cell.clear", "CellClear", editor_and_public(1)};
  static constexpr auto keys() { return std::tuple{required<&CellClear::range>("range")}; }
  static std::string public_schema() {
    return R"json({
 "properties": {
  "range": {
   "type": "string"
  }
 },
 "description": "Clears values, formulas AND styling for the range (full cell reset on the current engine). To keep formatting, overwrite values via cell.set/range.write instead; to reset styling, overwrite it with range.style."
})json";
  }
  bool operator==(const CellClear&) const = default;
};
// Either, both or neither of `values` and `tsv`; which a batch may use is the
// edit path's rule.
struct RangeWrite {
  std::string range;
  std::optional<ValueRows> values;
  std::optional<std::string> tsv;
  static constexpr KindName kind{"range.write", "RangeWrite", editor_and_public(2)};
  static constexpr auto keys() {
    return std::tuple{required<&RangeWrite::range>("range"), defaulted<&RangeWrite::values>("values"),
                      defaulted<&RangeWrite::tsv>("tsv")};
  }
  static std::string public_schema() {
    return R"json({
 "properties": {
  "range": {
   "type": "string"
  },
  "values": {
   "type": "array",
   "minItems": 1,
   "maxItems": 1000,
   "items": {
    "type": "array",
    "items": {}
   },
   "description": "Row-major value matrix (null/boolean/number/string). Strings starting with '=' (longer than '=' alone, at most 8192 chars) are automatically committed as formulas — the same as pasting into Excel; use formula.set for explicit control."
  },
  "tsv": {
   "type": "string",
   "minLength": 1,
   "maxLength": 1048576,
   "description": "Alternative TSV payload; provide exactly one of values or tsv. '='-prefixed cells follow the same automatic formula rule as values."
  }
 },
 "anyOf": [
  {
   "required": [
    "values"
   ]
  },
  {
   "required": [
    "tsv"
   ]
  }
 ]
})json";
  }
  bool operator==(const RangeWrite&) const = default;
};
struct FormulaSet {
  std::string range;
  std::string formula;
  static constexpr KindName kind{"formula.set", "FormulaSet", editor_and_public(3)};
  static constexpr auto keys() {
    return std::tuple{required<&FormulaSet::range>("range"), required<&FormulaSet::formula>("formula")};
  }
  static std::string public_schema() {
    return R"json({
 "properties": {
  "range": {
   "type": "string"
  },
  "formula": {
   "type": "string",
   "minLength": 1,
   "maxLength": 8192,
   "pattern": "^=",
   "description": "Formula text; MUST start with = and be at most 8192 characters. Lands on the default worksheet."
  }
 }
})json";
  }
  bool operator==(const FormulaSet&) const = default;
};
struct RangeStyle {
  std::string range;
  CellStyle style;
  static constexpr KindName kind{"range.style", "RangeStyle", editor_and_public(4)};
  static constexpr auto keys() {
    return std::tuple{required<&RangeStyle::range>("range"), required<&RangeStyle::style>("style")};
  }
  static std::string public_schema() {
    return std::string(R"json({
 "properties": {
  "range": {
   "type": "string"
  },
  "style": {
   "type": "object",
   "additionalProperties": false,
   "description": "Visual style applied to every cell in the range (default worksheet). Colors are #RRGGBB.",
   "properties": {
    )json")
        .append(kBoldItalicStyleMembers)
        .append(R"json(,
    "fontSize": {
     "type": "number",
     "maximum": 409
    },
    "fontFamily": {
     "type": "string",
     "maxLength": 128
    },
    "textColor": {
     "type": "string",
     "pattern": "^#[0-9A-Fa-f]{6}$"
    },
    "backgroundColor": {
     "type": "string",
     "pattern": "^#[0-9A-Fa-f]{6}$"
    },
    )json")
        .append(kAlignmentStyleMembers)
        .append(R"json(,
    "border": {
     "type": "object",
     "additionalProperties": false,
     )json")
        .append(kBorderEdgeDefinitions)
        .append(R"json(,
     "properties": {
      "top": {
       "$ref": "#/properties/operations/items/oneOf/4/properties/style/properties/border/definitions/borderEdge"
      },
      "right": {
       "$ref": "#/properties/operations/items/oneOf/4/properties/style/properties/border/definitions/borderEdge"
      },
      "bottom": {
       "$ref": "#/properties/operations/items/oneOf/4/properties/style/properties/border/definitions/borderEdge"
      },
      "left": {
       "$ref": "#/properties/operations/items/oneOf/4/properties/style/properties/border/definitions/borderEdge"
      }
     }
    }
   }
  }
 }
})json");
  }
  bool operator==(const RangeStyle&) const = default;
};
struct RangeMerge {
  std::string range;
  static constexpr KindName kind{"range.merge", "RangeMerge", editor_and_public(5)};
  static constexpr auto keys() { return std::tuple{required<&RangeMerge::range>("range")}; }
  static std::string public_schema() {
    return R"json({
 "properties": {
  "range": {
   "type": "string",
   "description": "Rectangular region to merge (default worksheet)."
  }
 }
})json";
  }
  bool operator==(const RangeMerge&) const = default;
};
struct RangeUnmerge {
  std::string range;
  static constexpr KindName kind{"range.unmerge", "RangeUnmerge", editor_and_public(6)};
  static constexpr auto keys() { return std::tuple{required<&RangeUnmerge::range>("range")}; }
  static std::string public_schema() {
    return R"json({
 "properties": {
  "range": {
   "type": "string"
  }
 }
})json";
  }
  bool operator==(const RangeUnmerge&) const = default;
};
struct SheetFreeze {
  std::uint32_t frozen_rows = 0;
  std::uint32_t frozen_columns = 0;
  static constexpr KindName kind{"sheet.freeze", "SheetFreeze", editor_and_public(7)};
  static constexpr auto keys() {
    return std::tuple{required<&SheetFreeze::frozen_rows>("frozenRows"),
                      required<&SheetFreeze::frozen_columns>("frozenColumns")};
  }
  static std::string public_schema() {
    return R"json({
 "properties": {
  "frozenRows": {
   "type": "integer",
   "minimum": 0,
   "maximum": 1048576,
   "description": "Number of leading rows to freeze on the default worksheet (e.g. 1 pins the header row)."
  },
  "frozenColumns": {
   "type": "integer",
   "minimum": 0,
   "maximum": 16384
  }
 }
})json";
  }
  bool operator==(const SheetFreeze&) const = default;
};
struct SheetRename {
  std::string sheet_id;
  std::string name;
  static constexpr KindName kind{"sheet.rename", "SheetRename", editor_and_public(12)};
  static constexpr auto keys() {
    return std::tuple{required<&SheetRename::sheet_id>("sheetId"), required<&SheetRename::name>("name")};
  }
  static std::string public_schema() {
    return R"json({
 "properties": {
  "sheetId": {
   "type": "string",
   "minLength": 1,
   "maxLength": 128,
   "description": "Target sheet of the rename (operation-level targeting, not the request-level sheetId)."
  },
  "name": {
   "type": "string",
   "minLength": 1,
   "maxLength": 31
  }
 }
})json";
  }
  bool operator==(const SheetRename&) const = default;
};
struct SheetRemove {
  std::string sheet_id;
  static constexpr KindName kind{"sheet.remove", "SheetRemove", editor_and_public(14)};
  static constexpr auto keys() { return std::tuple{required<&SheetRemove::sheet_id>("sheetId")}; }
  static std::string public_schema() {
    return R"json({
 "properties": {
  "sheetId": {
   "type": "string",
   "minLength": 1,
   "maxLength": 128,
   "description": "Target sheet to delete (operation-level targeting). Removing the default (first) worksheet is rejected."
  }
 }
})json";
  }
  bool operator==(const SheetRemove&) const = default;
};
// No name leaves the name to the engine.
struct SheetCreate {
  std::optional<std::string> name;
  static constexpr KindName kind{"sheet.create", "SheetCreate", editor_and_public(13)};
  static constexpr auto keys() { return std::tuple{optional<&SheetCreate::name>("name")}; }
  static std::string public_schema() {
    return R"json({
 "properties": {
  "name": {
   "type": "string",
   "minLength": 1,
   "maxLength": 31,
   "description": "Optional new sheet name. sheet.create must be submitted alone or in a create-only batch; the new sheet does not change the default-sheet data boundary."
  }
 }
})json";
  }
  bool operator==(const SheetCreate&) const = default;
};
// Insertions and deletions of rows and columns: no count leaves the number
// of rows or columns to the engine.
struct RowInsert {
  std::uint32_t at = 0;
  std::optional<std::uint32_t> count;
  static constexpr KindName kind{"row.insert", "RowInsert", editor_and_public(8)};
  static constexpr auto keys() { return std::tuple{required<&RowInsert::at>("at"), optional<&RowInsert::count>("count")}; }
  static std::string public_schema() {
    return std::string(R"json({
 "properties": {
  "at": {
   "type": "integer",
   "minimum": 0,
   "maximum": 1048576,
   "description": "Row position on the default worksheet."
  },
  "count": )json").append(kRowCountSchema).append("}}");
  }
  bool operator==(const RowInsert&) const = default;
};
struct RowDelete {
  std::uint32_t at = 0;
  std::optional<std::uint32_t> count;
  static constexpr KindName kind{"row.delete", "RowDelete", editor_and_public(9)};
  static constexpr auto keys() { return std::tuple{required<&RowDelete::at>("at"), optional<&RowDelete::count>("count")}; }
  static std::string public_schema() {
    return std::string(R"json({
 "properties": {
  "at": {
   "type": "integer",
   "minimum": 0,
   "maximum": 1048576
  },
  "count": )json").append(kRowCountSchema).append("}}");
  }
  bool operator==(const RowDelete&) const = default;
};
struct ColumnInsert {
  std::uint32_t at = 0;
  std::optional<std::uint32_t> count;
  static constexpr KindName kind{"column.insert", "ColumnInsert", editor_and_public(10)};
  static constexpr auto keys() { return std::tuple{required<&ColumnInsert::at>("at"), optional<&ColumnInsert::count>("count")}; }
  static std::string public_schema() {
    return std::string(R"json({
 "properties": {
  "at": {
   "type": "integer",
   "minimum": 0,
   "maximum": 16384,
   "description": "Column position on the default worksheet."
  },
  "count": )json").append(kColumnCountSchema).append("}}");
  }
  bool operator==(const ColumnInsert&) const = default;
};
struct ColumnDelete {
  std::uint32_t at = 0;
  std::optional<std::uint32_t> count;
  static constexpr KindName kind{"column.delete", "ColumnDelete", editor_and_public(11)};
  static constexpr auto keys() { return std::tuple{required<&ColumnDelete::at>("at"), optional<&ColumnDelete::count>("count")}; }
  static std::string public_schema() {
    return std::string(R"json({
 "properties": {
  "at": {
   "type": "integer",
   "minimum": 0,
   "maximum": 16384
  },
  "count": )json").append(kColumnCountSchema).append("}}");
  }
  bool operator==(const ColumnDelete&) const = default;
};
struct FilterApply {
  FilterSpec spec;
  static constexpr KindName kind{"filter.apply", "FilterApply", kEditorOnly};
  static constexpr auto keys() { return std::tuple{required<&FilterApply::spec>("spec")}; }
  bool operator==(const FilterApply&) const = default;
};
// A kind without keys ignores every key beside "type", whatever the
// caller's policy on unknown keys, and takes no array element after the name.
struct FilterClear {
  static constexpr KindName kind{"filter.clear", "FilterClear", kEditorOnly};
  static constexpr auto keys() { return std::tuple{}; }
  bool operator==(const FilterClear&) const = default;
};
struct RangeSort {
  SortSpec spec;
  static constexpr KindName kind{"range.sort", "RangeSort", kEngineOnly};
  static constexpr auto keys() { return std::tuple{required<&RangeSort::spec>("spec")}; }
  bool operator==(const RangeSort&) const = default;
};
struct RangeDedupe {
  DedupeSpec spec;
  static constexpr KindName kind{"range.dedupe", "RangeDedupe", kEngineOnly};
  static constexpr auto keys() { return std::tuple{required<&RangeDedupe::spec>("spec")}; }
  bool operator==(const RangeDedupe&) const = default;
};
struct RangeAutofill {
  std::string source_range;
  std::string target_range;
  static constexpr KindName kind{"range.autofill", "RangeAutofill", kEngineOnly};
  static constexpr auto keys() {
    return std::tuple{required<&RangeAutofill::source_range>("sourceRange"),
                      required<&RangeAutofill::target_range>("targetRange")};
  }
  bool operator==(const RangeAutofill&) const = default;
};
struct Undo {
  static constexpr KindName kind{"history.undo", "Undo", kEditorOnly};
  static constexpr auto keys() { return std::tuple{}; }
  bool operator==(const Undo&) const = default;
};
struct Redo {
  static constexpr KindName kind{"history.redo", "Redo", kEditorOnly};
  static constexpr auto keys() { return std::tuple{}; }
  bool operator==(const Redo&) const = default;
};

inline constexpr std::size_t kKindCount = 22;

// The key tables of the kinds in ApplyOp's order, naming each kind in
// refusals as "struct variant <enum_name>::<Kind>" (CellSet, …, Redo) and
// treating unknown keys as `unknown_keys` says.
std::array<RecordShape, kKindCount> member_shapes(std::string_view enum_name, UnknownKeys unknown_keys);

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
  // The JSON schemas of an AI client's items, one per public kind in the
  // order of public_names(): each kind's `public_schema()` with its "type"
  // const, no keys besides its own, and its required keys after "type".
  static nlohmann::json public_item_schemas();
  // An AI client's item: one of the public kinds with the same keys and
  // forms as from_json_value, except that unknown keys are refused (the
  // key-less kinds aside). Refusals name "internally tagged enum
  // McpOperation" and "struct variant McpOperation::<Kind>".
  static Result<ApplyOp, RecordReadError> from_public_json_value(const nlohmann::json& value);

  // The operation's own object: "type" and every key of its kind's record,
  // an optional member left empty written as null, values as held.
  nlohmann::json to_json_value() const;

  // The "type" text of the operation held.
  std::string_view name() const { return names()[value.index()]; }
  // Whether an AI client may send the kind held.
  bool is_public() const;
  // Whether the sheet editor sends a kind of this "type" text: every kind
  // but the engine-only sort, dedupe and autofill.
  static bool is_editor_name(std::string_view name);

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
