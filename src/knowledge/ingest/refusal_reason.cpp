#include "knowledge/ingest/refusal_reason.h"

#include <algorithm>
#include <string_view>

#include "core/utf8.h"

namespace ombrix::knowledge {
namespace {

// Room left for a name in a reason that shows one: the rest of the reason
// is at most a few dozen bytes.
constexpr std::size_t kMaxShownNameBytes = 160;

// A character boundary at or before `at` (off UTF-8 continuation bytes).
std::size_t boundary_before(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// Valid UTF-8 on one line.
std::string one_line(std::string_view text) {
  std::string line = replace_invalid_utf8(text);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return line;
}

// A name taken from the file, shown back: one line of at most
// kMaxShownNameBytes, its start and end kept around an ellipsis (the end
// of a part's name tells most: its file). Only the kept ends are looked
// at, so a name of any length costs the same.
std::string shown_name(std::string_view name) {
  constexpr std::size_t kHalf = kMaxShownNameBytes / 2 - 2;
  if (name.size() <= kHalf * 2) {
    std::string whole = one_line(name);
    if (whole.size() <= kMaxShownNameBytes) return whole;
  }
  std::string head = one_line(name.substr(0, kHalf));
  head.resize(boundary_before(head, std::min(head.size(), kHalf)));
  std::string tail = one_line(name.substr(name.size() - std::min(name.size(), kHalf)));
  if (tail.size() > kHalf) {
    std::size_t from = tail.size() - kHalf;
    while (from < tail.size() && (static_cast<unsigned char>(tail[from]) & 0xC0) == 0x80) ++from;
    tail.erase(0, from);
  }
  return head + "…" + tail;
}

std::string figure(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string document_refusal_reason(const Refusal& refusal) {
  const auto& r = refusal;
  switch (r.kind) {
    case RefusalKind::DoctypeDeclared:
      return "文件含有文档类型声明（DOCTYPE），出于安全原因不读取含此声明的文件";
    case RefusalKind::NestedTooDeep:
      return "元素嵌套超过 " + figure(r.limit) + " 层的上限";
    case RefusalKind::ChapterTooDeep:
      return "书中有章节的元素嵌套过深";
    case RefusalKind::PartInflatesTooFar:
      return "部件 " + shown_name(r.subject) + " 由 " + figure(r.compressed) + " 字节解压为 " + figure(r.size) +
             " 字节，压缩比超过上限（疑似压缩炸弹）";
    case RefusalKind::PartOverBudget:
      if (r.limit == 0) return "部件 " + shown_name(r.subject) + " 解压后超过读取上限";
      return "部件 " + shown_name(r.subject) + " 解压后超过 " + figure(r.limit) + " 字节的读取上限";
    case RefusalKind::PackageOverBudget:
      return "文件各部件解压后的总大小超过读取上限";
    case RefusalKind::Encrypted:
      return "文件已用密码加密";
    case RefusalKind::PdfEncrypted:
      return "PDF 已用密码加密";
    case RefusalKind::PdfTooLarge:
      return "PDF 超过可打开的大小上限";
    case RefusalKind::PdfTooManyPages:
      if (r.size == 0) return "PDF 的页数超过 " + figure(r.limit) + " 页的上限";
      return "PDF 共 " + figure(r.size) + " 页，超过 " + figure(r.limit) + " 页的上限";
    case RefusalKind::PdfUnopenable:
      return "PDF 无法打开（可能已损坏）";
    case RefusalKind::NoText:
      return "文件中没有可提取的文字（例如只含扫描图像的 PDF）";
    case RefusalKind::TextNotUtf8:
      return "文本文件不是有效的 UTF-8 编码";
    case RefusalKind::WorksheetTooSpread:
      return "工作表 " + shown_name(r.subject) + " 的单元格分布在 " + figure(r.rows) + " 行、" + figure(r.columns) +
             " 列上，超过表格转换的上限";
    case RefusalKind::TooManyChapters:
      return "章节数超过转换上限";
    case RefusalKind::TooManySlides:
      return "幻灯片数超过转换上限";
    case RefusalKind::TooManyCells:
      return "工作表的单元格数超过转换上限";
    case RefusalKind::TooManySharedStrings:
      return "共享字符串超过转换上限";
    case RefusalKind::TooManyTableCells:
      return "表格单元格数超过转换上限";
    case RefusalKind::TooMuchText:
      return "提取出的文字超过转换上限";
    case RefusalKind::NotZip:
      return "文件不是可读取的 ZIP 包（可能已损坏）";
    case RefusalKind::UnsupportedType:
      return "不支持此文件类型";
    case RefusalKind::MalformedXml:
      return "文件中的 XML 内容格式错误（可能已损坏）";
    case RefusalKind::MissingPart:
      return "文件缺少必需的部件（可能已损坏）";
    case RefusalKind::StoppedTheProgram:
      return "导入此文件时程序意外退出，已停止导入";
    case RefusalKind::Unreadable:
      break;
  }
  return "文件内容无法解析";
}

}  // namespace ombrix::knowledge
