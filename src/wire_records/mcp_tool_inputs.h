#pragma once
// Input records of the MCP tools, read from a call's `arguments` after the
// tool's input schema check. Every record and operation item refuses keys it
// does not declare (the key-less "document.clear" excepted); in the array
// form every position must be given, null for an absent optional. Readers
// check kinds only: lengths, ranges and defaults are the tools'.
//
// The spreadsheet, document and knowledge tool groups each declare records
// of the same name (ReadInput, ApplyInput); they live in one namespace per
// group and their refusals carry the bare name, told apart by their key
// count ("struct ReadInput with 6 elements"). The one CreateInput both
// spreadsheet and document name is the same record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire_records/record_reader.h"
#include "wire_records/spreadsheet_ops.h"

namespace ombrix::mcp {

// "spreadsheet.list" and "document.list": an object without keys or an empty
// array.
struct EmptyInput {
  static const RecordSpec<EmptyInput>& record_spec();
  bool operator==(const EmptyInput&) const = default;
};

// The text style of a document operation; every key optional (the array form
// still needs all nine positions).
struct InputStyle {
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<bool> underline;
  std::optional<bool> strikeout;
  std::optional<double> size;
  std::optional<std::string> font;
  std::optional<std::string> color;
  std::optional<std::string> highlight;
  std::optional<std::string> row_flex;

  static const RecordSpec<InputStyle>& record_spec();
  bool operator==(const InputStyle&) const = default;
};

namespace input_op {

struct AppendParagraph {
  std::string text;
  std::optional<InputStyle> style;
  bool operator==(const AppendParagraph&) const = default;
};
struct ReplaceRange {
  std::uint64_t from_paragraph = 0;
  std::uint64_t to_paragraph = 0;
  std::string text;
  std::optional<InputStyle> style;
  bool operator==(const ReplaceRange&) const = default;
};
struct InsertText {
  std::uint64_t paragraph_index = 0;
  std::uint64_t offset = 0;
  std::string text;
  bool operator==(const InsertText&) const = default;
};
// Keys beside "type" are ignored; the array form is the name alone.
struct Clear {
  bool operator==(const Clear&) const = default;
};

}  // namespace input_op

// One paragraph operation of the document tool: "document.append_paragraph",
// "document.replace_range", "document.insert_text", "document.clear". Index
// fields take any non-negative integer ("usize" in refusals).
struct InputOperation {
  using Variant = std::variant<input_op::AppendParagraph, input_op::ReplaceRange,
                               input_op::InsertText, input_op::Clear>;

  Variant value;

  static std::span<const std::string_view> names();
  static Result<InputOperation, RecordReadError> from_json_value(const nlohmann::json& value);
  std::string_view name() const { return names()[value.index()]; }

