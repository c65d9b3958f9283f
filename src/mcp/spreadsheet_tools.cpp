/*
 * Offers the spreadsheet tools as a fixed table that pairs each name with its schemas and a
 * function calling the workbook adapter. call_tool looks the name up, gathers what the work needs
 * into a Context and passes both to the shared tool frame. The work first tries the tool's
 * non-blocking route, if it has one, and otherwise runs the adapter call on the blocking pool. The
 * schemas are constants built from one another at start-up, so a text must be defined above
 * whatever uses it. The kept listing is the one piece of state that calls change in this code.
 */
#include "mcp/spreadsheet_tools.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_writer.h"
#include "mcp/audit.h"
#include "mcp/mcp_messages.h"
#include "mcp/tool_frame.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"
#include "wire_records/mcp_tool_inputs.h"
#include "spreadsheet_host/edit_operations.h"

namespace ombrix::mcp {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// --- Schemas ---

// A text of 1 to 128 characters: workbook and sheet ids, A1 ranges.
const std::string kShortTextSchema = R"json({
 "type": "string",
 "minLength": 1,
 "maxLength": 128
})json";

// The parts of a cell style's schema, as the operations' descriptions give
// them: the two switches, the alignments with the wrap switch, and the one
// border edge a style may name, as the definition its four sides refer to.
const std::string kBoldItalicMembers{sheet_op::kBoldItalicStyleMembers};
const std::string kAlignmentMembers{sheet_op::kAlignmentStyleMembers};
const std::string kBorderEdgeDefinitions{sheet_op::kBorderEdgeDefinitions};

// Closed and without properties, so any argument at all is refused.
const EmbeddedSchema kListInput(R"json({
 "type": "object",
 "additionalProperties": false,
 "properties": {}
})json");

// Entries are checked to be objects and no further, so the optional saveState that workbook_json
// may add passes.
const EmbeddedSchema kListOutput(R"json({
 "type": "object",
 "additionalProperties": false,
 "required": [
  "workbooks"
 ],
 "properties": {
  "workbooks": {
   "type": "array",
   "items": {
    "type": "object"
   }
  }
 }
})json");

const EmbeddedSchema kCreateInput(R"json({
 "type": "object",
 "additionalProperties": false,
 "required": [
  "displayName"
 ],
 "properties": {
  "displayName": {
   "type": "string",
   "minLength": 1,
   "maxLength": 100
  }
 }
})json");

const EmbeddedSchema kCreateOutput(R"json({
 "type": "object",
 "additionalProperties": false,
 "required": [
  "workbook"
 ],
 "properties": {
  "workbook": {
   "type": "object"
  }
 }
})json");

// The shared text is spliced in as the value of workbookId, so the literals around it must supply
// the comma or brace that follows. Objects at namespace scope in one file are initialised from top
// to bottom, which is why the text comes before the schema made from it.
const std::string kOpenInputText = std::string(R"json({
 "type": "object",
 "additionalProperties": false,
 "required": [
  "workbookId"
 ],
 "properties": {
  "workbookId": )json") +
    kShortTextSchema +
    R"json(
 }
})json";
const EmbeddedSchema kOpenInput(kOpenInputText);

const EmbeddedSchema kOpenOutput(R"json({
 "type": "object",
 "additionalProperties": false,
 "required": [
  "workbook",
  "sessionReady"
 ],
 "properties": {
  "workbook": {
   "type": "object"
  },
  "sessionReady": {
   "type": "boolean"
  }
 }
})json");

// sheetId, rowLimit and the two switches are optional. The rowLimit maximum of 1000 matches the
// maxItems of the result's matrices, so the two have to change together.
const std::string kReadInputText = std::string(R"json({
 "type": "object",
 "additionalProperties": false,
 "required": [
  "workbookId",
  "range"
 ],
 "properties": {
  "workbookId": )json") +
    kShortTextSchema +
    R"json(,
  "sheetId": )json" +
    kShortTextSchema +
    R"json(,
  "range": )json" +
    kShortTextSchema +
    R"json(,
  "rowLimit": {
   "type": "integer",
   "minimum": 1,
   "maximum": 1000
  },
  "includeFormulas": {
   "type": "boolean",
   "description": "Optional projection switch (default false): also return the formulas matrix (formula text per cell, null on non-formula cells)."
  },
  "includeStyles": {
   "type": "boolean",
   "description": "Optional projection switch (default false): also return the styles matrix (effective cell style per cell, null on default-styled cells)."
  }
 }
})json";
const EmbeddedSchema kReadInput(kReadInputText);

