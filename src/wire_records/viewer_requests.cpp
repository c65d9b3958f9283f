/*
 * Holds the key specs of the viewer's parameter records and turns a failed read into an error
 * envelope. check_viewer_params picks a branch by record kind, and a failure leaves through
 * params_refusal, which fixes the error code and the next step.
 */
#include "wire_records/viewer_requests.h"

#include "wire_records/wire_records_messages.h"

namespace ombrix {

const RecordSpec<ReadRangeParams>& ReadRangeParams::record_spec() {
  using R = ReadRangeParams;
  static const RecordSpec<R> spec{
      "ReadRangeParams",
      {required_field<&R::sheet_id>("sheetId"), required_field<&R::range>("range")},
      UnknownKeys::Refuse};
  return spec;
}

const RecordSpec<AttachParams>& AttachParams::record_spec() {
  using R = AttachParams;
  static const RecordSpec<R> spec{
      "AttachParams",
      {optional_field<&R::last_known_content_version>("lastKnownContentVersion")},
      UnknownKeys::Refuse};
  return spec;
}

const RecordSpec<EmptyParams>& EmptyParams::record_spec() {
  static const RecordSpec<EmptyParams> spec{"EmptyParams", {}, UnknownKeys::Refuse};
  return spec;
}

Status<RecordReadError> read_empty_params(const nlohmann::json& params) {
  // Null returns before the reader runs, so a request without parameters may carry null instead of
  // `{}`.
  if (params.is_null()) return Unit{};
  auto read = from_json_value<EmptyParams>(params);
  if (!read) return make_err(std::move(read).error());
  return Unit{};
}

namespace {

ErrorEnvelope params_refusal(std::string message) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, std::move(message),
                             user_message(WireRecordsMessageKey::use_viewer_protocol));
}

}  // namespace

Status<ErrorEnvelope> check_viewer_params(ViewerParamsRecord record,
                                          const nlohmann::json& params) {
  // The switch has no default: an enumerator added without a case here would reach the refusal at
  // the end.
  switch (record) {
    case ViewerParamsRecord::Empty:
      if (!read_empty_params(params)) return make_err(params_refusal(user_message(WireRecordsMessageKey::method_takes_no_params)));
      return Unit{};
    case ViewerParamsRecord::Attach:
      // An array such as `[1, 2]` also returns here, so the record's array form is not checked on
      // this path; `{"other": 1}` goes on to the reader and is refused.
      if (!params.is_object() || params.empty()) return Unit{};
      if (!from_json_value<AttachParams>(params)) return make_err(params_refusal(user_message(WireRecordsMessageKey::invalid_attach_params)));
      return Unit{};
    case ViewerParamsRecord::ReadRange:
      if (!from_json_value<ReadRangeParams>(params)) {
        return make_err(params_refusal(user_message(WireRecordsMessageKey::invalid_read_range_params)));
      }
      return Unit{};
  }
  // Reached for a value outside the enumerators, such as a cast of 3, which is refused rather than
  // let through.
  return make_err(params_refusal(user_message(WireRecordsMessageKey::method_takes_no_params)));
}

}  // namespace ombrix
