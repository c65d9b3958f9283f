/*
 * Defines the key tables that turn the JSON arguments of tool calls into typed records, and the
 * readers for values that come in several shapes. Plain records only supply a RecordSpec, built
 * once on first use and then shared. A document operation is picked by its tag through
 * read_tagged_record, an ingest input by trying shapes through read_untagged_record, and both
 * tables hand back a variant that is wrapped in its record. The order of fields in a table is also
 * the order of positions in the array form, so reordering entries changes what callers may send.
 */
#include "wire_records/mcp_tool_inputs.h"

#include <cstddef>
#include <type_traits>

#include "wire_records/tagged_records.h"

namespace ombrix {
namespace mcp {
namespace {

// The order must match the alternatives of InputOperation::Variant, because name() uses the
// variant's index to look up this array. For example an InsertText has index 2 and so reads back
// as "document.insert_text".
constexpr auto kInputOperationNames = std::to_array<std::string_view>({
    "document.append_paragraph", "document.replace_range", "document.insert_text",
    "document.clear",
});

// Fixes the enumeration name for all operation shapes and refuses unknown keys unless told
// otherwise, so that an exception has to be spelled out at the call.
template <typename T>
RecordShape input_op_shape(std::string_view kind, std::initializer_list<FieldSpec<T>> fields,
                           UnknownKeys unknown_keys = UnknownKeys::Refuse) {
  return RecordSpec<T>::struct_variant("InputOperation", kind, fields, unknown_keys).shape();
}

// Pairs each operation name with the shape of its fields. Names, shapes and variant alternatives
// are three parallel lists: a new operation needs an entry at the same position in each. Clear
// alone passes Skip, so extra keys beside its tag do no harm.
const RecordEnumTable<InputOperation::Variant>& input_operation_table() {
  using namespace input_op;
  static const RecordEnumTable<InputOperation::Variant> table{
      "InputOperation",
      kInputOperationNames,
      {
          input_op_shape<AppendParagraph>("AppendParagraph",
                                          {required_field<&AppendParagraph::text>("text"),
                                           optional_field<&AppendParagraph::style>("style")}),
          input_op_shape<ReplaceRange>(
              "ReplaceRange",
              {required_field<&ReplaceRange::from_paragraph, UsizeReader>("from_paragraph"),
               required_field<&ReplaceRange::to_paragraph, UsizeReader>("to_paragraph"),
               required_field<&ReplaceRange::text>("text"),
               optional_field<&ReplaceRange::style>("style")}),
          input_op_shape<InsertText>(
              "InsertText",
              {required_field<&InsertText::paragraph_index, UsizeReader>("paragraph_index"),
               required_field<&InsertText::offset, UsizeReader>("offset"),
               required_field<&InsertText::text>("text")}),
          input_op_shape<Clear>("Clear", {}, UnknownKeys::Skip),
      }};
  return table;
}

// Untagged: no key names the shape, so the keys themselves must tell the two apart. Both refuse
// unknown keys for that reason; an object with both "path" and "title" fits neither. Without the
// refusal it could pass as a Path and its title would be lost.
const RecordEnumTable<knowledge::IngestInput::Variant>& ingest_input_table() {
  using knowledge::IngestInput;
  static const RecordEnumTable<IngestInput::Variant> table{
      "IngestInput",
      {"Path", "Content"},
      {
          RecordSpec<IngestInput::Path>::struct_variant(
              "IngestInput", "Path", {required_field<&IngestInput::Path::path>("path")},
              UnknownKeys::Refuse)
              .shape(),
          RecordSpec<IngestInput::Content>::struct_variant(
              "IngestInput", "Content",
              {required_field<&IngestInput::Content::title>("title"),
               required_field<&IngestInput::Content::content>("content")},
              UnknownKeys::Refuse)
              .shape(),
      }};
  return table;
}

// A null pointer counts as not equal, so the result of member_of can be passed straight in.
bool string_equals(const nlohmann::json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Passes null through and treats a non-object like an object without the key, which lets lookups
// be nested without a check at each level. The result points into the given object and lives no
// longer than it.
const nlohmann::json* member_of(const nlohmann::json* object, const char* key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

}  // namespace

const RecordSpec<EmptyInput>& EmptyInput::record_spec() {
  static const RecordSpec<EmptyInput> spec{"EmptyInput", {}, UnknownKeys::Refuse};
  return spec;
}

// Nine fields in a fixed order. "rowFlex" is the one key whose spelling differs from its member
// name.
const RecordSpec<InputStyle>& InputStyle::record_spec() {
  using R = InputStyle;
  static const RecordSpec<R> spec{
      "InputStyle",
      {optional_field<&R::bold>("bold"), optional_field<&R::italic>("italic"),
       optional_field<&R::underline>("underline"), optional_field<&R::strikeout>("strikeout"),
       optional_field<&R::size>("size"), optional_field<&R::font>("font"),
       optional_field<&R::color>("color"), optional_field<&R::highlight>("highlight"),
       optional_field<&R::row_flex>("rowFlex")},
      UnknownKeys::Refuse};
  return spec;
}

std::span<const std::string_view> InputOperation::names() { return kInputOperationNames; }

// The table yields the bare variant, which is wrapped here; a refusal is passed on with its text
// unchanged.
Result<InputOperation, RecordReadError> InputOperation::from_json_value(
    const nlohmann::json& value) {
  auto read = read_tagged_record(input_operation_table(), value);
  if (!read) return make_err(std::move(read).error());
  return InputOperation{std::move(read).value()};
}

// Walks properties, type, then const or enum in every alternative. With type "b", an alternative
// whose enum is ["a","b"] matches on its second choice. Malformed alternatives are passed over,
// not reported. The pointer returned refers to an element of the caller's span, so that storage
// must outlive it.
const nlohmann::json* find_operation_schema_alternative(std::span<const nlohmann::json> alternatives,
                                                        std::string_view type) {
  for (const auto& alternative : alternatives) {
    const auto* type_schema = member_of(member_of(&alternative, "properties"), "type");
    if (string_equals(member_of(type_schema, "const"), type)) return &alternative;
    const auto* choices = member_of(type_schema, "enum");
    if (choices == nullptr || !choices->is_array()) continue;
    for (const auto& choice : *choices) {
      if (string_equals(&choice, type)) return &alternative;
    }
  }
  return nullptr;
}

// Names the public list reader explicitly, the same one that the spreadsheet ApplyInput uses for
// its operations. Items already read are dropped with the local vector when a later one is
// refused.
Result<std::vector<ApplyOp>, RecordReadError> read_mcp_operation_list(const nlohmann::json& array) {
  std::vector<ApplyOp> operations;
  auto status = PublicApplyOpListReader::read(array, operations, ReadMode::Parsed);
  if (!status) return make_err(std::move(status).error());
  return operations;
}

Result<std::vector<InputOperation>, RecordReadError> read_input_operation_list(
    const nlohmann::json& array) {
  return read_value<std::vector<InputOperation>>(array);
}

const RecordSpec<CreateInput>& CreateInput::record_spec() {
  static const RecordSpec<CreateInput> spec{
      "CreateInput", {required_field<&CreateInput::display_name>("displayName")},
      UnknownKeys::Refuse};
  return spec;
}

namespace spreadsheet {

const RecordSpec<OpenInput>& OpenInput::record_spec() {
  static const RecordSpec<OpenInput> spec{
      "OpenInput", {required_field<&OpenInput::workbook_id>("workbookId")}, UnknownKeys::Refuse};
  return spec;
}

const RecordSpec<OpenBrowserInput>& OpenBrowserInput::record_spec() {
  static const RecordSpec<OpenBrowserInput> spec{
      "OpenBrowserInput", {required_field<&OpenBrowserInput::workbook_id>("workbookId")},
      UnknownKeys::Refuse};
  return spec;
}

// Array form: workbookId, sheetId, range, rowLimit, includeFormulas, includeStyles. Three elements
// are refused with length 3, since rowLimit is optional but still needs its position.
const RecordSpec<ReadInput>& ReadInput::record_spec() {
  using R = ReadInput;
  static const RecordSpec<R> spec{
      "ReadInput",
      {required_field<&R::workbook_id>("workbookId"), optional_field<&R::sheet_id>("sheetId"),
       required_field<&R::range>("range"), optional_field<&R::row_limit>("rowLimit"),
       optional_field<&R::include_formulas>("includeFormulas"),
       optional_field<&R::include_styles>("includeStyles")},
      UnknownKeys::Refuse};
  return spec;
}

// The operations field names its reader, so the items take the public form of an ApplyOp. The
// version and the atomic flag are required: their in-class initial values do not stand in for a
// missing key.
const RecordSpec<ApplyInput>& ApplyInput::record_spec() {
  using R = ApplyInput;
  static const RecordSpec<R> spec{
      "ApplyInput",
      {required_field<&R::workbook_id>("workbookId"), optional_field<&R::sheet_id>("sheetId"),
       required_field<&R::expected_workbook_version>("expectedWorkbookVersion"),
       required_field<&R::atomic>("atomic"),
       required_field<&R::operations, PublicApplyOpListReader>("operations")},
      UnknownKeys::Refuse};
  return spec;
}

}  // namespace spreadsheet

namespace document {

const RecordSpec<IdInput>& IdInput::record_spec() {
  static const RecordSpec<IdInput> spec{
      "IdInput", {required_field<&IdInput::document_id>("documentId")}, UnknownKeys::Refuse};
  return spec;
}

// The two counts are unsigned 64-bit, so a negative number is refused as an invalid value before
// the tool sees it.
const RecordSpec<ReadInput>& ReadInput::record_spec() {
  using R = ReadInput;
  static const RecordSpec<R> spec{"ReadInput",
                                  {required_field<&R::document_id>("documentId"),
                                   optional_field<&R::start_paragraph>("startParagraph"),
                                   optional_field<&R::paragraph_limit>("paragraphLimit")},
                                  UnknownKeys::Refuse};
  return spec;
}

// Unlike the spreadsheet record, operations needs no named reader here: InputOperation has its own
// ValueReader, defined at the end.
const RecordSpec<ApplyInput>& ApplyInput::record_spec() {
  using R = ApplyInput;
  static const RecordSpec<R> spec{
      "ApplyInput",
      {required_field<&R::document_id>("documentId"),
       required_field<&R::expected_content_version>("expectedContentVersion"),
       required_field<&R::atomic>("atomic"), required_field<&R::operations>("operations")},
      UnknownKeys::Refuse};
  return spec;
}

}  // namespace document

namespace knowledge {

// The member's initial 0 is not a default for callers: a call without "offset" is refused, and one
// without "limit" leaves it empty.
const RecordSpec<ListInput>& ListInput::record_spec() {
  using R = ListInput;
  static const RecordSpec<R> spec{
      "ListInput", {required_field<&R::offset>("offset"), optional_field<&R::limit>("limit")},
      UnknownKeys::Refuse};
  return spec;
}

const RecordSpec<SearchInput>& SearchInput::record_spec() {
  using R = SearchInput;
  static const RecordSpec<R> spec{
      "SearchInput",
      {required_field<&R::query>("query"), optional_field<&R::max_results>("max_results")},
      UnknownKeys::Refuse};
  return spec;
}

// The keys of this group are in snake case, unlike the camel case of the spreadsheet and document
// records. Nothing here stops a call from mixing page, paragraph and line windows.
const RecordSpec<ReadInput>& ReadInput::record_spec() {
  using R = ReadInput;
  static const RecordSpec<R> spec{
      "ReadInput",
      {required_field<&R::doc_id>("doc_id"), optional_field<&R::start_page>("start_page"),
       optional_field<&R::page_limit>("page_limit"),
       optional_field<&R::start_paragraph>("start_paragraph"),
       optional_field<&R::paragraph_limit>("paragraph_limit"),
       optional_field<&R::char_limit>("char_limit"), optional_field<&R::start_line>("start_line"),
       optional_field<&R::end_line>("end_line")},
      UnknownKeys::Refuse};
  return spec;
}

const RecordSpec<DeleteInput>& DeleteInput::record_spec() {
  static const RecordSpec<DeleteInput> spec{
      "DeleteInput", {required_field<&DeleteInput::doc_id>("doc_id")}, UnknownKeys::Refuse};
  return spec;
}

// A value that fits no shape gives one general refusal, so the fault found in a single shape is
// not visible to the caller.
Result<IngestInput, RecordReadError> IngestInput::from_json_value(const nlohmann::json& value) {
  auto read = read_untagged_record(ingest_input_table(), value);
  if (!read) return make_err(std::move(read).error());
  return IngestInput{std::move(read).value()};
}

}  // namespace knowledge

}  // namespace mcp

// Lets operations be read as items of a list or as a record field. The mode is not used, so an
// item reads the same in both modes, and out is assigned only on success.
ReadStatus ValueReader<mcp::InputOperation>::read(const nlohmann::json& value,
                                                  mcp::InputOperation& out, ReadMode) {
  auto read = mcp::InputOperation::from_json_value(value);
  if (!read) return make_err(std::move(read).error());
  out = std::move(read).value();
  return Unit{};
}

}  // namespace ombrix
