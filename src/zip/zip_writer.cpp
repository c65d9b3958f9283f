#include "core/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "core/zip_format.h"

namespace ombrix {
namespace {

using zip_format::put_u16;
using zip_format::put_u32;
using zip_format::put_u64;

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;  // ZIP64
// Upper byte of "version made by": 3 says the external attributes hold a
// Unix mode, which they do.
constexpr std::uint16_t kMadeByUnix = 3u << 8;
// General-purpose flag bit 11: the name is UTF-8.
constexpr std::uint16_t kFlagUtf8 = 1u << 11;

Err<ZipError> zip_error(ZipErrorKind kind, std::string detail) {
  return make_err(ZipError{kind, std::move(detail)});
}

Result<std::string, ZipError> deflate_raw(std::string_view data, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return zip_error(ZipErrorKind::CompressionFailed, "deflate init failed");
  }
  std::string out;
  out.resize(static_cast<std::size_t>(deflateBound(&stream, static_cast<uLong>(data.size()))) + 64);
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  std::size_t in_offset = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (stream.avail_in == 0 && in_offset < data.size()) {
      std::size_t n = std::min(data.size() - in_offset, kSlice);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_offset));
      stream.avail_in = static_cast<uInt>(n);
      in_offset += n;
    }
    std::size_t used = static_cast<std::size_t>(stream.total_out);
    if (out.size() - used < 4096) out.resize(out.size() * 2);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream.avail_out = static_cast<uInt>(std::min(out.size() - used, kSlice));
    int flush = in_offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    rc = deflate(&stream, flush);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&stream);
      return zip_error(ZipErrorKind::CompressionFailed, "deflate failed");
    }
  }
  out.resize(static_cast<std::size_t>(stream.total_out));
  deflateEnd(&stream);
  return out;
}

// Bit 11 promises UTF-8; names of other bytes (old code pages) keep the
// flag clear so readers do not reinterpret them.
bool utf8_beyond_ascii(std::string_view name) {
  bool beyond = false;
  std::size_t i = 0;
  while (i < name.size()) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(name[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    beyond = true;
    std::size_t need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (need == 0 || i + need > name.size()) return false;
    unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (byte(i + 1) < low || byte(i + 1) > high) return false;
    for (std::size_t k = 2; k < need; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    }
    i += need;
  }
  return beyond;
}

}  // namespace

Status<ZipError> ZipWriter::add_entry(std::string_view name, std::string_view data,
                                      const ZipEntrySettings& settings) {
  if (finished_) return zip_error(ZipErrorKind::WriterFinished, "archive already finished");
  if (settings.method != kZipMethodStored && settings.method != kZipMethodDeflate) {
    return zip_error(ZipErrorKind::InvalidSettings, "unsupported method");
  }
  if (settings.level < -1 || settings.level > 9) {
    return zip_error(ZipErrorKind::InvalidSettings, "unsupported level");
  }
  if (name.empty() || name.size() > 0xFFFF) {
    return zip_error(ZipErrorKind::InvalidSettings, "bad entry name length");
  }
  std::string compressed_storage;
  std::string_view compressed = data;
  if (settings.method == kZipMethodDeflate) {
    auto deflated = deflate_raw(data, settings.level == -1 ? 6 : settings.level);
    if (!deflated) return make_err(std::move(deflated).error());
    compressed_storage = std::move(deflated).value();
    compressed = compressed_storage;
  }

  Written entry{std::string(name),
                utf8_beyond_ascii(name) ? kFlagUtf8 : std::uint16_t{0},
                settings.method,
                settings,
                static_cast<std::uint32_t>(
                    crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size())),
                compressed.size(),
                data.size(),
                out_.size()};
  bool zip64 = entry.compressed_size >= kMax32 || entry.uncompressed_size >= kMax32;

  std::string& out = out_;
  put_u32(out, zip_format::kLocalHeaderSignature);
  put_u16(out, zip64 ? kVersion45 : kVersion20);
  put_u16(out, entry.flags);
  put_u16(out, entry.method);
  put_u16(out, settings.dos_time);
  put_u16(out, settings.dos_date);
  put_u32(out, entry.crc32);
  put_u32(out, zip64 ? kMax32 : static_cast<std::uint32_t>(entry.compressed_size));
  put_u32(out, zip64 ? kMax32 : static_cast<std::uint32_t>(entry.uncompressed_size));
  put_u16(out, static_cast<std::uint16_t>(name.size()));
  put_u16(out, zip64 ? 20 : 0);
  out.append(name);
  if (zip64) {
    put_u16(out, zip_format::kZip64ExtraId);
    put_u16(out, 16);
    put_u64(out, entry.uncompressed_size);
    put_u64(out, entry.compressed_size);
  }
  out.append(compressed);
  written_.push_back(std::move(entry));
  return Unit{};
}

