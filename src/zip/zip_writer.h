#pragma once
// Writing ZIP archives into memory. Nothing in the output depends on the
// clock or the machine: the same entries with the same settings always give
// the same bytes (for one zlib version).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/zip_error.h"
#include "core/zip_reader.h"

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

  std::string out_;
  std::vector<Written> written_;
  bool finished_ = false;
};

}  // namespace ombrix
