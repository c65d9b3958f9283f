/*
 * Pins the exact error envelope for each listed kind of failed save, and the label given to
 * package parts that a save does not support. Both tests run a table of cases and compare whole
 * strings, so a change of wording has to be made here too.
 */
#include "spreadsheet_host/save_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::spreadsheet_host {
namespace {

TEST(SaveFailure, EachClassHasItsOwnMessageAndAdvice) {
  struct Case {
    SaveFailureKind kind;
    std::string message;
    std::string next_step;
  };
  const std::vector<Case> cases = {
      {SaveFailureKind::AccessDenied, "保存失败：目标只读或权限不足", "请检查目标文件权限后重试，或另存到其他位置"},
      {SaveFailureKind::DiskFull, "保存失败：磁盘空间不足", "请释放磁盘空间后重试"},
      {SaveFailureKind::Io, "保存失败：写入过程中失败", "请重试保存；原文件未被修改"},
      {SaveFailureKind::Mismatch, "保存失败：回读校验不一致", "请重试保存；已保留上一完整版本"},
      {SaveFailureKind::Database, "保存失败：数据库事务失败", "请重试保存；已保留上一完整版本"},
  };
  for (const auto& c : cases) {
    const ErrorEnvelope envelope = save_failure_envelope(c.kind);
    EXPECT_EQ(envelope.error_code, StableErrorCode::SnapshotSaveFailed);
    EXPECT_EQ(envelope.message, c.message);
    EXPECT_EQ(envelope.next_step, c.next_step);
    EXPECT_FALSE(envelope.data_affected);
  }
  EXPECT_EQ(unsupported_content_envelope("外部链接").message, "保存失败：外部链接");
}

// The macro part is found even when it is spelled VBAProject.bin. With an external link listed
// before a macro part, the link gives the label, and a .rels file under queryTables gives none.
TEST(SaveFailure, FirstUnsupportedPartNamesTheLabel) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {
      {{"xl/workbook.xml", "xl/VBAProject.bin"}, "宏 / VBA 工程部件"},
      {{"xl/connections.xml"}, "外部数据连接"},
      {{"xl/queryTables/queryTable1.xml"}, "外部查询表"},
      {{"xl/externalLinks/externalLink1.xml", "xl/vbaProject.bin"}, "外部链接"},
      {{"xl/queryTables/_rels/queryTable1.xml.rels", "xl/worksheets/sheet1.xml"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_unsupported_package_parts(c.names), c.label) << c.names.size();
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
