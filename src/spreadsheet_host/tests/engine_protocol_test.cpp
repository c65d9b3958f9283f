/*
 * Pins down the line protocol spoken with the engine, from the request line sent to the error or
 * value handed to the caller. An answer takes two steps: read_wire_response decides whether a line
 * is an answer at all, and wire_response_into_result turns a readable one into a value or an
 * error. The two answer tables follow that split, one for lines that read and one for lines
 * refused at the first step. Request ids and the log form of errors are checked on their own.
 */
#include "spreadsheet_host/engine_protocol.h"

#include <set>

#include <gtest/gtest.h>

namespace ombrix::spreadsheet_host {
namespace {

TEST(EngineProtocol, MethodTableNamesAndTimeLimits) {
  struct Case {
    SidecarMethod method;
    std::string_view name;
    int seconds;
  };
  // The limits are compared through count(), which drops the unit, so these numbers hold for a
  // duration in seconds; the same limit in milliseconds would give 30000 instead of 30.
  const Case cases[] = {
      {SidecarMethod::Open, "open", 30},
      {SidecarMethod::Cancel, "cancel", 30},
      {SidecarMethod::ArchiveManifest, "archive_manifest", 180},
      {SidecarMethod::RecalcCells, "recalc_cells", 180},
      {SidecarMethod::EngineOpen, "engine_open", 180},
      {SidecarMethod::EngineApply, "engine_apply", 180},
      {SidecarMethod::EngineRead, "engine_read", 30},
      {SidecarMethod::EngineHistory, "engine_history", 180},
      {SidecarMethod::EngineClose, "engine_close", 30},
      {SidecarMethod::EngineInvalidate, "engine_invalidate", 30},
      {SidecarMethod::EngineExportArchive, "engine_export_archive", 180},
      {SidecarMethod::EngineStyleScan, "engine_style_scan", 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sidecar_method_name(c.method), c.name);
    EXPECT_EQ(sidecar_method_timeout(c.method).count(), c.seconds) << c.name;
  }
}

TEST(EngineProtocol, RequestLinesPutFixedKeysFirstThenSortedParams) {
  EXPECT_EQ(build_request_line(SidecarMethod::EngineClose, "rq-1-0", {{"sessionId", "S"}}).value(),
            R"({"version":1,"requestId":"rq-1-0","command":"engine_close","sessionId":"S"})");
  // Sorting reaches into nested objects as well: range is given as b, a and is written as a, b.
  EXPECT_EQ(build_request_line(SidecarMethod::EngineRead, "rq-1-1",
                               {{"sheetId", "s1"}, {"sessionId", "S"}, {"range", {{"b", 1}, {"a", 2}}}})
                .value(),
            R"({"version":1,"requestId":"rq-1-1","command":"engine_read","range":{"a":2,"b":1},)"
            R"("sessionId":"S","sheetId":"s1"})");
  // Null parameters are accepted and add nothing after the fixed keys, whereas the array below is
  // refused because its elements have no names to stand beside those keys.
  EXPECT_EQ(build_request_line(SidecarMethod::EngineInvalidate, "rq-1-2", nullptr).value(),
            R"({"version":1,"requestId":"rq-1-2","command":"engine_invalidate"})");
  const auto refused = build_request_line(SidecarMethod::EngineOpen, "rq-1-3", nlohmann::json::array());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), SidecarError::invalid_request("serialize"));
}

// An error answer as the engine words it: its reason and the refused
// operation.
SidecarError with_reason(SidecarError error, std::string reason, std::optional<std::uint64_t> operation_index = {}) {
  error.reason = std::move(reason);
  // Leaving the index out empties it, which is what the case with operationIndex -1 expects: a
  // negative index is dropped while the rest of the error is kept.
  error.operation_index = operation_index;
  return error;
}

