#include "documents/document_errors.h"

namespace ombrix::documents {

ErrorEnvelope document_error_to_user_error(DocStoreError kind) {
  using C = StableErrorCode;
  switch (kind) {
    case DocStoreError::NotFound: return ErrorEnvelope::make(C::DocumentNotFound, "找不到这份文档", "请重新选择文档后重试");
    case DocStoreError::WriteConflict:
      return ErrorEnvelope::make(C::DocumentWriteConflict, "文档内容已被其他编辑更新", "请重新加载后再保存");
    case DocStoreError::SessionNotReady:
      return ErrorEnvelope::make(C::DocumentSessionNotReady, "文档处于受限状态，已停止后续写入",
                                 "请重新打开文档；在确认数据状态前不要继续写入");
    case DocStoreError::InvalidArgument:
      return ErrorEnvelope::make(C::InvalidArgument, "文档请求无效", "请检查文档名称或选择后重试");
    case DocStoreError::LegacyBinaryFormat:
      return ErrorEnvelope::make(C::InvalidArgument, "这是 Word 97-2003 旧版格式", "请先用 WPS 或 Office 另存为 .docx 后重试");
    case DocStoreError::UnrecognizedFormat:
      return ErrorEnvelope::make(C::InvalidArgument, "无法识别的文档格式，请选择 .docx 文件", "请选择 Word 文档（.docx）后重试");
    case DocStoreError::ReadOnlyPreservedSave:
      return ErrorEnvelope::make(C::InvalidArgument, "这份文档包含只读保留的内容，无法直接保存", "请使用「另存为」导出副本");
    case DocStoreError::EmbeddedObjectReadOnly:
      return ErrorEnvelope::make(C::InvalidArgument, "此内容以图片形式保留，暂不支持编辑", "请继续编辑文档的其他内容");
    case DocStoreError::PartPreservationFailed:
      return ErrorEnvelope::make(C::InvalidArgument, "保存未能完成，文档中有未确认的内容变化",
                                 "请撤销删除后重试保存，或放弃未保存的更改");
    case DocStoreError::PayloadTooLarge:
      return ErrorEnvelope::make(C::PayloadTooLarge, "文档超过 64 MiB 限制", "请缩小文档后重试");
    case DocStoreError::SnapshotSaveFailed:
      return ErrorEnvelope::make(C::SnapshotSaveFailed, "文档保存失败", "请重试保存；未保存的编辑仍保留在当前会话");
    case DocStoreError::QuarantineMoveFailed:
      return ErrorEnvelope::make(C::SnapshotSaveFailed, "删除未能开始，文档未受影响", "请重试删除；文档内容完整保留");
    case DocStoreError::Shutdown:
      return ErrorEnvelope::make(C::RuntimeNotReady, "应用正在退出，无法写入文档", "请待退出完成后再打开 Ombrix Quarve");
    case DocStoreError::Storage: break;
  }
  return ErrorEnvelope::make(C::InternalError, "文档存储失败", "请重试；已有完整文档未被改写");
}

ErrorEnvelope document_error_to_tool_error(DocStoreError kind) {
  using C = StableErrorCode;
  switch (kind) {
    case DocStoreError::NotFound: return ErrorEnvelope::make(C::DocumentNotFound, "找不到这份文档", "请刷新文档列表后重试");
    case DocStoreError::WriteConflict:
      return ErrorEnvelope::make(C::DocumentWriteConflict, "文档内容版本或编辑状态已冲突",
                                 "请重新读取后以最新 contentVersion 重试");
    case DocStoreError::SessionNotReady:
      return ErrorEnvelope::make(C::DocumentSessionNotReady, "文档会话未就绪或处于受限状态",
                                 "请重新打开文档；在确认数据状态前不要继续写入");
    case DocStoreError::PayloadTooLarge:
      return ErrorEnvelope::make(C::PayloadTooLarge, "文档操作超过限制", "请缩小操作批次后重试");
    case DocStoreError::SnapshotSaveFailed:
    case DocStoreError::Storage:
      return ErrorEnvelope::make(C::SnapshotSaveFailed, "文档保存失败", "请重试；最后一个完整文件未被覆盖");
    case DocStoreError::QuarantineMoveFailed:
      return ErrorEnvelope::make(C::SnapshotSaveFailed, "删除未能开始，文档未受影响", "请重试删除；文档内容完整保留");
    case DocStoreError::Shutdown:
      return ErrorEnvelope::make(C::RuntimeNotReady, "运行时正在退出，无法写入文档", "请等待退出完成后再试");
    case DocStoreError::InvalidArgument:
    case DocStoreError::LegacyBinaryFormat:
    case DocStoreError::UnrecognizedFormat:
    case DocStoreError::ReadOnlyPreservedSave:
    case DocStoreError::EmbeddedObjectReadOnly:
    case DocStoreError::PartPreservationFailed: break;
  }
  return ErrorEnvelope::make(C::InvalidArgument, "文档操作参数无效或不支持当前内容", "请检查段落范围、样式与内容后重试");
}

}  // namespace ombrix::documents