Result<std::string, ZipError> ZipWriter::finish() {
  if (finished_) return zip_error(ZipErrorKind::WriterFinished, "archive already finished");
  finished_ = true;
  std::string& out = out_;
  std::uint64_t directory_offset = out.size();
  for (const Written& entry : written_) {
    bool big_sizes = entry.compressed_size >= kMax32 || entry.uncompressed_size >= kMax32;
    bool big_offset = entry.offset >= kMax32;
    std::uint16_t extra_size = static_cast<std::uint16_t>((big_sizes ? 16 : 0) + (big_offset ? 8 : 0));
    std::uint16_t version = (big_sizes || big_offset) ? kVersion45 : kVersion20;
    put_u32(out, zip_format::kDirectoryHeaderSignature);
    put_u16(out, static_cast<std::uint16_t>(kMadeByUnix | version));
    put_u16(out, version);
    put_u16(out, entry.flags);
    put_u16(out, entry.method);
    put_u16(out, entry.settings.dos_time);
    put_u16(out, entry.settings.dos_date);
    put_u32(out, entry.crc32);
    put_u32(out, big_sizes ? kMax32 : static_cast<std::uint32_t>(entry.compressed_size));
    put_u32(out, big_sizes ? kMax32 : static_cast<std::uint32_t>(entry.uncompressed_size));
    put_u16(out, static_cast<std::uint16_t>(entry.name.size()));
    put_u16(out, extra_size == 0 ? 0 : static_cast<std::uint16_t>(extra_size + 4));
    put_u16(out, 0);  // comment
    put_u16(out, 0);  // disk
    put_u16(out, 0);  // internal attributes
    put_u32(out, entry.settings.external_attributes);
    put_u32(out, big_offset ? kMax32 : static_cast<std::uint32_t>(entry.offset));
    out.append(entry.name);
    if (extra_size != 0) {
      put_u16(out, zip_format::kZip64ExtraId);
      put_u16(out, extra_size);
      if (big_sizes) {
        put_u64(out, entry.uncompressed_size);
        put_u64(out, entry.compressed_size);
      }
      if (big_offset) put_u64(out, entry.offset);
    }
  }
  std::uint64_t directory_size = out.size() - directory_offset;
  std::uint64_t count = written_.size();
  bool zip64 = count >= 0xFFFF || directory_size >= kMax32 || directory_offset >= kMax32;
  if (zip64) {
    std::uint64_t record_offset = out.size();
    put_u32(out, zip_format::kZip64EndRecordSignature);
    put_u64(out, zip_format::kZip64EndRecordSize - 12);
    put_u16(out, static_cast<std::uint16_t>(kMadeByUnix | kVersion45));
    put_u16(out, kVersion45);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u64(out, count);
    put_u64(out, count);
    put_u64(out, directory_size);
    put_u64(out, directory_offset);
    put_u32(out, zip_format::kZip64LocatorSignature);
    put_u32(out, 0);
    put_u64(out, record_offset);
    put_u32(out, 1);
  }
  put_u32(out, zip_format::kEndRecordSignature);
  put_u16(out, 0);
  put_u16(out, 0);
  std::uint16_t short_count = zip64 ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(count);
  put_u16(out, short_count);
  put_u16(out, short_count);
  put_u32(out, zip64 ? kMax32 : static_cast<std::uint32_t>(directory_size));
  put_u32(out, zip64 ? kMax32 : static_cast<std::uint32_t>(directory_offset));
  put_u16(out, 0);  // comment
  written_.clear();
  return std::move(out_);
}

}  // namespace ombrix
