#pragma once
// UTF-8 validation, decoding and the White_Space property, shared by every
// subsystem that checks or trims text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

// Length (1 to 4) of the well-formed UTF-8 sequence starting at text[i], or
// 0 when it is ill-formed: overlong forms, surrogates, code points above
// U+10FFFF and truncated sequences count as ill-formed. `i` < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The number of code points of `text`, or nothing when it is not UTF-8.
std::optional<std::size_t> utf8_code_points(std::string_view text);

// The number of code points of valid UTF-8 `text`, counted without checking
// it: in other input every byte that does not continue a sequence (every
// byte but 10xxxxxx) counts one, so a stray continuation byte counts none.
std::size_t count_code_points(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Decodes the well-formed sequence at text[i] and advances `i` past it, or
// returns nothing (leaving `i` alone) when it is ill-formed. `i` < text.size().
std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t& i);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t scalar);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t scalar);

// `text` without White_Space code points at either end; ill-formed bytes
// count as content and stop the trim.
std::string_view trim_unicode_white_space(std::string_view text);

// `text` with each byte that starts no well-formed sequence replaced by
// U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace ombrix
