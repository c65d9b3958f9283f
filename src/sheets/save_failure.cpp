/*
 * Turns a failed save into a SnapshotSaveFailed envelope whose text says what went wrong and what
 * to try next. The text comes either from a SaveFailureKind or from the label of content that
 * can't be kept. Such labels come from a scan over the part names of a package.
 */
#include "sheets/save_failure.h"

#include <algorithm>

namespace ombrix::sheets {
namespace {

// Both views point at string literals, so they stay valid after class_text() returns.
struct ClassText {
  std::string_view label;
  std::string_view next_step;
};

ClassText class_text(SaveFailureKind kind) {
  switch (kind) {
    case SaveFailureKind::AccessDenied:
      return {"目标只读或权限不足", "请检查目标文件权限后重试，或另存到其他位置"};
    case SaveFailureKind::DiskFull:
      return {"磁盘空间不足", "请释放磁盘空间后重试"};
    case SaveFailureKind::Io:
      return {"写入过程中失败", "请重试保存；原文件未被修改"};
    case SaveFailureKind::Mismatch:
      return {"回读校验不一致", "请重试保存；已保留上一完整版本"};
    case SaveFailureKind::Database:
      return {"数据库事务失败", "请重试保存；已保留上一完整版本"};
  }
  // Reached only for a value outside the enum; it then reads like Io.
  return {"写入过程中失败", "请重试保存；原文件未被修改"};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Expects a lower-case name, since the suffixes and prefixes are compared byte for byte.
std::optional<std::string_view> unsupported_label(std::string_view lower) {
  if (lower.ends_with("/vbaproject.bin")) return "宏 / VBA 工程部件";
  if (lower.ends_with("/connections.xml")) return "外部数据连接";
  if (lower.find("querytable") != std::string_view::npos && lower.ends_with(".xml")) return "外部查询表";
  if (lower.starts_with("xl/externallinks/") || lower.find("/externallink") != std::string_view::npos) {
    return "外部链接";
  }
  return std::nullopt;
}

}  // namespace

ErrorEnvelope save_failure_envelope(SaveFailureKind kind) {
  const ClassText text = class_text(kind);
  return ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, "保存失败：" + std::string(text.label),
                             std::string(text.next_step));
}

ErrorEnvelope unsupported_content_envelope(std::string_view label) {
  return ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, "保存失败：" + std::string(label),
                             "可先在 Excel 中另存为简化副本后再保存");
}

// The first name that matches decides the label, so later parts don't show up in it.
std::optional<std::string> detect_unsupported_package_parts(std::span<const std::string> names) {
  for (const auto& name : names) {
    if (auto label = unsupported_label(ascii_lower(name))) return std::string(*label);
  }
  return std::nullopt;
}

}  // namespace ombrix::sheets
