#pragma once
// Unicode text helpers shared by the full-text index and the lexical tests:
// the "simple" word tokenizer and full lower-casing. UTF-8 validation and
// white-space trimming are core/utf8.h's.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"

namespace ombrix::knowledge {

// Tokens longer than this many bytes (before lower-casing) are dropped.
inline constexpr std::size_t kMaxTokenBytes = 40;

struct TextToken {
  std::string text;   // lower-cased
  std::size_t start;  // byte offsets of the token in the input
  std::size_t end;
};

// Splits `text` into runs of alphanumeric characters (Unicode Alphabetic or a
// numeric general category); every other character, and every byte that is
// not valid UTF-8, separates tokens. Runs longer than kMaxTokenBytes are
// dropped; the rest are lower-cased with lowercase_full.
std::vector<TextToken> simple_tokens(std::string_view text);

// The default Unicode lower-case mapping: full mappings and the Final_Sigma
// rule. Bytes that are not valid UTF-8 come out as U+FFFD.
std::string lowercase_full(std::string_view text);

// ASCII A-Z lowered, every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

}  // namespace ombrix::knowledge
