/*
 * Parses a ZIP archive held in memory and gives access to the contents of its entries. Opening
 * works from the back: the end record locates the central directory, the directory yields the
 * entry list, and the local headers are then compared with that list. Entries are read later,
 * either through a streaming reader that checks length and CRC-32 as it goes, or in one go when
 * method and declared size allow it. The archive bytes are borrowed and must outlive the readers.
 * Separate helpers inflate single pieces of a DEFLATE stream and join the checksums of adjoining
 * pieces.
 */
#include "zip/zip_reader.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>

#include "zip/zip_decoder.h"
#include "zip/zip_format.h"

namespace ombrix {
namespace {

using zip_format::read_u16;
using zip_format::read_u32;
using zip_format::read_u64;

Err<ZipError> malformed(std::string detail) {
  return make_err(ZipError{ZipErrorKind::MalformedArchive, std::move(detail)});
}

// Where the end-of-central-directory record starts, searching backwards over
// the largest possible archive comment.
std::optional<std::size_t> find_end_record(std::string_view archive) {
  // Also keeps the subtraction below from wrapping.
  if (archive.size() < zip_format::kEndRecordSize) return std::nullopt;
  std::size_t last = archive.size() - zip_format::kEndRecordSize;
  // The comment's length is a 16-bit field, so the record starts at most 65,535 bytes before the
  // last possible place. For an archive of 100,000 bytes the search covers positions 99,978 down
  // to 34,443.
  std::size_t first = last > 0xFFFF ? last - 0xFFFF : 0;
  // The comparison happens before the decrement, so the body sees `last` down to `first`
  // inclusive. This also ends properly when `first` is 0, where a test for `pos >= first` would
  // always hold.
  for (std::size_t pos = last + 1; pos-- > first;) {
    if (read_u32(archive, pos) != zip_format::kEndRecordSignature) continue;
    std::size_t comment = read_u16(archive, pos + 20);
    // A chance match of the signature is passed over if the comment it claims would run past the
    // archive.
    if (pos + zip_format::kEndRecordSize + comment <= archive.size()) return pos;
  }
  return std::nullopt;
}

struct DirectoryLocation {
  std::uint64_t entry_count = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // Where the directory must end at the latest: the first end record.
  std::uint64_t limit = 0;
};

// Takes the values of the classic end record, then replaces all of them if a ZIP64 locator stands
// directly before it. `end_pos` must come from find_end_record(), which guarantees that the fixed
// part of the record can be read.
Result<DirectoryLocation, ZipError> locate_directory(std::string_view archive, std::size_t end_pos) {
  std::uint32_t disk = read_u16(archive, end_pos + 4);
  std::uint32_t directory_disk = read_u16(archive, end_pos + 6);
  std::uint64_t entries_on_disk = read_u16(archive, end_pos + 8);
  DirectoryLocation location;
  location.entry_count = read_u16(archive, end_pos + 10);
  location.size = read_u32(archive, end_pos + 12);
  location.offset = read_u32(archive, end_pos + 16);
  location.limit = end_pos;

  // With fewer than 20 bytes before the end record there is no room for a locator. The archive's
  // size then stands for "none", and the test below fails before anything is read.
  std::size_t locator = end_pos >= zip_format::kZip64LocatorSize
                            ? end_pos - zip_format::kZip64LocatorSize
                            : archive.size();
  if (locator < archive.size() && read_u32(archive, locator) == zip_format::kZip64LocatorSignature) {
    std::uint64_t record = read_u64(archive, locator + 8);
    if (read_u32(archive, locator + 4) != 0 || read_u32(archive, locator + 16) > 1) {
      return malformed("spanned archive");
    }
    // The order matters: the first test keeps the subtraction from wrapping, the second makes sure
    // that 56 bytes lie between record and locator, and only then is the signature read.
    if (record > locator || locator - record < zip_format::kZip64EndRecordSize ||
        read_u32(archive, record) != zip_format::kZip64EndRecordSignature) {
      return malformed("ZIP64 end record out of place");
    }
    disk = read_u32(archive, record + 16);
    directory_disk = read_u32(archive, record + 20);
    entries_on_disk = read_u64(archive, record + 24);
    location.entry_count = read_u64(archive, record + 32);
    location.size = read_u64(archive, record + 40);
    location.offset = read_u64(archive, record + 48);
    location.limit = record;
  }
  if (disk != 0 || directory_disk != 0 || entries_on_disk != location.entry_count) {
    return malformed("spanned archive");
  }
  // Compared by subtraction because offset + size could overflow 64 bits. With a limit of 1,000
  // and an offset of 100, the size may be at most 900.
  if (location.offset > location.limit || location.size > location.limit - location.offset) {
    return malformed("central directory outside the archive");
  }
  // Each entry takes at least 46 bytes, so a directory of 460 bytes holds no more than 10. This
  // bounds the reservation in read_directory() by the size of the archive rather than by a bare
  // claim.
  if (location.entry_count > location.size / zip_format::kDirectoryHeaderSize) {
    return malformed("entry count does not fit the central directory");
  }
  return location;
}

// Replaces the 32-bit fields that hold their all-ones marker by the values
// of the ZIP64 extra field, in the order the application note fixes.
Status<ZipError> apply_zip64_extra(std::string_view extra, ZipEntryInfo& info,
                                   bool need_disk) {
  // The needs are noted before any field is replaced, since the ZIP64 field holds only the values
  // whose marker is set, packed without gaps. If uncompressed size and offset are marked, bytes 0
  // to 7 are the size and 8 to 15 the offset.
  bool need_uncompressed = info.uncompressed_size == 0xFFFFFFFFu;
  bool need_compressed = info.compressed_size == 0xFFFFFFFFu;
  bool need_offset = info.local_header_offset == 0xFFFFFFFFu;
  if (!need_uncompressed && !need_compressed && !need_offset && !need_disk) return Unit{};
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    std::uint16_t id = read_u16(extra, pos);
    std::size_t size = read_u16(extra, pos + 2);
    // Each break in this loop leads to the error at the end, so a marker is never taken for a real
    // value. `info` may be half updated by then; the caller discards it.
    if (pos + 4 + size > extra.size()) break;
    if (id == zip_format::kZip64ExtraId) {
      std::string_view field = extra.substr(pos + 4, size);
      std::size_t at = 0;
      auto take = [&](std::uint64_t& value) {
        if (at + 8 > field.size()) return false;
        value = read_u64(field, at);
        at += 8;
        return true;
      };
      if (need_uncompressed && !take(info.uncompressed_size)) break;
      if (need_compressed && !take(info.compressed_size)) break;
      if (need_offset && !take(info.local_header_offset)) break;
      // The disk number comes last and has four bytes. Only disk 0 is accepted, as archives spread
      // over several disks are refused throughout.
      if (need_disk && (at + 4 > field.size() || read_u32(field, at) != 0)) break;
      return Unit{};
    }
    pos += 4 + size;
  }
  return malformed("ZIP64 values missing");
}

// Walks the directory header by header. The location must have passed the checks of
// locate_directory(), or the reservation and the substr() below would rest on unchecked numbers.
Result<std::vector<ZipEntryInfo>, ZipError> read_directory(std::string_view archive,
                                                          const DirectoryLocation& location) {
  std::vector<ZipEntryInfo> entries;
  entries.reserve(static_cast<std::size_t>(location.entry_count));
  std::string_view directory = archive.substr(static_cast<std::size_t>(location.offset),
                                              static_cast<std::size_t>(location.size));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < location.entry_count; ++i) {
    // `pos` never exceeds the directory's size, because the overrun check below precedes each
    // advance. The subtraction therefore cannot wrap.
    if (directory.size() - pos < zip_format::kDirectoryHeaderSize ||
        read_u32(directory, pos) != zip_format::kDirectoryHeaderSignature) {
      return malformed("central directory header expected");
    }
    ZipEntryInfo info;
    info.version_made_by = read_u16(directory, pos + 4);
    info.flags = read_u16(directory, pos + 8);
    info.method = read_u16(directory, pos + 10);
    info.dos_time = read_u16(directory, pos + 12);
    info.dos_date = read_u16(directory, pos + 14);
    info.crc32 = read_u32(directory, pos + 16);
    info.compressed_size = read_u32(directory, pos + 20);
    info.uncompressed_size = read_u32(directory, pos + 24);
    std::size_t name_size = read_u16(directory, pos + 28);
    std::size_t extra_size = read_u16(directory, pos + 30);
    std::size_t comment_size = read_u16(directory, pos + 32);
    std::uint16_t start_disk = read_u16(directory, pos + 34);
    info.external_attributes = read_u32(directory, pos + 38);
    info.local_header_offset = read_u32(directory, pos + 42);
    std::size_t variable = name_size + extra_size + comment_size;
    std::size_t fixed_end = pos + zip_format::kDirectoryHeaderSize;
    // Covers name, extra field and comment together, so the two substr() calls after it stay
    // within this entry.
    if (directory.size() - fixed_end < variable) return malformed("central directory entry overruns");
    info.name.assign(directory.substr(fixed_end, name_size));
    std::string_view extra = directory.substr(fixed_end + name_size, extra_size);
    bool need_disk = start_disk == 0xFFFF;
    if (auto applied = apply_zip64_extra(extra, info, need_disk); !applied) {
      return make_err(std::move(applied).error());
    }
    // A start disk of 0xFFFF is the ZIP64 marker, and apply_zip64_extra() has already required the
    // real number to be 0.
    if (start_disk != 0 && !need_disk) return malformed("spanned archive");
    entries.push_back(std::move(info));
    pos = fixed_end + variable;
  }
  return entries;
}