// formulas and styles are missing from the required list, so a read with both switches off passes.
// The border references are absolute paths from the schema's root, and oneOf/1 in them means the
// second alternative, the style object. Reordering the alternatives or nesting this schema
// elsewhere would break them. The spliced member texts come without enclosing braces, and the
// border text has to supply the borderEdge definition that the paths end in.
const std::string kReadOutputText = std::string(R"json({
 "type": "object",
 "additionalProperties": false,
 "required": [
  "workbookId",
  "workbookVersion",
  "range",
  "values"
 ],
 "properties": {
  "workbookId": {
   "type": "string"
  },
  "workbookVersion": {
   "type": "integer"
  },
  "range": {
   "type": "string"
  },
  "values": {
   "type": "array",
   "maxItems": 1000,
   "items": {}
  },
  "formulas": {
   "type": "array",
   "maxItems": 1000,
   "description": "Optional matrix present only when includeFormulas is true: formula text per cell, null on non-formula/blank cells.",
   "items": {
    "type": "array",
    "items": {
     "type": [
      "string",
      "null"
     ]
    }
   }
  },
  "styles": {
   "type": "array",
   "maxItems": 1000,
   "description": "Optional matrix present only when includeStyles is true: effective cell style per cell, null on default-styled cells.",
   "items": {
    "type": "array",
    "items": {
     "oneOf": [
      {
       "type": "null"
      },
      {
       "type": "object",
       "additionalProperties": false,
       "properties": {
        )json") +
    kBoldItalicMembers +
    R"json(,
        "fontSize": {
         "type": "number"
        },
        "fontFamily": {
         "type": "string"
        },
        "textColor": {
         "type": "string"
        },
        "backgroundColor": {
         "type": "string"
        },
        )json" +
    kAlignmentMembers +
    R"json(,
        "border": {
         "type": "object",
         "additionalProperties": false,
         )json" +
    kBorderEdgeDefinitions +
    R"json(,
         "properties": {
          "top": {
           "$ref": "#/properties/styles/items/items/oneOf/1/properties/border/definitions/borderEdge"
          },
          "right": {
           "$ref": "#/properties/styles/items/items/oneOf/1/properties/border/definitions/borderEdge"
          },
          "bottom": {
           "$ref": "#/properties/styles/items/items/oneOf/1/properties/border/definitions/borderEdge"
          },
          "left": {
           "$ref": "#/properties/styles/items/items/oneOf/1/properties/border/definitions/borderEdge"
          }
         }
        }
       }
      }
     ]
    }
   }
  }
 }
})json";
const EmbeddedSchema kReadOutput(kReadOutputText);

// "15-op operations: cell.set, …, sheet.remove": the public kinds in the
// order their descriptions give.
std::string public_kind_list() {
  const auto names = ApplyOp::public_names();
  // The count follows the list of names. The tool's description in kTools spells out the number
  // and the kinds as fixed text, so a new kind needs an edit there as well.
  std::string text = std::to_string(names.size()) + "-op operations: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  return text;
}

