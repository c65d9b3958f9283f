/*
 * Carries one failure through its three forms: the enum-coded envelope, the text-coded payload and
 * JSON. The two converters between envelope and payload take their argument by value, so a caller
 * that moves its record in pays for no string copies. The JSON object and the streamed text are
 * built separately, so a new field has to be added to both, and to both converters.
 */
#include "core/error_envelope.h"

#include <exception>

#include "core/json_writer.h"

namespace ombrix {

ErrorEnvelope ErrorEnvelope::make(StableErrorCode code, std::string message,
                                  std::string next_step) {
  ErrorEnvelope envelope;
  envelope.error_code = code;
  envelope.message = std::move(message);
  envelope.next_step = std::move(next_step);
  return envelope;
}

nlohmann::json ErrorEnvelope::to_json_value() const {
  nlohmann::json object = nlohmann::json::object();
  object["errorCode"] = std::string(wire_text(error_code));
  object["message"] = message;
  // Without a request id the key is left out altogether; it is not written as null.
  if (request_id) object["requestId"] = *request_id;
  object["dataAffected"] = data_affected;
  object["nextStep"] = next_step;
  return object;
}

void ErrorEnvelope::write_json(JsonWriter& writer) const {
  writer.begin_object()
      .member("errorCode", wire_text(error_code))
      .member("message", std::string_view(message))
      .optional_member("requestId", request_id)
      .member("dataAffected", data_affected)
      .member("nextStep", std::string_view(next_step))
      .end_object();
}

ErrorPayload error_payload_from_stable_code(ErrorEnvelope envelope) {
  return ErrorPayload{
      .code = std::string(wire_text(envelope.error_code)),
      .message = std::move(envelope.message),
      .next_step = std::move(envelope.next_step),
      .request_id = std::move(envelope.request_id),
      .data_affected = envelope.data_affected,
  };
}

ErrorPayload user_error_with_advice(std::string_view code, std::string_view message, std::string_view next_step) {
  return ErrorPayload{
      .code = std::string(code),
      .message = std::string(message),
      .next_step = std::string(next_step),
      .request_id = std::nullopt,
      .data_affected = false,
  };
}

ErrorEnvelope tool_error_with_stable_code(ErrorPayload payload) {
  ErrorEnvelope envelope;
  // The code text is only read here, while the other strings are moved out of the payload, which
  // is this function's own copy.
  envelope.error_code = stable_error_code_for_tool_error(payload.code);
  envelope.message = std::move(payload.message);
  envelope.request_id = std::move(payload.request_id);
  envelope.data_affected = payload.data_affected;
  envelope.next_step = std::move(payload.next_step);
  return envelope;
}

nlohmann::json command_rejection(const ErrorEnvelope& envelope) {
  // Building the object allocates and may throw. Catching that here still leaves the caller a
  // value to reject with.
  try {
    return envelope.to_json_value();
  } catch (const std::exception& failure) {
    return nlohmann::json(std::string(failure.what()));
  }
}

}  // namespace ombrix
