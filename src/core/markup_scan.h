#pragma once
// Scanning XML and HTML text for where one construct ends, without a parser:
// for the checks that run over untrusted markup before any parser sees it.
// Pure functions; any thread.

#include <cstddef>
#include <string_view>

namespace ombrix {

// Where the markup construct opening at `text[at]` (a '<') ends, one past
// its last character: a comment ("<!--" … "-->"), a CDATA section, a
// processing instruction ("<?" … "?>"), or a tag or declaration, whose
// quoted literals may hold '>'. npos when the text ends first.
std::size_t markup_construct_end(std::string_view text, std::size_t at);

}  // namespace ombrix