// The batch around the items, whose schemas the kinds' descriptions give.
const std::string kApplyOperationsEnvelopeText = std::string(R"json({
 "type": "object",
 "additionalProperties": false,
 "required": [
  "workbookId",
  "expectedWorkbookVersion",
  "atomic",
  "operations"
 ],
 "properties": {
  "workbookId": )json") +
    kShortTextSchema +
    R"json(,
  "sheetId": {
   "type": "string",
   "minLength": 1,
   "maxLength": 128,
   "description": "Optional request-level sheet targeting. P0 data reads/writes only land on the first default worksheet: omit it, or pass the default sheet id. Structural ops (sheet.rename/sheet.remove/sheet.create) target via their own operation fields instead."
  },
  "expectedWorkbookVersion": {
   "type": "integer"
  },
  "atomic": {
   "description": "Atomic execution is mandatory. Canonical MCP JSON uses boolean true; the exact string \"true\" is accepted for DeepSeek harness compatibility and normalized before domain execution.",
   "anyOf": [
    {
     "const": true
    },
    {
     "const": "true"
    }
   ]
  },
  "operations": {
   "type": "array",
   "minItems": 1,
   "maxItems": 1000,
   "description": "Atomic all-or-nothing batch of closed )json" +
    public_kind_list() + R"json(. 排版美学黄金法则（生成商务表格时遵循）：1) 表头行用深色底 + 白色加粗居中文字，并用 sheet.freeze(frozenRows=1, frozenColumns=0) 冻结首行；2) 文本列左对齐、数值/金额列右对齐（horizontalAlign）；3) 金额/数量列保持千分位可读格式，底部用 formula.set 写 =SUM(...) 合计；4) 数据区用细边框网格（border.style=\"thin\"）区分行列；5) 主标题行用 range.merge 合并居中；6) 同类区域用一条 range.style 批量设置，避免逐单元格样式操作。推荐商务配色预设：Corporate Navy（表头 #1E3A8A 底 + #FFFFFF 白色粗体文字，斑马纹行 #EFF6FF）；Slate Graphite（表头 #374151 底 + #F9FAFB 文字，边框 #D1D5DB）；Emerald（表头 #065F46 底 + #ECFDF5 文字，强调色 #10B981）；Royal Blue（表头 #1D4ED8 底 + #DBEAFE 文字）。工作表定向边界：数据读写（cell.*/range.*/formula.set/行列增删/sheet.freeze）固定落在第一张默认工作表；sheet.rename/sheet.remove 按各自操作的 sheetId 字段定向；sheet.create 只新建工作表（新表不承担 MCP 数据读写），必须单独或作为纯 create 批次提交；禁止删除默认（第一张）工作表。",
   "items": {}
  }
 }
})json";

std::string apply_operations_input_text() {
  // The envelope holds an empty items schema, which is replaced here by one alternative for each
  // public operation kind. Parsing and writing again also sorts the members by name, as nlohmann's
  // default object type does, so the result does not keep the literal's order. This runs during
  // start-up, where malformed text would throw and end the program.
  nlohmann::json schema = nlohmann::json::parse(kApplyOperationsEnvelopeText);
  schema["properties"]["operations"]["items"] = nlohmann::json::object({{"oneOf", ApplyOp::public_item_schemas()}});
  return schema.dump(1);
}

const std::string kApplyOperationsInputText = apply_operations_input_text();
const EmbeddedSchema kApplyOperationsInput(kApplyOperationsInputText);

// The five required members are exactly those apply_tool returns. The schema is closed, so a
// member added there has to be added here too.
const EmbeddedSchema kApplyOperationsOutput(R"json({
 "type": "object",
 "additionalProperties": false,
 "required": [
  "requestId",
  "workbookId",
  "workbookVersion",
  "operationCount",
  "saveState"
 ],
 "properties": {
  "requestId": {
   "type": "string"
  },
  "workbookId": {
   "type": "string"
  },
  "workbookVersion": {
   "type": "integer"
  },
  "operationCount": {
   "type": "integer"
  },
  "saveState": {
   "type": "string"
  }
 }
})json");

const std::string kOpenBrowserInputText = std::string(R"json({
 "type": "object",
 "additionalProperties": false,
 "required": [
  "workbookId"
 ],
 "description": "Closed input for spreadsheet.open_browser. The workbook must exist before a one-time browser navigation nonce is issued.",
 "properties": {
  "workbookId": )json") +
    kShortTextSchema +
    R"json(
 }
})json";
const EmbeddedSchema kOpenBrowserInput(kOpenBrowserInputText);

