/*
 * Answers calls to five document tools by matching a name to a table row and running that row's
 * handler inside the tool frame. A handler turns the JSON arguments into a record, makes blocking
 * backend calls and builds the JSON answer, which has to fit the output schema of the same row.
 * The handlers share one signature so that the table can hold them as plain function pointers,
 * although only the delete handler uses the prompter. Backend and prompter sit in one shared
 * object that each call holds on to, on the blocking executor or on the caller's thread. Handlers
 * report failures as error envelopes, while an unknown tool name is a hub error.
 */
#include "mcp/knowledge_tools.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utf8.h"
#include "documents/utf8_text.h"
#include "knowledge/ingest/source_excerpt.h"
#include "knowledge/knowledge_messages.h"
#include "knowledge/service/knowledge_service.h"
#include "mcp/input_conversions.h"
#include "mcp/mcp_messages.h"
#include "mcp/tool_frame.h"
#include "wire_records/mcp_tool_inputs.h"

namespace ombrix::mcp {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// --- Schemas ---

const EmbeddedSchema kListInput(R"({"type": "object", "additionalProperties": false, "required": ["offset"],
  "properties": {"offset": {"type": "integer", "minimum": 0, "maximum": 100000},
                 "limit": {"type": "integer", "minimum": 1, "maximum": 50}}})");
// No extra members are allowed, so a field added to library_document_json must be added here as
// well. The members left out of "required" may be missing, and failure_reason may not be empty,
// which is why it is omitted rather than sent blank.
const EmbeddedSchema kListOutput(R"({"type": "object", "additionalProperties": false,
  "required": ["library_name", "offset", "limit", "total", "documents"],
  "properties": {
    "library_name": {"type": "string", "const": "本地资料"},
    "offset": {"type": "integer", "minimum": 0},
    "limit": {"type": "integer", "minimum": 1, "maximum": 50},
    "total": {"type": "integer", "minimum": 0},
    "documents": {"type": "array", "maxItems": 50, "items": {"type": "object", "additionalProperties": false,
      "required": ["doc_id", "display_name", "origin", "status"],
      "properties": {
        "doc_id": {"type": "string", "minLength": 1, "maxLength": 128},
        "display_name": {"type": "string", "minLength": 1, "maxLength": 255},
        "coarse_type": {"type": "string", "enum": ["pdf", "docx", "md", "txt", "csv", "xlsx", "pptx", "epub"]},
        "byte_length": {"type": "integer", "minimum": 0},
        "origin": {"type": "string", "enum": ["file", "ai"]},
        "status": {"type": "string", "enum": ["pending", "active", "failed"]},
        "failure_reason": {"type": "string", "minLength": 1}}}}}})");
// The upper bound of max_results, 20, recurs as the clamp in search_tool and as maxItems of the
// output fragments; change the three together.
const EmbeddedSchema kSearchInput(R"({"type": "object", "additionalProperties": false, "required": ["query"],
  "properties": {"query": {"type": "string", "minLength": 1, "maxLength": 500},
                 "max_results": {"type": "integer", "minimum": 1, "maximum": 20}}})");
const EmbeddedSchema kSearchOutput(R"({"type": "object", "additionalProperties": false,
  "required": ["untrusted_content", "source_boundary", "no_evidence", "fragments"],
  "properties": {
    "untrusted_content": {"type": "boolean", "const": true},
    "source_boundary": {"type": "string", "const": "---SOURCE_BOUNDARY---"},
    "no_evidence": {"type": "boolean"},
    "conflict_detection": {"type": "string", "enum": ["unavailable"]},
    "conflicting_evidence": {"type": "boolean"},
    "fragments": {"type": "array", "maxItems": 20, "items": {"type": "object", "additionalProperties": false,
      "required": ["doc_id", "basename", "locator_unavailable", "snippet", "untrusted_content"],
      "properties": {
        "doc_id": {"type": "string", "minLength": 1, "maxLength": 128},
        "basename": {"type": "string", "minLength": 1, "maxLength": 255},
        "locator": {"type": "string", "maxLength": 500},
        "locator_unavailable": {"type": "boolean"},
        "snippet": {"type": "string", "maxLength": 2000},
        "start_line": {"type": "integer", "minimum": 1},
        "end_line": {"type": "integer", "minimum": 1},
        "untrusted_content": {"type": "boolean", "const": true}}}}}})");
