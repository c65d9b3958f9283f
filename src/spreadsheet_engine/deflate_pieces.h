#pragma once
// One raw DEFLATE stream made of pieces compressed on their own, so that
// the pieces of a large part can be compressed side by side. Each piece is
// compressed whole by libdeflate; every piece but the last is then turned
// into a run of blocks that does not end the stream and ends on a byte
// boundary, so the pieces joined in order are one valid stream that any
// inflater reads to the text joined in order. The bytes depend on the
// piece's text alone. Any thread may call.

#include <string>
#include <string_view>

namespace ombrix::spreadsheet_engine {

// Compresses `text` into `out` (replacing what it held): the stream's
// last piece when `last`, else a piece that leaves the stream open. False
// when the compressor failed.
bool deflate_piece(std::string_view text, bool last, std::string& out);

}  // namespace ombrix::spreadsheet_engine
