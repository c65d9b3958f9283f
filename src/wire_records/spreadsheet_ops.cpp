/*
 * Builds the readers, the writer, the name lists and the client schemas of ApplyOp from the
 * descriptions in sheet_op, so a kind is spelled out in one place. Reading turns the "type" text
 * into an index, picks the key table at that index and fills the matching variant alternative;
 * writing visits the held record and walks the same keys. Names, kinds and key tables all share
 * the order of ApplyOp::Variant. The public list has its own order, and public_kinds() translates
 * from it to the variant's. The payload specs at the end build on these readers.
 */
#include "wire_records/spreadsheet_ops.h"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "wire_records/tagged_records.h"

namespace ombrix {
namespace sheet_op {
namespace {

// Turns a key description into the reader's field. The presence is part of the key's type, so the
// choice falls at compile time and the branches not taken play no part in the return type.
template <auto Member, Presence P>
auto field_of(const Key<Member, P>& key) {
  if constexpr (P == Presence::Required) {
    return required_field<Member>(key.name);
  } else if constexpr (P == Presence::Optional) {
    return optional_field<Member>(key.name);
  } else {
    return defaulted_field<Member>(key.name);
  }
}

template <typename T>
RecordShape shape_of(std::string_view enum_name, UnknownKeys unknown_keys) {
  // The pack keeps the order of keys(), which becomes the element order of the array form;
  // reordering a kind's keys therefore changes what its arrays mean.
  return std::apply(
      [&](const auto&... keys) {
        // A kind without keys ignores every key beside "type".
        const UnknownKeys policy = sizeof...(keys) == 0 ? UnknownKeys::Skip : unknown_keys;
        return RecordSpec<T>::struct_variant(enum_name, T::kind.variant, {field_of(keys)...}, policy).shape();
      },
      T::keys());
}

template <std::size_t... I>
std::array<RecordShape, sizeof...(I)> shapes_of(std::string_view enum_name, UnknownKeys unknown_keys,
                                                std::index_sequence<I...>) {
  return {shape_of<std::variant_alternative_t<I, ApplyOp::Variant>>(enum_name, unknown_keys)...};
}

}  // namespace

std::array<RecordShape, kKindCount> member_shapes(std::string_view enum_name, UnknownKeys unknown_keys) {
  return shapes_of(enum_name, unknown_keys, std::make_index_sequence<kKindCount>{});
}

}  // namespace sheet_op

namespace {

template <std::size_t... I>
constexpr std::array<sheet_op::KindName, sizeof...(I)> kinds_of(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, ApplyOp::Variant>::kind...};
}

// kKindCount is kept by hand. Were it too small after a kind is added, the index sequences would
// stop early and the last kinds would have no name or key table.
static_assert(std::variant_size_v<ApplyOp::Variant> == sheet_op::kKindCount);

constexpr auto kKinds = kinds_of(std::make_index_sequence<sheet_op::kKindCount>{});

// Runs at compile time because the result sizes kPublicNames; with positions 0 to 14 in use it
// gives 15.
constexpr std::size_t public_count() {
  std::size_t count = 0;
  for (const auto& kind : kKinds) count += kind.doors.public_position >= 0 ? 1 : 0;
  return count;
}

constexpr auto kApplyOpNames = [] {
  std::array<std::string_view, kKinds.size()> names{};
  for (std::size_t i = 0; i < kKinds.size(); ++i) names[i] = kKinds[i].type;
  return names;
}();

// The public names in their refusal order; a position given twice or left
// out stops the build.
constexpr auto kPublicNames = [] {
  std::array<std::string_view, public_count()> names{};
  for (const auto& kind : kKinds) {
    // Positions differ from variant indexes: "sheet.rename" is alternative 8 but goes to slot 12.
    // A position past the end stops the build too, as an out-of-range access is not a constant
    // expression.
    if (kind.doors.public_position >= 0) names[static_cast<std::size_t>(kind.doors.public_position)] = kind.type;
  }
  return names;
}();
// There are as many slots as public kinds, so a position used twice must leave another slot empty,
// and that is what is tested.
static_assert(std::none_of(kPublicNames.begin(), kPublicNames.end(), [](std::string_view name) { return name.empty(); }),
              "public positions must run from 0 without gaps");

template <typename T>
nlohmann::json member_value(const T& value) {
  // Records with their own to_json_value are written by it; strings, numbers and nested rows use
  // the JSON library's conversion.
  if constexpr (requires { to_json_value(value); }) {
    return to_json_value(value);
  } else {
    return nlohmann::json(value);
  }
}

nlohmann::json member_value(const nlohmann::json& value) { return value; }

// Stands after the other overloads because the inner call on a standard type such as std::string
// finds only what is declared before it.
template <typename T>
nlohmann::json member_value(const std::optional<T>& value) {
  return value ? member_value(*value) : nlohmann::json(nullptr);
}

template <auto Member, Presence P>
constexpr Presence keys_presence(const sheet_op::Key<Member, P>&) {
  return P;
}

template <typename T, auto Member, Presence P>
void write_key(const T& record, const sheet_op::Key<Member, P>& key, nlohmann::json& out) {
  // An empty optional still gets its key: a "range.write" holding only "tsv" is written with
  // "values": null.
  out[std::string(key.name)] = member_value(record.*Member);
}

template <typename T>
void write_keys(const T& record, nlohmann::json& out) {
  std::apply([&](const auto&... keys) { (write_key(record, keys, out), ...); }, T::keys());
}

// A public kind's item schema: its description's text with what its keys
// and name already say put in.
template <typename T>
nlohmann::json public_item_schema() {
  // parse throws on malformed text, so a mistake in a kind's schema shows when the schemas are
  // requested, not at build time.
  nlohmann::json item = nlohmann::json::parse(T::public_schema());
  item["type"] = "object";
  item["additionalProperties"] = false;
  item["properties"]["type"] = {{"type", "string"}, {"const", std::string(T::kind.type)}};
  // Only Presence::Required keys are added, so "range.write" yields ["type", "range"] and leaves
  // the choice between "values" and "tsv" to its own anyOf.
  nlohmann::json required = nlohmann::json::array({"type"});
  std::apply(
      [&](const auto&... keys) {
        ((keys_presence(keys) == Presence::Required ? required.push_back(std::string(keys.name)) : void()), ...);
      },
      T::keys());
  item["required"] = std::move(required);
  return item;
}

template <std::size_t... I>
nlohmann::json public_item_schemas_of(std::index_sequence<I...>) {
  nlohmann::json items = nlohmann::json::array();
  // Every slot exists before placing starts, since kinds are visited in variant order and land out
  // of sequence.
  for (std::size_t i = 0; i < kPublicNames.size(); ++i) items.push_back(nullptr);
  const auto place = [&]<typename T>(std::type_identity<T>) {
    // Must be decided at compile time: kinds that are not public have no public_schema() to call.
    if constexpr (T::kind.doors.public_position >= 0) {
      // The border references in RangeStyle's schema point at oneOf/4, so moving "range.style"
      // from position 4 means changing those texts too.
      items[static_cast<std::size_t>(T::kind.doors.public_position)] = public_item_schema<T>();
    }
  };
  (place(std::type_identity<std::variant_alternative_t<I, ApplyOp::Variant>>{}), ...);
  return items;
}

const RecordEnumTable<ApplyOp::Variant>& apply_op_table() {
  // Built on the first call and shared afterwards; the names and shapes must list the kinds in the
  // same order.
  static const RecordEnumTable<ApplyOp::Variant> table{
      "ApplyOp", kApplyOpNames, sheet_op::member_shapes("ApplyOp", UnknownKeys::Skip)};
  return table;
}

// The key tables of every kind, indexed as ApplyOp's, named and refusing
// unknown keys as an AI client's items do; only the public kinds are used.
const std::array<RecordShape, sheet_op::kKindCount>& public_shapes() {
  static const std::array<RecordShape, sheet_op::kKindCount> shapes = sheet_op::member_shapes("McpOperation", UnknownKeys::Refuse);
  return shapes;
}

// For each public name, the index of its kind in ApplyOp.
const std::array<std::size_t, kPublicNames.size()>& public_kinds() {
  static const std::array<std::size_t, kPublicNames.size()> kinds = [] {
    std::array<std::size_t, kPublicNames.size()> out{};
    // value() holds because each public name is copied from kKinds, which also supplies the names
    // searched here.
    for (std::size_t i = 0; i < kPublicNames.size(); ++i) out[i] = ApplyOp::variant_from_name(kPublicNames[i]).value();
    return out;
  }();
  return kinds;
}

}  // namespace

