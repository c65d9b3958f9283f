/*
 * Pins the user-facing envelope for workbook errors and for two engine failures. Each table row
 * pairs a WorkbookError with the exact code, message and next step that
 * workbook_error_to_user_error must give. Comparing whole texts also proves that detail carried
 * inside an error, such as a database message, does not reach the user.
 */
#include "spreadsheet_host/workbook_error.h"

#include <gtest/gtest.h>

#include "spreadsheet_host/engine_errors.h"

namespace ombrix::spreadsheet_host {
namespace {

// Shared by the paused and the cancelled error, since both leave the user with the same way to
// resume AI writes.
constexpr std::string_view kStopNextStep =
    "请勿自动重试；如需继续写入，请让用户在运行 Ombrix Quarve 的电脑上执行 ombrix invoke brisko_sheets_ai_write_stop '{\"input\":{\"workbookId\":\"工作簿 ID\",\"paused\":false}}'（即\u201c允许 AI 继续写入\u201d）";

TEST(WorkbookErrorMapping, EveryKindHasItsRecordAndCarriedTextsStayHidden) {
  struct Case {
    WorkbookError error;
    StableErrorCode code;
    std::string_view message;
    std::string_view next_step;
  };
  // Several errors share a record on purpose. An unavailable store and a storage failure both give
  // the general internal error, and FileNotPending reads like invalid metadata. The two rows with
  // a text of their own, the duplicate name and the malformed database, expect the fixed message
  // in its place.
  const Case cases[] = {
      {WorkbookError::of(WorkbookErrorKind::NotFound), StableErrorCode::WorkbookNotFound, "未找到指定工作簿",
       "请确认工作簿后重试"},
      {WorkbookError::of(WorkbookErrorKind::VersionConflict), StableErrorCode::WorkbookWriteConflict,
       "工作簿版本已变化", "请重新读取后重试"},
      {WorkbookError::of(WorkbookErrorKind::Busy), StableErrorCode::WorkbookBusy, "工作簿正在被其他操作写入",
       "请稍后重试"},
      {WorkbookError::of(WorkbookErrorKind::AiWritePaused), StableErrorCode::AiWritePaused,
       "该工作簿的 AI 写入已被用户暂停，本次写入未执行", kStopNextStep},
      {WorkbookError::of(WorkbookErrorKind::Cancelled), StableErrorCode::OperationCancelled,
       "该写入操作已被用户停止，尚未开始执行", kStopNextStep},
      {WorkbookError::of(WorkbookErrorKind::FileNotPending), StableErrorCode::InvalidArgument, "工作簿元数据无效",
       "请检查请求后重试"},
      {WorkbookError::invalid("workbook display name is not unique"), StableErrorCode::InvalidArgument,
       "工作簿元数据无效", "请检查请求后重试"},
      {WorkbookError::of(WorkbookErrorKind::Restricted), StableErrorCode::WorkbookSessionNotReady,
       "表格会话已进入受限态", "请等待会话就绪后重试，或重新打开工作簿"},
      {WorkbookError::of(WorkbookErrorKind::SnapshotNotSaved), StableErrorCode::SnapshotSaveFailed,
       "工作簿快照未能保存", "请重试；上次完整版本仍可恢复"},
      {WorkbookError::of(WorkbookErrorKind::StoreUnavailable), StableErrorCode::InternalError, "表格引擎处理失败",
       "请重试；若反复失败请查看诊断日志"},
      {WorkbookError{WorkbookErrorKind::Storage, "database disk image is malformed"},
       StableErrorCode::InternalError, "表格引擎处理失败", "请重试；若反复失败请查看诊断日志"},
  };
  for (const auto& c : cases) {
    // Names the kind in a failure, since the loop would otherwise not tell which row broke.
    SCOPED_TRACE(workbook_error_kind_name(c.error.kind));
    const ErrorEnvelope envelope = workbook_error_to_user_error(c.error);
    EXPECT_EQ(envelope.error_code, c.code);
    EXPECT_EQ(envelope.message, c.message);
    EXPECT_EQ(envelope.next_step, c.next_step);
    // None of these errors may claim that data was changed, and the mapping leaves the request id
    // unset.
    EXPECT_FALSE(envelope.data_affected);
    EXPECT_FALSE(envelope.request_id.has_value());
  }
}

TEST(EngineErrorEnvelopes, TheDetailOfUnusableParametersIsDropped) {
  // The detail names a cell, A0, that cannot exist because rows start at 1. The expected message
  // must not repeat it.
  const ErrorEnvelope failure = engine_failure_envelope("range 'A0' does not parse");
  EXPECT_EQ(failure.error_code, StableErrorCode::InvalidArgument);
  EXPECT_EQ(failure.message, "表格请求参数无效");
  EXPECT_EQ(failure.next_step, "请检查范围或公式后重试");
  const ErrorEnvelope unavailable = engine_unavailable_envelope();
  EXPECT_EQ(unavailable.error_code, StableErrorCode::RuntimeNotReady);
  EXPECT_EQ(unavailable.message, "表格引擎不可用");
  EXPECT_EQ(unavailable.next_step, "请重启应用后再试；若问题持续请重新安装 Ombrix Quarve");
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
