#pragma once
// Character-counted views of UTF-8 text. A character is a Unicode scalar
// value; a byte that starts no well-formed sequence counts as one character,
// so a cut never lands inside a sequence.

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::knowledge {

// Number of characters of `text`.
std::size_t count_chars(std::string_view text);

// The first `limit` characters of `text`.
std::string_view take_chars(std::string_view text, std::size_t limit);

// The first `limit` characters of `text` that are not NUL, the NULs left out.
std::string take_chars_skipping_nul(std::string_view text, std::size_t limit);

// Length in bytes of the character that starts at text[i].
std::size_t char_width_at(std::string_view text, std::size_t i);

}  // namespace ombrix::knowledge
