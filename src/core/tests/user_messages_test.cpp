#include "core/user_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_messages.h"
#include "client_tokens/client_tokens_messages.h"
#include "core/core_messages.h"
#include "core/utf8.h"
#include "diagnostics/diagnostics_messages.h"
#include "documents/documents_messages.h"
#include "grid/grid_messages.h"
#include "knowledge/knowledge_messages.h"
#include "mcp/mcp_messages.h"
#include "oauth/oauth_messages.h"
#include "ooxml/ooxml_messages.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"
#include "tunnel/tunnel_messages.h"
#include "updates/updates_messages.h"
#include "viewer/viewer_messages.h"
#include "wire_records/wire_records_messages.h"

namespace ombrix {
namespace {

// One row of any room's table, with what the lookup answers for its key.
struct TableRow {
  std::string_view header;
  std::size_t position;
  std::size_t key_position;
  std::string_view text;
  std::string_view looked_up;
};

struct Table {
  std::string_view header;
  std::vector<TableRow> rows;
};

template <typename Key, std::size_t N>
Table table(std::string_view header, const UserMessage<Key> (&rows)[N]) {
  Table out{header, {}};
  for (std::size_t i = 0; i < N; ++i) {
    out.rows.push_back({header, i, static_cast<std::size_t>(rows[i].key), rows[i].text, user_message(rows[i].key)});
  }
  return out;
}

// Every room's table; a table header missing here fails
// EveryTableHeaderIsChecked.
std::vector<Table> every_table() {
  return {
      table("core/core_messages.h", kCoreMessages),
      table("grid/grid_messages.h", kGridMessages),
      table("ooxml/ooxml_messages.h", kOoxmlMessages),
      table("wire_records/wire_records_messages.h", kWireRecordsMessages),
      table("documents/documents_messages.h", kDocumentsMessages),
      table("tunnel/tunnel_messages.h", kTunnelMessages),
      table("updates/updates_messages.h", kUpdatesMessages),
      table("diagnostics/diagnostics_messages.h", kDiagnosticsMessages),
      table("spreadsheet_engine/spreadsheet_engine_messages.h", kSpreadsheetEngineMessages),
      table("spreadsheet_host/spreadsheet_host_messages.h", kSpreadsheetHostMessages),
      table("knowledge/knowledge_messages.h", kKnowledgeMessages),
      table("oauth/oauth_messages.h", kOAuthMessages),
      table("client_tokens/client_tokens_messages.h", kClientTokensMessages),
      table("mcp/mcp_messages.h", kMcpMessages),
      table("viewer/viewer_messages.h", kViewerMessages),
      table("app/app_messages.h", kAppMessages),
  };
}

std::vector<TableRow> every_row() {
  std::vector<TableRow> rows;
  for (const Table& t : every_table()) rows.insert(rows.end(), t.rows.begin(), t.rows.end());
  return rows;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

const std::filesystem::path& source_root() {
  static const std::filesystem::path src = std::filesystem::path(OMBRIX_SOURCE_DIR) / "src";
  return src;
}

bool is_product_source(const std::filesystem::path& path) {
  return path.extension() == ".cpp" || path.extension() == ".h";
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void append_utf8(std::string& out, unsigned code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The text a literal's body stands for, for the escapes message texts use.
std::string unescaped(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    const char escape = body[++i];
    if (escape == 'u' && i + 4 < body.size()) {
      append_utf8(out, static_cast<unsigned>(std::stoul(std::string(body.substr(i + 1, 4)), nullptr, 16)));
      i += 4;
    } else if (escape == 'n') {
      out += '\n';
    } else if (escape == 'r') {
      out += '\r';
    } else if (escape == 't') {
      out += '\t';
    } else {
      out += escape;
    }
  }
  return out;
}

// The texts of the ordinary string literals in C++ `source`; comments,
// character literals and raw strings are skipped.
std::vector<std::string> string_literal_texts(std::string_view source) {
  std::vector<std::string> texts;
  std::size_t i = 0;
  while (i < source.size()) {
    if (source.substr(i, 2) == "//") {
      i = source.find('\n', i);
    } else if (source.substr(i, 2) == "/*") {
      i = source.find("*/", i + 2);
      if (i != std::string_view::npos) i += 2;
    } else if (source[i] == '\'' && (i == 0 || !is_identifier_char(source[i - 1]))) {
      for (++i; i < source.size() && source[i] != '\''; i += source[i] == '\\' ? 2 : 1) {
      }
      ++i;
    } else if (source[i] == '"' && i > 0 && source[i - 1] == 'R' &&
               (i < 2 || !is_identifier_char(source[i - 2]) || (i >= 3 && source.substr(i - 3, 2) == "u8"))) {
      const std::size_t open = source.find('(', i);
      const std::string close = ")" + std::string(source.substr(i + 1, open - i - 1)) + "\"";
      i = source.find(close, open);
      if (i != std::string_view::npos) i += close.size();
    } else if (source[i] == '"') {
      std::size_t end = i + 1;
      while (end < source.size() && source[end] != '"' && source[end] != '\n') end += source[end] == '\\' ? 2 : 1;
      texts.push_back(unescaped(source.substr(i + 1, end - i - 1)));
      i = end + 1;
    } else {
      ++i;
    }
  }
  return texts;
}

TEST(UserMessages, LiteralScannerSkipsCommentsCharactersAndRawStrings) {
  const std::string source =
      "// \"在注释里\"\n/* \"也在注释里\" */ char q = '\"'; int n = 1'000;\n"
      "auto raw = R\"x(\"原样\")x\"; auto a = \"第一\"; auto b = \"\\u201c引号\\u201d\";";
  const std::vector<std::string> expected = {"第一", "\u201c引号\u201d"};
  EXPECT_EQ(string_literal_texts(source), expected);
}

// A table of texts that the checks below do not read could hold a text
// twice or spell one a product source spells too.
TEST(UserMessages, EveryTableHeaderIsChecked) {
  std::set<std::string> listed;
  for (const Table& t : every_table()) listed.insert(std::string(t.header));
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source_root())) {
    if (!entry.is_regular_file() || !is_product_source(entry.path())) continue;
    if (file_text(entry.path()).find("\ninline constexpr UserMessage<") == std::string::npos) continue;
    found.insert(entry.path().lexically_relative(source_root()).generic_string());
  }
  EXPECT_EQ(found, listed);
}

// A text spelled again outside its table would drift from its key's text
// the first time one of the two is reworded.
TEST(UserMessages, NoProductSourceSpellsATableTextAgain) {
  std::set<std::string_view> table_texts;
  std::set<std::filesystem::path> table_headers;
  for (const Table& t : every_table()) {
    table_headers.insert(source_root() / t.header);
    for (const TableRow& row : t.rows) table_texts.insert(row.text);
  }
  std::size_t scanned = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source_root())) {
    const std::filesystem::path& path = entry.path();
    if (!entry.is_regular_file() || !is_product_source(path) || table_headers.contains(path)) continue;
    const std::filesystem::path relative = path.lexically_relative(source_root());
    if (std::find(relative.begin(), relative.end(), "tests") != relative.end()) continue;
    for (const std::string& text : string_literal_texts(file_text(path))) {
      EXPECT_FALSE(table_texts.contains(text)) << relative.string() << " spells \"" << text
                                               << "\"; use user_message() instead";
    }
    ++scanned;
  }
  EXPECT_GT(scanned, 100u);
}

