/*
 * Builds whole ZIP archives in memory as byte strings, with the means to make any header disagree
 * with the data. An Entry describes one member and Options the end of the archive; build() writes
 * the local records first, notes the values it used for each, then writes the central directory
 * and the end records from those notes. The put functions append little-endian numbers, compress()
 * produces the member data, and crc_of() the checksum that goes with the content. The optional
 * fields replace a true value only in the headers, so the data itself stays as it was made.
 */
#pragma once
// Hand-made ZIP archives for tests: every header field can be set, so that
// lying sizes, odd flags, ZIP64 records, data descriptors and the other
// compression methods can be produced without any outside tool.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::zip_craft {

// Writes the low byte first and drops what lies above bit 15, so 0x10005 becomes 05 00. put32 and
// put64 are built on it: 0x04034b50 comes out as the bytes 50 4B 03 04, which is "PK\x03\x04".
inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// `content` compressed with a ZIP method: 0 stored, 8 DEFLATE, 12 bzip2,
// 93 Zstandard, 95 XZ.
inline std::string compress(std::uint16_t method, std::string_view content, int level = 6) {
  std::string out;
  switch (method) {
    case 0:
      return std::string(content);
    case 8: {
      z_stream s{};
      // Negative window bits give a raw DEFLATE stream without the zlib header and trailer, which
      // is the form ZIP members have.
      if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) break;
      // The output must hold the whole stream, because deflate() is called just once with
      // Z_FINISH; anything but Z_STREAM_END counts as failure.
      out.resize(deflateBound(&s, content.size()) + 16);
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
      s.avail_in = static_cast<uInt>(content.size());
      s.next_out = reinterpret_cast<Bytef*>(out.data());
      s.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&s, Z_FINISH);
      // total_out is read before deflateEnd() releases the stream.
      out.resize(s.total_out);
      deflateEnd(&s);
      if (rc != Z_STREAM_END) break;
      return out;
    }
    case 12: {
      // bzip2 wants room for the input plus one percent plus 600 bytes in the worst case; 100,000
      // bytes of input get 102,024 here.
      out.resize(content.size() + content.size() / 100 + 1024);
      unsigned int size = static_cast<unsigned int>(out.size());
      if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(content.data()),
                                   static_cast<unsigned int>(content.size()), 9, 0, 0) != BZ_OK) {
        break;
      }
      out.resize(size);
      return out;
    }
    case 93: {
      out.resize(ZSTD_compressBound(content.size()));
      std::size_t size = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
      if (ZSTD_isError(size)) break;
      out.resize(size);
      return out;
    }
    case 95: {
      out.resize(lzma_stream_buffer_bound(content.size()));
      std::size_t pos = 0;
      if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                  reinterpret_cast<const std::uint8_t*>(content.data()),
                                  content.size(), reinterpret_cast<std::uint8_t*>(out.data()),
                                  &pos, out.size()) != LZMA_OK) {
        break;
      }
      out.resize(pos);
      return out;
    }
    default:
      break;
  }
  // Reached by an unknown method and by a failure in one of the libraries, since each such case
  // leaves the switch by a break. An Entry with an unknown method therefore needs raw_data.
  throw std::runtime_error("zip_craft: cannot compress with method " + std::to_string(method));
}

inline std::uint32_t crc_of(std::string_view content) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
}

struct Entry {
  std::string name;
  std::string content;
  std::uint16_t method = 8;
  std::uint16_t flags = 0;
  // The high byte 3 marks the attributes as Unix ones, which is why the file mode sits in the
  // upper 16 bits of external_attributes.
  std::uint16_t version_made_by = (3u << 8) | 20;
  std::uint32_t external_attributes = 0100644u << 16;
  // Bytes stored as the entry's data instead of compress(method, content).
  std::optional<std::string> raw_data;
  // Values written into the headers instead of the true ones.
  std::optional<std::uint64_t> declared_uncompressed;
  std::optional<std::uint64_t> declared_compressed;
  std::optional<std::uint32_t> crc;
  // Sizes and CRC written after the data (flag bit 3) and zero in the local
  // header.
  bool data_descriptor = false;
  // Sizes and offset written through the ZIP64 extra field.
  bool zip64 = false;
};

struct Options {
  // ZIP64 end records, as some writers always emit.
  bool zip64_end = false;
  std::string comment;
  // Overrides the entry count of the end record.
  std::optional<std::uint64_t> declared_count;
};