// The pattern accepts two origins: the fixed loopback one over http, or an https host of at least
// two dot-separated labels without a port. The nonce must be exactly 64 lowercase hexadecimal
// digits. Whatever the link issuer returns has to fit this, so a change of port, path or nonce
// length must be made in both places.
const std::string kOpenBrowserOutputText = std::string(R"json({
 "type": "object",
 "additionalProperties": false,
 "required": [
  "workbookId",
  "displayName",
  "browserUrl"
 ],
 "description": "Closed result for spreadsheet.open_browser. browserUrl is the complete navigation URL carrying a one-time nonce; loopback when the tunnel is off/not Ready, `https://<tunnel-host>` sharing the same snapshot authority as the WS Origin allowlist when the tunnel is Ready. It is not an MCP session token and the service does not open a browser.",
 "properties": {
  "workbookId": )json") +
    kShortTextSchema +
    R"json(,
  "displayName": {
   "type": "string",
   "minLength": 1,
   "maxLength": 100,
   "description": "Workbook display name after trimming leading/trailing U+0020. Length 1–100 Unicode characters. Uniqueness is case-sensitive (COLLATE BINARY) on the trimmed value."
  },
  "browserUrl": {
   "type": "string",
   "minLength": 1,
   "maxLength": 2048,
   "pattern": "^(http://127[.]0[.]0[.]1:17688|https://[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(\\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)+)/sheets/open[?]nonce=[0-9a-f]{64}$"
  }
 }
})json";
const EmbeddedSchema kOpenBrowserOutput(kOpenBrowserOutputText);

using ToolResult = Result<json, ErrorEnvelope>;

template <typename T>
Result<T, ErrorEnvelope> read_input(const json& arguments) {
  auto record = from_json_value<T>(arguments);
  // Every failed conversion is reported as a wrong type at the root, whichever member caused it;
  // the converter's own error is not passed on.
  if (!record) return make_err(schema_violation_error(invalid_type_violation("/")));
  return std::move(record).value();
}

// Member by member, the texts moved in: a listing answers this for every
// workbook on every call.
json workbook_json(spreadsheet_host::McpWorkbookEntry entry) {
  json object = json::object();
  object["workbookId"] = std::move(entry.workbook_id);
  object["displayName"] = std::move(entry.display_name);
  object["workbookVersion"] = entry.workbook_version;
  object["updatedAt"] = std::move(entry.updated_at);
  // Left out, not written as null, when the entry has no save state.
  if (entry.save_state) object["saveState"] = std::move(*entry.save_state);
  return object;
}

}  // namespace

// The last listing answered from rows already read, with the text of its
// whole result, checked and written: a listing of the same entries answers
// those bytes without building, checking and writing them again. Any
// thread may use it; the lock is held only to copy or replace the pointer.
class SpreadsheetTools::KeptListing {
 public:
  // Shared as a pointer to const and replaced as a whole, so entries and text always belong
  // together and can be read without the lock.
  struct Text {
    std::vector<spreadsheet_host::McpWorkbookEntry> entries;
    // Has its own shared ownership, so an answer can go on using the text after a newer listing
    // has taken its place.
    std::shared_ptr<const std::string> text;
  };

  std::shared_ptr<const Text> get() const {
    std::lock_guard lock(mutex_);
    // Null until the first listing has been kept. The copied pointer keeps the object alive for
    // the caller after the lock is released.
    return kept_;
  }
  void keep(std::shared_ptr<const Text> text) {
    std::lock_guard lock(mutex_);
    // When two calls race, the later one wins. Either listing is usable, since a reader compares
    // the entries before using the text.
    kept_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Text> kept_;
};

// What one call's work may use besides its arguments.
struct SpreadsheetTools::Context {
  std::shared_ptr<spreadsheet_host::WorkbookAdapter> adapter;
  // Shared with the outside, so its value can change while a call is waiting or running.
  std::shared_ptr<const std::atomic<bool>> ai_connection;
  // The group's own issuer and kept listing: the group outlives every call
  // it runs.
  const BrowserLinkIssuer* link_issuer = nullptr;
  KeptListing* kept_listing = nullptr;
  std::string request_id;

