#pragma once
// UTF-8 helpers for document text: positions in Unicode scalar values, lossy
// decoding and the character classes the document rules use. Validation,
// decoding, counting and trimming come from core/utf8.h.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace ombrix::documents {

// Byte position of the scalar value numbered `count` (valid UTF-8; the
// text's size when `count` reaches its end).
std::size_t byte_offset_of_scalar(std::string_view text, std::size_t count);

// `text` with every ill-formed sequence replaced by U+FFFD: one replacement
// for a byte that starts no well-formed sequence and the continuation bytes
// after it (at most four bytes in all). ASCII bytes are never swallowed.
std::string utf8_lossy(std::string_view text);

// True for the characters XML 1.0 allows in a document.
bool is_xml_char(char32_t scalar);

// True when valid UTF-8 `text` holds a character that XML 1.0 forbids
// (U+0000 to U+0008, U+000B, U+000C, U+000E to U+001F, U+FFFE, U+FFFF).
bool has_forbidden_xml_char(std::string_view text);

// Decodes the scalar value at `pos` of valid UTF-8 text and advances `pos`.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// ASCII letters lowered; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// CR LF, then any remaining CR, made LF.
std::string normalize_line_breaks(std::string_view text);

}  // namespace ombrix::documents
