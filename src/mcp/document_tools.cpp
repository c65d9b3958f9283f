/*
 * Maps each document tool name to a fixed pair of JSON schemas and a function that turns the
 * arguments into one or two store calls and the answer back into JSON. DocumentTools::call_tool
 * looks the name up in kTools, then hands the gate, the schema pair and the work to
 * run_tool_frame. The work goes through run_store_call, which picks the thread, and ends in one of
 * the *_tool functions. Those share no mutable state of their own: they see the store and the
 * arguments, and report failures as error envelopes. The schemas, the JSON they describe and the
 * limits tested in code state the same rules separately, so a change to one usually needs the
 * others changed too.
 */
#include "mcp/document_tools.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utf8.h"
#include "documents/document_errors.h"
#include "documents/operation_batch.h"
#include "mcp/input_conversions.h"
#include "mcp/mcp_messages.h"
#include "mcp/tool_frame.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"
#include "wire_records/mcp_tool_inputs.h"

namespace ombrix::mcp {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// --- Schemas ---

const std::string kWritabilityText = R"({"type": "object", "additionalProperties": false, "required": ["writable"],
      "properties": {
        "writable": {"type": "boolean"},
        "reason": {"type": "string", "enum": ["read_only_preserved", "unsupported_block", "unparseable_content", "restricted"]},
        "detail": {"type": "string"}}})";

// Built by splicing kWritabilityText in as the value of the last property; the closing "}}" ends
// first the properties, then the object. Constants in one source file are initialized from top to
// bottom, so each text must stay below the texts it splices in, or it would read a string that is
// not constructed yet.
const std::string kSummaryText = std::string(R"({"type": "object", "additionalProperties": false,
      "required": ["documentId", "displayName", "contentVersion", "updatedAt", "docFormat", "structuredWritability"],
      "properties": {
        "documentId": {"type": "string", "minLength": 1, "maxLength": 128},
        "displayName": {"type": "string"},
        "contentVersion": {"type": "integer"},
        "updatedAt": {"type": "string", "minLength": 1, "maxLength": 64},
        "docFormat": {"type": "string", "const": "brisko-docx"},
        "structuredWritability": )") + kWritabilityText + "}}";

// Nothing is required here, so an empty style object is valid. Only append_paragraph and
// replace_range in kApplyInputText take a style; insert_text refuses one, because its schema
// allows no additional properties.
const std::string kStyleText = R"({"type": "object", "additionalProperties": false,
      "properties": {
        "bold": {"type": "boolean"}, "italic": {"type": "boolean"},
        "underline": {"type": "boolean"}, "strikeout": {"type": "boolean"},
        "size": {"type": "number"},
        "font": {"type": "string"}, "color": {"type": "string"}, "highlight": {"type": "string"},
        "rowFlex": {"type": "string", "enum": ["left", "center", "right", "justify"]}}})";

const EmbeddedSchema kCreateInput(R"({"type": "object", "additionalProperties": false, "required": ["displayName"],
  "properties": {"displayName": {"type": "string", "minLength": 1, "maxLength": 100}}})");
const std::string kCreateOutputText = std::string(R"({"type": "object", "additionalProperties": false, "required": ["document"],
  "properties": {"document": )") + kSummaryText + std::string(R"(}})");
// The assembled text is a named constant rather than a temporary, so it exists for as long as the
// schema built from it.
const EmbeddedSchema kCreateOutput(kCreateOutputText);
const EmbeddedSchema kListInput(R"({"type": "object", "additionalProperties": false, "properties": {}})");
const std::string kListOutputText = std::string(R"({"type": "object", "additionalProperties": false, "required": ["documents"],
  "properties": {"documents": {"type": "array", "items": )") + kSummaryText + std::string(R"(}}})");
const EmbeddedSchema kListOutput(kListOutputText);
const EmbeddedSchema kOpenInput(R"({"type": "object", "additionalProperties": false, "required": ["documentId"],
  "properties": {"documentId": {"type": "string", "minLength": 1, "maxLength": 128}}})");
// Two properties follow the opening: the spliced summary and sessionReady, whose only valid value
// is true. A failed open therefore has to be an error and cannot be a result with false.
const std::string kOpenOutputText = std::string(R"({"type": "object", "additionalProperties": false,
  "required": ["document", "sessionReady"],
  "properties": {"document": )") + kSummaryText + std::string(R"(, "sessionReady": {"type": "boolean", "const": true}}})");
