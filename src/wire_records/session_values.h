#pragma once
// Values of the session, save and version fields of the command inputs:
// the editing-session state (wire_records/document_states.h), the chunked-save
// phase (wire_records/sheet_states.h) and the signed 64-bit version and time numbers. These are
// the readers the record key tables use; they are here for callers that read
// one such value on its own.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "wire_records/document_states.h"
#include "wire_records/record_reader.h"
#include "wire_records/sheet_states.h"

namespace ombrix {

// "dirty", "clean" or "detached", or an object whose single key is one of them
// and whose value is null.
inline Result<DocumentSessionState, RecordReadError> read_session_state_value(
    const nlohmann::json& value) {
  return read_value<DocumentSessionState>(value);
}

// One of the eight save phases, by the same rules.
inline Result<BriskoSheetsSavePhase, RecordReadError> read_save_phase_value(
    const nlohmann::json& value) {
  return read_value<BriskoSheetsSavePhase>(value);
}

// An integer within the signed 64-bit range; no range check of its own.
inline Result<std::int64_t, RecordReadError> read_signed_integer_value(
    const nlohmann::json& value) {
  return read_value<std::int64_t>(value);
}

// As read_signed_integer_value; null gives nothing.
inline Result<std::optional<std::int64_t>, RecordReadError> read_optional_signed_integer_value(
    const nlohmann::json& value) {
  return read_value<std::optional<std::int64_t>>(value);
}

}  // namespace ombrix