TEST(EngineProtocol, AnswerLinesThatReadAndTheirOutcome) {
  struct Case {
    std::string_view line;
    Result<nlohmann::json, SidecarError> outcome;
  };
  // A missing result reads as null, and a version of 2 or an unknown key does no harm. The codes
  // unsupported_version, invalid_request and invalid_json give an invalid-request error and other
  // codes an engine error, with case counting, so Invalid_JSON is an engine error. A failure
  // without an error object counts as invalid_request. The array form lists version, id, ok,
  // result and error by position, and an empty message equals having no reason.
  const Case cases[] = {
      {R"({"version":1,"requestId":"a","ok":true,"result":{"x":1}})", nlohmann::json{{"x", 1}}},
      {R"({"version":1,"requestId":"a","ok":true})", nlohmann::json(nullptr)},
      {R"({"version":2,"requestId":"a","ok":true,"result":3,"extra":[1]})", nlohmann::json(3)},
      {R"({"version":1,"requestId":"a","ok":false})", make_err(SidecarError::invalid_request("invalid_request"))},
      {R"({"version":1,"requestId":"a","ok":false,"error":null})",
       make_err(SidecarError::invalid_request("invalid_request"))},
      {R"({"version":1,"requestId":"a","ok":false,"error":{"code":"unsupported_version","message":"m"}})",
       make_err(with_reason(SidecarError::invalid_request("unsupported_version"), "m"))},
      {R"({"version":1,"requestId":"a","ok":false,"error":{"code":"invalid_request","message":"r","operationIndex":2}})",
       make_err(with_reason(SidecarError::invalid_request("invalid_request"), "r", 2))},
      {R"({"version":1,"requestId":"a","ok":false,"error":{"code":"invalid_request","message":"r","operationIndex":-1}})",
       make_err(with_reason(SidecarError::invalid_request("invalid_request"), "r"))},
      {R"({"version":1,"requestId":"a","ok":false,"error":{"code":"session_stale","message":"m"}})",
       make_err(with_reason(SidecarError::engine("session_stale"), "m"))},
      {R"({"version":1,"requestId":"a","ok":false,"error":{"code":"Invalid_JSON","message":"m"}})",
       make_err(with_reason(SidecarError::engine("Invalid_JSON"), "m"))},
      {R"([1,"a",true,{"y":2},null])", nlohmann::json{{"y", 2}}},
      {R"([1,"a",false,null,{"code":"invalid_json","message":""}])",
       make_err(SidecarError::invalid_request("invalid_json"))},
  };
  for (const auto& c : cases) {
    auto response = read_wire_response(c.line);
    ASSERT_TRUE(response.has_value()) << c.line;
    EXPECT_EQ(response->request_id, "a");
    auto outcome = wire_response_into_result(std::move(*response));
    // Both sides must agree on success before either is opened, since value() and error() below
    // each fit one outcome.
    ASSERT_EQ(outcome.ok(), c.outcome.ok()) << c.line;
    if (outcome.ok()) {
      EXPECT_EQ(outcome.value(), c.outcome.value()) << c.line;
    } else {
      EXPECT_EQ(outcome.error(), c.outcome.error()) << c.line;
    }
  }
}

TEST(EngineProtocol, UnreadableAnswerLines) {
  // Version, id and ok are required with the right types. Versions 256 and -1 are out of range, an
  // error object needs its message, a repeated key is refused rather than letting one value win,
  // and the array form needs all five places.
  const std::string_view lines[] = {
      "not json",
      R"({"requestId":"a","ok":true})",
      R"({"version":1,"ok":true})",
      R"({"version":1,"requestId":"a"})",
      R"({"version":256,"requestId":"a","ok":true})",
      R"({"version":-1,"requestId":"a","ok":true})",
      R"({"version":1.5,"requestId":"a","ok":true})",
      R"({"version":1,"requestId":7,"ok":true})",
      R"({"version":1,"requestId":"a","ok":"yes"})",
      R"({"version":1,"requestId":"a","ok":false,"error":{"code":"x"}})",
      R"({"version":1,"requestId":"a","ok":false,"error":"boom"})",
      R"({"version":1,"requestId":"a","requestId":"b","ok":true})",
      R"([1,"a",true,null])",
      R"("text")",
  };
  for (const auto line : lines) EXPECT_FALSE(read_wire_response(line).has_value()) << line;
}

TEST(EngineProtocol, IdsNeverRepeatAndCancelIdsDrawFromTheSameCounter) {
  RequestIds ids;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto request = ids.next_request_id();
    const auto cancel = ids.next_cancel_id();
    EXPECT_TRUE(request.starts_with("rq-")) << request;
    EXPECT_TRUE(cancel.starts_with("rq-cancel-")) << cancel;
    // The part from the last dash on is the counter. With separate counters the first request and
    // the first cancel would end alike, and the second insert would fail.
    EXPECT_TRUE(seen.insert(request.substr(request.rfind('-'))).second);
    EXPECT_TRUE(seen.insert(cancel.substr(cancel.rfind('-'))).second);
  }
  // The loop drew 200 request ids and 200 cancel ids, numbered 0 to 399, so the next number is
  // 400.
  EXPECT_TRUE(ids.next_suffix().ends_with("-400"));
}

TEST(EngineProtocol, ErrorsInTheirLogForm) {
  // Texts appear in quotes, a timeout names its field, and errors without data are a bare word.
  EXPECT_EQ(SidecarError::engine("session_stale").debug_text(), R"(Engine("session_stale"))");
  EXPECT_EQ(SidecarError::invalid_request("serialize").debug_text(), R"(InvalidRequest("serialize"))");
  EXPECT_EQ(SidecarError::timeout("rq-1-2").debug_text(), R"(Timeout { request_id: "rq-1-2" })");
  EXPECT_EQ(SidecarError::crashed().debug_text(), "Crashed");
  EXPECT_EQ(SidecarError::unavailable().debug_text(), "Unavailable");
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
