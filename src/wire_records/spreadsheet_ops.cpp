#include "wire_records/spreadsheet_ops.h"

#include <algorithm>

#include "wire_records/tagged_records.h"

namespace ombrix {
namespace sheet_op {
namespace {

template <typename T>
RecordShape shape(std::string_view enum_name, std::string_view kind,
                  std::initializer_list<FieldSpec<T>> fields, UnknownKeys unknown_keys) {
  return RecordSpec<T>::struct_variant(enum_name, kind, fields, unknown_keys).shape();
}

// Insertions and deletions of rows and columns share one shape.
template <typename T>
RecordShape shift_shape(std::string_view enum_name, std::string_view kind,
                        UnknownKeys unknown_keys) {
  return shape<T>(enum_name, kind,
                  {required_field<&T::at>("at"), optional_field<&T::count>("count")},
                  unknown_keys);
}

// A kind without keys ignores every key beside "type", whatever the family's
// policy, and takes no array element after the name.
template <typename T>
RecordShape keyless_shape(std::string_view enum_name, std::string_view kind) {
  return shape<T>(enum_name, kind, {}, UnknownKeys::Skip);
}

}  // namespace

std::array<RecordShape, 22> member_shapes(std::string_view e, UnknownKeys u) {
  return {
      shape<CellSet>(e, "CellSet",
                     {required_field<&CellSet::range>("range"),
                      required_field<&CellSet::value>("value")},
                     u),
      shape<CellClear>(e, "CellClear", {required_field<&CellClear::range>("range")}, u),
      shape<RangeWrite>(e, "RangeWrite",
                        {required_field<&RangeWrite::range>("range"),
                         defaulted_field<&RangeWrite::values>("values"),
                         defaulted_field<&RangeWrite::tsv>("tsv")},
                        u),
      shape<FormulaSet>(e, "FormulaSet",
                        {required_field<&FormulaSet::range>("range"),
                         required_field<&FormulaSet::formula>("formula")},
                        u),
      shape<RangeStyle>(e, "RangeStyle",
                        {required_field<&RangeStyle::range>("range"),
                         required_field<&RangeStyle::style>("style")},
                        u),
      shape<RangeMerge>(e, "RangeMerge", {required_field<&RangeMerge::range>("range")}, u),
      shape<RangeUnmerge>(e, "RangeUnmerge", {required_field<&RangeUnmerge::range>("range")}, u),
      shape<SheetFreeze>(e, "SheetFreeze",
                         {required_field<&SheetFreeze::frozen_rows>("frozenRows"),
                          required_field<&SheetFreeze::frozen_columns>("frozenColumns")},
                         u),
      shape<SheetRename>(e, "SheetRename",
                         {required_field<&SheetRename::sheet_id>("sheetId"),
                          required_field<&SheetRename::name>("name")},
                         u),
      shape<SheetRemove>(e, "SheetRemove", {required_field<&SheetRemove::sheet_id>("sheetId")}, u),
      shape<SheetCreate>(e, "SheetCreate", {optional_field<&SheetCreate::name>("name")}, u),
      shift_shape<RowInsert>(e, "RowInsert", u),
      shift_shape<RowDelete>(e, "RowDelete", u),
      shift_shape<ColumnInsert>(e, "ColumnInsert", u),
      shift_shape<ColumnDelete>(e, "ColumnDelete", u),
      shape<FilterApply>(e, "FilterApply", {required_field<&FilterApply::spec>("spec")}, u),
      keyless_shape<FilterClear>(e, "FilterClear"),
      shape<RangeSort>(e, "RangeSort", {required_field<&RangeSort::spec>("spec")}, u),
      shape<RangeDedupe>(e, "RangeDedupe", {required_field<&RangeDedupe::spec>("spec")}, u),
      shape<RangeAutofill>(e, "RangeAutofill",
                           {required_field<&RangeAutofill::source_range>("sourceRange"),
                            required_field<&RangeAutofill::target_range>("targetRange")},
                           u),
      keyless_shape<Undo>(e, "Undo"),
      keyless_shape<Redo>(e, "Redo"),
  };
}

}  // namespace sheet_op

namespace {

constexpr auto kApplyOpNames = std::to_array<std::string_view>({
    "cell.set",      "cell.clear",    "range.write",   "formula.set",    "range.style",
    "range.merge",   "range.unmerge", "sheet.freeze",  "sheet.rename",   "sheet.remove",
    "sheet.create",  "row.insert",    "row.delete",    "column.insert",  "column.delete",
    "filter.apply",  "filter.clear",  "range.sort",    "range.dedupe",   "range.autofill",
    "history.undo",  "history.redo",
});

constexpr auto kPublicNames = std::to_array<std::string_view>({
    "cell.set", "cell.clear", "range.write", "formula.set", "range.style", "range.merge",
    "range.unmerge", "sheet.freeze", "row.insert", "row.delete", "column.insert",
    "column.delete", "sheet.rename", "sheet.create", "sheet.remove",
});

const RecordEnumTable<ApplyOp::Variant>& apply_op_table() {
  static const RecordEnumTable<ApplyOp::Variant> table{
      "ApplyOp", kApplyOpNames, sheet_op::member_shapes("ApplyOp", UnknownKeys::Skip)};
  return table;
}

// The key tables of every kind, indexed as ApplyOp's, named and refusing
// unknown keys as an AI client's items do; only the public kinds are used.
const std::array<RecordShape, 22>& public_shapes() {
  static const std::array<RecordShape, 22> shapes = sheet_op::member_shapes("McpOperation", UnknownKeys::Refuse);
  return shapes;
}

// For each public name, the index of its kind in ApplyOp.
const std::array<std::size_t, kPublicNames.size()>& public_kinds() {
  static const std::array<std::size_t, kPublicNames.size()> kinds = [] {
    std::array<std::size_t, kPublicNames.size()> out{};
    for (std::size_t i = 0; i < kPublicNames.size(); ++i) out[i] = ApplyOp::variant_from_name(kPublicNames[i]).value();
    return out;
  }();
  return kinds;
}

}  // namespace

std::span<const std::string_view> ApplyOp::names() { return kApplyOpNames; }

std::span<const std::string_view> ApplyOp::public_names() { return kPublicNames; }

bool ApplyOp::is_public() const {
  const auto& kinds = public_kinds();
  return std::find(kinds.begin(), kinds.end(), value.index()) != kinds.end();
}

Result<ApplyOp, RecordReadError> ApplyOp::from_public_json_value(const nlohmann::json& value) {
  auto parts = take_apart_tagged(value, "type", "McpOperation", kPublicNames);
  if (!parts) return make_err(std::move(parts).error());
  const std::size_t kind = public_kinds()[parts->variant];
  ApplyOp out;
  auto status = tagged_detail::read_member_at(kind, public_shapes()[kind], parts->rest, out.value);
  if (!status) return make_err(std::move(status).error());
  return out;
}

ReadStatus PublicApplyOpListReader::read(const nlohmann::json& value, std::vector<ApplyOp>& out, ReadMode) {
  if (!value.is_array()) return make_err(RecordReadError::invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(record_detail::cautious_reserve(value.size(), sizeof(ApplyOp)));
  for (const auto& element : value) {
    auto item = ApplyOp::from_public_json_value(element);
    if (!item) return make_err(std::move(item).error());
    out.push_back(std::move(item).value());
  }
  return Unit{};
}

Result<std::size_t, RecordReadError> ApplyOp::variant_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kApplyOpNames.size(); ++i) {
    if (kApplyOpNames[i] == name) return i;
  }
  return make_err(RecordReadError::unknown_variant(name, kApplyOpNames));
}

