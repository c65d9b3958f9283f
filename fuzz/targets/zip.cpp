// The ZIP reader. An input that starts like an archive is read as one: the
// directory, every entry's local header and its decompressed content, with
// the bound the document scan uses for one XML part. Any other input is one
// entry's compressed data, so the decompressors are reached without forging
// a directory: byte 0 picks the method, bytes 1-4 the declared size and
// bytes 5-8 the CRC-32; it is read in small pieces, as streaming readers do.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace {
constexpr std::uint64_t kEntryLimit = 16ull << 20;
constexpr std::uint64_t kTotalLimit = 64ull << 20;
constexpr std::array<std::uint16_t, 5> kMethods{ombrix::kZipMethodStored, ombrix::kZipMethodDeflate,
                                                ombrix::kZipMethodBzip2, ombrix::kZipMethodZstd,
                                                ombrix::kZipMethodXz};

void read_archive(std::string_view archive) {
  auto reader = ombrix::ZipReader::open(archive);
  if (!reader) return;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < reader->entry_count() && total < kTotalLimit; ++i) {
    auto content = reader->read_entry(i, kEntryLimit);
    if (!content) continue;
    // The reader promised the declared length and checksum; hold it to that.
    if (content->size() != reader->entry(i).uncompressed_size) __builtin_trap();
    total += content->size();
  }
}

std::uint32_t little_endian(const std::uint8_t* bytes) {
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t{bytes[3]} << 24);
}

void read_member(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return;
  ombrix::ZipCompressedEntry entry;
  entry.method = kMethods[data[0] % kMethods.size()];
  entry.uncompressed_size = little_endian(data + 1);
  entry.crc32 = little_endian(data + 5);
  entry.data.assign(reinterpret_cast<const char*>(data) + 9, size - 9);
  ombrix::ZipWriter writer;
  if (!writer.add_compressed_entry("member", entry)) return;
  auto archive = writer.finish();
  if (!archive) return;
  auto reader = ombrix::ZipReader::open(*archive);
  if (!reader) __builtin_trap();  // the writer's own framing must read back
  auto member = reader->open_entry(0);
  if (!member) return;
  std::array<char, 61> piece;
  while (member->produced() <= kEntryLimit) {
    auto got = member->read(piece);
    if (!got || *got == 0) break;
  }
  if (member->produced() > entry.uncompressed_size) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("PK")) {
    read_archive(input);
  } else {
    read_member(data, size);
  }
  return 0;
}
