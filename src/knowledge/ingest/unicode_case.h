#pragma once
// Unicode lower-casing for the text tests of the chunking filters: the full
// mapping (one character may lower to several), independent of locale.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::knowledge {

// `text` with the full lower-case mapping applied.
std::string lowercase_unicode(std::string_view text);

// A lower-cased copy that remembers, for each of its bytes, the byte offset
// in the original of the character it came from, so a match found in the
// copy can be placed in the original.
struct LoweredText {
  std::string text;
  std::vector<std::size_t> origin;  // origin[i]: source offset of text[i]'s character
};
LoweredText lowercase_with_origins(std::string_view text);

// Only the alphanumeric characters of `text` (ASCII letters and digits and
// the Unicode Alphabetic or Numeric characters), each lower-cased.
std::string alphanumeric_lowercase(std::string_view text);

}  // namespace ombrix::knowledge