Result<ApplyOp, RecordReadError> ApplyOp::from_json_value(const nlohmann::json& value) {
  auto read = read_tagged_record(apply_op_table(), value);
  if (!read) return make_err(std::move(read).error());
  return ApplyOp{std::move(read).value()};
}

ReadStatus ValueReader<ApplyOp>::read(const nlohmann::json& value, ApplyOp& out, ReadMode) {
  auto read = ApplyOp::from_json_value(value);
  if (!read) return make_err(std::move(read).error());
  out = std::move(read).value();
  return Unit{};
}

Result<std::vector<ApplyOp>, RecordReadError> read_apply_op_list(const nlohmann::json& array) {
  return read_value<std::vector<ApplyOp>>(array);
}

bool batch_removes_sheet(std::span<const ApplyOp> operations, std::string_view sheet_id) {
  for (const auto& operation : operations) {
    const auto* removal = std::get_if<sheet_op::SheetRemove>(&operation.value);
    if (removal != nullptr && removal->sheet_id == sheet_id) return true;
  }
  return false;
}

const RecordSpec<ApplyPayload>& ApplyPayload::record_spec() {
  using R = ApplyPayload;
  static const RecordSpec<R> spec{
      "ApplyPayload",
      {required_field<&R::workbook_id>("workbookId"), optional_field<&R::sheet_id>("sheetId"),
       required_field<&R::expected_workbook_version>("expectedWorkbookVersion"),
       required_field<&R::atomic>("atomic"), required_field<&R::operations>("operations")},
      UnknownKeys::Refuse};
  return spec;
}

const RecordSpec<ReadRangePayload>& ReadRangePayload::record_spec() {
  using R = ReadRangePayload;
  static const RecordSpec<R> spec{"ReadRangePayload",
                                  {defaulted_field<&R::sheet_id>("sheetId"),
                                   required_field<&R::range>("range"),
                                   defaulted_field<&R::format>("format"),
                                   defaulted_field<&R::include_display>("includeDisplay"),
                                   defaulted_field<&R::include_formula>("includeFormula"),
                                   defaulted_field<&R::include_meta>("includeMeta")}};
  return spec;
}

}  // namespace ombrix
