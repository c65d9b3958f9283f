#pragma once
// The refusals of engine paths that do not depend on what the engine said.
// The mapping of a failed request on a session is engine_error_to_user_error
// (spreadsheet_host/engine_sessions.h); store and coordinator failures map through
// workbook_error_to_user_error (spreadsheet_host/workbook_error.h); an engine answer
// line becomes a result or a SidecarError through wire_response_into_result
// (spreadsheet_host/engine_protocol.h).

#include <string>

#include "core/error_envelope.h"

namespace ombrix::spreadsheet_host {

// RUNTIME_NOT_READY "表格引擎不可用": paths that report every engine failure
// alike (saves, XLSX open, formula reads) and a missing data root.
ErrorEnvelope engine_unavailable_envelope();

// WORKBOOK_SESSION_NOT_READY: the workbook has no engine session yet, or its
// session lists no sheets.
ErrorEnvelope engine_session_not_ready_envelope();

// INVALID_ARGUMENT "表格请求参数无效" for a request whose parameters cannot
// be built (a range text that does not parse, say). `detail` is for the
// caller's logs and never reaches the record.
ErrorEnvelope engine_failure_envelope(std::string detail);

}  // namespace ombrix::spreadsheet_host
