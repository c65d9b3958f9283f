#include "core/redaction.h"

#include "core/utf8.h"

#include <oniguruma.h>

#include <array>
#include <memory>

#include "core/emergency_log.h"

namespace ombrix {
namespace {

constexpr std::string_view kSensitiveKeyClass = "sensitive_key";

constexpr std::array<std::string_view, 41> kSensitiveKeyWords = {
    "token",           "access_token", "refresh_token", "client_token",
    "authorization",   "auth",         "bearer",        "cookie",
    "set-cookie",      "credential",   "credentials",   "password",
    "passwd",          "secret",       "api_key",       "apikey",
    "private_key",     "device_id",    "deviceid",      "nonce",
    "open_nonce",      "publicsessionid", "public_session_id", "session_id",
    "sessionid",       "confirm_handle", "grant",       "file_grant",
    "handle",          "snapshot_id",  "snapshotid",    "prompt",
    "content",         "body",         "text",          "arguments",
    "result",          "cell",         "cells",         "bytes",
    "base64",
};

struct PatternSpec {
  std::string_view class_name;
  std::string_view text;
  std::size_t length;  // the text's expected length, checked at compile time
};

// The texts are compiled exactly as written here. Raw literals keep the
// backslashes readable; the recorded lengths catch a lost or doubled one.
constexpr std::array<PatternSpec, 23> kPatternSpecs = {{
    {"credential", R"re((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})re", 45},
    {"credential", R"re((?i)\b(access|refresh|client|api)[_-]?(token|key|code)\b\s*[:=]?\s*\S{4,})re", 73},
    {"private_key", R"re(-----BEGIN [A-Z ]*PRIVATE KEY-----)re", 34},
    {"jwt", R"re(\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,})re", 41},
    {"cookie_header", R"re((?i)\b(set-)?cookie\s*[:=]\s*\S+)re", 32},
    {"authorization_header", R"re((?i)\bauthorization\s*[:=]\s*\S+)re", 32},
    {"nonce", R"re((?i)\b(open[_-]?)?nonce\b\s*[:=]?\s*\S+)re", 39},
    {"session_id", R"re((?i)\b(public[_-]?)?session[_-]?id\b\s*[:=]?\s*\S+)re", 50},
    {"session_token", R"re((?i)\bsession\b\s*[:=]\s*\S{6,})re", 31},
    {"absolute_url", R"re((?i)\b[a-z][a-z0-9+.-]{1,15}://\S+)re", 34},
    {"url_query", R"re((?i)[?&][A-Za-z0-9_.-]{1,64}=[^&\s]{1,})re", 39},
    {"windows_path", R"re((?i)\b[a-z]:[\\/](?:[^\\/\s]+[\\/])*[^\\/\s]*)re", 45},
    {"windows_unc", R"re(\\\\[A-Za-z0-9._-]+\\[A-Za-z0-9._$-]+)re", 37},
    {"unix_path",
     R"re((?:^|[\s"'=(,])(?:/(?:home|root|tmp|var|etc|opt|mnt|media|Users|Applications|Library|usr|private|data|srv)\b)[^\s"',;)]*)re",
     120},
    {"unix_home", R"re(~[/\\][^\s"',;)]*)re", 17},
    {"internal_handle",
     R"re((?i)\b(confirm[_-]?handle|file[_-]?grant|file[_-]?handle|snapshot[_-]?id)\b\s*[:=]?\s*\S+)re",
     89},
    {"internal_id", R"re((?i)\b(handle|grant)\b\s*[:=]\s*[A-Za-z0-9_-]{8,})re", 49},
    {"stack_trace", R"re((?i)\bat\s+[\w:<>]+\s*\([^)]*\))re", 31},
    {"stack_trace", R"re((?i)\bpanicked at\b)re", 19},
    {"stack_trace", R"re((?m)^\s*\d+:\s+0x[0-9a-f]{6,})re", 29},
    {"binary_bytes", R"re((?i)\b[A-Za-z0-9+/]{64,}={0,2}\b)re", 32},
    {"binary_bytes", R"re((?i)\b[0-9a-f]{64,}\b)re", 21},
    {"json_body", R"re([{\[]\s*"[^"]{1,64}"\s*:)re", 24},
}};

constexpr bool pattern_lengths_match() {
  for (const PatternSpec& spec : kPatternSpecs) {
    if (spec.text.size() != spec.length) return false;
  }
  return true;
}
static_assert(pattern_lengths_match(), "a redaction pattern literal lost or gained a character");

constexpr std::array<std::string_view, 8> kSafeMessagePrefixes = {
    "kind=", "error_code=", "status=", "http_status=", "field=", "reason=", "schema=", "validation=",
};

constexpr std::size_t kMaxSafeMessageChars = 280;

// Backtracking budgets per search. The patterns are simple enough that real
// text stays far below them; only crafted input can reach them, and such a
// search is then counted as a hit.
constexpr unsigned long kRetryLimitInMatch = 100'000;
constexpr unsigned long kRetryLimitInSearch = 20'000'000;

// ---------------------------------------------------------------------------
// Sensitive words.

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool contains_sensitive_word(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view haystack(lowered);
  for (std::string_view word : kSensitiveKeyWords) {
    for (std::size_t at = haystack.find(word); at != std::string_view::npos;
         at = haystack.find(word, at + 1)) {
      const std::size_t end = at + word.size();
      const bool starts_word = at == 0 || !is_word_byte(static_cast<unsigned char>(haystack[at - 1]));
      const bool ends_word = end == haystack.size() || !is_word_byte(static_cast<unsigned char>(haystack[end]));
      if (starts_word && ends_word) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Text as the pattern engine sees it.


// U+200C and U+200D (Join_Control) are word characters for \w and \b, but
// Oniguruma's word class leaves them out. A CJK ideograph has exactly the
// properties they must have here (a word character, not a space or digit,
// not in any ASCII class, no case), so it stands in for them while matching.
constexpr std::string_view kZeroWidthNonJoiner = "\xE2\x80\x8C";
constexpr std::string_view kZeroWidthJoiner = "\xE2\x80\x8D";
constexpr std::string_view kWordStandIn = "\xE4\xB8\x80";  // U+4E00
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The text to run the patterns over: `text` itself when it is valid UTF-8
// without join controls, else a repaired copy in `scratch`. Invalid bytes
// must never reach the engine, which trusts its input to be well formed.
std::string_view text_for_patterns(std::string_view text, std::string& scratch) {
  bool needs_copy = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0 || (length == 3 && (text.substr(i, 3) == kZeroWidthJoiner ||
                                        text.substr(i, 3) == kZeroWidthNonJoiner))) {
      needs_copy = true;
      break;
    }
    i += length;
  }
  if (!needs_copy) return text;

  scratch.clear();
  scratch.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      scratch += kReplacementCharacter;
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    if (sequence == kZeroWidthJoiner || sequence == kZeroWidthNonJoiner) {
      scratch += kWordStandIn;
    } else {
      scratch += sequence;
    }
    i += length;
  }
  return scratch;
}

// ---------------------------------------------------------------------------
// The compiled pattern table.

struct CompiledPattern {
  std::string_view class_name;
  OnigRegex regex;
};

using PatternTable = std::array<CompiledPattern, kPatternSpecs.size()>;

OnigRegex compile_pattern(std::string_view text) {
  OnigCompileInfo info{};
  info.num_of_elements = 5;
  info.pattern_enc = ONIG_ENCODING_UTF8;
  info.target_enc = ONIG_ENCODING_UTF8;
  // Perl syntax: "^" anchors at the start of the text unless "(?m)" asks for
  // line starts, and inline "(?i)" applies to the rest of the pattern.
  info.syntax = ONIG_SYNTAX_PERL;
  info.option = ONIG_OPTION_NONE;
  // Simple case folding only: with Oniguruma's default multi-character
  // folding "ss" in a pattern would also match "ß".
  info.case_fold_flag = 0;
  OnigErrorInfo error_info{};
  OnigRegex regex = nullptr;
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const int rc = onig_new_deluxe(&regex, begin, begin + text.size(), &info, &error_info);
  if (rc != ONIG_NORMAL) panic("static redaction pattern must compile");
  return regex;
}

// Built once and kept for the life of the process: classification may run on
// any thread up to the very end, so the table is never torn down.
const PatternTable& pattern_table() {
  static const PatternTable* const table = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    if (onig_initialize(encodings, 1) != ONIG_NORMAL) {
      panic("static redaction pattern must compile");
    }
    auto* built = new PatternTable();
    for (std::size_t i = 0; i < kPatternSpecs.size(); ++i) {
      (*built)[i] = CompiledPattern{kPatternSpecs[i].class_name, compile_pattern(kPatternSpecs[i].text)};
    }
    return built;
  }();
  return *table;
}

