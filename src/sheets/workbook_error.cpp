/*
 * Gives each workbook error kind a name and a user-facing envelope with a stable code, a message
 * and a next step. Several kinds may share one envelope, so the name tells more than the envelope
 * does. Nothing else held in the error reaches the user.
 */
#include "sheets/workbook_error.h"

#include <array>

namespace ombrix::sheets {

namespace {

// Shared by the paused and the cancelled case: both tell an AI caller not to retry by itself and
// to let the user allow further writing.
constexpr std::string_view kStopNextStep =
    "请勿自动重试；如需继续写入，请让用户在 Sheets 状态栏点击\u201c允许 AI 继续写入\u201d";
constexpr std::string_view kInternalMessage = "表格引擎处理失败";
constexpr std::string_view kInternalNextStep = "请重试；若反复失败请查看诊断日志";

ErrorEnvelope envelope(StableErrorCode code, std::string_view message, std::string_view next_step) {
  return ErrorEnvelope::make(code, std::string(message), std::string(next_step));
}

}  // namespace

// The enum value is used directly as the index, so this list must keep the enum's order, and a new
// kind needs its name at the matching place.
std::string_view workbook_error_kind_name(WorkbookErrorKind kind) {
  static constexpr auto kNames = std::to_array<std::string_view>(
      {"NotFound", "VersionConflict", "Busy", "AiWritePaused", "Cancelled", "FileNotPending",
       "Invalid", "Restricted", "SnapshotNotSaved", "StoreUnavailable", "Storage", "Closed"});
  return kNames[static_cast<std::size_t>(kind)];
}

ErrorEnvelope workbook_error_to_user_error(const WorkbookError& error) {
  switch (error.kind) {
    case WorkbookErrorKind::NotFound:
      return envelope(StableErrorCode::WorkbookNotFound, "未找到指定工作簿", "请确认工作簿后重试");
    case WorkbookErrorKind::VersionConflict:
      return envelope(StableErrorCode::WorkbookWriteConflict, "工作簿版本已变化", "请重新读取后重试");
    case WorkbookErrorKind::Busy:
      return envelope(StableErrorCode::WorkbookBusy, "工作簿正在被其他操作写入", "请稍后重试");
    case WorkbookErrorKind::AiWritePaused:
      return envelope(StableErrorCode::AiWritePaused,
                      "该工作簿的 AI 写入已被用户暂停，本次写入未执行", kStopNextStep);
    case WorkbookErrorKind::Cancelled:
      return envelope(StableErrorCode::OperationCancelled,
                      "该写入操作已被用户停止，尚未开始执行", kStopNextStep);
    // Both kinds read the same to the user, as invalid workbook data.
    case WorkbookErrorKind::FileNotPending:
    case WorkbookErrorKind::Invalid:
      return envelope(StableErrorCode::InvalidArgument, "工作簿元数据无效", "请检查请求后重试");
    case WorkbookErrorKind::Restricted:
      return envelope(StableErrorCode::WorkbookSessionNotReady, "表格会话已进入受限态",
                      "请等待会话就绪后重试，或重新打开工作簿");
    case WorkbookErrorKind::SnapshotNotSaved:
      return envelope(StableErrorCode::SnapshotSaveFailed, "工作簿快照未能保存",
                      "请重试；上次完整版本仍可恢复");
    case WorkbookErrorKind::Closed:
      return envelope(StableErrorCode::RuntimeNotReady, "应用正在退出，本次写入未执行",
                      "请在应用重新启动后重试");
    // Storage trouble leaves the switch for the general internal error at the end, which also
    // catches values outside the enum.
    case WorkbookErrorKind::StoreUnavailable:
    case WorkbookErrorKind::Storage:
      break;
  }
  return envelope(StableErrorCode::InternalError, kInternalMessage, kInternalNextStep);
}

}  // namespace ombrix::sheets