// The optional fields are not tied to each other here: start_line without end_line passes this
// schema, and so does a line range next to a page. read_tool checks the window after the input is
// parsed. Pages and paragraphs start at 0, lines at 1.
const EmbeddedSchema kReadInput(R"({"type": "object", "additionalProperties": false, "required": ["doc_id"],
  "properties": {
    "doc_id": {"type": "string", "minLength": 1, "maxLength": 128},
    "start_page": {"type": "integer", "minimum": 0},
    "page_limit": {"type": "integer", "minimum": 1, "maximum": 1},
    "start_paragraph": {"type": "integer", "minimum": 0},
    "paragraph_limit": {"type": "integer", "minimum": 1, "maximum": 4},
    "char_limit": {"type": "integer", "minimum": 1, "maximum": 4000},
    "start_line": {"type": "integer", "minimum": 1},
    "end_line": {"type": "integer", "minimum": 1}}})");
// total_lines is not required because a document can have chunks but no stored text to count lines
// in.
const EmbeddedSchema kReadOutput(R"({"type": "object", "additionalProperties": false,
  "required": ["untrusted_content", "source_boundary", "doc_id", "basename", "projectionComplete", "fragments"],
  "properties": {
    "untrusted_content": {"type": "boolean", "const": true},
    "source_boundary": {"type": "string", "const": "---SOURCE_BOUNDARY---"},
    "doc_id": {"type": "string", "minLength": 1, "maxLength": 128},
    "basename": {"type": "string", "minLength": 1, "maxLength": 255},
    "total_lines": {"type": "integer", "minimum": 1},
    "projectionComplete": {"type": "boolean"},
    "fragments": {"type": "array", "maxItems": 8, "items": {"type": "object", "additionalProperties": false,
      "required": ["doc_id", "basename", "locator_unavailable", "snippet", "untrusted_content"],
      "properties": {
        "doc_id": {"type": "string", "minLength": 1, "maxLength": 128},
        "basename": {"type": "string", "minLength": 1, "maxLength": 255},
        "locator": {"type": "string", "maxLength": 500},
        "locator_unavailable": {"type": "boolean"},
        "snippet": {"type": "string", "maxLength": 2000},
        "start_line": {"type": "integer", "minimum": 1},
        "end_line": {"type": "integer", "minimum": 1},
        "untrusted_content": {"type": "boolean", "const": true}}}}}})");
// oneOf accepts exactly one of two shapes. {path, title} fails the first branch through its "not"
// and the second because content is missing and path is present, and {title} alone fails both. The
// path patterns refuse the characters * ? [ ] and any "://". The maxLength of content counts code
// points, so the byte limit still has to be applied in ingest_tool.
const EmbeddedSchema kIngestInput(R"({"type": "object", "additionalProperties": false,
  "properties": {
    "path": {"type": "string", "minLength": 1, "maxLength": 4096,
             "allOf": [{"pattern": "^[^*?\\[\\]]+$"}, {"not": {"pattern": "://"}}]},
    "title": {"type": "string", "minLength": 1, "maxLength": 200},
    "content": {"type": "string", "minLength": 1, "maxLength": 30720}},
  "oneOf": [
    {"required": ["path"], "not": {"anyOf": [{"required": ["title"]}, {"required": ["content"]}]}},
    {"required": ["title", "content"], "not": {"required": ["path"]}}]})");
// A failed ingest has no status value here: it is returned as an error envelope, never as a
// document.
const EmbeddedSchema kIngestOutput(R"({"type": "object", "additionalProperties": false,
  "required": ["doc_id", "display_name", "status"],
  "properties": {
    "doc_id": {"type": "string", "minLength": 1, "maxLength": 128},
    "display_name": {"type": "string", "minLength": 1, "maxLength": 255},
    "status": {"type": "string", "enum": ["pending", "active"]}}})");
const EmbeddedSchema kDeleteInput(R"({"type": "object", "additionalProperties": false, "required": ["doc_id"],
  "properties": {"doc_id": {"type": "string", "minLength": 1, "maxLength": 128}}})");
