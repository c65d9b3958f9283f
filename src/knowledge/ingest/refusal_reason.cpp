#include "knowledge/ingest/refusal_reason.h"

#include <regex>
#include <vector>

namespace ombrix::knowledge {
namespace {

// One refusal the converters give: a pattern searched for in the message
// (which may be wrapped, as in "the main document part is malformed: …")
// and the user's text, where "$1", "$2", … are the pattern's groups (the
// part's name, the figures of the limit). The first that matches wins, so
// the specific refusals come before the wrappers they may stand in.
struct ReasonRule {
  std::regex pattern;
  std::string text;
};

const std::vector<ReasonRule>& reason_rules() {
  static const std::vector<ReasonRule> rules = [] {
    const std::vector<std::pair<const char*, const char*>> table = {
        {"document type declarations are not allowed",
         "文件含有文档类型声明（DOCTYPE），出于安全原因不读取含此声明的文件"},
        {"elements nested deeper than ([0-9]+) levels", "元素嵌套超过 $1 层的上限"},
        {"a chapter nests its elements too deeply", "书中有章节的元素嵌套过深"},
        {"package part (.+) inflates ([0-9]+) bytes to ([0-9]+)",
         "部件 $1 由 $2 字节解压为 $3 字节，压缩比超过上限（疑似压缩炸弹）"},
        {"package part (.+) is larger than the read budget of ([0-9]+) bytes",
         "部件 $1 解压后超过 $2 字节的读取上限"},
        {"package part (.+) is larger than the read budget", "部件 $1 解压后超过读取上限"},
        {"package parts exceed the read budget", "文件各部件解压后的总大小超过读取上限"},
        {"the document is encrypted with a password", "文件已用密码加密"},
        {"PDF is encrypted with a password", "PDF 已用密码加密"},
        {"PDF is too large to open", "PDF 超过可打开的大小上限"},
        {"PDF has more pages than the conversion limit of ([0-9]+)", "PDF 的页数超过 $1 页的上限"},
        {"PDF cannot be opened", "PDF 无法打开（可能已损坏）"},
        {"produced empty text", "文件中没有可提取的文字（例如只含扫描图像的 PDF）"},
        {"PDF has ([0-9]+) pages, max ([0-9]+)", "PDF 共 $1 页，超过 $2 页的上限"},
        {"text document is not valid UTF-8", "文本文件不是有效的 UTF-8 编码"},
        {"worksheet (.+) spreads its cells over ([0-9]+) rows and ([0-9]+) columns",
         "工作表 $1 的单元格分布在 $2 行、$3 列上，超过表格转换的上限"},
        {"more chapters than the conversion limit", "章节数超过转换上限"},
        {"more slides than the conversion limit", "幻灯片数超过转换上限"},
        {"worksheet cells exceed the conversion limit", "工作表的单元格数超过转换上限"},
        {"shared strings exceed the conversion limit", "共享字符串超过转换上限"},
        {"tables exceed the conversion limit", "表格单元格数超过转换上限"},
        {"text exceed[s]? the conversion limit", "提取出的文字超过转换上限"},
        {"not a readable ZIP package", "文件不是可读取的 ZIP 包（可能已损坏）"},
        {"converter does not support the extension", "不支持此文件类型"},
        {"is malformed", "文件中的 XML 内容格式错误（可能已损坏）"},
        {"has no ", "文件缺少必需的部件（可能已损坏）"},
    };
    std::vector<ReasonRule> built;
    for (const auto& [pattern, text] : table) built.push_back({std::regex(pattern), text});
    return built;
  }();
  return rules;
}

// A name taken from the file (a part, a sheet) is shown back: one line,
// bounded, cut at a character boundary.
std::string shown(std::string text) {
  constexpr std::size_t kMaxReasonBytes = 400;
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  if (text.size() > kMaxReasonBytes) {
    std::size_t cut = kMaxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "…";
  }
  return text;
}

}  // namespace

std::string document_refusal_reason(std::string_view message) {
  for (const ReasonRule& rule : reason_rules()) {
    std::match_results<std::string_view::const_iterator> found;
    if (!std::regex_search(message.begin(), message.end(), found, rule.pattern)) continue;
    return shown(found.format(rule.text));
  }
  return "文件内容无法解析";
}

}  // namespace ombrix::knowledge