  // A missing flag counts as off.
  bool ai_connection_on() const { return ai_connection && ai_connection->load(); }
};

namespace {

using Context = SpreadsheetTools::Context;

using WorkAnswer = Result<ToolWorkAnswer, ErrorEnvelope>;

// Takes the entries by value: list_tool moves its rows in, while the non-blocking route passes a
// copy because it still needs them for the kept listing.
json listing_json(std::vector<spreadsheet_host::McpWorkbookEntry> entries) {
  json workbooks = json::array();
  // json has no reserve of its own, so the underlying array is reached to allocate once for all
  // workbooks.
  workbooks.get_ref<json::array_t&>().reserve(entries.size());
  for (auto& entry : entries) workbooks.push_back(workbook_json(std::move(entry)));
  json listing = json::object();
  listing["workbooks"] = std::move(workbooks);
  return listing;
}

ToolResult list_tool(const Context& context, const json& arguments) {
  if (auto input = read_input<EmptyInput>(arguments); !input) return make_err(input.error());
  auto entries = context.adapter->list();
  if (!entries) return make_err(entries.error());
  return listing_json(std::move(entries).value());
}

// A listing of rows already read needs neither the database nor a pool
// thread; a refused input or a listing that must be read goes the blocking
// way, so its answer is the one list_tool gives. The same entries as the
// kept listing's answer its text; other entries are checked and written
// here, as the frame would, and kept when they pass. A listing the output
// check refuses goes to the frame as a value, to be refused there.
std::optional<WorkAnswer> list_tool_without_blocking(const Context& context, const json& arguments) {
  if (!read_input<EmptyInput>(arguments)) return std::nullopt;
  // Nothing here means that the rows would have to be read first, which is left to list_tool on
  // the blocking route.
  auto entries = context.adapter->list_without_blocking();
  if (!entries) return std::nullopt;
  // Equal entries are the whole test for reuse; there is no expiry or version to maintain. The
  // comparison runs outside the lock, on the object that the copied pointer keeps alive.
  if (auto kept = context.kept_listing->get(); kept && kept->entries == *entries) {
    // The value stays null because the finished text is the answer. The routes that return a value
    // leave the text null instead.
    return WorkAnswer(ToolWorkAnswer{json(), kept->text});
  }
  json listing = listing_json(*entries);
  if (!validate_tool_output(kListOutput, listing)) return WorkAnswer(ToolWorkAnswer{std::move(listing), nullptr});
  // This covers the entire tool result around the listing, not the listing alone, so a later hit
  // has nothing left to wrap.
  auto text = std::make_shared<const std::string>(checked_tool_call_result_text(to_json_text(listing)));
  using Kept = SpreadsheetTools::KeptListing::Text;
  // The text pointer is copied into the kept object here and moved into the answer on the next
  // line; swapping the two steps would keep a null text. The entries can be moved, since the
  // listing was built from a copy.
  context.kept_listing->keep(std::make_shared<const Kept>(Kept{std::move(*entries), text}));
  return WorkAnswer(ToolWorkAnswer{json(), std::move(text)});
}

ToolResult create_tool(const Context& context, const json& arguments) {
  auto input = read_input<spreadsheet::CreateInput>(arguments);
  if (!input) return make_err(input.error());
  auto created = context.adapter->create(input->display_name);
  if (!created) return make_err(created.error());
  // A braced list of pairs that start with a string becomes a JSON object in nlohmann's json, so
  // this is an object with one member, not an array.
  return json{{"workbook", workbook_json(*created)}};
}

ToolResult open_tool(const Context& context, const json& arguments) {
  auto input = read_input<spreadsheet::OpenInput>(arguments);
  if (!input) return make_err(input.error());
  auto opened = context.adapter->open(input->workbook_id);
  if (!opened) return make_err(opened.error());
  return json{{"workbook", workbook_json(opened->workbook)}, {"sessionReady", opened->session_ready}};
}

ToolResult read_tool(const Context& context, const json& arguments) {
  auto input = read_input<spreadsheet::ReadInput>(arguments);
  if (!input) return make_err(input.error());
  spreadsheet_host::RangeReadRequest request;
  request.workbook_id = input->workbook_id;
  request.sheet_id = input->sheet_id;
  request.range = input->range;
  // Without a rowLimit the request keeps the default it was constructed with.
  if (input->row_limit) request.row_limit = *input->row_limit;
  request.include_formulas = input->include_formulas.value_or(false);
  request.include_styles = input->include_styles.value_or(false);
  // The adapter's JSON is passed on as it is, so its members have to fit kReadOutput.
  return context.adapter->read(request);
}

ToolResult apply_tool(const Context& context, const json& arguments) {
  auto input = read_input<spreadsheet::ApplyInput>(arguments);
  if (!input) return make_err(input.error());
  spreadsheet_host::McpApplyRequest request;
  request.request_id = context.request_id;
  // Derived from the request's id, so request "42" gets the operation id "mcp-42", and calls with
  // different request ids get different operation ids.
  request.operation_id = "mcp-" + context.request_id;
  request.workbook_id = std::move(input->workbook_id);
  request.operations = std::move(input->operations);
  request.sheet_id = std::move(input->sheet_id);
  request.expected_workbook_version = input->expected_workbook_version;
  // The adapter is given the batch this check returns, not the raw request, so a refused request
  // ends before any workbook is touched. The request is moved in and must not be used afterwards.
  auto batch = spreadsheet_host::check_mcp_apply_request(std::move(request));
  if (!batch) return make_err(std::move(batch).error());
  // The first gate is fixed at true. The second reads the flag now, when the work runs, so a
  // change made while the call waited for a pool thread is still noticed.
  const spreadsheet_host::ApplyGates gates{true, context.ai_connection_on()};
  auto outcome = context.adapter->apply_operations(*batch, gates);
  if (!outcome) return make_err(outcome.error());
  return json{{"requestId", outcome->request_id},
              {"workbookId", outcome->workbook_id},
              {"workbookVersion", outcome->workbook_version},
              {"operationCount", outcome->operation_count},
              {"saveState", outcome->save_state}};
}

ToolResult open_browser_tool(const Context& context, const json& arguments) {
  auto input = read_input<spreadsheet::OpenBrowserInput>(arguments);
  if (!input) return make_err(input.error());
  // Opening comes before the link is issued, so an id the adapter refuses never gets a link.
  auto opened = context.adapter->open(input->workbook_id);
  if (!opened) return make_err(opened.error());
  // Tests the issuer behind the pointer. The pointer itself is set for every call by call_tool,
  // but the group may have been built with an empty issuer.
  if (!*context.link_issuer) {
    return make_err(
        ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(McpMessageKey::viewer_service_not_ready), user_message(SpreadsheetHostMessageKey::wait_for_runtime)));
  }
  auto url = (*context.link_issuer)(opened->workbook.workbook_id);
  if (!url) return make_err(url.error());
  return json{{"workbookId", opened->workbook.workbook_id},
              {"displayName", opened->workbook.display_name},
              {"browserUrl", *url}};
}

}  // namespace