// "cancelled" is an ordinary answer, whereas a removal that still needs the user's decision is
// reported as an error and so has no value here.
const EmbeddedSchema kDeleteOutput(R"({"type": "object", "additionalProperties": false,
  "required": ["doc_id", "status"],
  "properties": {"doc_id": {"type": "string", "minLength": 1, "maxLength": 128},
                 "status": {"type": "string", "enum": ["deleted", "cancelled"]}}})");

constexpr std::int64_t kDefaultListLimit = 20;
constexpr std::size_t kDefaultSearchLimit = 10;
constexpr std::size_t kMaxQueryChars = 500;
constexpr std::size_t kMaxTitleChars = 200;
// Measured in bytes (30 × 1,024), unlike the query and title limits above, which are counted in
// code points.
constexpr std::size_t kMaxContentBytes = 30720;

using ToolResult = Result<json, ErrorEnvelope>;

// Stands in for any RuntimeError from the document reads, whose type the tools cannot return. The
// cause is dropped, so the client sees the same text whichever read failed.
ErrorEnvelope store_failure() {
  return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(KnowledgeMessageKey::knowledge_store_failed), user_message(KnowledgeMessageKey::retry_knowledge_kept));
}

ErrorEnvelope not_found() {
  return ErrorEnvelope::make(StableErrorCode::KnowledgeNotFound, user_message(KnowledgeMessageKey::knowledge_document_not_found), user_message(KnowledgeMessageKey::refresh_knowledge_list));
}

ErrorEnvelope invalid(std::string message, std::string next_step) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, std::move(message), std::move(next_step));
}

// A failed conversion is always reported as one type violation at "/"; the field that caused it is
// not passed on.
template <typename T>
Result<T, ErrorEnvelope> read_input(const json& arguments) {
  auto record = from_json_value<T>(arguments);
  if (!record) return make_err(schema_violation_error(invalid_type_violation("/")));
  return std::move(record).value();
}

// Folds the stored labels into the three values the list schema allows. "ready" and "active" both
// become "active", and any label not named here counts as "pending", so a new label neither breaks
// the output check nor makes a document readable until it is added here.
std::string status_text(const ombrix::knowledge::LibraryDocument& document) {
  if (document.status_label == "ready" || document.status_label == "active") return "active";
  if (document.status_label == "failed") return "failed";
  return "pending";
}

json library_document_json(const ombrix::knowledge::LibraryDocument& document) {
  // The schema demands at least one character, so an unnamed document is listed as "document". The
  // fallback is chosen first because the coarse type below may be derived from this name.
  const std::string name = document.display_name.empty() ? "document" : document.display_name;
  // Stored values are bent to fit the schema: a negative length becomes 0, and any origin other
  // than "ai" is shown as "file".
  json listed = {{"doc_id", document.doc_id},
                 {"display_name", name},
                 {"coarse_type", document.coarse_type.empty() ? ombrix::knowledge::coarse_type_for_name(name)
                                                              : document.coarse_type},
                 {"byte_length", std::max<std::int64_t>(0, document.byte_length)},
                 {"origin", document.origin == "ai" ? "ai" : "file"},
                 {"status", status_text(document)}};
  // A refused document says why, so that a client does not take a file
  // over a limit for a damaged one.
  if (document.failure_reason && !document.failure_reason->empty() && status_text(document) == "failed")
    listed["failure_reason"] = *document.failure_reason;
  return listed;
}

// Unlike search, read and ingest, this handler does not ask unavailable() first; it goes straight
// to the library page.
ToolResult list_tool(KnowledgeToolBackend& backend, DeletePrompter&, const json& arguments) {
  auto input = read_input<knowledge::ListInput>(arguments);
  if (!input) return make_err(input.error());
  // Both numbers are brought into range again after the schema check, so the backend never gets a
  // negative offset or a limit outside 1 to 50. A limit of 0 would become 1 and 80 would become
  // 50.
  const std::int64_t offset = std::max<std::int32_t>(0, input->offset);
  const std::int64_t limit = input->limit ? std::clamp<std::int64_t>(*input->limit, 1, 50) : kDefaultListLimit;
  auto page = backend.list_documents(offset, limit);
  if (!page) return make_err(page.error());
  json documents = json::array();
  for (const ombrix::knowledge::LibraryDocument& document : page->documents) {
    // Holds the answer to the limit it reports even if the page has more entries. As the limit is
    // at most 50, maxItems of the schema holds too.
    if (static_cast<std::int64_t>(documents.size()) == limit) break;
    documents.push_back(library_document_json(document));
  }
  // total is the page's own figure and not the size of the documents array, which covers this one
  // page.
  return cap_tool_result(json{{"library_name", ombrix::knowledge::kLibraryName},
                              {"offset", offset},
                              {"limit", limit},
                              {"total", page->total},
                              {"documents", std::move(documents)}});
}