inline std::string build(const std::vector<Entry>& entries, const Options& options = {}) {
  // What the local record was written with, kept so that the central directory repeats the same
  // offset, sizes and CRC, false ones included.
  struct Placed {
    std::uint64_t offset;
    std::string data;
    std::uint32_t crc;
    std::uint64_t usize;
    std::uint64_t csize;
  };
  std::string out;
  std::vector<Placed> placed;
  for (const Entry& e : entries) {
    Placed p;
    p.offset = out.size();
    // With raw_data set, compress() is not called at all, so the method number may be one it would
    // throw on.
    p.data = e.raw_data ? *e.raw_data : compress(e.method, e.content);
    // The CRC comes from content, not from raw_data, so replacing the data alone leaves a checksum
    // of the intended text.
    p.crc = e.crc ? *e.crc : crc_of(e.content);
    p.usize = e.declared_uncompressed ? *e.declared_uncompressed : e.content.size();
    p.csize = e.declared_compressed ? *e.declared_compressed : p.data.size();
    std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (e.data_descriptor ? 8 : 0));
    const std::string& local_name = e.name;
    put32(out, 0x04034b50);
    put16(out, e.zip64 ? 45 : 20);
    put16(out, flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    if (e.data_descriptor) {
      put32(out, 0);
      put32(out, 0);
      put32(out, 0);
    } else {
      put32(out, p.crc);
      put32(out, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(p.csize));
      put32(out, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(p.usize));
    }
    put16(out, static_cast<std::uint32_t>(local_name.size()));
    // The extra field takes 4 bytes of id and length plus two 8-byte sizes: 20. With a descriptor
    // it is left out, as the sizes follow the data.
    put16(out, e.zip64 && !e.data_descriptor ? 20 : 0);
    out += local_name;
    if (e.zip64 && !e.data_descriptor) {
      put16(out, 1);
      put16(out, 16);
      // Uncompressed comes before compressed here, the reverse of the order in the fixed header
      // and in the descriptor.
      put64(out, p.usize);
      put64(out, p.csize);
    }
    out += p.data;
    if (e.data_descriptor) {
      put32(out, 0x08074b50);
      put32(out, p.crc);
      if (e.zip64) {
        put64(out, p.csize);
        put64(out, p.usize);
      } else {
        put32(out, static_cast<std::uint32_t>(p.csize));
        put32(out, static_cast<std::uint32_t>(p.usize));
      }
    }
    placed.push_back(std::move(p));
  }
  std::uint64_t cd_offset = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const Placed& p = placed[i];
    put32(out, 0x02014b50);
    put16(out, e.version_made_by);
    put16(out, e.zip64 ? 45 : 20);
    put16(out, static_cast<std::uint16_t>(e.flags | (e.data_descriptor ? 8 : 0)));
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, p.crc);
    put32(out, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(p.csize));
    put32(out, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(p.usize));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    // 4 bytes of id and length plus three 8-byte values, the local offset being the third: 28.
    put16(out, e.zip64 ? 28 : 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, e.external_attributes);
    put32(out, e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(p.offset));
    out += e.name;
    if (e.zip64) {
      put16(out, 1);
      put16(out, 24);
      put64(out, p.usize);
      put64(out, p.csize);
      put64(out, p.offset);
    }
  }
  // Taken before the end records are appended, so it covers the directory alone.
  std::uint64_t cd_size = out.size() - cd_offset;
  std::uint64_t count = options.declared_count ? *options.declared_count : entries.size();
  if (options.zip64_end) {
    std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    // The record's size without its signature and this field itself: 2 + 2 + 4 + 4 + 4 × 8 = 44.
    put64(out, 44);
    put16(out, (3u << 8) | 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    // The locator leads back to the ZIP64 record, whose start was saved before its first byte was
    // written.
    put64(out, record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // 0xFFFF and 0xFFFFFFFF send a reader to the ZIP64 record for the real value. Without zip64_end
  // a count above 65535 loses its upper bits.
  put16(out, options.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(count));
  put16(out, options.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(count));
  put32(out, options.zip64_end ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd_size));
  put32(out, options.zip64_end ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd_offset));
  put16(out, static_cast<std::uint32_t>(options.comment.size()));
  out += options.comment;
  return out;
}

}  // namespace ombrix::zip_craft
