#pragma once
// The decompressors behind ZipEntryReader, one per compression method.
// Internal to the ZIP reader.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/result.h"
#include "zip/zip_error.h"

namespace ombrix {

struct ZipDecodeStep {
  std::size_t produced = 0;
  // The compressed stream has ended; `produced` may still be non-zero.
  bool finished = false;
};

class ZipDecoder {
 public:
  virtual ~ZipDecoder() = default;

  // Writes decompressed bytes to the front of `out` (not empty). Each call
  // either produces at least one byte, or reports the end of the stream, or
  // fails with CorruptData; it never returns empty-handed without finishing,
  // so callers cannot spin.
  virtual Result<ZipDecodeStep, ZipError> decode(std::span<char> out) = 0;
};

// A decoder for `method` over the entry's compressed bytes, or nullptr for a
// method this build cannot decompress. The bytes are borrowed.
std::unique_ptr<ZipDecoder> make_zip_decoder(std::uint16_t method, std::string_view compressed);

}  // namespace ombrix
