#pragma once
// SentencePiece's precompiled character map: a little-endian u32 byte length,
// a Darts double-array trie of that many bytes keyed by UTF-8 text, and a
// blob of NUL-terminated replacement strings that the trie's values point
// into. The trie comes from a file, so every walk is bounds-checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/brkiter.h>

#include "inference/tokenizer/tokenizer_error.h"

namespace ombrix::inference::detail {

class PrecompiledCharsMap {
 public:
  static TokenizerResult<PrecompiledCharsMap> parse(std::string_view blob);

  // Rewrites `text` grapheme by grapheme as the Hugging Face library does: a
  // grapheme shorter than six bytes is replaced whole by the value of the
  // shortest key that prefixes it; otherwise each code point is looked up on
  // its own. `graphemes` is the caller's character break iterator.
  TokenizerResult<std::string> normalize(std::string_view text, icu::BreakIterator& graphemes) const;

 private:
  // The replacement for the shortest key that prefixes `chunk`; nothing when
  // no key does. Malformed when the value lies outside the string blob.
  TokenizerResult<std::optional<std::string_view>> transform(std::string_view chunk) const;

  std::vector<std::uint32_t> units_;
  std::string replacements_;
};

}  // namespace ombrix::inference::detail