nlohmann::json ApplyOp::to_json_value() const {
  nlohmann::json out = {{"type", std::string(name())}};
  // Kinds without keys, such as "history.undo", add nothing, leaving an object with "type" alone.
  std::visit([&](const auto& record) { write_keys(record, out); }, value);
  return out;
}

std::span<const std::string_view> ApplyOp::names() { return kApplyOpNames; }

std::span<const std::string_view> ApplyOp::public_names() { return kPublicNames; }

nlohmann::json ApplyOp::public_item_schemas() {
  return public_item_schemas_of(std::make_index_sequence<sheet_op::kKindCount>{});
}

bool ApplyOp::is_public() const {
  const auto& kinds = public_kinds();
  return std::find(kinds.begin(), kinds.end(), value.index()) != kinds.end();
}

Result<ApplyOp, RecordReadError> ApplyOp::from_public_json_value(const nlohmann::json& value) {
  // Matching against the public names alone makes "filter.apply" an unknown variant here, although
  // from_json_value knows it.
  auto parts = take_apart_tagged(value, "type", "McpOperation", kPublicNames);
  if (!parts) return make_err(std::move(parts).error());
  // The index found is a place in the public list and must be translated before use: 12 for
  // "sheet.rename" becomes 8. Used directly, it would select the keys of "row.delete".
  const std::size_t kind = public_kinds()[parts->variant];
  ApplyOp out;
  auto status = tagged_detail::read_member_at(kind, public_shapes()[kind], parts->rest, out.value);
  if (!status) return make_err(std::move(status).error());
  return out;
}