// Where an entry's local header and data lie, when its local header can be
// read; entries whose header cannot are left to open_entry() to refuse.
struct EntrySpan {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Archives whose entries share bytes are refused: a directory of thousands of
// entries all pointing at one small record would multiply the work of every
// reader (a few kilobytes inflating to hundreds of megabytes), and a local
// name that differs from the directory's name lets two readers disagree on
// what the archive holds.
Status<ZipError> check_entry_layout(std::string_view archive, std::uint64_t directory_offset,
                                    const std::vector<ZipEntryInfo>& entries) {
  std::uint64_t compressed_total = 0;
  for (const ZipEntryInfo& info : entries) {
    // The running total never passes `directory_offset`, so neither the subtraction nor the sum
    // can wrap. With the directory at 1,000, sizes of 600 and 500 fail at the second entry, which
    // has only 400 left.
    if (info.compressed_size > directory_offset - compressed_total) {
      return malformed("compressed sizes exceed the archive");
    }
    compressed_total += info.compressed_size;
  }
  std::vector<EntrySpan> spans;
  spans.reserve(entries.size());
  for (const ZipEntryInfo& info : entries) {
    std::uint64_t offset = info.local_header_offset;
    if (offset > directory_offset || directory_offset - offset < zip_format::kLocalHeaderSize) continue;
    std::size_t at = static_cast<std::size_t>(offset);
    if (read_u32(archive, at) != zip_format::kLocalHeaderSignature) continue;
    std::size_t name_size = read_u16(archive, at + 26);
    std::uint64_t name_start = offset + zip_format::kLocalHeaderSize;
    if (name_size > directory_offset - name_start ||
        archive.substr(static_cast<std::size_t>(name_start), name_size) != info.name) {
      return malformed("local name differs from the central directory");
    }
    // The extra field's length is taken from the local header because it may differ from the one
    // in the directory. An end beyond the directory is not refused here but by entry_data().
    std::uint64_t data_start = name_start + name_size + read_u16(archive, at + 28);
    spans.push_back({offset, data_start + info.compressed_size});
  }
  std::sort(spans.begin(), spans.end(),
            [](const EntrySpan& a, const EntrySpan& b) { return a.begin < b.begin; });
  // In sorted order it is enough to compare neighbours: if each span starts at or after the end of
  // the one before, no two overlap. Spans 0 to 80 and 80 to 150 pass; a second start at 79 does
  // not. Entries sharing one offset fail too, as a span covers at least its 30-byte header.
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) return malformed("entries overlap");
  }
  return Unit{};
}

}  // namespace

