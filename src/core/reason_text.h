#pragma once
// Text taken from a file (a part name, a sheet name, a link's target) and
// shown inside a reason a person reads. Such text is the file's author's:
// it may break the reason's line or turn how the rest of it reads, and it
// may be of any length. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix {

// `text` as valid UTF-8 on one line that reads as written: C0 and C1
// controls, DEL, U+0085, U+2028 and U+2029 become a space, and the
// bidirectional controls (marks, embeddings, overrides, isolates) are
// dropped, so that nothing a file holds moves the words after it. Bytes
// that start no well-formed sequence become U+FFFD.
std::string one_line_text(std::string_view text);

// A name from a file for a reason: one_line_text of it in at most
// `max_bytes` bytes; a longer one keeps its start and its end (where a
// part's file name stands) around "…". Only the kept ends are read, so a
// name of any length costs the same. `max_bytes` is at least 16.
std::string name_for_reason(std::string_view name, std::size_t max_bytes);

}  // namespace ombrix
