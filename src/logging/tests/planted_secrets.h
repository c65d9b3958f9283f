#pragma once
// Secrets of the shapes that reach logs in practice, each short enough to be
// a tool name (at most 64 characters), and harmless texts of the same places
// that must stay readable. Shared by every test that pushes text through a
// path into the diagnostics database, the runtime log or an export.

#include <string>
#include <vector>

namespace ombrix::planted {

struct Planted {
  std::string label;
  std::string text;
};

// Secret tails unique enough to grep an export for.
inline const std::vector<Planted>& secrets() {
  static const std::vector<Planted> all = {
      {"client token", "Cp-zX_lKrSk80o30gLPXSj2cdtt1EWN9EbJEkJ4BFt0"},
      {"client token after underscore", "tool_j46cHs6RCLOfQjdSnSGo5fe2ktEv44ikfj0rmDgOJmc"},
      {"oauth token between ideographs", "\xE7\x94\xA8j46cHs6RCLOfQjdSnSGo5fe2ktEv44ikfj0rmDgOJmd\xE6\x88\xB7"},
      {"openai project key", "sk-proj-XQ0r9FSJChBaVGJLNzuYseV2k5koGiSu"},
      {"anthropic key", "sk-ant-api03-FXmbiIm8Ulxj03pMYtEBUtT9M6Js"},
      {"github token", "ghp_FXmbiIm8Ulxj03pMYtEBUtT9M6JsXeimAnWf"},
      {"github fine-grained token", "github_pat_11ABCDEFG0abcdefghijklmn"},
      {"slack bot token", "xoxb-1234567890-1234567890123-AbCdEf"},
      {"aws access key id", "AKIAIOSFODNN7EXAMPLE"},
      {"aws secret access key", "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"},
      {"gitlab token", "glpat-xxxxXXXX1111yyyyYYYY"},
      {"google api key", "AIzaSyA-1234567890abcdefghijklmnopqrstu"},
      {"jwt after underscore", "id_eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0"},
      {"jwt after ideographs", "\xE7\x94\xA8\xE6\x88\xB7" "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0"},
      {"user info without scheme", "alice:s3cretpass@db.example.com"},
      {"user info with scheme", "postgres://alice:s3cretpass@db"},
      {"password assignment", "pwd=hunter2x"},
      {"connection string key", "AccountName=x;AccountKey=abcd1234efgh"},
      {"full-width bearer", "\xEF\xBC\xA2\xEF\xBD\x85\xEF\xBD\x81\xEF\xBD\x92\xEF\xBD\x85\xEF\xBD\x92 abcdefgh1234"},
      {"full-width password word", "\xEF\xBD\x90\xEF\xBD\x81\xEF\xBD\x93\xEF\xBD\x93\xEF\xBD\x97\xEF\xBD\x8F\xEF\xBD\x92\xEF\xBD\x84"},
      // 我的密码是hunter2
      {"chinese password phrase", "\xE6\x88\x91\xE7\x9A\x84\xE5\xAF\x86\xE7\xA0\x81\xE6\x98\xAF" "hunter2"},
      {"key split over two lines", "sk-proj-XQ0r9F\nSJChBaVGJLNzuYse"},
      {"token split over two lines", "Cp-zX_lKrSk80o30gLPX\r\n  Sj2cdtt1EWN9EbJEkJ4BFt0"},
      {"bearer header", "Bearer abcdefgh12345678"},
      {"stripe key", "sk_live_abcdefgh12345678ABCD"},
  };
  return all;
}

inline const std::vector<Planted>& harmless() {
  static const std::vector<Planted> all = {
      {"tool name", "sheets.read_range"},
      {"tool listing", "tools/list"},
      {"long tool name", "knowledge.search_documents_by_keyword_v2"},
      {"connection row", "connection"},
      {"record uuid", "3f2b8c1e-9d4a-4e6b-8f0c-2a1b3c4d5e6f"},
      {"upper-case uuid", "3F2B8C1E-9D4A-4E6B-8F0C-2A1B3C4D5E6F"},
      {"error code", "TOOL_NOT_FOUND"},
      {"event code", "runtime_state_ready"},
      {"target", "ombrix_runtime_safe"},
      {"marker", "kind=tool_call_completed"},
      {"relative path", "docs/reports/q1-summary.xlsx"},
      // 项目/报告.docx
      {"chinese path", "\xE9\xA1\xB9\xE7\x9B\xAE/\xE6\x8A\xA5\xE5\x91\x8A.docx"},
      // 调用完成
      {"chinese message", "\xE8\xB0\x83\xE7\x94\xA8\xE5\xAE\x8C\xE6\x88\x90"},
      // 隧道密码已轮换: the display name of a row kind
      {"chinese kind name", "\xE9\x9A\xA7\xE9\x81\x93\xE5\xAF\x86\xE7\xA0\x81\xE5\xB7\xB2\xE8\xBD\xAE\xE6\x8D\xA2"},
      {"time", "2024-01-31T08:05:09.042Z"},
  };
  return all;
}

}  // namespace ombrix::planted