// The method must be one that zip_method_supported() accepts, since the decoder is null otherwise
// and read() does not test for it. ZipReader::open_entry() ensures this through entry_data().
ZipEntryReader::ZipEntryReader(const ZipEntryInfo& info, std::string_view data)
    : expected_crc_(info.crc32),
      declared_size_(info.uncompressed_size),
      data_(data),
      decoder_(make_zip_decoder(info.method, data)) {}

ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

// Bytes are handed out before they can be verified. Length and CRC-32 are judged only in the call
// that meets the end of the stream, so callers must treat the content as provisional until then.
Result<std::size_t, ZipError> ZipEntryReader::read(std::span<char> out) {
  if (done_ || out.empty()) return std::size_t{0};
  // The target below is never longer than what remains, so `produced_` cannot pass the declared
  // size and this cannot wrap.
  std::uint64_t remaining = declared_size_ - produced_;
  // Once the declared length has been handed out, the stream must end: one
  // more byte proves the declaration false.
  char probe = 0;
  // With 5 bytes declared and a 4-byte buffer, the targets are 4 bytes, 1 byte and then the probe,
  // unless the decoder reports its end along with the fifth byte. An entry declared empty goes
  // straight to the probe.
  std::span<char> target = remaining == 0
                               ? std::span<char>(&probe, 1)
                               : out.first(static_cast<std::size_t>(
                                     std::min<std::uint64_t>(out.size(), remaining)));
  auto step = decoder_->decode(target);
  if (!step) return make_err(std::move(step).error());
  if (remaining == 0 && step->produced > 0) {
    return make_err(ZipError{ZipErrorKind::ExceedsDeclaredSize, "entry longer than declared"});
  }
  std::size_t produced = remaining == 0 ? 0 : step->produced;
  // crc32_z() takes its length as size_t, whereas crc32() takes a 32-bit count that a large buffer
  // could exceed.
  crc_ = static_cast<std::uint32_t>(
      crc32_z(crc_, reinterpret_cast<const Bytef*>(target.data()), produced));
  produced_ += produced;
  if (step->finished) {
    done_ = true;
    if (produced_ != declared_size_) {
      return make_err(ZipError{ZipErrorKind::CorruptData, "entry shorter than declared"});
    }
    if (crc_ != expected_crc_) return make_err(ZipError{ZipErrorKind::CorruptData, "CRC-32 mismatch"});
  }
  if (produced == 0 && !done_) {
    // The decoder contract rules this out; refuse rather than report an end.
    return make_err(ZipError{ZipErrorKind::CorruptData, "decoder made no progress"});
  }
  return produced;
}

