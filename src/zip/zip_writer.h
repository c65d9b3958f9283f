#pragma once
// Writing ZIP archives into memory. Nothing in the output depends on the
// clock, the machine or how many threads compress: the same entries with the
// same settings always give the same bytes (for one libdeflate version).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "zip/parallel_work.h"
#include "zip/zip_error.h"
#include "zip/zip_reader.h"

namespace ombrix {

// Per-entry settings. The defaults are the ones every package that the
// application writes itself uses: DEFLATE at level 6, 1980-01-01 00:00:00,
// a regular file with permissions 0644, no encryption, extras or comments.
struct ZipEntrySettings {
  std::uint16_t method = kZipMethodDeflate;
  // 0 to 9; -1 picks the default, 6. Ignored for stored entries.
  int level = 6;
  std::uint16_t dos_time = 0x0000;
  std::uint16_t dos_date = 0x0021;
  std::uint32_t external_attributes = 0100644u << 16;
};

// One entry's data, compressed and ready to be placed in an archive.
struct ZipCompressedEntry {
  std::uint16_t method = kZipMethodDeflate;
  std::uint32_t crc32 = 0;
  std::uint64_t uncompressed_size = 0;
  std::string data;
};

// An entry's compressed bytes held elsewhere, such as inside another archive.
struct ZipCompressedView {
  std::uint16_t method = kZipMethodDeflate;
  std::uint32_t crc32 = 0;
  std::uint64_t uncompressed_size = 0;
  std::string_view data;
};

// Compresses `data` with `settings` (method and level only). Errors:
// InvalidSettings for a method other than stored or DEFLATE or a level
// outside -1..9; CompressionFailed. Safe to call on several threads at once.
Result<ZipCompressedEntry, ZipError> compress_zip_entry(std::string_view data,
                                                        const ZipEntrySettings& settings = {});

// compress_zip_entry() for each of `contents`, results in the same order.
// With a poster, entries are compressed at the same time on its threads, and
// the calling thread takes part, so the call finishes even when the pool is
// busy or stopped; the bytes never depend on how the work was spread. The
// first failure in list order is returned.
Result<std::vector<ZipCompressedEntry>, ZipError> compress_zip_entries(
    std::span<const std::string_view> contents, const ZipEntrySettings& settings = {},
    const WorkPoster& poster = {});

class ZipWriter {
 public:
  ZipWriter() = default;

  // Compresses `data` whole and appends it as one entry named `name`
  // (bytes taken as given). Errors: InvalidSettings for a method other than
  // stored or DEFLATE, a level outside -1..9, an empty name or one longer
  // than 65,535 bytes; WriterFinished after finish(); CompressionFailed.
  // A failed call leaves the archive as it was.
  Status<ZipError> add_entry(std::string_view name, std::string_view data,
                             const ZipEntrySettings& settings = {});

  // Appends an entry compressed beforehand with compress_zip_entry(); the
  // date, time and attributes come from `settings`. Errors as add_entry()
  // for the name and after finish().
  Status<ZipError> add_compressed_entry(std::string_view name, const ZipCompressedEntry& entry,
                                        const ZipEntrySettings& settings = {});
  // The same for bytes the caller holds, copied once, into the archive.
  Status<ZipError> add_compressed_entry(std::string_view name, const ZipCompressedView& entry,
                                        const ZipEntrySettings& settings = {});

  // An entry whose compressed bytes (stored, or raw DEFLATE, as
  // `settings.method` says) the caller produces piece by piece: each piece
  // goes straight into the archive, so a large entry is never held a second
  // time. begin_entry() errors as add_entry() for the method and the name
  // and after finish(); while an entry is open, every other call but
  // append_to_entry(), end_entry() and abandon_entry() fails with
  // InvalidSettings. end_entry() writes the same bytes add_compressed_entry()
  // would have for the whole data; abandon_entry() leaves the archive as it
  // was before begin_entry().
  Status<ZipError> begin_entry(std::string_view name, const ZipEntrySettings& settings = {});
  void append_to_entry(std::string_view compressed) { out_.append(compressed); }
  Status<ZipError> end_entry(std::uint32_t crc32, std::uint64_t uncompressed_size);
  void abandon_entry();

  // Room for an archive of about `bytes`, so that one known to be large is
  // not copied as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // Appends the central directory and the end records (ZIP64 ones when a
  // count, size or offset needs them) and hands over the archive. Later
  // calls of either method fail with WriterFinished.
  Result<std::string, ZipError> finish();

 private:
  struct Written {
    std::string name;
    std::uint16_t flags;
    std::uint16_t method;
    ZipEntrySettings settings;
    std::uint32_t crc32;
    std::uint64_t compressed_size;
    std::uint64_t uncompressed_size;
    std::uint64_t offset;
  };

  Status<ZipError> check_accepting(std::string_view name) const;
  void put_local_header(std::string& out, const Written& entry) const;

  std::string out_;
  std::optional<Written> open_;
  std::vector<Written> written_;
  bool finished_ = false;
};

}  // namespace ombrix