const EmbeddedSchema kOpenOutput(kOpenOutputText);
const EmbeddedSchema kReadInput(R"({"type": "object", "additionalProperties": false, "required": ["documentId"],
  "properties": {
    "documentId": {"type": "string", "minLength": 1, "maxLength": 128},
    "startParagraph": {"type": "integer", "minimum": 0},
    "paragraphLimit": {"type": "integer", "minimum": 1, "maximum": 256}}})");
// The 256 items and the 65536 characters repeat kDefaultParagraphLimit and kMaxReadChars. Raising
// a constant without this text would let read_tool build a result that its own output schema
// rejects.
const std::string kReadOutputText = std::string(std::string(R"({"type": "object", "additionalProperties": false,
  "required": ["documentId", "docFormat", "contentVersion", "totalParagraphs", "paragraphs", "projectionComplete",
               "omittedBlockCount", "structuredWritability"],
  "properties": {
    "documentId": {"type": "string", "minLength": 1, "maxLength": 128},
    "docFormat": {"type": "string", "const": "brisko-docx"},
    "contentVersion": {"type": "integer"},
    "totalParagraphs": {"type": "integer"},
    "paragraphs": {"type": "array", "maxItems": 256, "items": {"type": "object", "additionalProperties": false,
      "required": ["index", "text"],
      "properties": {"index": {"type": "integer", "minimum": 0}, "text": {"type": "string", "maxLength": 65536}}}},
    "projectionComplete": {"type": "boolean"},
    "omittedBlockCount": {"type": "integer", "minimum": 0},
    "structuredWritability": )") + kWritabilityText + "}}");
const EmbeddedSchema kReadOutput(kReadOutputText);
// Each operation must match exactly one alternative, and the constant "type" keeps the four apart.
// The maximum of 64 is written out here, while apply_tool tests documents::kMaxOperationsPerBatch,
// so the two must be kept equal by hand. The text form of "atomic" goes together with the
// accepts_atomic_text flag of the apply_operations row in kTools.
const std::string kApplyInputText = std::string(R"({"type": "object", "additionalProperties": false,
  "required": ["documentId", "expectedContentVersion", "atomic", "operations"],
  "properties": {
    "documentId": {"type": "string", "minLength": 1, "maxLength": 128},
    "expectedContentVersion": {"type": "integer"},
    "atomic": {"description": "Atomic execution is mandatory. Canonical MCP JSON uses boolean true; the exact string \"true\" is accepted for DeepSeek harness compatibility and normalized before domain execution.",
               "anyOf": [{"const": true}, {"const": "true"}]},
    "operations": {"type": "array", "minItems": 1, "maxItems": 64, "items": {"oneOf": [
      {"type": "object", "additionalProperties": false, "required": ["type", "text"],
       "properties": {"type": {"type": "string", "const": "document.append_paragraph"},
                      "text": {"type": "string", "maxLength": 65536},
                      "style": )") + kStyleText + std::string(R"(}},
      {"type": "object", "additionalProperties": false, "required": ["from_paragraph", "text", "to_paragraph", "type"],
       "properties": {"from_paragraph": {"type": "integer", "minimum": 0},
                      "style": )") + kStyleText + std::string(R"(,
                      "text": {"type": "string", "maxLength": 65536},
                      "to_paragraph": {"type": "integer", "minimum": 0},
                      "type": {"type": "string", "const": "document.replace_range"}}},
      {"type": "object", "additionalProperties": false, "required": ["offset", "paragraph_index", "text", "type"],
       "properties": {"offset": {"type": "integer", "minimum": 0},
                      "paragraph_index": {"type": "integer", "minimum": 0},
                      "text": {"type": "string", "maxLength": 65536},
                      "type": {"type": "string", "const": "document.insert_text"}}},
      {"type": "object", "additionalProperties": false, "required": ["type"],
       "properties": {"type": {"type": "string", "const": "document.clear"}}}]}}}})");
