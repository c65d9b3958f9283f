/*
 * Compresses entry data and builds a ZIP archive in one growing string. The compression functions
 * share no state with the writer, so their results can be made on other threads and added later,
 * one entry at a time. An entry arrives either whole, through add_entry() or
 * add_compressed_entry(), or in pieces between begin_entry() and end_entry() or abandon_entry().
 * Both ways put a local header and the data into out_ and a Written record into written_. finish()
 * turns those records into the central directory, adds the end records and closes the writer.
 */
#include "zip/zip_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>

#include "core/utf8.h"
#include "zip/zip_format.h"

namespace ombrix {
namespace {

using zip_format::put_u16;
using zip_format::put_u32;
using zip_format::put_u64;

// Both the limit of a 32-bit field and the marker that sends a reader to the ZIP64 value, so a
// size of exactly this value already needs ZIP64.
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

// Memory from libdeflate has to go back through its own free function; as a unique_ptr deleter
// this happens on every return path.
struct CompressorDeleter {
  void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

// libdeflate compresses a whole buffer at once, several times faster than
// zlib at the same level; its output depends only on the input, the level
// and the library version.
Result<std::string, ZipError> deflate_raw(std::string_view data, int level) {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(level));
  if (!compressor) return zip_error(ZipErrorKind::CompressionFailed, "deflate init failed");
  // The bound is larger than the data; a buffer left uninitialised spares
  // clearing it for nothing.
  std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), data.size());
  std::unique_ptr<char[]> buffer(new char[bound]);
  std::size_t size = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), buffer.get(), bound);
  // Even empty input gives a non-empty DEFLATE stream, so 0 can only mean failure.
  if (size == 0) return zip_error(ZipErrorKind::CompressionFailed, "deflate failed");
  return std::string(buffer.get(), size);
}

// The level is checked for stored entries too: level 10 is refused whatever the method.
Status<ZipError> check_method_and_level(const ZipEntrySettings& settings) {
  if (settings.method != kZipMethodStored && settings.method != kZipMethodDeflate) {
    return zip_error(ZipErrorKind::InvalidSettings, "unsupported method");
  }
  if (settings.level < -1 || settings.level > 9) {
    return zip_error(ZipErrorKind::InvalidSettings, "unsupported level");
  }
  return Unit{};
}

// Bit 11 promises UTF-8; names of other bytes (old code pages) keep the
// flag clear so readers do not reinterpret them.
bool utf8_beyond_ascii(std::string_view name) {
  // Where char is signed, bytes from 0x80 up are negative and would never pass the comparison
  // without the cast.
  bool beyond = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  // The bytes C3 A9 set the flag; a lone E9 is not valid UTF-8 and leaves it clear, as does a
  // plain ASCII name.
  return beyond && is_valid_utf8(name);
}

}  // namespace

Result<ZipCompressedEntry, ZipError> compress_zip_entry(std::string_view data,
                                                        const ZipEntrySettings& settings) {
  if (auto checked = check_method_and_level(settings); !checked) return make_err(std::move(checked).error());
  ZipCompressedEntry entry;
  entry.method = settings.method;
  entry.uncompressed_size = data.size();
  // Taken over the uncompressed bytes, as ZIP requires, for stored and deflated entries alike.
  entry.crc32 = libdeflate_crc32(0, data.data(), data.size());
  if (settings.method == kZipMethodStored) {
    entry.data.assign(data);
    return entry;
  }
  auto deflated = deflate_raw(data, settings.level == -1 ? 6 : settings.level);
  if (!deflated) return make_err(std::move(deflated).error());
  entry.data = std::move(deflated).value();
  return entry;
}