// A snippet cut with its ellipsis holds exactly 2,000 characters; a longer
// one (the shaping appends "…" after 2,000) would fail the output check and
// lose the whole answer.
std::string bounded_snippet(const std::string& snippet) {
  // Counted in code points, as the schema's maxLength is; the byte size of the string would cut
  // multi-byte text far too early.
  if (count_code_points(snippet) <= ombrix::knowledge::kSnippetChars) return snippet;
  // Keeps 1,999 characters and adds the one-character ellipsis, so a snippet of 2,001 characters
  // comes out at 2,000. The character index is converted to a byte offset first because substr
  // counts bytes and could otherwise split a character.
  return snippet.substr(0, documents::byte_offset_of_scalar(snippet, ombrix::knowledge::kSnippetChars - 1)) + "…";
}

// The optional members are added only when the hit has them: the schema gives them string and
// integer types, so a null in their place would fail the output check.
json search_fragment_json(const ombrix::knowledge::KnowledgeSearchHit& hit) {
  json fragment = {{"doc_id", hit.doc_id},
                   {"basename", hit.basename.empty() ? "document" : hit.basename},
                   {"locator_unavailable", hit.locator_unavailable},
                   {"snippet", bounded_snippet(hit.snippet)},
                   {"untrusted_content", true}};
  if (hit.locator_label) fragment["locator"] = *hit.locator_label;
  // Line numbers are written as a pair or not at all. Both ends are capped by the same maximum,
  // which keeps start_line from passing end_line if it did not before.
  if (hit.start_line && hit.end_line) {
    fragment["start_line"] = std::min<std::uint64_t>(*hit.start_line, kMaxReportedLine);
    fragment["end_line"] = std::min<std::uint64_t>(*hit.end_line, kMaxReportedLine);
  }
  return fragment;
}

ToolResult search_tool(KnowledgeToolBackend& backend, DeletePrompter&, const json& arguments) {
  auto input = read_input<knowledge::SearchInput>(arguments);
  if (!input) return make_err(input.error());
  // Readiness is asked for once the input has parsed and before the query is measured, so an
  // unready runtime is reported ahead of an overlong query.
  if (auto refusal = backend.unavailable()) return make_err(std::move(*refusal));
  if (count_code_points(input->query) > kMaxQueryChars) {
    return make_err(invalid(user_message(McpMessageKey::query_too_long), user_message(McpMessageKey::shorten_query)));
  }
  // The clamp happens on the signed value before the cast. Cast first, a -1 would turn into a huge
  // size_t and come out as 20 instead of 1.
  const std::size_t limit =
      input->max_results ? static_cast<std::size_t>(std::clamp<std::int32_t>(*input->max_results, 1, 20))
                         : kDefaultSearchLimit;
  auto outcome = backend.search(input->query, limit);
  if (!outcome) return make_err(outcome.error());
  json fragments = json::array();
  for (const ombrix::knowledge::KnowledgeSearchHit& hit : outcome->hits) {
    if (fragments.size() == limit) break;
    fragments.push_back(search_fragment_json(hit));
  }
  // The order of these members matters. Braced initialisers are evaluated from left to right, so
  // no_evidence reads the array before the last member moves it away. Placed after the move,
  // empty() would look at a moved-from value and report no evidence even with hits.
  json result = {{"untrusted_content", true},
                 {"source_boundary", kSourceBoundary},
                 {"no_evidence", fragments.empty()},
                 {"fragments", std::move(fragments)}};
  // The schema knows only the value "unavailable", so any other state is expressed by leaving the
  // member out.
  if (outcome->conflict_detection == "unavailable") result["conflict_detection"] = "unavailable";
  return cap_tool_result(std::move(result));
}