const EmbeddedSchema kApplyInput(kApplyInputText);
const EmbeddedSchema kApplyOutput(R"({"type": "object", "additionalProperties": false,
  "required": ["contentVersion", "docFormat", "documentId", "operationCount"],
  "properties": {"contentVersion": {"type": "integer"}, "docFormat": {"type": "string", "const": "brisko-docx"},
                 "documentId": {"type": "string"}, "operationCount": {"type": "integer"}}})");


// Counted in code points over all paragraphs of one read together, not per paragraph.
constexpr std::size_t kMaxReadChars = 65536;
// 1048576 bytes for the whole serialized result. The character limit does not bound this by
// itself: a code point takes up to four bytes in UTF-8, escaping can lengthen it, and the other
// members add their own size.
constexpr std::size_t kMaxReadJsonBytes = 1 << 20;
// Serves both as the default and as the largest limit read_tool accepts.
constexpr std::uint64_t kDefaultParagraphLimit = 256;

using ToolResult = Result<json, ErrorEnvelope>;

ErrorEnvelope tool_error(documents::DocStoreError kind) { return documents::document_error_to_tool_error(kind); }

// A missing reason or detail is left out instead of written as null, since the schema allows only
// strings there. A projection with neither gives just {"writable": true} or {"writable": false}.
// The text of a reason has to be one of the four listed in kWritabilityText.
json writability_json(const documents::ProjectionSummary& projection) {
  json object = {{"writable", projection.writable}};
  if (projection.reason) object["reason"] = std::string(wire_text(*projection.reason));
  if (projection.detail) object["detail"] = *projection.detail;
  return object;
}

// Fills all six members that kSummaryText requires. The update time goes out as the decimal text
// of its milliseconds, not as a calendar date: 1700000000000 becomes "1700000000000", 13
// characters long and within the allowed 1 to 64.
json summary_json(const documents::DocumentSummary& summary) {
  return json{{"documentId", summary.record.document_id},
              {"displayName", summary.record.display_name},
              {"contentVersion", summary.record.content_version},
              {"updatedAt", std::to_string(summary.record.updated_at_ms)},
              {"docFormat", "brisko-docx"},
              {"structuredWritability", writability_json(summary.projection)}};
}

template <typename T>
Result<T, ErrorEnvelope> read_input(const json& arguments) {
  // A failed conversion is reported as an invalid type at "/", the root of the arguments,
  // whichever member caused it.
  auto record = from_json_value<T>(arguments);
  if (!record) return make_err(schema_violation_error(invalid_type_violation("/")));
  return std::move(record).value();
}

// An absent style stays absent and does not become a style with nothing set, so the store can
// still tell the two apart.
std::optional<documents::InputStyle> to_store_style(const std::optional<InputStyle>& style) {
  if (!style) return std::nullopt;
  // Filled by position, so this order must follow the member order of documents::InputStyle.
  // Neighbours of the same type, such as bold and italic, could be swapped without a compile
  // error.
  return documents::InputStyle{style->bold,  style->italic, style->underline, style->strikeout, style->size,
                               style->font,  style->color,  style->highlight, style->row_flex};
}

// Translates one operation of the tool input into the store's input type, chosen at compile time
// for each alternative of the variant.
documents::InputOperation to_store_operation(const InputOperation& operation) {
  return std::visit(
      [](const auto& op) -> documents::InputOperation {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, input_op::AppendParagraph>) {
          return documents::AppendParagraph{op.text, to_store_style(op.style)};
        } else if constexpr (std::is_same_v<T, input_op::ReplaceRange>) {
          // The members go in the order text, style, from, to, which differs from their order in
          // the schema.
          return documents::ReplaceRange{op.text, to_store_style(op.style), op.from_paragraph, op.to_paragraph};
        } else if constexpr (std::is_same_v<T, input_op::InsertText>) {
          return documents::InsertText{op.paragraph_index, op.offset, op.text};
        } else {
          // Takes each alternative not named above. A new kind of operation needs its own branch
          // before this one, or it would compile and turn into a Clear.
          return documents::Clear{};
        }
      },
      operation.value);
}

// The summary of one document as the create and open results carry it.
ToolResult described(documents::DocumentStore& store, std::string_view document_id) {
  // Asks the store anew, so the summary carries the version and writability the store reports at
  // this moment.
  auto summary = store.describe_document(document_id);
  if (!summary) return make_err(tool_error(summary.error()));
  return summary_json(*summary);
}

