// The ZIP reader over arbitrary archive bytes: the directory, every entry's
// local header and its decompressed content, read with the bound the
// document scan uses for one XML part.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zip/zip_reader.h"

namespace {
constexpr std::uint64_t kEntryLimit = 16ull << 20;
constexpr std::uint64_t kTotalLimit = 64ull << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  auto reader = ombrix::ZipReader::open(archive);
  if (!reader) return 0;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < reader->entry_count() && total < kTotalLimit; ++i) {
    auto content = reader->read_entry(i, kEntryLimit);
    if (!content) continue;
    // The reader promised the declared length and checksum; hold it to that.
    if (content->size() != reader->entry(i).uncompressed_size) __builtin_trap();
    total += content->size();
  }
  return 0;
}