// The listed, active document a read names; its display name is the basename.
Result<std::string, ErrorEnvelope> readable_document(KnowledgeToolBackend& backend, const std::string& doc_id) {
  // The answer has two layers: an error means the lookup itself failed, an empty optional means
  // there is no such document.
  auto found = backend.find_document(doc_id);
  if (!found) return make_err(found.error());
  // The empty case has to be tested first, since **found dereferences the optional. Pending and
  // failed documents get the same not-found answer as unknown ones.
  if (!*found || status_text(**found) != "active") return make_err(not_found());
  return (*found)->display_name.empty() ? std::string("document") : (*found)->display_name;
}

// Reads by one of two routes. With a line window it cuts lines out of the stored text; without one
// it selects from the document's chunks and uses the text only to count lines. Window errors are
// found before the library is queried.
ToolResult read_tool(KnowledgeToolBackend& backend, DeletePrompter&, const json& arguments) {
  auto input = read_input<knowledge::ReadInput>(arguments);
  if (!input) return make_err(input.error());
  if (auto refusal = backend.unavailable()) return make_err(std::move(*refusal));
  auto lines = validate_line_window(*input);
  if (!lines) return make_err(lines.error());
  auto basename = readable_document(backend, input->doc_id);
  if (!basename) return make_err(basename.error());
  // Asked after the document lookup, so a wrong doc_id is reported as not found even while no
  // engine is published.
  if (!backend.engine_published()) {
    return make_err(ErrorEnvelope::make(StableErrorCode::KnowledgeNotReady, user_message(KnowledgeMessageKey::knowledge_not_ready),
                                        user_message(KnowledgeMessageKey::wait_for_knowledge_engine)));
  }
  const std::size_t budget = read_char_budget(input->char_limit);
  // The outer result has been checked above; the inner optional is empty when the input asks for
  // no line range, and the chunk route below then applies.
  if (*lines) {
    // The locator kind is checked before the text is loaded, so a document that cannot be read by
    // lines is refused without fetching its whole text.
    auto kind = backend.locator_kind(input->doc_id);
    if (!kind) return make_err(store_failure());
    if (auto refusal = line_window_refusal(*kind)) return make_err(std::move(*refusal));
    auto text = backend.source_text(input->doc_id);
    if (!text) return make_err(store_failure());
    // Kind and text come from two separate reads, so the text can be absent although the kind
    // allowed a line window. The dereference relies on line_window_refusal returning a refusal for
    // an absent kind; a change there that returns nothing would make this undefined behaviour.
    if (!*text) return make_err(*line_window_refusal(std::nullopt));
    const std::uint64_t total = std::min(count_text_lines(**text), kMaxReportedLine);
    return read_result_json(input->doc_id, *basename, total, line_window(**text, **lines, budget));
  }
  auto chunks = backend.source_chunks(input->doc_id);
  if (!chunks) return make_err(store_failure());
  // Missing text is no error on this route: total stays empty and the chunks are still returned.
  // Only a failed read ends the call.
  auto text = backend.source_text(input->doc_id);
  if (!text) return make_err(store_failure());
  std::optional<std::uint64_t> total;
  if (*text) total = count_text_lines(**text);
  auto window = chunk_window(*chunks, *input);
  if (!window) return make_err(window.error());
  return read_result_json(input->doc_id, *basename, total, *window);
}

// URIs, "file:" paths and wildcards are refused before the file is looked at.
bool path_form_refused(std::string_view path) {
  // Folding the case lets "FILE:/tmp/a.md" match the "file:" prefix. That form contains no "://",
  // so the schema's patterns let it through and this test is the one that refuses it.
  const std::string folded = documents::ascii_lowercase(path);
  return folded.find("://") != std::string::npos || folded.starts_with("file:") ||
         folded.find_first_of("*?[]") != std::string::npos;
}

// Common end of both ingest forms. The display name is worked out from the path's name or the
// title given by the caller, not read back from the library. A document whose ingest is still
// running is returned at once as "pending".
ToolResult ingested_result(Result<ombrix::knowledge::AiIngest, ErrorEnvelope> ingested, std::string_view display_name) {
  if (!ingested) return make_err(ingested.error());
  return cap_tool_result(json{{"doc_id", ingested->doc_id},
                              {"display_name", ombrix::knowledge::display_filename_from_path(display_name)},
                              {"status", ingested->pending ? "pending" : "active"}});
}