// Judges by the declared sizes alone, without decompressing. Entries up to the floor pass at
// whatever ratio, and the division rounds down: with a maximum ratio of 100 and a size above the
// floor, 10,050 bytes from 100 still pass, while 10,100 do not. A compressed size of 0 counts as 1
// to avoid dividing by zero.
bool zip_entry_overinflates(const ZipEntryInfo& entry, const ZipInflationBounds& bounds) {
  return entry.uncompressed_size > bounds.floor_bytes &&
         entry.uncompressed_size / std::max<std::uint64_t>(entry.compressed_size, 1) > bounds.max_ratio;
}

// The pointer refers into this reader's own list, so it must not be used after the reader is gone.
const ZipEntryInfo* ZipReader::first_overinflating_entry(const ZipInflationBounds& bounds) const {
  for (const ZipEntryInfo& entry : entries_) {
    if (zip_entry_overinflates(entry, bounds)) return &entry;
  }
  return nullptr;
}

// Each step relies on bounds the previous one has established, so the order is fixed. The first
// failure is passed on unchanged.
Result<ZipReader, ZipError> ZipReader::open(std::string_view archive) {
  auto end_pos = find_end_record(archive);
  if (!end_pos) return malformed("no end of central directory record");
  auto location = locate_directory(archive, *end_pos);
  if (!location) return make_err(std::move(location).error());
  auto entries = read_directory(archive, *location);
  if (!entries) return make_err(std::move(entries).error());
  if (auto layout = check_entry_layout(archive, location->offset, *entries); !layout) {
    return make_err(std::move(layout).error());
  }
  // The directory's offset is kept because entry_data() uses it as the upper bound for headers and
  // data.
  return ZipReader(archive, location->offset, std::move(entries).value());
}

// Finds an entry's compressed bytes and decides whether they can be read at all. `index` is not
// checked and must be below the number of entries. Position comes before encryption and method, so
// a misplaced entry is reported as MalformedEntry even if it is also encrypted.
Result<std::string_view, ZipError> ZipReader::entry_data(std::size_t index) const {
  const ZipEntryInfo& info = entries_[index];
  auto bad_entry = [](std::string detail) {
    return make_err(ZipError{ZipErrorKind::MalformedEntry, std::move(detail)});
  };
  std::uint64_t offset = info.local_header_offset;
  // Tested again because check_entry_layout() skips entries whose local header cannot be read
  // instead of refusing the archive.
  if (offset > directory_offset_ || directory_offset_ - offset < zip_format::kLocalHeaderSize) {
    return bad_entry("local header outside the archive");
  }
  std::size_t at = static_cast<std::size_t>(offset);
  if (read_u32(archive_, at) != zip_format::kLocalHeaderSignature) {
    return bad_entry("local header signature missing");
  }
  std::uint64_t data_start = offset + zip_format::kLocalHeaderSize + read_u16(archive_, at + 26) +
                             read_u16(archive_, at + 28);
  // The first test keeps the subtraction in the second from wrapping.
  if (data_start > directory_offset_ || directory_offset_ - data_start < info.compressed_size) {
    return bad_entry("entry data outside the archive");
  }
  if (info.encrypted()) return make_err(ZipError{ZipErrorKind::Encrypted, "encrypted entry"});
  if (!zip_method_supported(info.method)) {
    return make_err(ZipError{ZipErrorKind::UnsupportedMethod,
                             "compression method " + std::to_string(info.method)});
  }
  std::string_view data = archive_.substr(static_cast<std::size_t>(data_start),
                                          static_cast<std::size_t>(info.compressed_size));
  return data;
}

