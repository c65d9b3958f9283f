#include "logging/redaction.h"

#include "core/utf8.h"

// Oniguruma would otherwise define UChar, which ICU defines too.
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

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

// What an ASCII text must hold for a pattern to have any chance of matching
// it: one of the words (ASCII case-insensitive, lower case here, separated
// by "|"), one of the bytes, and at least `min_bytes` bytes. Most texts this
// system records (tool names, statuses, codes, request ids) fail one of
// them for every pattern, and then no pattern runs at all. Non-ASCII text
// is never screened: Unicode case folding ("\u212A" folds to "k") and
// Unicode spaces would need rules of their own.
struct AsciiNeeds {
  std::string_view any_word = {};
  std::string_view any_byte = {};
  std::size_t min_bytes = 0;
  bool possible = true;  // false: no ASCII text can match
};

struct PatternSpec {
  std::string_view class_name;
  std::string_view text;
  std::size_t length;  // the text's expected length, checked at compile time
  AsciiNeeds needs;
};

// The texts are compiled exactly as written here. Raw literals keep the
// backslashes readable; the recorded lengths catch a lost or doubled one.
constexpr std::array<PatternSpec, 23> kPatternSpecs = {{
    {"credential", R"re((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})re", 45, {"bearer|basic"}},
    {"credential", R"re((?i)\b(access|refresh|client|api)[_-]?(token|key|code)\b\s*[:=]?\s*\S{4,})re", 73,
     {"token|key|code"}},
    {"private_key", R"re(-----BEGIN [A-Z ]*PRIVATE KEY-----)re", 34, {"-----begin "}},
    {"jwt", R"re(\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,})re", 41, {"eyj", "", 12}},
    {"cookie_header", R"re((?i)\b(set-)?cookie\s*[:=]\s*\S+)re", 32, {"cookie"}},
    {"authorization_header", R"re((?i)\bauthorization\s*[:=]\s*\S+)re", 32, {"authorization"}},
    {"nonce", R"re((?i)\b(open[_-]?)?nonce\b\s*[:=]?\s*\S+)re", 39, {"nonce"}},
    {"session_id", R"re((?i)\b(public[_-]?)?session[_-]?id\b\s*[:=]?\s*\S+)re", 50, {"session"}},
    {"session_token", R"re((?i)\bsession\b\s*[:=]\s*\S{6,})re", 31, {"session"}},
    {"absolute_url", R"re((?i)\b[a-z][a-z0-9+.-]{1,15}://\S+)re", 34, {"://"}},
    {"url_query", R"re((?i)[?&][A-Za-z0-9_.-]{1,64}=[^&\s]{1,})re", 39, {"", "?&"}},
    {"windows_path", R"re((?i)\b[a-z]:[\\/](?:[^\\/\s]+[\\/])*[^\\/\s]*)re", 45, {":\\|:/"}},
    {"windows_unc", R"re(\\\\[A-Za-z0-9._-]+\\[A-Za-z0-9._$-]+)re", 37, {"\\\\"}},
    {"unix_path",
     R"re((?:^|[\s"'=(,])(?:/(?:home|root|tmp|var|etc|opt|mnt|media|Users|Applications|Library|usr|private|data|srv)\b)[^\s"',;)]*)re",
     120, {"", "/"}},
    {"unix_home", R"re(~[/\\][^\s"',;)]*)re", 17, {"~/|~\\"}},
    {"internal_handle",
     R"re((?i)\b(confirm[_-]?handle|file[_-]?grant|file[_-]?handle|snapshot[_-]?id)\b\s*[:=]?\s*\S+)re",
     89, {"handle|grant|snapshot"}},
    {"internal_id", R"re((?i)\b(handle|grant)\b\s*[:=]\s*[A-Za-z0-9_-]{8,})re", 49, {"handle|grant"}},
    {"stack_trace", R"re((?i)\bat\s+[\w:<>]+\s*\([^)]*\))re", 31, {"", "("}},
    {"stack_trace", R"re((?i)\bpanicked at\b)re", 19, {"panicked at"}},
    {"stack_trace", R"re((?m)^\s*\d+:\s+0x[0-9a-f]{6,})re", 29, {"0x"}},
    {"binary_bytes", R"re((?i)\b[A-Za-z0-9+/]{64,}={0,2}\b)re", 32, {"", "", 64}},
    {"binary_bytes", R"re((?i)\b[0-9a-f]{64,}\b)re", 21, {"", "", 64}},
    {"json_body", R"re([{\[]\s*"[^"]{1,64}"\s*:)re", 24, {"", "{["}},
}};

constexpr bool pattern_lengths_match() {
  for (const PatternSpec& spec : kPatternSpecs) {
    if (spec.text.size() != spec.length) return false;
  }
  return true;
}
static_assert(pattern_lengths_match(), "a redaction pattern literal lost or gained a character");

// Secrets the table above lets through: provider keys with their published
// prefixes, a token shape after any separator (its "\b" misses one after "_"
// or an ideograph), credentials in URL user-info with or without a scheme,
// key=value assignments of secret-named keys, and Chinese phrases naming a
// password or key before its value. Every repetition is bounded so that a
// failed attempt costs little at each starting point.
struct ExtraPatternSpec {
  std::string_view class_name;
  std::string_view text;
  AsciiNeeds needs;
  // A text without this can never match, so the search is skipped.
  std::string_view required = {};
};

constexpr std::array<ExtraPatternSpec, 5> kExtraPatternSpecs = {{
    {"provider_key",
     R"re((?<![A-Za-z0-9])(?:sk-[A-Za-z0-9_-]{16}|(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{16}|gh[pousr]_[A-Za-z0-9]{20}|github_pat_[A-Za-z0-9_]{20}|xox[abeoprs]-[A-Za-z0-9-]{10}|(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|ANVA|AIPA)[A-Z0-9]{16}|AIza[A-Za-z0-9_-]{30}|glpat-[A-Za-z0-9_-]{20}|hf_[A-Za-z0-9]{30}|npm_[A-Za-z0-9]{30}|pypi-[A-Za-z0-9_-]{40}|SG\.[A-Za-z0-9_-]{16}\.|ya29\.[A-Za-z0-9_-]{20}))re",
     // The shortest alternative is "xoxb-" and ten more.
     {"sk-|sk_|rk_|pk_|gh|github_pat_|xox|akia|asia|agpa|aida|aroa|anpa|anva|aipa|aiza|glpat-|hf_|npm_|pypi-|sg.|ya29.", "", 15}},
    {"jwt", R"re((?<![A-Za-z0-9])eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4})re", {"eyj", "", 12}, "eyJ"},
    {"url_credentials", R"re([^\s/@:"'<>]{1,64}:[^\s/@"'<>]{1,128}@[\w\[])re", {"", "@"}, "@"},
    {"secret_assignment",
     R"re((?i)(?:key|secret|token|passw(?:or)?d|pass|pwd|passphrase|sig|signature|credentials?)\s{0,8}[:=]\s{0,8}\S{4})re",
     {"key|secret|token|pass|pwd|sig|credential"}},
    {"secret_phrase",
     R"re((?:密码|口令|密钥|秘钥|私钥|令牌|凭据|凭证)\s{0,8}(?:[是为:：=]\s{0,8}\S|[\x21-\x7e]{4}))re",
     {.possible = false}},
}};

constexpr std::array<std::string_view, 8> kSafeMessagePrefixes = {
    "kind=", "error_code=", "status=", "http_status=", "field=", "reason=", "schema=", "validation=",
};

constexpr std::size_t kMaxSafeMessageChars = 280;

// Nothing this system writes to a log, a diagnostics row or an export comes
// near this size; a longer text is refused before any pattern sees it, so no
// caller can make one classification expensive.
constexpr std::size_t kMaxClassifiedBytes = 4096;
constexpr std::string_view kOversizeClass = "oversize_text";
constexpr std::string_view kHighEntropyClass = "high_entropy";

// The column limits of the diagnostics table: a longer field could never be
// stored, so it is refused without being classified.
constexpr std::size_t kMaxToolNameChars = 64;
constexpr std::size_t kMaxStatusChars = 32;
constexpr std::size_t kMaxRequestIdChars = 64;
constexpr std::size_t kMaxErrorCodeChars = 64;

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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with its ASCII letters in lower case, byte for byte: searched for
// lower-case words, it finds them where the text spells them in any case.
// Short texts, the usual ones, are lowered on the stack.
class AsciiLowered {
 public:
  explicit AsciiLowered(std::string_view text) {
    char* out = small_.data();
    if (text.size() > small_.size()) {
      large_.resize(text.size());
      out = large_.data();
    }
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = ascii_lower(text[i]);
    view_ = std::string_view(out, text.size());
  }
  AsciiLowered(const AsciiLowered&) = delete;
  AsciiLowered& operator=(const AsciiLowered&) = delete;

  std::string_view view() const { return view_; }

 private:
  std::array<char, 256> small_;
  std::string large_;
  std::string_view view_;
};

// Whether `lower_word` (lower case) is spelt at `at`, ASCII letters
// compared without case.
bool spelt_at(std::string_view text, std::size_t at, std::string_view lower_word) {
  if (text.size() - at < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    if (ascii_lower(text[at + i]) != lower_word[i]) return false;
  }
  return true;
}

// A listed word with a separator or an edge of the text on both sides.
// Every diagnostic entry's fields pass here, so only the places where a
// word can start are tried, each against the list, rather than the whole
// text searched once per listed word.
bool contains_sensitive_word(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (at > 0 && is_word_byte(static_cast<unsigned char>(text[at - 1]))) continue;
    for (std::string_view word : kSensitiveKeyWords) {
      if (!spelt_at(text, at, word)) continue;
      const std::size_t end = at + word.size();
      if (end == text.size() || !is_word_byte(static_cast<unsigned char>(text[end]))) return true;
    }
  }
  return false;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// False only when the ASCII `text` lacks what `needs` asks for, so that the
// pattern cannot match it. `lowered` is the text as AsciiLowered makes it,
// made once for all the patterns, whose words are in lower case.
bool may_match(const AsciiNeeds& needs, std::string_view text, std::string_view lowered) {
  if (!needs.possible || text.size() < needs.min_bytes) return false;
  if (!needs.any_byte.empty() && text.find_first_of(needs.any_byte) == std::string_view::npos) return false;
  if (needs.any_word.empty()) return true;
  std::string_view words = needs.any_word;
  while (!words.empty()) {
    const std::size_t bar = words.find('|');
    if (lowered.find(words.substr(0, bar)) != std::string_view::npos) return true;
    if (bar == std::string_view::npos) break;
    words.remove_prefix(bar + 1);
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
  AsciiNeeds needs;
  std::string_view required = {};
};

using PatternTable = std::array<CompiledPattern, kPatternSpecs.size() + kExtraPatternSpecs.size()>;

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
    std::size_t next = 0;
    for (const PatternSpec& spec : kPatternSpecs) {
      (*built)[next++] = CompiledPattern{spec.class_name, compile_pattern(spec.text), spec.needs};
    }
    for (const ExtraPatternSpec& spec : kExtraPatternSpecs) {
      (*built)[next++] = CompiledPattern{spec.class_name, compile_pattern(spec.text), spec.needs, spec.required};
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

std::optional<std::string_view> first_pattern_hit(std::string_view text, bool screen) {
  const PatternTable& table = pattern_table();
  std::string scratch;
  const std::string_view subject = text_for_patterns(text, scratch);
  const bool screened = screen && is_ascii(subject);
  const AsciiLowered lowered(screened ? subject : std::string_view());
  MatchParam param;
  for (const CompiledPattern& pattern : table) {
    if (!pattern.required.empty() && subject.find(pattern.required) == std::string_view::npos) continue;
    if (screened && !may_match(pattern.needs, subject, lowered.view())) continue;
    if (!param) {
      param = new_match_param();
      if (!param) return table.front().class_name;  // no scratch space: refuse the text
    }
    if (pattern_hits(pattern.regex, subject, param.get())) return pattern.class_name;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Random-looking runs: generated keys and tokens (our own client and OAuth
// tokens are 43 characters of base64url) wherever they stand, whatever
// separator precedes them.

enum class CharClass { Upper, Lower, Digit, Mark };

std::optional<CharClass> token_char_class(char c) {
  if (c >= 'A' && c <= 'Z') return CharClass::Upper;
  if (c >= 'a' && c <= 'z') return CharClass::Lower;
  if (c >= '0' && c <= '9') return CharClass::Digit;
  if (c == '-' || c == '_' || c == '+' || c == '/' || c == '=') return CharClass::Mark;
  return std::nullopt;
}

bool is_hex_run(std::string_view run) {
  for (char c : run) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Record identifiers are UUIDs, which must stay readable.
bool is_uuid(std::string_view run) {
  if (run.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (run[i] != '-') return false;
  }
  return is_hex_run(run.substr(0, 8)) && is_hex_run(run.substr(9, 4)) && is_hex_run(run.substr(14, 4)) &&
         is_hex_run(run.substr(19, 4)) && is_hex_run(run.substr(24, 12));
}

// Random text switches between upper case, lower case and digits at about
// two characters in three (hex at about one in two); words, names and paths
// switch once or twice per word.
constexpr std::size_t kMinRandomRunChars = 20;
constexpr std::size_t kMinMixedCaseTokenChars = 40;

bool looks_generated(std::string_view run) {
  if (is_uuid(run)) return false;
  std::size_t letters_and_digits = 0;
  std::size_t switches = 0;
  bool has_upper = false;
  bool has_lower = false;
  std::optional<CharClass> previous;
  for (char c : run) {
    const CharClass kind = *token_char_class(c);
    if (kind == CharClass::Mark) continue;
    ++letters_and_digits;
    has_upper = has_upper || kind == CharClass::Upper;
    has_lower = has_lower || kind == CharClass::Lower;
    if (previous && *previous != kind) ++switches;
    previous = kind;
  }
  if (letters_and_digits >= kMinMixedCaseTokenChars && has_upper && has_lower) return true;
  return letters_and_digits >= kMinRandomRunChars && switches * 5 >= letters_and_digits * 2;
}

bool has_generated_run(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!token_char_class(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && token_char_class(text[end])) ++end;
    if (end - at >= kMinRandomRunChars && looks_generated(text.substr(at, end - at))) return true;
    at = end;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Other spellings of the same text: the NFKC form (full-width and other
// compatibility characters read as what they stand for), and the text with
// its line breaks removed (a secret wrapped over two lines).

std::optional<std::string> nfkc_form(std::string_view text) {
  if (is_ascii(text)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || nfkc == nullptr) return std::nullopt;
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  const icu::UnicodeString normalized = nfkc->normalize(source, status);
  if (U_FAILURE(status) || normalized == source) return std::nullopt;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

bool is_line_break_at(std::string_view text, std::size_t i, std::size_t& length) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
    length = 1;
    return true;
  }
  // U+0085, U+2028, U+2029
  if (text.substr(i, 2) == "\xC2\x85") {
    length = 2;
    return true;
  }
  if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
    length = 3;
    return true;
  }
  return false;
}

// `text` with each line break, and the spaces and tabs around it, removed.
std::optional<std::string> joined_lines(std::string_view text) {
  bool has_break = false;
  for (std::size_t i = 0; i < text.size() && !has_break; ++i) {
    std::size_t length = 0;
    has_break = is_line_break_at(text, i, length);
  }
  if (!has_break) return std::nullopt;
  std::string out;
  bool joined = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    if (!is_line_break_at(text, i, length)) {
      out.push_back(text[i++]);
      continue;
    }
    joined = true;
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    i += length;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  }
  if (!joined) return std::nullopt;
  return out;
}

std::optional<std::string_view> classify_one_spelling(std::string_view text, bool screen) {
  if (contains_sensitive_word(text)) return kSensitiveKeyClass;
  if (auto hit = first_pattern_hit(text, screen)) return hit;
  if (has_generated_run(text)) return kHighEntropyClass;
  return std::nullopt;
}

std::optional<std::string_view> classify_bounded(std::string_view text, bool screen) {
  if (text.size() > kMaxClassifiedBytes) return kOversizeClass;
  if (auto hit = classify_one_spelling(text, screen)) return hit;
  const std::optional<std::string> compatible = nfkc_form(text);
  const std::string_view normal = compatible ? std::string_view(*compatible) : text;
  if (normal.size() > kMaxClassifiedBytes) return kOversizeClass;
  if (compatible) {
    if (auto hit = classify_one_spelling(normal, screen)) return hit;
  }
  if (const std::optional<std::string> joined = joined_lines(normal)) return classify_one_spelling(*joined, screen);
  return std::nullopt;
}

// Longer than `limit` code points (ill-formed bytes count one each), found
// without reading past the limit.
bool longer_than(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    if (count == limit) return true;
    const std::size_t length = utf8_sequence_length(text, i);
    i += length == 0 ? 1 : length;
  }
  return false;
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
  return classify_bounded(text, true);
}

std::optional<std::string_view> classify_sensitive_key_unscreened(std::string_view text) {
  pattern_table();
  return classify_bounded(text, false);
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
  const auto unsafe = [](std::string_view text, std::size_t limit) {
    return longer_than(text, limit) || classify_sensitive_key(text).has_value();
  };
  if (unsafe(entry.tool_name, kMaxToolNameChars)) return std::nullopt;
  if (unsafe(entry.status, kMaxStatusChars)) return std::nullopt;
  if (entry.request_id && unsafe(*entry.request_id, kMaxRequestIdChars)) entry.request_id.reset();
  if (entry.message && !is_safe_diagnostic_message(*entry.message)) entry.message.reset();
  if (entry.error_code && unsafe(*entry.error_code, kMaxErrorCodeChars)) entry.error_code.reset();
  return entry;
}

}  // namespace ombrix
