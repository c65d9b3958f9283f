#pragma once
// Reading ZIP archives held in memory: the central directory (with ZIP64
// records), each entry's raw name bytes and header fields, and a streaming
// decompressor for stored, DEFLATE, bzip2, Zstandard and XZ members.
//
// Nothing here trusts a declared size: a decompressor never yields more
// bytes than the entry declares (ExceedsDeclaredSize instead), allocations
// are bounded by the caller's limit, and the checksum and length are checked
// when an entry has been read to its end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "zip/zip_error.h"
#include "zip/zip_methods.h"

namespace ombrix {

// One central directory entry, with ZIP64 values already applied.
struct ZipEntryInfo {
  // The name bytes exactly as stored: a NUL byte, a backslash or bytes that
  // are not UTF-8 stay visible.
  std::string name;
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  // General-purpose flag bit 0 (or bit 6, strong encryption).
  bool encrypted() const { return (flags & 0x41u) != 0; }
  // Names ending in "/" are folders.
  bool is_folder() const { return !name.empty() && name.back() == '/'; }
  // The upper 16 bits of the external attributes, where Unix writers keep
  // the file mode.
  std::uint32_t unix_mode() const { return external_attributes >> 16; }
};

// How far an entry may inflate before it is taken for an archive bomb.
// Parts that real producers write stay under 50 times their stored size;
// DEFLATE reaches about 1,000 on repeated bytes, which is what a bomb is
// made of. An entry that inflates to no more than `floor_bytes` is never
// refused, however well it compresses.
struct ZipInflationBounds {
  std::uint64_t max_ratio = 200;
  std::uint64_t floor_bytes = std::uint64_t{1} << 20;
};

// Whether the entry declares more than `floor_bytes` and more than
// `max_ratio` times its stored size (an entry storing nothing counts as
// storing one byte). The reader never yields more than an entry declares,
// so the declaration bounds what inflating it can cost, and the check can
// run before a byte is inflated.
bool zip_entry_overinflates(const ZipEntryInfo& entry, const ZipInflationBounds& bounds = {});

class ZipDecoder;

// Decompresses one entry. Moves only; borrows the archive bytes of the
// ZipReader that opened it.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills the front of `out` (which must not be empty) with the next
  // decompressed bytes and returns how many; 0 means the entry has ended
  // and its length and CRC-32 matched. Errors: CorruptData,
  // ExceedsDeclaredSize. After an error the reader must not be used again.
  Result<std::size_t, ZipError> read(std::span<char> out);

  // Bytes handed out so far.
  std::uint64_t produced() const { return produced_; }

 private:
  friend class ZipReader;
  ZipEntryReader(const ZipEntryInfo& info, std::string_view data);

  std::uint32_t expected_crc_;
  std::uint64_t declared_size_;
  std::string_view data_;
  std::unique_ptr<ZipDecoder> decoder_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool done_ = false;
};

// The central directory of an archive held in memory.
// One piece of a raw DEFLATE stream that was compressed on its own: its
// text and CRC-32. A piece that is not `last` must end on a byte boundary
// after a block that does not end the stream; a `last` piece must end the
// stream with its final byte. Either way it may not refer back to text
// before it, so joined in order such pieces inflate to their texts joined.
// CorruptData for anything else, LimitExceeded past `limit` bytes of text.
struct InflatedPiece {
  std::string text;
  std::uint32_t crc32 = 0;
};
Result<InflatedPiece, ZipError> inflate_stream_piece(std::string_view deflated, bool last, std::uint64_t limit);

// The CRC-32 of two texts joined, from each one's CRC-32 and the second's length.
std::uint32_t combine_crc32(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);

class ZipReader {
 public:
  // Reads the end records and the central directory of `archive`. The bytes
  // are not copied: they must outlive the reader and every entry reader
  // opened from it. Spanned archives and directories that do not fit the
  // archive are MalformedArchive, and so are entries whose local records or
  // data overlap, compressed sizes that add up to more than the archive, and
  // a local header whose name differs from the directory's. The number of
  // entries parsed is bounded by the directory's size, so a lying count
  // cannot force an allocation.
  static Result<ZipReader, ZipError> open(std::string_view archive);

  std::size_t entry_count() const { return entries_.size(); }
  // The entry at `index` (< entry_count()), in central directory order.
  const ZipEntryInfo& entry(std::size_t index) const { return entries_[index]; }
  const std::vector<ZipEntryInfo>& entries() const { return entries_; }

  // Checks the entry's local header and that its data lies inside the
  // archive, and prepares its decompressor. Errors: MalformedEntry,
  // Encrypted, UnsupportedMethod.
  Result<ZipEntryReader, ZipError> open_entry(std::size_t index) const;

  // The entry's stored (compressed) bytes, after the checks of
  // open_entry() on its local header and data.
  Result<std::string_view, ZipError> entry_data(std::size_t index) const;

  // The whole content of the entry when it holds at most `limit` bytes;
  // LimitExceeded as soon as byte limit + 1 appears, plus the errors of
  // open_entry() and ZipEntryReader::read().
  Result<std::string, ZipError> read_entry(std::size_t index, std::uint64_t limit) const;

  // The first entry in directory order for which zip_entry_overinflates()
  // holds, or null: the one check every reader of an outside package makes
  // on opening it.
  const ZipEntryInfo* first_overinflating_entry(const ZipInflationBounds& bounds = {}) const;

 private:
  ZipReader(std::string_view archive, std::uint64_t directory_offset,
            std::vector<ZipEntryInfo> entries)
      : archive_(archive), directory_offset_(directory_offset), entries_(std::move(entries)) {}

  std::string_view archive_;
  std::uint64_t directory_offset_;
  std::vector<ZipEntryInfo> entries_;
};

}  // namespace ombrix
