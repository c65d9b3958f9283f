#include "updates/update_errors.h"

namespace ombrix::updates {

std::string_view update_error_kind_name(UpdateErrorKind kind) {
  switch (kind) {
    case UpdateErrorKind::Network: return "network";
    case UpdateErrorKind::Timeout: return "timeout";
    case UpdateErrorKind::ManifestInvalid: return "manifest_invalid";
    case UpdateErrorKind::SignatureInvalid: return "signature_invalid";
    case UpdateErrorKind::UntrustedSource: return "untrusted_source";
    case UpdateErrorKind::Cancelled: return "cancelled";
    case UpdateErrorKind::PrepareFailed: return "prepare_failed";
  }
  return "prepare_failed";
}

ErrorEnvelope update_error_envelope(UpdateErrorKind kind) {
  using Code = StableErrorCode;
  switch (kind) {
    case UpdateErrorKind::Network:
    case UpdateErrorKind::Timeout:
      return ErrorEnvelope::make(Code::InternalError, "无法检查更新", "请确认网络后重试");
    case UpdateErrorKind::ManifestInvalid:
      return ErrorEnvelope::make(Code::InvalidArgument, "更新清单无效", "请稍后重试或联系支持");
    case UpdateErrorKind::SignatureInvalid:
      return ErrorEnvelope::make(Code::InvalidArgument, "更新签名无效", "未安装该更新，应用可继续使用");
    case UpdateErrorKind::UntrustedSource:
      return ErrorEnvelope::make(Code::InvalidArgument, "更新来源不受信任", "未下载安装包，应用可继续使用");
    case UpdateErrorKind::Cancelled:
      return ErrorEnvelope::make(Code::OperationCancelled, "已取消更新", "未保存的工作已保留，可稍后再次更新");
    case UpdateErrorKind::PrepareFailed:
      return ErrorEnvelope::make(Code::InternalError, "无法准备更新", "请保存工作后重试");
  }
  return ErrorEnvelope::make(Code::InternalError, "无法准备更新", "请保存工作后重试");
}

ErrorEnvelope no_pending_update_envelope() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, "没有可安装的更新", "请先检查更新");
}

ErrorEnvelope update_restart_envelope() {
  return ErrorEnvelope::make(StableErrorCode::InternalError, "更新未完成，工作已保存", "请重启应用后再次检查更新");
}

ErrorEnvelope invalid_update_intent_envelope() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, "更新动作无效", "请使用立即更新或稍后");
}

}  // namespace ombrix::updates
