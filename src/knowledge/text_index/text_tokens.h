#pragma once
// Unicode text helpers shared by the full-text index and the lexical tests:
// the "simple" word tokenizer and full lower-casing. UTF-8 validation and
// white-space trimming are core/utf8.h's.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/utf8.h"
#include "knowledge/table/table_store_error.h"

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

// A token of the full-text index. A colocated token shares the position of
// the token before it: it is a shorter dictionary word inside that word.
struct FullTextToken {
  std::string text;
  std::size_t start;
  std::size_t end;
  bool colocated = false;
};

// The tokens of the full-text index, for stored texts and queries alike: the
// simple tokens, except that each run of CJK ideographs inside a token is cut
// into words by the shared word segmenter (its search cut: each long word
// followed by the shorter dictionary words inside it, colocated), while the
// rest of the token keeps the simple rules. A CJK word over kMaxTokenBytes is
// dropped like any long token, its parts taking its place. Fails only when the segmenter cannot be
// loaded, which happens only for a text that holds a CJK ideograph (kind Storage).
Result<std::vector<FullTextToken>, TableStoreError> full_text_tokens(std::string_view text);

// The default Unicode lower-case mapping: full mappings and the Final_Sigma
// rule. Bytes that are not valid UTF-8 come out as U+FFFD.
std::string lowercase_full(std::string_view text);

// ASCII A-Z lowered, every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

}  // namespace ombrix::knowledge