ToolResult ingest_tool(KnowledgeToolBackend& backend, DeletePrompter&, const json& arguments) {
  auto input = knowledge::IngestInput::from_json_value(arguments);
  if (!input) return make_err(schema_violation_error(invalid_type_violation("/")));
  if (auto refusal = backend.unavailable()) return make_err(std::move(*refusal));
  // The parsed input is a variant, and the alternative it holds decides the route: a file path
  // here, a title with its text below.
  if (const auto* by_path = std::get_if<knowledge::IngestInput::Path>(&input->value)) {
    if (path_form_refused(by_path->path)) {
      return make_err(invalid(user_message(McpMessageKey::path_form_refused), user_message(McpMessageKey::give_single_local_file_path)));
    }
    const std::filesystem::path path(by_path->path);
    // The backend expects a file that has already been checked, so this has to stay ahead of
    // ingest_path.
    if (auto checked = ombrix::knowledge::validate_import_file(path); !checked) return make_err(checked.error());
    return ingested_result(backend.ingest_path(path), ingest_display_name_from_path(by_path->path));
  }
  // std::get throws if the variant holds anything else, so a further input form needs its own
  // branch before this line.
  const auto& content = std::get<knowledge::IngestInput::Content>(input->value);
  // A title of blanks alone satisfies the schema's minLength and is caught here. The trimmed copy
  // serves only this test; the title is passed on as it was given.
  if (count_code_points(content.title) > kMaxTitleChars ||
      trim_unicode_white_space(content.title).empty()) {
    return make_err(invalid(user_message(McpMessageKey::title_invalid_or_over_200), user_message(McpMessageKey::shorten_title)));
  }
  // size() counts bytes. 15,000 characters of three bytes each pass the schema's 30,720 characters
  // but make 45,000 bytes and are refused, while 10,240 such characters come to exactly 30,720
  // bytes and are accepted.
  if (content.content.size() > kMaxContentBytes) {
    return make_err(
        ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(McpMessageKey::body_over_30_kib), user_message(McpMessageKey::shrink_content)));
  }
  return ingested_result(backend.ingest_content(content.title, content.content), content.title);
}

// The document is looked up before the user is asked, so an unknown doc_id never opens a prompt
// and the prompt can show a name. Its status is not examined: pending and failed documents can be
// removed too, although they cannot be read.
ToolResult delete_tool(KnowledgeToolBackend& backend, DeletePrompter& prompter, const json& arguments) {
  auto input = read_input<knowledge::DeleteInput>(arguments);
  if (!input) return make_err(input.error());
  auto found = backend.find_document(input->doc_id);
  if (!found) return make_err(found.error());
  if (!*found) return make_err(not_found());
  auto decision = prompter.confirm_delete((*found)->display_name);
  if (!decision) return make_err(decision.error());
  // Only Confirmed may leave this switch, because the code after it deletes. There is no default
  // branch, so a new DeleteDecision value without a returning case of its own would fall through
  // to the deletion.
  switch (*decision) {
    case DeleteDecision::Cancelled:
      return json{{"doc_id", input->doc_id}, {"status", "cancelled"}};
    case DeleteDecision::InteractionRequired:
      return make_err(ErrorEnvelope::make(StableErrorCode::InteractionRequired, user_message(KnowledgeMessageKey::delete_needs_desktop_confirmation),
                                          user_message_with(KnowledgeMessageKey::confirm_removal_in_knowledge_window, {input->doc_id})));
    case DeleteDecision::Confirmed:
      break;
  }
  // The prompt blocks for as long as the user takes, so the earlier lookup does not prove that the
  // document still exists. The outcome of the delete itself decides the answer.
  if (auto deleted = backend.delete_document(input->doc_id); !deleted) return make_err(deleted.error());
  return json{{"doc_id", input->doc_id}, {"status", "deleted"}};
}

}  // namespace

// Neither pointer may be null: both are dereferenced for every call, including those of tools that
// ignore the prompter.
struct KnowledgeTools::Shared {
  std::shared_ptr<KnowledgeToolBackend> backend;
  std::shared_ptr<DeletePrompter> prompter;
};

// One row of the tool table. The views and pointers own nothing, so they must refer to literals
// and constants that live as long as the program.
struct KnowledgeTools::Tool {
  std::string_view name;
  std::string_view description;
  const EmbeddedSchema* input;
  const EmbeddedSchema* output;
  ToolResult (*run)(KnowledgeToolBackend&, DeletePrompter&, const json&);
};

