// Pieces deflated on their own and joined must read as one stream to
// inflaters that share no code with the compressor's own checks: zlib
// reading the whole stream in one call and libdeflate's decompressor.

#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "spreadsheet_engine/deflate_pieces.h"

namespace ombrix::spreadsheet_engine {
namespace {

std::string inflate_with_zlib(const std::string& stream, std::size_t expected) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  std::string out(expected + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  EXPECT_EQ(status, Z_STREAM_END) << (z.msg ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream's end";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string inflate_with_libdeflate(const std::string& stream, std::size_t expected) {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  std::string out(expected, '\0');
  std::size_t in_used = 0, produced = 0;
  const libdeflate_result result = libdeflate_deflate_decompress_ex(
      decompressor, stream.data(), stream.size(), out.data(), out.size(), &in_used, &produced);
  libdeflate_free_decompressor(decompressor);
  EXPECT_EQ(result, LIBDEFLATE_SUCCESS);
  EXPECT_EQ(in_used, stream.size());
  out.resize(produced);
  return out;
}

// Bytes from a fixed generator: text that barely compresses, so the
// compressor picks stored and fixed blocks as well as dynamic ones.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

std::string rows(std::size_t count, std::size_t from) {
  std::string out;
  for (std::size_t r = from; r < from + count; ++r) {
    out += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
           std::to_string(r * 7 % 1000) + "</v></c><c r=\"B" + std::to_string(r) + "\" t=\"s\"><v>3</v></c></row>";
  }
  return out;
}

struct Case {
  const char* label;
  std::vector<std::string> pieces;
};

TEST(DeflatePieces, JoinedPiecesInflateToTheJoinedText) {
  std::vector<std::string> many_sizes;
  // Every length up to 300 ends the final block at some other bit of its
  // last byte, so every amount of padding before the join is met.
  for (std::size_t n = 0; n < 300; ++n) many_sizes.push_back(n % 3 == 0 ? noise(n, static_cast<std::uint32_t>(n)) : rows(n / 40, n));
  const std::vector<Case> cases = {
      {"one piece", {rows(500, 1)}},
      {"empty pieces between others", {"", rows(10, 1), "", "", rows(10, 11), ""}},
      {"a single byte each", {"<", "r", ">", "x"}},
      {"incompressible pieces", {noise(70'000, 1), noise(1 << 20, 2), noise(5, 3)}},
      {"a megabyte of rows then noise", {rows(14'000, 1), noise(3'000, 4), rows(14'000, 14'001)}},
      {"repeats across the seam", {std::string(200'000, 'a'), std::string(200'000, 'a'), "b"}},
      {"lengths 0 to 299", many_sizes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string stream, text;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      std::string piece;
      ASSERT_TRUE(deflate_piece(c.pieces[i], i + 1 == c.pieces.size(), piece));
      std::string again;
      ASSERT_TRUE(deflate_piece(c.pieces[i], i + 1 == c.pieces.size(), again));
      EXPECT_EQ(piece, again) << "piece " << i << " differs between two runs";
      stream += piece;
      text += c.pieces[i];
    }
    EXPECT_EQ(inflate_with_zlib(stream, text.size()), text);
    EXPECT_EQ(inflate_with_libdeflate(stream, text.size()), text);
  }
}

// A piece that leaves the stream open must not end it: read alone, the
// stream stops short of its end rather than passing for a whole one.
TEST(DeflatePieces, AnOpenPieceLeavesTheStreamUnfinished) {
  for (const std::string& text : {std::string(), rows(3, 1), noise(40'000, 9)}) {
    std::string piece;
    ASSERT_TRUE(deflate_piece(text, false, piece));
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    std::string out(text.size() + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_SYNC_FLUSH);
    EXPECT_NE(status, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);
    EXPECT_EQ(out.substr(0, z.total_out), text);
    inflateEnd(&z);
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