ReadStatus PublicApplyOpListReader::read(const nlohmann::json& value, std::vector<ApplyOp>& out, ReadMode) {
  if (!value.is_array()) return make_err(RecordReadError::invalid_type(value, "a sequence"));
  // Cleared after the kind check, so a value that is not an array leaves the list untouched; a
  // refusal at a later item leaves the items read before it.
  out.clear();
  out.reserve(record_detail::cautious_reserve(value.size(), sizeof(ApplyOp)));
  for (const auto& element : value) {
    auto item = ApplyOp::from_public_json_value(element);
    if (!item) return make_err(std::move(item).error());
    out.push_back(std::move(item).value());
  }
  return Unit{};
}

bool ApplyOp::is_editor_name(std::string_view name) {
  // A text that matches no kind gives false, just as "range.sort" does.
  return std::any_of(kKinds.begin(), kKinds.end(),
                     [&](const sheet_op::KindName& kind) { return kind.doors.editor && kind.type == name; });
}

Result<std::size_t, RecordReadError> ApplyOp::variant_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kApplyOpNames.size(); ++i) {
    // The position doubles as the variant index: "cell.set" gives 0 and "history.redo" 21.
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
  // Assigned only after a successful read, so a refusal leaves the target as it was.
  out = std::move(read).value();
  return Unit{};
}

Result<std::vector<ApplyOp>, RecordReadError> read_apply_op_list(const nlohmann::json& array) {
  return read_value<std::vector<ApplyOp>>(array);
}

bool batch_removes_sheet(std::span<const ApplyOp> operations, std::string_view sheet_id) {
  for (const auto& operation : operations) {
    // Null for any other kind, so a rename of the same sheet does not count; an empty batch gives
    // false.
    const auto* removal = std::get_if<sheet_op::SheetRemove>(&operation.value);
    if (removal != nullptr && removal->sheet_id == sheet_id) return true;
  }
  return false;
}

const RecordSpec<ApplyPayload>& ApplyPayload::record_spec() {
  using R = ApplyPayload;
  // Refusing unknown keys covers the payload's own keys; the operations inside are read as
  // ApplyOp, which skips theirs.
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
  // "sheetId" may be left out of an object, but an array has to hold it to reach the required
  // "range" in second place. The options after it may be cut off the end.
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