ToolResult create_tool(documents::DocumentStore& store, const json& arguments) {
  auto input = read_input<document::CreateInput>(arguments);
  if (!input) return make_err(input.error());
  // Only the new document's id is used from this result; the rest of the answer comes from
  // described(), which gives create the same summary shape as open and list.
  auto created = store.create_from_template(input->display_name);
  if (!created) return make_err(tool_error(created.error()));
  auto summary = described(store, created->document_id);
  // The error is already an envelope in a ToolResult, so it is passed on as it is.
  if (!summary) return summary;
  return json{{"document", std::move(summary).value()}};
}

ToolResult list_tool(documents::DocumentStore& store, const json& arguments) {
  // The converted value is not used; the conversion is there to refuse arguments that do not fit
  // an empty input.
  if (auto input = read_input<EmptyInput>(arguments); !input) return make_err(input.error());
  auto summaries = store.list_with_writability();
  if (!summaries) return make_err(tool_error(summaries.error()));
  // Starts as an array because a default json value is null, which the output schema would reject
  // when there are no documents.
  json documents = json::array();
  for (const documents::DocumentSummary& summary : *summaries) documents.push_back(summary_json(summary));
  return json{{"documents", std::move(documents)}};
}

ToolResult open_tool(documents::DocumentStore& store, const json& arguments) {
  auto input = read_input<document::IdInput>(arguments);
  if (!input) return make_err(input.error());
  // Only success or failure of the load matters here, and the loaded value is dropped. A failure
  // ends the call, so the constant sessionReady below is reached only after a successful load.
  if (auto loaded = store.load_for_tool(input->document_id); !loaded) return make_err(tool_error(loaded.error()));
  auto summary = described(store, input->document_id);
  if (!summary) return summary;
  return json{{"document", std::move(summary).value()}, {"sessionReady", true}};
}

ToolResult read_tool(documents::DocumentStore& store, const json& arguments) {
  auto input = read_input<document::ReadInput>(arguments);
  if (!input) return make_err(input.error());
  // An absent limit means 256. An explicit 0 is refused below and does not fall back to the
  // default.
  const std::uint64_t limit = input->paragraph_limit.value_or(kDefaultParagraphLimit);
  if (limit < 1 || limit > kDefaultParagraphLimit) {
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(McpMessageKey::paragraph_window_out_of_range), user_message(McpMessageKey::use_1_to_256_paragraphs)));
  }
  // The store delivers the projection of the whole document in one call, and the window is cut
  // from it here. The text and the content version in the answer thus come from the same summary.
  auto summary = store.describe_document(input->document_id);
  if (!summary) return make_err(tool_error(summary.error()));
  const auto& paragraphs = summary->projection.paragraphs;
  const std::uint64_t start = input->start_paragraph.value_or(0);
  json window = json::array();
  std::size_t chars = 0;
  // The count is tested as i - start, because start + limit could wrap around for a huge start.
  // With 255 paragraphs, start 250 and limit 10, the loop takes 250 to 254 and stops at the end of
  // the list. A start at or past the end gives an empty window, not an error.
  for (std::uint64_t i = start; i < paragraphs.size() && i - start < limit; ++i) {
    chars += count_code_points(paragraphs[i].text);
    // The index comes from the paragraph itself and not from the loop position.
    window.push_back(json{{"index", paragraphs[i].index}, {"text", paragraphs[i].text}});
  }
  // An oversized window is refused as a whole, never shortened, so a client cannot take a cut text
  // for the full one. Exactly 65536 characters still pass.
  if (chars > kMaxReadChars) {
    return make_err(ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(McpMessageKey::paragraphs_over_65536_characters),
                                        user_message(McpMessageKey::narrow_paragraph_window)));
  }
  // totalParagraphs counts the whole projection and not the window, which lets a client page
  // through it: 600 paragraphs take reads starting at 0, 256 and 512.
  json result = {{"documentId", input->document_id},
                 {"docFormat", "brisko-docx"},
                 {"contentVersion", summary->record.content_version},
                 {"totalParagraphs", paragraphs.size()},
                 {"paragraphs", std::move(window)},
                 {"projectionComplete", summary->projection.projection_complete},
                 {"omittedBlockCount", summary->projection.omitted_block_count},
                 {"structuredWritability", writability_json(summary->projection)}};
  // Serialized only to measure it; the json value itself is returned.
  if (result.dump().size() > kMaxReadJsonBytes) {
    return make_err(
        ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(McpMessageKey::document_read_over_1_mib), user_message(McpMessageKey::narrow_paragraph_window)));
  }
  return result;
}