  bool operator==(const InputOperation&) const = default;
};

// The first alternative of an operation item's schema list ("oneOf" or
// "anyOf") whose "/properties/type/const" equals `type`, or whose
// "/properties/type/enum" holds it; null when none does.
const nlohmann::json* find_operation_schema_alternative(std::span<const nlohmann::json> alternatives,
                                                        std::string_view type);

// "spreadsheet.create" and "document.create": both tools read the same one
// key, so one record serves them and refuses alike.
struct CreateInput {
  std::string display_name;
  static const RecordSpec<CreateInput>& record_spec();
  bool operator==(const CreateInput&) const = default;
};

namespace spreadsheet {

// "spreadsheet.create".
using CreateInput = mcp::CreateInput;

// "spreadsheet.open".
struct OpenInput {
  std::string workbook_id;
  static const RecordSpec<OpenInput>& record_spec();
  bool operator==(const OpenInput&) const = default;
};

// "spreadsheet.open_browser".
struct OpenBrowserInput {
  std::string workbook_id;
  static const RecordSpec<OpenBrowserInput>& record_spec();
  bool operator==(const OpenBrowserInput&) const = default;
};

// "spreadsheet.read".
struct ReadInput {
  std::string workbook_id;
  std::optional<std::string> sheet_id;
  std::string range;
  std::optional<std::int32_t> row_limit;
  std::optional<bool> include_formulas;
  std::optional<bool> include_styles;
  static const RecordSpec<ReadInput>& record_spec();
  bool operator==(const ReadInput&) const = default;
};

// "spreadsheet.apply_operations".
struct ApplyInput {
  std::string workbook_id;
  std::optional<std::string> sheet_id;
  std::int64_t expected_workbook_version = 0;
  bool atomic = false;
  std::vector<ApplyOp> operations;  // read by ApplyOp::from_public_json_value
  static const RecordSpec<ApplyInput>& record_spec();
  bool operator==(const ApplyInput&) const = default;
};

}  // namespace spreadsheet

namespace document {

// "document.create".
using CreateInput = mcp::CreateInput;

// "document.open".
struct IdInput {
  std::string document_id;
  static const RecordSpec<IdInput>& record_spec();
  bool operator==(const IdInput&) const = default;
};

// "document.read".
struct ReadInput {
  std::string document_id;
  std::optional<std::uint64_t> start_paragraph;
  std::optional<std::uint64_t> paragraph_limit;
  static const RecordSpec<ReadInput>& record_spec();
  bool operator==(const ReadInput&) const = default;
};

// "document.apply_operations".
struct ApplyInput {
  std::string document_id;
  std::int64_t expected_content_version = 0;
  bool atomic = false;
  std::vector<InputOperation> operations;
  static const RecordSpec<ApplyInput>& record_spec();
  bool operator==(const ApplyInput&) const = default;
};

}  // namespace document

namespace knowledge {

// "knowledge.list".
struct ListInput {
  std::int32_t offset = 0;
  std::optional<std::int32_t> limit;
  static const RecordSpec<ListInput>& record_spec();
  bool operator==(const ListInput&) const = default;
};

// "knowledge.search".
struct SearchInput {
  std::string query;
  std::optional<std::int32_t> max_results;
  static const RecordSpec<SearchInput>& record_spec();
  bool operator==(const SearchInput&) const = default;
};

// "knowledge.read": a document and an optional window of pages, paragraphs,
// characters or lines.
struct ReadInput {
  std::string doc_id;
  std::optional<std::int32_t> start_page;
  std::optional<std::int32_t> page_limit;
  std::optional<std::int32_t> start_paragraph;
  std::optional<std::int32_t> paragraph_limit;
  std::optional<std::int32_t> char_limit;
  std::optional<std::int32_t> start_line;
  std::optional<std::int32_t> end_line;
  static const RecordSpec<ReadInput>& record_spec();
  bool operator==(const ReadInput&) const = default;
};

// "knowledge.delete".
struct DeleteInput {
  std::string doc_id;
  static const RecordSpec<DeleteInput>& record_spec();
  bool operator==(const DeleteInput&) const = default;
};

// "knowledge.ingest": a local file path, or a title with a text, told apart
// by their keys (each shape refuses the other's keys). Read only after the
// tool's schema check; a value that fits neither is refused with "data did
// not match any variant of untagged enum IngestInput".
struct IngestInput {
  struct Path {
    std::string path;
    bool operator==(const Path&) const = default;
  };
  struct Content {
    std::string title;
    std::string content;
    bool operator==(const Content&) const = default;
  };
  using Variant = std::variant<Path, Content>;

  Variant value;

  static Result<IngestInput, RecordReadError> from_json_value(const nlohmann::json& value);
  bool operator==(const IngestInput&) const = default;
};

}  // namespace knowledge

}  // namespace ombrix::mcp

namespace ombrix {

template <>
struct ValueReader<mcp::InputOperation> {
  static ReadStatus read(const nlohmann::json& value, mcp::InputOperation& out, ReadMode mode);
};

namespace mcp {

// The items of an "operations" array, in order; the first refused item
// refuses the list.
Result<std::vector<ApplyOp>, RecordReadError> read_mcp_operation_list(const nlohmann::json& array);
Result<std::vector<InputOperation>, RecordReadError> read_input_operation_list(
    const nlohmann::json& array);

}  // namespace mcp

}  // namespace ombrix