// A row of the tool table. It holds views, pointers to the schemas above and plain function
// pointers, so a coroutine can copy what it needs from it cheaply and without tying itself to a
// capture.
struct SpreadsheetTools::Tool {
  // The name without the "spreadsheet." prefix that the keys in spreadsheet_tool_schemas carry;
  // call_tool compares it with the requested name as it stands.
  std::string_view name;
  std::string_view description;
  const EmbeddedSchema* input;
  const EmbeddedSchema* output;
  ToolResult (*run)(const Context&, const json&);
  // Set for apply_operations, whose schema also takes the text "true" for atomic.
  bool accepts_atomic_text = false;
  // Answers on the calling thread when it can do so without blocking.
  std::optional<WorkAnswer> (*run_without_blocking)(const Context&, const json&) = nullptr;
};

namespace {

// The order here is the order in which list_tools answers. A new tool also needs its two schemas
// entered in spreadsheet_tool_schemas, because the check at construction goes through that list
// and not this table.
const SpreadsheetTools::Tool kTools[] = {
    {"create", "Create a uniquely named workbook and its first complete snapshot.", &kCreateInput, &kCreateOutput,
     create_tool},
    {"list", "List known workbooks without internal paths.", &kListInput, &kListOutput, list_tool, false,
     list_tool_without_blocking},
    {"open", "Load or attach the named workbook session. sessionReady may be true without a visible Sheets window.",
     &kOpenInput, &kOpenOutput, open_tool},
    {"read",
     "Read the default worksheet range. Rejects more than 1000 rows or a 1 MiB serialized response. Optional "
     "includeFormulas/includeStyles also project formulas/styles matrices (default false).",
     &kReadInput, &kReadOutput, read_tool},
    {"apply_operations",
     "Atomically apply the closed 15-op batch (cell.set, cell.clear, range.write, formula.set, range.style, "
     "range.merge, range.unmerge, sheet.freeze, row/column insert/delete, sheet.rename, sheet.create, sheet.remove) "
     "through the write coordinator. Follow the typography guidelines and color presets embedded in the operations "
     "schema description.",
     &kApplyOperationsInput, &kApplyOperationsOutput, apply_tool, true},
    {"open_browser",
     "Create a one-time loopback URL for the read-only Sheets browser viewer. The service does not open a browser.",
     &kOpenBrowserInput, &kOpenBrowserOutput, open_browser_tool},
};

using AdapterCall = ToolResult (*)(const Context&, const json&);
using ImmediateCall = std::optional<WorkAnswer> (*)(const Context&, const json&);

// Coroutines of their own, not capturing lambdas: their parameters live in
// their frames for as long as they run.
asio::awaitable<std::optional<ToolResult>> run_on_this_thread(Context context, AdapterCall run, json arguments) {
  // There is no suspension inside, so the call holds one thread of the executor it was spawned on
  // from start to end.
  co_return run(context, arguments);
}

WorkAnswer work_answer(ToolResult result) {
  // An error is passed through. A value goes out with a null text, unlike a kept listing, which
  // brings its text along.
  if (!result) return make_err(std::move(result).error());
  return ToolWorkAnswer{std::move(result).value(), nullptr};
}

// The adapter blocks on the engine, the disk and the database, so its calls
// run on the pool for blocking work when there is one. The answer travels
// in an optional: co_spawn needs a value it can default-construct.
asio::awaitable<WorkAnswer> run_adapter_call(Context context, std::optional<asio::any_io_executor> blocking,
                                             AdapterCall run, ImmediateCall run_now, json arguments) {
  // Tried on the calling thread before any switch to the pool. It receives context and arguments
  // by const reference, so both are still intact for the normal route when it returns nothing.
  if (run_now != nullptr) {
    if (auto answer = run_now(context, arguments)) co_return std::move(*answer);
  }
  // Without a pool the adapter call runs right here and holds up this thread until it is done.
  if (!blocking) co_return work_answer(run(context, arguments));
  // Context and arguments move into the spawned coroutine's frame and must not be used after this.
  // With use_awaitable this coroutine then resumes on its own executor, not on the pool.
  std::optional<ToolResult> answer = co_await asio::co_spawn(
      *blocking, run_on_this_thread(std::move(context), run, std::move(arguments)), asio::use_awaitable);
  // The optional is filled whenever this line is reached: the spawned coroutine returns a result
  // on its one path, and an exception thrown in it is rethrown at the co_await above.
  co_return work_answer(std::move(answer).value());
}

}  // namespace