ToolResult apply_tool(documents::DocumentStore& store, const json& arguments) {
  auto input = read_input<document::ApplyInput>(arguments);
  if (!input) return make_err(input.error());
  // Checked on the converted boolean, independently of the schema, before any store call is made.
  if (!input->atomic) {
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(McpMessageKey::document_apply_requires_atomic),
                                        user_message(McpMessageKey::submit_atomic_batch)));
  }
  // An empty batch and one that is too long share the same error code and message.
  if (input->operations.empty() || input->operations.size() > documents::kMaxOperationsPerBatch) {
    return make_err(ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::operation_count_out_of_range),
                                        user_message(McpMessageKey::submit_1_to_64_operations)));
  }
  std::vector<documents::InputOperation> operations;
  for (const InputOperation& operation : input->operations) operations.push_back(to_store_operation(operation));
  // The whole batch is converted before the store is called, so one operation that fails to
  // convert leaves the document as it was. This error is already an envelope and skips
  // tool_error(), which is for store errors.
  auto converted = into_document_ops(std::move(operations));
  if (!converted) return make_err(converted.error());
  // The version the client expects goes along with the batch, so the store can compare it with the
  // current one. The answer carries the version from the store's result, which a client can expect
  // in its next batch.
  auto applied = store.apply_operations(input->document_id, input->expected_content_version, *converted);
  if (!applied) return make_err(tool_error(applied.error()));
  return json{{"contentVersion", applied->content_version},
              {"docFormat", "brisko-docx"},
              {"documentId", applied->document_id},
              {"operationCount", converted->size()}};
}

}  // namespace

// One row of the tool table. The schema pointers refer to constants of this file, which live as
// long as the program, so a row owns nothing.
struct DocumentTools::Tool {
  std::string_view name;
  std::string_view description;
  const EmbeddedSchema* input;
  const EmbeddedSchema* output;
  ToolResult (*run)(documents::DocumentStore&, const json&);
  // False by default, so a row that omits it does not accept the text "true" for atomic.
  bool accepts_atomic_text = false;
};

namespace {

// The order of the rows is the order in which list_tools() reports them. A new tool needs a row
// here and two entries in document_tool_schemas(), which is the list the constructor checks.
const DocumentTools::Tool kTools[] = {
    {"create", "Create a Brisko DOCX document with a canonical complete file.", &kCreateInput, &kCreateOutput,
     create_tool},
    {"list", "List Brisko documents with content version, docFormat and structured writability.", &kListInput,
     &kListOutput, list_tool},
    {"open",
     "Prepare a process-local Brisko Docs background session without a visible window; returns sessionReady=true "
     "for an existing document.",
     &kOpenInput, &kOpenOutput, open_tool},
    {"read", "Read a bounded paragraph projection of the latest complete Brisko DOCX; no session is created.",
     &kReadInput, &kReadOutput, read_tool},
    {"apply_operations", "Atomically apply 1\u201364 bounded Brisko paragraph operations with CAS and atomic:true.",
     &kApplyInput, &kApplyOutput, apply_tool, true},
};

using StoreCall = ToolResult (*)(documents::DocumentStore&, const json&);

// Coroutines of their own, not capturing lambdas: their parameters live in
// their frames for as long as they run.
asio::awaitable<std::optional<ToolResult>> run_on_this_thread(std::shared_ptr<documents::DocumentStore> store,
                                                             StoreCall run, json arguments) {
  // The shared pointer in this frame keeps the store alive until the call is over, even if the
  // DocumentTools object goes away meanwhile.
  co_return run(*store, arguments);
}

// The store blocks on the disk and the database, so its calls run on the
// pool for blocking work when there is one. The answer travels in an
// optional: co_spawn needs a value it can default-construct.
asio::awaitable<ToolResult> run_store_call(std::shared_ptr<documents::DocumentStore> store,
                                           std::optional<asio::any_io_executor> blocking, StoreCall run,
                                           json arguments) {
  // Without an executor the store call runs right here and holds up the calling thread until it is
  // done.
  if (!blocking) co_return run(*store, arguments);
  // The caller is suspended while the pool works and goes on afterwards on its own executor. An
  // exception thrown by the store call is rethrown from this co_await.
  std::optional<ToolResult> answer = co_await asio::co_spawn(
      *blocking, run_on_this_thread(std::move(store), run, std::move(arguments)), asio::use_awaitable);
  // A normal completion always carries a value, since run_on_this_thread has no other way to
  // return.
  co_return std::move(answer).value();
}

}  // namespace