// Each call yields a reader with its own position and checksum, so several entries can be read
// side by side. They all look into the same archive bytes.
Result<ZipEntryReader, ZipError> ZipReader::open_entry(std::size_t index) const {
  auto data = entry_data(index);
  if (!data) return make_err(std::move(data).error());
  return ZipEntryReader(entries_[index], *data);
}

// Yields the CRC-32 of two adjoining ranges without reading them again. The checksums of "12345"
// and "6789" with a second length of 4 give that of "123456789".
std::uint32_t combine_crc32(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
  return static_cast<std::uint32_t>(::crc32_combine(first, second, static_cast<z_off_t>(second_length)));
}

// Inflates one piece of a raw DEFLATE stream without the output before it, so a back-reference
// into an earlier piece fails. `last` tells whether the piece must contain the end of the stream;
// other pieces must stop between two blocks on a byte boundary. `limit` bounds the inflated size,
// and the checksum returned suits combine_crc32().
Result<InflatedPiece, ZipError> inflate_stream_piece(std::string_view deflated, bool last, std::uint64_t limit) {
  const auto corrupt = [](const char* detail) { return make_err(ZipError{ZipErrorKind::CorruptData, detail}); };
  z_stream stream{};
  if (::inflateInit2(&stream, -MAX_WBITS) != Z_OK) return corrupt("inflate init failed");
  // Releases zlib's state on every return below. It is declared after the init check, so it runs
  // only for a stream that was set up.
  struct End {
    z_stream& stream;
    ~End() { ::inflateEnd(&stream); }
  } end{stream};
  InflatedPiece out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  stream.avail_in = static_cast<uInt>(deflated.size());
  std::array<char, 65536> buffer;
  int code = Z_OK;
  // Block by block, so that where the input runs out can be told to be a
  // block's end on a byte boundary.
  while (code != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    // Z_BLOCK makes zlib stop at block boundaries and describe its position in `data_type`: 128 at
    // a block's end, 64 within the final block, and the number of unused bits in the low part.
    code = ::inflate(&stream, Z_BLOCK);
    const std::size_t produced = buffer.size() - stream.avail_out;
    // Checked before appending, so the text never grows beyond the limit.
    if (out.text.size() + produced > limit) return make_err(ZipError{ZipErrorKind::LimitExceeded, "piece over its limit"});
    out.text.append(buffer.data(), produced);
    if (code == Z_STREAM_END) break;
    // Running out of input is not yet an error, because the checks after the loop decide whether
    // the piece may stop here.
    if (code == Z_BUF_ERROR && stream.avail_in == 0) break;
    if (code != Z_OK) return corrupt("piece does not inflate on its own");
    // Past a block that does not end the stream, with nothing left to read:
    // the piece's end (a final block's end still has its stream end to give).
    if (stream.avail_in == 0 && produced < buffer.size() && (stream.data_type & 128) != 0 &&
        (stream.data_type & 64) == 0) {
      // A completely filled buffer takes another pass instead, since zlib may still hold output
      // for it.
      break;
    }
  }
  if (stream.avail_in != 0) return corrupt("bytes after the piece's end");
  // Works both ways: a last piece without the stream's end is refused, and so is an earlier piece
  // that contains it.
  if (last != (code == Z_STREAM_END)) return corrupt("piece ends where it should not");
  // Bit 7: at a block's end; the low bits: bits taken but not yet used.
  if (!last && ((stream.data_type & 128) == 0 || (stream.data_type & 63) != 0)) {
    return corrupt("piece does not end on a block boundary");
  }
  out.crc32 = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(out.text.data()), static_cast<uInt>(out.text.size())));
  return out;
}

