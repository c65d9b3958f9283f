#include "spreadsheet_engine/deflate_pieces.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <memory>

namespace ombrix::spreadsheet_engine {
namespace {

// libdeflate's level 5 (lazy matching) compresses worksheet text a little
// smaller than zlib's level 6 does, in about a third of the time.
constexpr int kLevel = 5;

struct CompressorFree {
  void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

struct Inflater {
  z_stream stream{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

struct StreamEnd {
  std::uint64_t last_block_bit = 0;  // where the header of the final block starts
  unsigned padding_bits = 0;         // bits after the final block's end, filling its last byte
};

// Walks the blocks of the complete stream `deflated` of `expected` bytes of
// text: zlib stops at each block boundary when asked, and tells how many
// bits of the last byte it took are still unread.
bool find_stream_end(std::string_view deflated, std::size_t expected, StreamEnd& end) {
  Inflater inflater;
  if (!inflater.ready) return false;
  z_stream& stream = inflater.stream;
  // The text is thrown away as it comes: zlib keeps the window it needs.
  constexpr std::size_t kScratch = 64 << 10;
  const auto scratch = std::make_unique_for_overwrite<unsigned char[]>(kScratch);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  stream.avail_in = static_cast<uInt>(deflated.size());
  const auto bits_taken = [&] { return std::uint64_t{stream.total_in} * 8 - (stream.data_type & 7); };
  end.last_block_bit = 0;  // a raw stream starts with a block header
  bool final_ended = false;
  for (;;) {
    if (stream.total_out > expected) return false;
    stream.next_out = scratch.get();
    stream.avail_out = static_cast<uInt>(kScratch);
    const int status = inflate(&stream, Z_BLOCK);
    if (status == Z_STREAM_END) break;
    if (status != Z_OK) return false;
    const bool at_boundary = (stream.data_type & 128) != 0;
    if (at_boundary && (stream.data_type & 64) == 0) {
      end.last_block_bit = bits_taken();  // the next header starts here
    } else if (at_boundary) {
      // Just past the final block's end code, before the rest of its byte
      // is skipped.
      final_ended = true;
      end.padding_bits = static_cast<unsigned>(stream.data_type & 7);
      if (stream.total_in != deflated.size()) return false;
    } else if (stream.avail_in == 0 && stream.avail_out != 0) {
      return false;
    }
  }
  return final_ended && stream.total_out == expected && stream.total_in == deflated.size();
}

}  // namespace

bool deflate_piece(std::string_view text, bool last, std::string& out) {
  const std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(kLevel));
  if (!compressor) return false;
  // Room for the bound is asked for but only what is written is touched;
  // the piece is then copied out at its own size.
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), text.size());
  const auto room = std::make_unique_for_overwrite<char[]>(bound);
  const std::size_t size = libdeflate_deflate_compress(compressor.get(), text.data(), text.size(), room.get(), bound);
  if (size == 0) return false;
  out.reserve(size + 5);  // and the five bytes an open piece may add
  out.assign(room.get(), size);
  if (last) return true;
  StreamEnd end;
  if (!find_stream_end(out, text.size(), end)) return false;
  // The final block becomes an ordinary one, and an empty stored block
  // (three header bits, then the byte boundary, then lengths 0 and ~0)
  // brings the stream to a byte boundary without ending it.
  out[end.last_block_bit / 8] =
      static_cast<char>(static_cast<unsigned char>(out[end.last_block_bit / 8]) & ~(1u << (end.last_block_bit % 8)));
  const unsigned used = 8 - end.padding_bits;
  out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) & ((1u << used) - 1));
  if (end.padding_bits < 3) out.push_back('\0');
  out.append("\x00\x00\xFF\xFF", 4);
  return true;
}

}  // namespace ombrix::spreadsheet_engine