const std::vector<std::pair<std::string_view, const EmbeddedSchema*>>& document_tool_schemas() {
  // Built once, on the first call, and shared from then on. It stores pointers to the same schema
  // objects that kTools uses, so what is checked through this list is what the calls work with.
  static const std::vector<std::pair<std::string_view, const EmbeddedSchema*>> schemas = {
      {"document.create.input", &kCreateInput},
      {"document.create.output", &kCreateOutput},
      {"document.list.input", &kListInput},
      {"document.list.output", &kListOutput},
      {"document.open.input", &kOpenInput},
      {"document.open.output", &kOpenOutput},
      {"document.read.input", &kReadInput},
      {"document.read.output", &kReadOutput},
      {"document.apply_operations.input", &kApplyInput},
      {"document.apply_operations.output", &kApplyOutput},
  };
  return schemas;
}

DocumentTools::DocumentTools(std::shared_ptr<documents::DocumentStore> store,
                             std::shared_ptr<const std::atomic<bool>> ai_connection,
                             std::optional<asio::any_io_executor> blocking)
    : store_(std::move(store)), ai_connection_(std::move(ai_connection)), blocking_(std::move(blocking)) {
  // Done at construction, so the schemas have been through the check before the first tool call
  // needs them.
  check_embedded_schemas(document_tool_schemas());
}

asio::awaitable<Result<std::vector<ToolDescriptor>, HubError>> DocumentTools::list_tools() {
  std::vector<ToolDescriptor> descriptors;
  for (const Tool& tool : kTools) {
    // Names are given without the "document" prefix; the MCP handler puts the integration's name
    // and a dot in front, as in "document.create".
    descriptors.push_back(tool_descriptor(std::string(tool.name), std::string(tool.description), *tool.input,
                                          *tool.output));
  }
  co_return descriptors;
}

asio::awaitable<Result<ToolCallOutput, HubError>> DocumentTools::call_tool(ToolCallRequest request) {
  const Tool* tool = nullptr;
  // Compares whole names, case included. The loop runs on after a match, which makes no difference
  // while the names in the table are distinct.
  for (const Tool& candidate : kTools) {
    if (candidate.name == request.tool) tool = &candidate;
  }
  if (tool == nullptr) co_return make_err(HubError::make(HubErrorCode::ToolNotFound));
  // The gate receives the shared switch and not its present value, so turning it off later affects
  // calls without building this object again.
  ToolGate gate{ai_connection_, user_message(McpMessageKey::ai_connection_off_no_document_tools)};
  ToolContract contract{tool->input, tool->output, tool->accepts_atomic_text};
  // A named local, not a temporary inside the co_await expression: g++ 12
  // destroys such temporaries twice.
  ToolWork work = [store = store_, blocking = blocking_, run = tool->run](json arguments) {
    // The lambda is no coroutine itself: it passes everything by value to run_store_call, whose
    // frame then holds its own copies and needs none of the captures.
    return run_store_call(store, blocking, run, std::move(arguments));
  };
  auto output = co_await run_tool_frame(gate, contract, std::move(request.arguments), std::move(work));
  co_return output;
}

// Reports the default health without asking the store.
asio::awaitable<IntegrationHealth> DocumentTools::health() { co_return IntegrationHealth{}; }

// Nothing is stopped here; the store is shared, and this object's hold on it ends with its
// destruction.
asio::awaitable<Status<HubError>> DocumentTools::shutdown() { co_return Unit{}; }

}  // namespace ombrix::mcp
