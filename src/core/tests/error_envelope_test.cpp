#include "core/error_envelope.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace ombrix {
namespace {

std::string text_form(const ErrorEnvelope& envelope) {
  JsonWriter writer;
  envelope.write_json(writer);
  return writer.take();
}

TEST(ErrorEnvelope, BothFormsByteForByte) {
  ErrorEnvelope plain = ErrorEnvelope::make(StableErrorCode::WorkbookBusy, "工作簿正忙", "请稍后重试");
  EXPECT_EQ(text_form(plain),
            R"({"errorCode":"WORKBOOK_BUSY","message":"工作簿正忙","dataAffected":false,"nextStep":"请稍后重试"})");
  EXPECT_EQ(to_json_text(plain.to_json_value()),
            R"({"dataAffected":false,"errorCode":"WORKBOOK_BUSY","message":"工作簿正忙","nextStep":"请稍后重试"})");

  ErrorEnvelope full = plain;
  full.request_id = "req-1";
  full.data_affected = true;
  EXPECT_EQ(text_form(full),
            R"({"errorCode":"WORKBOOK_BUSY","message":"工作簿正忙","requestId":"req-1","dataAffected":true,"nextStep":"请稍后重试"})");
  EXPECT_EQ(to_json_text(command_rejection(full)),
            R"({"dataAffected":true,"errorCode":"WORKBOOK_BUSY","message":"工作簿正忙","nextStep":"请稍后重试","requestId":"req-1"})");
}

TEST(ErrorEnvelope, EmptyTextsAreWrittenNotOmitted) {
  ErrorEnvelope empty = ErrorEnvelope::make(StableErrorCode::InternalError, "", "");
  EXPECT_EQ(text_form(empty),
            R"({"errorCode":"INTERNAL_ERROR","message":"","dataAffected":false,"nextStep":""})");
  EXPECT_EQ(to_json_text(empty.to_json_value()),
            R"({"dataAffected":false,"errorCode":"INTERNAL_ERROR","message":"","nextStep":""})");
}

TEST(ErrorEnvelope, PayloadRoundTripKeepsEverythingForAllCodes) {
  for (StableErrorCode code : all_stable_error_codes()) {
    ErrorEnvelope original = ErrorEnvelope::make(code, "m", "n");
    original.request_id = "r";
    original.data_affected = true;
    ErrorPayload payload = error_payload_from_stable_code(original);
    EXPECT_EQ(payload.code, wire_text(code));
    EXPECT_EQ(tool_error_with_stable_code(std::move(payload)), original);
  }
}

TEST(ErrorEnvelope, UnreadablePayloadCodeBecomesInternalErrorKeepingTheRest) {
  ErrorPayload payload{"workbook_busy", "msg", "next", "rid", true};
  ErrorEnvelope envelope = tool_error_with_stable_code(payload);
  EXPECT_EQ(envelope.error_code, StableErrorCode::InternalError);
  EXPECT_EQ(envelope.message, "msg");
  EXPECT_EQ(envelope.next_step, "next");
  EXPECT_EQ(envelope.request_id, "rid");
  EXPECT_TRUE(envelope.data_affected);
}

TEST(ErrorEnvelope, AdviceRecordBecomesTheEnvelopeOfItsCode) {
  ErrorEnvelope envelope = tool_error_with_stable_code(
      user_error_with_advice("SNAPSHOT_SAVE_FAILED", "保存失败：写入过程中失败", "请重试保存；原文件未被修改"));
  EXPECT_EQ(envelope, ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, "保存失败：写入过程中失败",
                                          "请重试保存；原文件未被修改"));
  EXPECT_EQ(tool_error_with_stable_code(user_error_with_advice("NOT_A_CODE", "m", "n")).error_code,
            StableErrorCode::InternalError);
}

}  // namespace
}  // namespace ombrix
