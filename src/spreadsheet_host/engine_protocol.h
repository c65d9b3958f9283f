#pragma once
// The records of the spreadsheet engine's line protocol: the method table
// with each method's time limit, request ids, one answer line read into a
// WireResponse, and an answer turned into a result or a SidecarError.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ombrix::spreadsheet_host {

// In wire-table order: the position is the method's number.
enum class SidecarMethod : std::uint8_t {
  Open,
  ReadRange,
  Close,
  ReadMedia,
  ReadFormulaCells,
  Cancel,
  ArchiveManifest,
  ReadEntries,
  ScanEntries,
  ConvertWorkbook,
  SaveArchive,
  RecalcCells,
  EngineOpen,
  EngineApply,
  EngineRead,
  EngineHistory,
  EngineClose,
  EngineInvalidate,
  EngineExportArchive,
  EngineStyleScan,
};

std::string_view sidecar_method_name(SidecarMethod method);
// 180 s for the methods that may rewrite or load a whole package, 30 s else.
std::chrono::seconds sidecar_method_timeout(SidecarMethod method);

struct SidecarError {
  enum class Kind : std::uint8_t { InvalidRequest, Engine, Timeout, Crashed, Unavailable };
  Kind kind;
  std::string code;        // InvalidRequest and Engine
  std::string request_id;  // Timeout
  // InvalidRequest and Engine as the engine answered them: its reason text,
  // as sent, and the position of the refused operation in the request's
  // list, if any.
  std::string reason;
  std::optional<std::uint64_t> operation_index;

  static SidecarError invalid_request(std::string code) { return {Kind::InvalidRequest, std::move(code), {}, {}, {}}; }
  static SidecarError engine(std::string code) { return {Kind::Engine, std::move(code), {}, {}, {}}; }
  static SidecarError timeout(std::string request_id) { return {Kind::Timeout, {}, std::move(request_id), {}, {}}; }
  static SidecarError crashed() { return {Kind::Crashed, {}, {}, {}, {}}; }
  static SidecarError unavailable() { return {Kind::Unavailable, {}, {}, {}, {}}; }

  // The form log lines use: Engine("session_stale"), Timeout { request_id: "rq-1-2" }, Crashed.
  std::string debug_text() const;
  bool operator==(const SidecarError&) const = default;
};

struct WireError {
  std::string code;
  std::string message;
  std::optional<std::uint64_t> operation_index{};  // "operationIndex", when sent
};

struct WireResponse {
  std::uint8_t version = 1;
  std::string request_id;
  bool ok = false;
  std::optional<nlohmann::json> result;
  std::optional<WireError> error;  // none for an absent or null error
};

// One answer line (already trimmed): an object with the keys version,
// requestId and ok (result and error optional), or an array of the five
// values in that order. Nothing for a line that does not read: not JSON, a
// key given twice, a missing or mistyped member, a version above 255.
std::optional<WireResponse> read_wire_response(std::string_view line);

Result<nlohmann::json, SidecarError> wire_response_into_result(WireResponse response);

// Ids unique within one process: nanoseconds since the epoch, "-", and a
// counter that every id draws from.
class RequestIds {
 public:
  std::string next_suffix();
  std::string next_request_id() { return "rq-" + next_suffix(); }
  std::string next_cancel_id() { return "rq-cancel-" + next_suffix(); }

 private:
  std::atomic<std::uint64_t> counter_{0};
};

// The request line without its line feed; params that are neither an object
// nor null cannot be written: InvalidRequest "serialize".
Result<std::string, SidecarError> build_request_line(SidecarMethod method, std::string_view request_id,
                                                     const nlohmann::json& params);

}  // namespace ombrix::spreadsheet_host