Result<std::vector<ZipCompressedEntry>, ZipError> compress_zip_entries(
    std::span<const std::string_view> contents, const ZipEntrySettings& settings,
    const WorkPoster& poster) {
  // Checked before any work is handed out, so bad settings are reported even for an empty list.
  if (auto checked = check_method_and_level(settings); !checked) return make_err(std::move(checked).error());
  // One slot per entry, sized up front: each task fills only its own index, so the tasks need no
  // lock and the order they run in does not show in the result.
  std::vector<std::optional<Result<ZipCompressedEntry, ZipError>>> results(contents.size());
  // Largest first, so one big entry does not start last and finish alone.
  std::vector<std::size_t> order(contents.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sizes 5, 900 and 40 give the order 1, 2, 0. Only the indices move; contents and results keep
  // their places.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return contents[a].size() > contents[b].size(); });
  run_in_parallel(
      contents.size(),
      [&](std::size_t index) { results[index].emplace(compress_zip_entry(contents[index], settings)); },
      poster, order);
  std::vector<ZipCompressedEntry> entries;
  entries.reserve(contents.size());
  // Walks the slots in list order, so with several failures the one returned does not depend on
  // which task ended first.
  for (auto& result : results) {
    if (!*result) return make_err(std::move(*result).error());
    entries.push_back(std::move(*result).value());
  }
  return entries;
}

// The gate for every call that starts an entry. A name's length is stored in 16 bits, hence the
// limit of 0xFFFF bytes.
Status<ZipError> ZipWriter::check_accepting(std::string_view name) const {
  if (finished_) return zip_error(ZipErrorKind::WriterFinished, "archive already finished");
  if (open_) return zip_error(ZipErrorKind::InvalidSettings, "an entry is still open");
  if (name.empty() || name.size() > 0xFFFF) {
    return zip_error(ZipErrorKind::InvalidSettings, "bad entry name length");
  }
  return Unit{};
}

void ZipWriter::put_local_header(std::string& out, const Written& entry) const {
  // One large size moves both into the extra field: 10 compressed and 5,000,000,000 uncompressed
  // bytes are both written as the marker, with the real values after the name.
  bool zip64 = entry.compressed_size >= kMax32 || entry.uncompressed_size >= kMax32;
  put_u32(out, zip_format::kLocalHeaderSignature);
  put_u16(out, zip64 ? kVersion45 : kVersion20);
  put_u16(out, entry.flags);
  put_u16(out, entry.method);
  put_u16(out, entry.settings.dos_time);
  put_u16(out, entry.settings.dos_date);
  put_u32(out, entry.crc32);
  put_u32(out, zip64 ? kMax32 : static_cast<std::uint32_t>(entry.compressed_size));
  put_u32(out, zip64 ? kMax32 : static_cast<std::uint32_t>(entry.uncompressed_size));
  put_u16(out, static_cast<std::uint16_t>(entry.name.size()));
  // Two bytes of id, two of length and two 8-byte sizes make 20; the length field inside the extra
  // counts just the 16 bytes of sizes.
  put_u16(out, zip64 ? 20 : 0);
  out.append(entry.name);
  if (zip64) {
    put_u16(out, zip_format::kZip64ExtraId);
    put_u16(out, 16);
    put_u64(out, entry.uncompressed_size);
    put_u64(out, entry.compressed_size);
  }
}

Status<ZipError> ZipWriter::begin_entry(std::string_view name, const ZipEntrySettings& settings) {
  if (auto accepting = check_accepting(name); !accepting) return accepting;
  if (auto checked = check_method_and_level(settings); !checked) return make_err(std::move(checked).error());
  // The offset is read before the header is appended, so it points at the header. The zero sizes
  // make put_local_header() choose the short form, which end_entry() relies on to find the data.
  open_ = Written{std::string(name), utf8_beyond_ascii(name) ? kFlagUtf8 : std::uint16_t{0},
                  settings.method, settings, 0, 0, 0, out_.size()};
  // The sizes are not known yet: the header is written with room for the
  // short form and rewritten, in place or grown by the ZIP64 fields, once
  // they are.
  put_local_header(out_, *open_);
  return Unit{};
}

Status<ZipError> ZipWriter::end_entry(std::uint32_t crc32, std::uint64_t uncompressed_size) {
  if (!open_) return zip_error(ZipErrorKind::InvalidSettings, "no entry is open");
  Written entry = std::move(*open_);
  // Moving the value out leaves the optional engaged; without the reset the writer would still
  // count an entry as open.
  open_.reset();
  const std::size_t header_offset = static_cast<std::size_t>(entry.offset);
  const std::size_t data_offset = header_offset + zip_format::kLocalHeaderSize + entry.name.size();
  entry.crc32 = crc32;
  entry.uncompressed_size = uncompressed_size;
  // All that follows the short header is data: with the header at 100 and a 5-byte name, data
  // starts at 100 + 30 + 5 = 135, and an archive of 1,135 bytes gives 1,000.
  entry.compressed_size = out_.size() - data_offset;
  std::string header;
  put_local_header(header, entry);
  // A ZIP64 header is 20 bytes longer and shifts the data along. The open entry is the last in the
  // archive, so no recorded offset changes.
  out_.replace(header_offset, data_offset - header_offset, header);
  written_.push_back(std::move(entry));
  return Unit{};
}

void ZipWriter::abandon_entry() {
  if (!open_) return;
  // Drops the header and every piece appended since begin_entry().
  out_.resize(static_cast<std::size_t>(open_->offset));
  open_.reset();
}

Status<ZipError> ZipWriter::add_entry(std::string_view name, std::string_view data,
                                      const ZipEntrySettings& settings) {
  // Name, state and settings are checked before the costly compression, and out_ is not touched
  // until that has succeeded.
  if (auto accepting = check_accepting(name); !accepting) return accepting;
  if (auto checked = check_method_and_level(settings); !checked) return make_err(std::move(checked).error());
  auto compressed = compress_zip_entry(data, settings);
  if (!compressed) return make_err(std::move(compressed).error());
  return add_compressed_entry(name, *compressed, settings);
}

Status<ZipError> ZipWriter::add_compressed_entry(std::string_view name, const ZipCompressedEntry& compressed,
                                                 const ZipEntrySettings& settings) {
  return add_compressed_entry(
      name, ZipCompressedView{compressed.method, compressed.crc32, compressed.uncompressed_size, compressed.data},
      settings);
}

Status<ZipError> ZipWriter::add_compressed_entry(std::string_view name, const ZipCompressedView& compressed,
                                                 const ZipEntrySettings& settings) {
  if (auto accepting = check_accepting(name); !accepting) return accepting;
  // The method comes from the compressed data, not from `settings`, which supplies the date, time
  // and attributes.
  Written entry{std::string(name),
                utf8_beyond_ascii(name) ? kFlagUtf8 : std::uint16_t{0},
                compressed.method,
                settings,
                compressed.crc32,
                compressed.data.size(),
                compressed.uncompressed_size,
                out_.size()};
  put_local_header(out_, entry);
  out_.append(compressed.data);
  written_.push_back(std::move(entry));
  return Unit{};
}

Result<std::string, ZipError> ZipWriter::finish() {
  if (finished_) return zip_error(ZipErrorKind::WriterFinished, "archive already finished");
  if (open_) return zip_error(ZipErrorKind::InvalidSettings, "an entry is still open");
  finished_ = true;
  std::string& out = out_;
  std::uint64_t directory_offset = out.size();
  for (const Written& entry : written_) {
    bool big_sizes = entry.compressed_size >= kMax32 || entry.uncompressed_size >= kMax32;
    bool big_offset = entry.offset >= kMax32;
    // Unlike the local header, the directory also holds the offset, and each part is added only if
    // needed: a small entry past 4 GiB has 8 bytes here, one with large sizes as well has 24.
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
      // ZIP64 values carry no labels; readers match them to the marked fields by this fixed order:
      // uncompressed size, compressed size, offset.
      if (big_sizes) {
        put_u64(out, entry.uncompressed_size);
        put_u64(out, entry.compressed_size);
      }
      if (big_offset) put_u64(out, entry.offset);
    }
  }
  // Measured before any end record is appended, since those are not part of the directory.
  std::uint64_t directory_size = out.size() - directory_offset;
  std::uint64_t count = written_.size();
  // 0xFFFF is the marker of the 16-bit count, so 65,535 entries already need the ZIP64 records,
  // while 65,534 do not.
  bool zip64 = count >= 0xFFFF || directory_size >= kMax32 || directory_offset >= kMax32;
  if (zip64) {
    std::uint64_t record_offset = out.size();
    put_u32(out, zip_format::kZip64EndRecordSignature);
    // The record's size field leaves out the signature and itself, 4 + 8 bytes.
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
    // The locator leads a reader from the end of the archive back to the ZIP64 record, so the
    // offset had to be noted before that record was written.
    put_u64(out, record_offset);
    put_u32(out, 1);
  }
  put_u32(out, zip_format::kEndRecordSignature);
  put_u16(out, 0);
  put_u16(out, 0);
  // With ZIP64 records present, count, size and offset are all written as markers, even those that
  // would fit.
  std::uint16_t short_count = zip64 ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(count);
  put_u16(out, short_count);
  put_u16(out, short_count);
  put_u32(out, zip64 ? kMax32 : static_cast<std::uint32_t>(directory_size));
  put_u32(out, zip64 ? kMax32 : static_cast<std::uint32_t>(directory_offset));
  put_u16(out, 0);  // comment
  written_.clear();
  // out_ is a member, so without the explicit move the whole archive would be copied.
  return std::move(out_);
}

}  // namespace ombrix