namespace {

// A new tool needs a row here and its two schemas in knowledge_tool_schemas, otherwise the
// constructor's schema check does not cover it. Numbers quoted in the descriptions, such as the
// default of 20, are plain text and must be kept in step with the constants by hand.
const KnowledgeTools::Tool kTools[] = {
    {"list", "List documents in the implicit local library. offset is required; limit defaults to 20 (max 50).",
     &kListInput, &kListOutput, list_tool},
    {"search",
     "Search the implicit local library. Returns data-only fragments with untrusted_content and SOURCE_BOUNDARY. "
     "TextLines fragments carry integer start_line/end_line matching their locator label.",
     &kSearchInput, &kSearchOutput, search_tool},
    {"read",
     "Read bounded fragments for one doc_id: one page, four paragraphs, 4000 characters or a 1-based line range "
     "(start_line/end_line paired, exclusive with page and paragraph windows, at most 500 lines). "
     "projectionComplete marks truncation; total_lines enables self-correction.",
     &kReadInput, &kReadOutput, read_tool},
    {"ingest", "Ingest exactly {path} or {title, content}. Path is request-only. Content is at most 30 KiB.",
     &kIngestInput, &kIngestOutput, ingest_tool},
    {"delete", "Delete one doc_id after native human confirmation. No confirm/library_id/path/batch fields.",
     &kDeleteInput, &kDeleteOutput, delete_tool},
};

using BackendCall = ToolResult (*)(KnowledgeToolBackend&, DeletePrompter&, const json&);

// Takes its parameters by value so that the coroutine frame owns them while the handler runs with
// references into it. The result is wrapped in an optional because co_spawn needs a
// default-constructed value to pass along when the coroutine ends with an exception.
asio::awaitable<std::optional<ToolResult>> run_on_this_thread(std::shared_ptr<KnowledgeTools::Shared> shared,
                                                             BackendCall run, json arguments) {
  co_return run(*shared->backend, *shared->prompter, arguments);
}

// The knowledge layers block (database, files, engine, the user's dialog),
// so their calls run on the pool for blocking work when there is one.
asio::awaitable<ToolResult> run_backend_call(std::shared_ptr<KnowledgeTools::Shared> shared,
                                             std::optional<asio::any_io_executor> blocking, BackendCall run,
                                             json arguments) {
  // Without an executor the handler runs right here and holds up the calling thread until it is
  // done, including any wait for the user's decision.
  if (!blocking) co_return run(*shared->backend, *shared->prompter, arguments);
  // The caller's coroutine is suspended meanwhile and its thread stays free. An exception thrown
  // by the handler is rethrown at this co_await, so the optional is always filled when the next
  // line reads it.
  std::optional<ToolResult> answer = co_await asio::co_spawn(
      *blocking, run_on_this_thread(std::move(shared), run, std::move(arguments)), asio::use_awaitable);
  co_return std::move(answer).value();
}

}  // namespace

// This and the following methods hand their arguments to the service and return its answers and
// errors unchanged.
std::optional<ErrorEnvelope> ServiceKnowledgeBackend::unavailable() { return service_->knowledge_unavailable_message(); }

Result<ombrix::knowledge::KnowledgeSearchOutcome, ErrorEnvelope> ServiceKnowledgeBackend::search(
    const std::string& query, std::size_t limit) {
  return service_->search(query, limit);
}

Result<ombrix::knowledge::LibraryPage, ErrorEnvelope> ServiceKnowledgeBackend::list_documents(std::int64_t offset,
                                                                                             std::int64_t limit) {
  return service_->library_page(offset, limit);
}

Result<std::optional<ombrix::knowledge::LibraryDocument>, ErrorEnvelope> ServiceKnowledgeBackend::find_document(
    const std::string& doc_id) {
  return service_->find_document(doc_id);
}

// Asks for no confirmation itself; the caller must already have it, as delete_tool does.
Status<ErrorEnvelope> ServiceKnowledgeBackend::delete_document(const std::string& doc_id) {
  return service_->delete_confirmed(doc_id);
}

