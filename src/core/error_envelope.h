#pragma once
// The one error record of the system: every rejected command, MCP tool error
// and refused local HTTP request carries it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/stable_error_code.h"

namespace ombrix {

class JsonWriter;

struct ErrorEnvelope {
  StableErrorCode error_code = StableErrorCode::InternalError;
  std::string message;
  std::optional<std::string> request_id;
  // True only when stored data may have changed although the operation failed.
  bool data_affected = false;
  std::string next_step;

  static ErrorEnvelope make(StableErrorCode code, std::string message, std::string next_step);

  // JSON value form: an object whose keys come out in ascending byte order
  // ("dataAffected", "errorCode", "message", "nextStep", "requestId").
  nlohmann::json to_json_value() const;
  // JSON text form, appended as one value: keys in declaration order, with
  // "requestId" (only when present) between "message" and "dataAffected".
  void write_json(JsonWriter& writer) const;

  bool operator==(const ErrorEnvelope&) const = default;
};

// The text-coded twin used between the spreadsheet tool operations and the
// tool-call boundary; never written out.
struct ErrorPayload {
  std::string code;
  std::string message;
  std::string next_step;
  std::optional<std::string> request_id;
  bool data_affected = false;
};

ErrorPayload error_payload_from_stable_code(ErrorEnvelope envelope);
// A tool refusal from its three texts; `code` is a wire code text such as
// "SNAPSHOT_SAVE_FAILED". No request id, and nothing stored was touched.
ErrorPayload user_error_with_advice(std::string_view code, std::string_view message, std::string_view next_step);
// An unreadable code text becomes INTERNAL_ERROR; every other field is kept.
ErrorEnvelope tool_error_with_stable_code(ErrorPayload payload);

// The value a failed command rejects with: the record's JSON value form, or,
// should that conversion fail, a JSON string holding the failure's text.
nlohmann::json command_rejection(const ErrorEnvelope& envelope);

}  // namespace ombrix