const std::vector<std::pair<std::string_view, const EmbeddedSchema*>>& spreadsheet_tool_schemas() {
  // Built on the first call and kept for the life of the program, which is why a reference can be
  // returned. The pointers lead to the constants above.
  static const std::vector<std::pair<std::string_view, const EmbeddedSchema*>> schemas = {
      {"spreadsheet.create.input", &kCreateInput},
      {"spreadsheet.create.output", &kCreateOutput},
      {"spreadsheet.list.input", &kListInput},
      {"spreadsheet.list.output", &kListOutput},
      {"spreadsheet.open.input", &kOpenInput},
      {"spreadsheet.open.output", &kOpenOutput},
      {"spreadsheet.read.input", &kReadInput},
      {"spreadsheet.read.output", &kReadOutput},
      {"spreadsheet.apply_operations.input", &kApplyOperationsInput},
      {"spreadsheet.apply_operations.output", &kApplyOperationsOutput},
      {"spreadsheet.open_browser.input", &kOpenBrowserInput},
      {"spreadsheet.open_browser.output", &kOpenBrowserOutput},
  };
  return schemas;
}

SpreadsheetTools::SpreadsheetTools(std::shared_ptr<spreadsheet_host::WorkbookAdapter> adapter,
                                   std::shared_ptr<const std::atomic<bool>> ai_connection,
                                   std::optional<asio::any_io_executor> blocking, BrowserLinkIssuer link_issuer)
    : adapter_(std::move(adapter)),
      ai_connection_(std::move(ai_connection)),
      blocking_(std::move(blocking)),
      link_issuer_(std::move(link_issuer)),
      kept_listing_(std::make_shared<KeptListing>()) {
  // Goes over the schemas each time a group is constructed, before it can take a call.
  check_embedded_schemas(spreadsheet_tool_schemas());
}

