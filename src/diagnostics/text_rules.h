#pragma once
// The Unicode text rules the log readers and exports share beyond what
// core/utf8.h offers: blank tests, full lower-casing and lenient code-point
// counting.

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::diagnostics {

// True when `text` is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

// The default Unicode lower-case mapping (full mappings, Final_Sigma), as
// the root locale gives it. Bytes that are not valid UTF-8 come out as U+FFFD.
std::string lowercase_full(std::string_view text);

// Code points in `text`; each invalid sequence counts as one.
std::size_t code_point_count(std::string_view text);

}  // namespace ombrix::diagnostics
