#pragma once
// Failures of the in-memory ZIP reader and writer.

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix {

enum class ZipErrorKind : std::uint8_t {
  // The end records or the central directory are missing or inconsistent.
  MalformedArchive,
  // An entry's local header or data lies outside the archive or is damaged.
  MalformedEntry,
  // The entry uses a compression method this reader cannot decompress.
  UnsupportedMethod,
  // The entry is encrypted.
  Encrypted,
  // The compressed data is damaged: the decompressor failed, the stream
  // ended early, or the checksum or the length does not match.
  CorruptData,
  // The entry decompresses to more bytes than its central directory entry
  // declares.
  ExceedsDeclaredSize,
  // A bounded read met more bytes than the caller allowed.
  LimitExceeded,
  // The writer was asked for a method, level or name it does not support.
  InvalidSettings,
  // The writer was used after the archive was finished.
  WriterFinished,
  // The compressor failed.
  CompressionFailed,
};

struct ZipError {
  ZipErrorKind kind;
  // A short technical note for logs; never shown to users.
  std::string detail;
};

// The enumerator's name, for logs and test output.
std::string_view zip_error_kind_name(ZipErrorKind kind);

}  // namespace ombrix
