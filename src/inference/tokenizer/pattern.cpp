/*
 * Compiles a Replace pattern with Oniguruma and substitutes fixed content for its matches.
 * Compiling sets up the library once per process and hands the regex to an owning wrapper, which
 * frees it with the pattern object. Replacing runs repeated searches over the same text, copying
 * the gaps between matches and the content into a new string. Match state and limits are created
 * per call, and offsets are in bytes.
 */
#include "inference/tokenizer/pattern.h"

#include <mutex>
#include <optional>

#include <oniguruma.h>

#include "core/utf8.h"

namespace ombrix::inference::detail {
namespace {

// Backtracking budget of one search; far above what a normalizer pattern of
// a real tokenizer needs on a 4 MiB text.
constexpr unsigned long kRetryLimitInMatch = 1'000'000;
// The match limit applies to an attempt at one start position; this one adds up the attempts a
// search makes across start positions.
constexpr unsigned long kRetryLimitInSearch = 50'000'000;

void initialize_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

struct RegionDeleter {
  // The 1 frees the region structure as well as the arrays inside it.
  void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};
struct ParamDeleter {
  void operator()(OnigMatchParam* param) const { onig_free_match_param(param); }
};

}  // namespace

// Owns the regex. The null check lets the destructor run after a failed compile.
struct ReplacePattern::Compiled {
  OnigRegex regex = nullptr;
  ~Compiled() {
    if (regex) onig_free(regex);
  }
};

ReplacePattern::ReplacePattern(std::unique_ptr<Compiled> compiled, std::string content)
    : compiled_(std::move(compiled)), content_(std::move(content)) {}
// The moves and the destructor are defaulted here, where Compiled is complete; unique_ptr needs
// the full type to delete it.
ReplacePattern::ReplacePattern(ReplacePattern&&) noexcept = default;
ReplacePattern& ReplacePattern::operator=(ReplacePattern&&) noexcept = default;
ReplacePattern::~ReplacePattern() = default;

TokenizerResult<ReplacePattern> ReplacePattern::compile(Kind kind, std::string_view pattern, std::string content) {
  initialize_oniguruma();
  auto compiled = std::make_unique<Compiled>();
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  OnigErrorInfo info{};
  // Literal patterns use the as-is syntax, so "a.b" matches only those three characters.
  const int rc = onig_new(&compiled->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          kind == Kind::Literal ? ONIG_SYNTAX_ASIS : ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    compiled->regex = nullptr;
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(text, rc, &info);
    return make_err(TokenizerError{TokenizerError::Kind::Malformed,
                                   std::string("Replace pattern does not compile: ") + reinterpret_cast<char*>(text)});
  }
  return ReplacePattern(std::move(compiled), std::move(content));
}

TokenizerResult<std::string> ReplacePattern::replace_all(std::string_view text) const {
  if (text.empty()) return std::string();
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  std::unique_ptr<OnigMatchParam, ParamDeleter> param(onig_new_match_param());
  if (!region || !param) return make_err(TokenizerError{TokenizerError::Kind::WorkLimit, "out of memory"});
  // This fills in the defaults, so it must come before the two limits or it would overwrite them.
  onig_initialize_match_param(param.get());
  onig_set_retry_limit_in_match_of_match_param(param.get(), kRetryLimitInMatch);
  onig_set_retry_limit_in_search_of_match_param(param.get(), kRetryLimitInSearch);

  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;       // text before this is already in `out`
  std::size_t search_from = 0;  // where the next search starts
  std::optional<std::size_t> last_match_end;
  // The end position is searched too, so "$" can match after the last character.
  while (search_from <= text.size()) {
    onig_region_clear(region.get());
    // The start moves but `begin` stays at the text's start, so anchors and lookbehind still see
    // what comes before.
    const int rc = onig_search_with_param(compiled_->regex, begin, end, begin + search_from, end, region.get(),
                                          ONIG_OPTION_NONE, param.get());
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) {
      return make_err(TokenizerError{TokenizerError::Kind::WorkLimit, "Replace pattern search exceeded its budget"});
    }
    const auto match_start = static_cast<std::size_t>(region->beg[0]);
    const auto match_end = static_cast<std::size_t>(region->end[0]);
    // Without this an empty match would be found at the same place forever. Replacing "a*" by "-"
    // in "ab": the match 0..1 gives "-", the empty match at 1 touches it and is skipped, and the
    // empty match at 2 adds "b-", for "-b-". The skipped character is not lost, because `copied`
    // stays put.
    if (match_start == match_end && last_match_end == match_end) {
      // Steps over a whole character, so the next search does not start inside one.
      const std::size_t step = search_from < text.size() ? utf8_sequence_length(text, search_from) : 1;
      search_from += step == 0 ? 1 : step;
      continue;
    }
    out.append(text.substr(copied, match_start - copied));
    out += content_;
    copied = match_end;
    search_from = match_end;
    last_match_end = match_end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace ombrix::inference::detail