struct MatchParamDeleter {
  void operator()(OnigMatchParam* param) const { onig_free_match_param(param); }
};
using MatchParam = std::unique_ptr<OnigMatchParam, MatchParamDeleter>;

MatchParam new_match_param() {
  MatchParam param(onig_new_match_param());
  if (param) {
    onig_initialize_match_param(param.get());
    onig_set_retry_limit_in_match_of_match_param(param.get(), kRetryLimitInMatch);
    onig_set_retry_limit_in_search_of_match_param(param.get(), kRetryLimitInSearch);
  }
  return param;
}

// True when the pattern matches somewhere in `text`, or when the search could
// not finish (budget exceeded, out of memory): an unanswered search must not
// let a text through.
bool pattern_hits(OnigRegex regex, std::string_view text, OnigMatchParam* param) {
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  const int rc = onig_search_with_param(regex, begin, end, begin, end, nullptr, ONIG_OPTION_NONE, param);
  return rc != ONIG_MISMATCH;
}

std::optional<std::string_view> first_pattern_hit(std::string_view text) {
  const PatternTable& table = pattern_table();
  std::string scratch;
  const std::string_view subject = text_for_patterns(text, scratch);
  MatchParam param = new_match_param();
  if (!param) return table.front().class_name;  // no scratch space: refuse the text
  for (const CompiledPattern& pattern : table) {
    if (pattern_hits(pattern.regex, subject, param.get())) return pattern.class_name;
  }
  return std::nullopt;
}