Result<ombrix::knowledge::AiIngest, ErrorEnvelope> ServiceKnowledgeBackend::ingest_path(
    const std::filesystem::path& path) {
  return service_->ingest_ai_file(path);
}

Result<ombrix::knowledge::AiIngest, ErrorEnvelope> ServiceKnowledgeBackend::ingest_content(const std::string& title,
                                                                                          const std::string& content) {
  return service_->ingest_ai_content(title, content);
}

// The list is built on the first call and shared from then on, so the returned reference stays
// valid. The keys repeat the tool names of kTools by hand.
const std::vector<std::pair<std::string_view, const EmbeddedSchema*>>& knowledge_tool_schemas() {
  static const std::vector<std::pair<std::string_view, const EmbeddedSchema*>> schemas = {
      {"knowledge.list.input", &kListInput},     {"knowledge.list.output", &kListOutput},
      {"knowledge.search.input", &kSearchInput}, {"knowledge.search.output", &kSearchOutput},
      {"knowledge.read.input", &kReadInput},     {"knowledge.read.output", &kReadOutput},
      {"knowledge.ingest.input", &kIngestInput}, {"knowledge.ingest.output", &kIngestOutput},
      {"knowledge.delete.input", &kDeleteInput}, {"knowledge.delete.output", &kDeleteOutput},
  };
  return schemas;
}

KnowledgeTools::KnowledgeTools(std::shared_ptr<KnowledgeToolBackend> backend,
                               std::shared_ptr<const std::atomic<bool>> ai_connection,
                               std::shared_ptr<DeletePrompter> prompter, std::optional<asio::any_io_executor> blocking)
    : shared_(std::make_shared<Shared>(Shared{std::move(backend), std::move(prompter)})),
      ai_connection_(std::move(ai_connection)),
      blocking_(std::move(blocking)) {
  // Checking at construction brings a faulty schema to light when the group is set up and not at
  // the first call that uses it.
  check_embedded_schemas(knowledge_tool_schemas());
}

// The descriptors come from the table alone. Neither the AI connection flag nor the backend is
// consulted, so the tools are listed even when calls to them would be refused.
asio::awaitable<Result<std::vector<ToolDescriptor>, HubError>> KnowledgeTools::list_tools() {
  std::vector<ToolDescriptor> descriptors;
  for (const Tool& tool : kTools) {
    descriptors.push_back(
        tool_descriptor(std::string(tool.name), std::string(tool.description), *tool.input, *tool.output));
  }
  co_return descriptors;
}

asio::awaitable<Result<ToolCallOutput, HubError>> KnowledgeTools::call_tool(ToolCallRequest request) {
  const Tool* tool = nullptr;
  for (const Tool& candidate : kTools) {
    if (candidate.name == request.tool) tool = &candidate;
  }
  // Decided before the gate is built, so an unknown name gets ToolNotFound whatever the state of
  // the AI connection.
  if (tool == nullptr) co_return make_err(HubError::make(HubErrorCode::ToolNotFound));
  // The gate receives the shared flag itself and not a copy of its present value, so a later
  // change of the switch remains visible through it.
  ToolGate gate{ai_connection_, user_message(McpMessageKey::ai_connection_off_no_knowledge_tools)};
  ToolContract contract{tool->input, tool->output, false, kToolJsonCap};
  // A named local, not a temporary inside the co_await expression: g++ 12
  // destroys such temporaries twice.
  ToolWork work = [shared = shared_, blocking = blocking_, run = tool->run](json arguments) {
    // The lambda is an ordinary function that copies its captures into the coroutine's by-value
    // parameters. Were it a coroutine itself, its captures would dangle once the lambda was
    // destroyed while the call was suspended.
    return run_backend_call(shared, blocking, run, std::move(arguments));
  };
  auto output = co_await run_tool_frame(gate, contract, std::move(request.arguments), std::move(work));
  co_return output;
}

// Returns a default-constructed state without asking the backend, so it says nothing about whether
// the knowledge runtime is ready.
asio::awaitable<IntegrationHealth> KnowledgeTools::health() { co_return IntegrationHealth{}; }

// Cancels nothing and waits for nothing. Calls still in progress hold their own reference to the
// shared backend and prompter and can finish after this returns.
asio::awaitable<Status<HubError>> KnowledgeTools::shutdown() { co_return Unit{}; }

}  // namespace ombrix::mcp
