/*
 * Carries a request out as one line of text and brings an answer line back as a value or a
 * SidecarError. On the way out, build_request_line looks up the method's wire name and serializes
 * it with the id and params. On the way in, read_wire_response accepts either answer shape and
 * hands the members to assemble for checking, and wire_response_into_result then sorts a readable
 * answer into success or a kind of failure. The id counter is the one piece of changing state.
 */
#include "spreadsheet_host/engine_protocol.h"

#include <array>

#include "core/json_parse.h"
#include "spreadsheet_host/engine_request.h"

namespace ombrix::spreadsheet_host {
namespace {

// Indexed by the number of a SidecarMethod, so both lists must change together: EngineApply is 13
// and finds "engine_apply" there.
constexpr std::array<std::string_view, 20> kMethodNames = {
    "open",          "read_range",     "close",        "read_media",        "read_formula_cells",
    "cancel",        "archive_manifest", "read_entries", "scan_entries",    "convert_workbook",
    "save_archive",  "recalc_cells",   "engine_open",  "engine_apply",      "engine_read",
    "engine_history", "engine_close",  "engine_invalidate", "engine_export_archive", "engine_style_scan",
};

std::string_view kind_name(SidecarError::Kind kind) {
  switch (kind) {
    case SidecarError::Kind::InvalidRequest: return "InvalidRequest";
    case SidecarError::Kind::Engine: return "Engine";
    case SidecarError::Kind::Timeout: return "Timeout";
    case SidecarError::Kind::Crashed: return "Crashed";
    case SidecarError::Kind::Unavailable: return "Unavailable";
  }
  // Reached only by a value outside the enumerators.
  return "Unavailable";
}

std::optional<std::uint8_t> read_version(const nlohmann::json& value) {
  // The parser stores 1 as unsigned but -1 as signed and 1.0 as a float, so the last two are
  // refused.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  // Checked before narrowing, since 256 would otherwise turn into version 0.
  if (number > 255) return std::nullopt;
  return static_cast<std::uint8_t>(number);
}

// A null error reads as none; an object needs both texts. An operation
// index that is no unsigned number is ignored: it only adds detail.
std::optional<std::optional<WireError>> read_error(const nlohmann::json& value) {
  // The outer optional says whether the member was readable, the inner one whether there is an
  // error; an empty outer value makes assemble drop the whole answer.
  if (value.is_null()) return std::optional<WireError>{};
  if (!value.is_object()) return std::nullopt;
  const auto code = value.find("code");
  const auto message = value.find("message");
  if (code == value.end() || message == value.end() || !code->is_string() || !message->is_string())
    return std::nullopt;
  WireError error{code->get<std::string>(), message->get<std::string>(), std::nullopt};
  if (const auto index = value.find("operationIndex"); index != value.end() && index->is_number_unsigned())
    error.operation_index = index->get<std::uint64_t>();
  return std::optional<WireError>{std::move(error)};
}

std::optional<WireResponse> assemble(const nlohmann::json* version, const nlohmann::json* request_id,
                                     const nlohmann::json* ok, const nlohmann::json* result,
                                     const nlohmann::json* error) {
  // A null pointer stands for a key the object form did not have.
  if (version == nullptr || request_id == nullptr || ok == nullptr) return std::nullopt;
  const auto number = read_version(*version);
  if (!number || !request_id->is_string() || !ok->is_boolean()) return std::nullopt;
  WireResponse response;
  response.version = *number;
  response.request_id = request_id->get<std::string>();
  response.ok = ok->get<bool>();
  if (result != nullptr && !result->is_null()) response.result = *result;
  if (error != nullptr) {
    auto read = read_error(*error);
    if (!read) return std::nullopt;
    response.error = std::move(*read);
  }
  return response;
}

// The pointer leads into the parsed object, which must outlive its use; assemble copies what it
// keeps.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::string_view sidecar_method_name(SidecarMethod method) {
  return kMethodNames[static_cast<std::size_t>(method)];
}

std::chrono::seconds sidecar_method_timeout(SidecarMethod method) {
  const auto number = static_cast<int>(method);
  // The range runs from ArchiveManifest (6) to EngineApply (13), so reordering the enum changes
  // time limits; EngineRead (14) gets 30 s.
  const bool slow = (number >= 6 && number <= 13) || method == SidecarMethod::EngineHistory ||
                    method == SidecarMethod::EngineExportArchive;
  return std::chrono::seconds(slow ? 180 : 30);
}

std::string SidecarError::debug_text() const {
  std::string text(kind_name(kind));
  // Dumping as JSON adds the quotes and escapes line breaks, keeping a code on one line.
  const auto quoted = [](const std::string& value) { return nlohmann::json(value).dump(); };
  if (kind == Kind::InvalidRequest || kind == Kind::Engine) text += "(" + quoted(code) + ")";
  if (kind == Kind::Timeout) text += " { request_id: " + quoted(request_id) + " }";
  return text;
}

std::optional<WireResponse> read_wire_response(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed) return std::nullopt;
  const nlohmann::json& value = parsed.value();
  if (value.is_array()) {
    // Unused places must still be sent as null: [1,"rq-1",true,null,null] reads, a three-element
    // array does not.
    if (value.size() != 5) return std::nullopt;
    return assemble(&value[0], &value[1], &value[2], &value[3], &value[4]);
  }
  // parse_json keeps the last of a repeated key; an answer that names a key
  // twice is ambiguous, so the line is dropped.
  if (!value.is_object() || top_level_key_repeats(line)) return std::nullopt;
  return assemble(member(value, "version"), member(value, "requestId"), member(value, "ok"),
                  member(value, "result"), member(value, "error"));
}

Result<nlohmann::json, SidecarError> wire_response_into_result(WireResponse response) {
  // The ok flag decides alone: an error sent beside it is ignored, and an absent result becomes
  // JSON null.
  if (response.ok) return response.result ? std::move(*response.result) : nlohmann::json(nullptr);
  if (!response.error) return make_err(SidecarError::invalid_request("invalid_request"));
  std::string code = std::move(response.error->code);
  // These codes reject the request itself; another code, such as "session_stale", becomes an
  // Engine error.
  const bool refused_request = code == "invalid_json" || code == "unsupported_version" || code == "invalid_request";
  SidecarError failed = refused_request ? SidecarError::invalid_request(std::move(code))
                                        : SidecarError::engine(std::move(code));
  failed.reason = std::move(response.error->message);
  failed.operation_index = response.error->operation_index;
  return make_err(std::move(failed));
}

std::string RequestIds::next_suffix() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Relaxed order is enough, because the atomic increment alone gives concurrent callers different
  // numbers.
  const std::uint64_t count = counter_.fetch_add(1, std::memory_order_relaxed);
  // A clock set before the epoch gives 0; the counter still tells apart ids with equal times, as
  // in "5-0" and "5-1".
  return std::to_string(nanos < 0 ? 0 : nanos) + "-" + std::to_string(count);
}

Result<std::string, SidecarError> build_request_line(SidecarMethod method, std::string_view request_id,
                                                     const nlohmann::json& params) {
  SidecarRequest request;
  request.request_id = std::string(request_id);
  request.command = std::string(sidecar_method_name(method));
  request.params = params;
  std::string line;
  // The text is returned only when serializing succeeds, so no partial line gets out.
  if (!request.serialize(line)) return make_err(SidecarError::invalid_request("serialize"));
  return line;
}

}  // namespace ombrix::spreadsheet_host