bool is_safe_message_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ': case '\'': case '(': case ')': case ',': case '-':
    case '.': case '/': case ':': case '=': case '_':
      return true;
    default:
      return false;
  }
}

bool has_safe_prefix(std::string_view message) {
  for (std::string_view prefix : kSafeMessagePrefixes) {
    if (message.size() > prefix.size() && message.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> classify_sensitive_key(std::string_view text) {
  // Build the table even for texts the word list already settles, so that
  // the first caller, not some later one, pays for compiling it.
  pattern_table();
  if (contains_sensitive_word(text)) return kSensitiveKeyClass;
  return first_pattern_hit(text);
}

bool is_safe_diagnostic_message(std::string_view message) {
  // Every allowed character is ASCII, so bytes and characters count alike
  // once the character check has passed; a longer byte length fails either way.
  if (message.empty() || message.size() > kMaxSafeMessageChars) return false;
  for (char c : message) {
    if (!is_safe_message_char(c)) return false;
  }
  if (!has_safe_prefix(message)) return false;
  return !classify_sensitive_key(message).has_value();
}

std::optional<DiagnosticLogEntry> redact_diagnostic_entry(DiagnosticLogEntry entry) {
  if (classify_sensitive_key(entry.tool_name)) return std::nullopt;
  if (classify_sensitive_key(entry.status)) return std::nullopt;
  if (entry.request_id && classify_sensitive_key(*entry.request_id)) entry.request_id.reset();
  if (entry.message && !is_safe_diagnostic_message(*entry.message)) entry.message.reset();
  if (entry.error_code && classify_sensitive_key(*entry.error_code)) entry.error_code.reset();
  return entry;
}

}  // namespace ombrix