asio::awaitable<Result<std::vector<ToolDescriptor>, HubError>> SpreadsheetTools::list_tools() {
  std::vector<ToolDescriptor> descriptors;
  for (const Tool& tool : kTools) {
    descriptors.push_back(tool_descriptor(std::string(tool.name), std::string(tool.description), *tool.input,
                                          *tool.output));
  }
  co_return descriptors;
}

asio::awaitable<Result<ToolCallOutput, HubError>> SpreadsheetTools::call_tool(ToolCallRequest request) {
  const Tool* tool = nullptr;
  for (const Tool& candidate : kTools) {
    // The loop runs on after a match, which is harmless to the result because the names in the
    // table are all different.
    if (candidate.name == request.tool) tool = &candidate;
  }
  if (tool == nullptr) co_return make_err(HubError::make(HubErrorCode::ToolNotFound));
  // The gate shares the flag itself and not a reading of it, along with the message for when the
  // connection is off.
  ToolGate gate{ai_connection_, user_message(McpMessageKey::ai_connection_off_no_sheet_tools)};
  ToolContract contract{tool->input, tool->output, tool->accepts_atomic_text};
  // Holds plain pointers to this object's issuer and kept listing, and takes the request id by
  // move; the arguments are left in the request for the frame call below.
  Context context{adapter_, ai_connection_, &link_issuer_, kept_listing_.get(), std::move(request.request_id)};
  // A named local, not a temporary inside the co_await expression: g++ 12
  // destroys such temporaries twice. The frame runs the work once, so its
  // captures move on into the call rather than being copied.
  TextToolWork work = [context = std::move(context), blocking = blocking_, run = tool->run,
                   run_now = tool->run_without_blocking](json arguments) mutable {
    // The lambda is not a coroutine. It moves its captures into the parameters of
    // run_adapter_call, whose frame then owns them, so the running call does not depend on the
    // lambda staying alive. It also means that a second invocation would find an empty context.
    return run_adapter_call(std::move(context), std::move(blocking), run, run_now, std::move(arguments));
  };
  auto output = co_await run_tool_frame(gate, contract, std::move(request.arguments), std::move(work));
  co_return output;
}

// Answers a default-constructed health record without asking the adapter.
asio::awaitable<IntegrationHealth> SpreadsheetTools::health() { co_return IntegrationHealth{}; }

// Reports success at once and leaves the adapter, the pool and the kept listing as they are.
asio::awaitable<Status<HubError>> SpreadsheetTools::shutdown() { co_return Unit{}; }

}  // namespace ombrix::mcp