// Two keys spelling one text, in one room or in two, would let the same
// message drift apart again; a text two rooms say belongs to the lower one.
TEST(UserMessages, EveryTextIsNonEmptyValidUtf8AndStoredUnderOneKey) {
  std::map<std::string_view, TableRow> first_row_of_text;
  const std::vector<TableRow> rows = every_row();
  for (const TableRow& row : rows) {
    EXPECT_FALSE(row.text.empty()) << row.header << " row " << row.position;
    EXPECT_TRUE(is_valid_utf8(row.text)) << row.header << " row " << row.position;
    const auto [seen, inserted] = first_row_of_text.emplace(row.text, row);
    EXPECT_TRUE(inserted) << seen->second.header << " row " << seen->second.position << " and " << row.header
                          << " row " << row.position << " both say " << row.text;
  }
  EXPECT_EQ(first_row_of_text.size(), rows.size());
  EXPECT_GT(rows.size(), 1000u);
}

// Each table is indexed by key: a row out of place would answer another
// key's text.
TEST(UserMessages, LookupReturnsTheRowOfItsKey) {
  for (const TableRow& row : every_row()) {
    EXPECT_EQ(row.key_position, row.position) << row.header << " row " << row.position;
    EXPECT_EQ(row.looked_up, row.text) << row.header << " row " << row.position;
  }
}

// Callers keep building messages with `+` and constants as they did with the
// literal, so the lookup must stay a constant expression of the same text.
TEST(UserMessages, LookupsComposeLikeTheLiteralsTheyReplace) {
  constexpr std::string_view kMissing = user_message(SpreadsheetHostMessageKey::missing_workbook_id);
  static_assert(!kMissing.empty());
  struct Case {
    std::string composed;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(kMissing), "缺少 workbookId"},
      {user_message(SpreadsheetEngineMessageKey::sheet_not_found_prefix) + std::string("Sheet2"), "工作表不存在：Sheet2"},
      {std::string(user_message(CoreMessageKey::cancelled)), "已取消"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.composed, c.expected);
  EXPECT_NE(std::string_view(user_message(SpreadsheetHostMessageKey::ask_user_to_resume_ai_writes)).find("\u201c允许 AI 继续写入\u201d"),
            std::string_view::npos);
}

// A composed message is one row with holes: the details go in where the
// row says, in order, and a detail is never read as a hole itself.
TEST(UserMessages, ComposedMessagesFillTheirHolesInOrder) {
  struct Case {
    std::string filled;
    std::string expected;
  };
  const Case cases[] = {
      {user_message_with(OoxmlMessageKey::part_over_byte_limit, {"xl/styles.xml", "1048576"}),
       "xl/styles.xml 超出 1048576 字节上限"},
      {user_message_with(KnowledgeMessageKey::numbered_range_label, {"3", "5", "行"}), "第 3\u20135 行"},
      {user_message_with(SpreadsheetEngineMessageKey::not_a_valid_zip_package, {"ZIP 数据已损坏", "/a/b.xlsx"}),
       "不是有效的 ZIP 包（ZIP 数据已损坏）：/a/b.xlsx"},
      {user_message_with(SpreadsheetHostMessageKey::cell_changed_after_export, {"Sheet1", "{}", "字体"}),
       "Sheet1!{} 的 字体 在导出后改变"},
      {user_message_with(OoxmlMessageKey::sheet_relationship_missing, {"Sheet1"}), "工作表 Sheet1 的关系 {} 不存在"},
      {user_message_with(SpreadsheetHostMessageKey::missing_workbook_id, {"ignored"}), "缺少 workbookId"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.filled, c.expected);
}

}  // namespace
}  // namespace ombrix
