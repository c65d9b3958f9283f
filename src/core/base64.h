#pragma once
// Base64 in the standard alphabet with "=" padding (RFC 4648, section 4):
// whole DOCX files crossing the front-end boundary, minisign keys and
// signatures, HTTP Basic credentials, a tokenizer's character map.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

std::string base64_encode(std::string_view bytes);

// Only the canonical text: a length that is a multiple of four, padding only
// at the end and only as needed, no character outside the alphabet, and no
// set bits after the last encoded byte. Anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

// The length of the Base64 text of `byte_count` bytes.
constexpr std::size_t base64_length(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

}  // namespace ombrix
