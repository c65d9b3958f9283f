/*
 * Builds two fixed error envelopes for users, engine unavailable and engine failure; the detail
 * text given for a failure is dropped.
 */
#include "sheets/engine_errors.h"

namespace ombrix::sheets {

ErrorEnvelope engine_unavailable_envelope() {
  return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, "表格引擎不可用",
                             "请重启应用后再试；若问题持续请重新安装 Ombrix Quarve");
}

ErrorEnvelope engine_failure_envelope(std::string /*detail*/) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, "表格请求参数无效", "请检查范围或公式后重试");
}

}  // namespace ombrix::sheets