namespace {

// DEFLATE never expands a byte to more than 1,032; a declaration beyond that
// cannot be true and is left to the streaming path to disprove.
constexpr std::uint64_t kMaxDeflateExpansion = 1032;

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// A whole DEFLATE or stored entry read at once into a buffer of its declared
// size, with the same outcomes as streaming it: more bytes than declared is
// ExceedsDeclaredSize, fewer or a bad checksum CorruptData.
Result<std::string, ZipError> read_whole(const ZipEntryInfo& info, std::string_view data) {
  // The full declared size is allocated at once. read_entry() therefore comes here only if that
  // size is within the caller's limit and, for DEFLATE, plausible for the amount of input.
  std::string content(static_cast<std::size_t>(info.uncompressed_size), '\0');
  if (info.method == kZipMethodStored) {
    if (data.size() > content.size()) {
      return make_err(ZipError{ZipErrorKind::ExceedsDeclaredSize, "entry longer than declared"});
    }
    if (data.size() < content.size()) return make_err(ZipError{ZipErrorKind::CorruptData, "entry shorter than declared"});
    content.assign(data);
  } else {
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) return make_err(ZipError{ZipErrorKind::CorruptData, "inflate init failed"});
    std::size_t produced = 0;
    // Because `produced` is passed, libdeflate accepts output shorter than the buffer as success,
    // and the comparison below has to catch it.
    libdeflate_result result = libdeflate_deflate_decompress_ex(
        decompressor.get(), data.data(), data.size(), content.data(), content.size(), nullptr, &produced);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
      return make_err(ZipError{ZipErrorKind::ExceedsDeclaredSize, "entry longer than declared"});
    }
    if (result != LIBDEFLATE_SUCCESS) return make_err(ZipError{ZipErrorKind::CorruptData, "inflate failed"});
    if (produced != content.size()) return make_err(ZipError{ZipErrorKind::CorruptData, "entry shorter than declared"});
  }
  if (libdeflate_crc32(0, content.data(), content.size()) != info.crc32) {
    return make_err(ZipError{ZipErrorKind::CorruptData, "CRC-32 mismatch"});
  }
  return content;
}

}  // namespace

// Takes one of two routes after open_entry() has made the checks common to both: a single pass
// through read_whole(), or repeated read() calls into a growing string.
Result<std::string, ZipError> ZipReader::read_entry(std::size_t index, std::uint64_t limit) const {
  auto reader = open_entry(index);
  if (!reader) return make_err(std::move(reader).error());
  const ZipEntryInfo& info = entries_[index];
  // For 100 compressed bytes the declaration may reach 103,264. The product cannot overflow, as
  // check_entry_layout() has bounded the compressed size by the archive's. Methods other than
  // stored and DEFLATE are streamed.
  bool whole = info.method == kZipMethodStored ||
               (info.method == kZipMethodDeflate &&
                info.uncompressed_size <= info.compressed_size * kMaxDeflateExpansion + 64);
  if (whole && info.uncompressed_size <= limit) return read_whole(info, reader->data_);
  // Reserve what the entry declares, but never more than the caller allows
  // or a modest first slice: the declaration is only a hint.
  constexpr std::uint64_t kFirstReserve = std::uint64_t{16} << 20;
  std::string content;
  content.reserve(static_cast<std::size_t>(
      std::min({entries_[index].uncompressed_size, limit, kFirstReserve})));
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    // Room for one byte past the limit, so an overlong entry is noticed.
    std::uint64_t room = limit - std::min<std::uint64_t>(limit, content.size());
    // With a limit of 100,000 the first pass asks for 65,536 bytes; if it gets them, 34,464 remain
    // and the second asks for 34,465. The extra byte is added only when less than a chunk remains,
    // so even the largest possible limit does not overflow.
    std::size_t want = room >= kChunk ? kChunk : static_cast<std::size_t>(room) + 1;
    std::size_t old_size = content.size();
    content.resize(old_size + want);
    auto got = reader->read(std::span<char>(content.data() + old_size, want));
    if (!got) return make_err(std::move(got).error());
    content.resize(old_size + *got);
    if (content.size() > limit) {
      return make_err(ZipError{ZipErrorKind::LimitExceeded, "entry longer than the read limit"});
    }
    // `want` is at least 1, so zero here means the stream has ended and its length and checksum
    // were right. This is the loop's only successful exit.
    if (*got == 0) return content;
  }
}

}  // namespace ombrix
