/*
 * Locates the data of each zip entry within a package, and reads a file into private memory while
 * leaving out chosen byte ranges. Every byte keeps its file offset in the mapping, which is
 * released by whichever image holds it last after moves.
 */
#include "spreadsheet_engine/package_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_engine {

// An archive that does not open gives an empty list, and an entry without readable data is left
// out.
std::vector<StoredEntrySpan> stored_entry_spans(std::string_view package) {
  std::vector<StoredEntrySpan> out;
  auto archive = ZipReader::open(package);
  if (!archive) return out;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto data = archive->entry_data(i);
    if (!data) continue;
    out.push_back(StoredEntrySpan{archive->entry(i).name,
                                  ByteSpan{static_cast<std::uint64_t>(data->data() - package.data()), data->size()}});
  }
  return out;
}

// Emptying the source leaves one owner, so the pages are unmapped once.
PackageImage::PackageImage(PackageImage&& other) noexcept
    : whole_(std::move(other.whole_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      read_(std::exchange(other.read_, 0)) {}

PackageImage& PackageImage::operator=(PackageImage&& other) noexcept {
  if (this != &other) {
    // Must come before size_ is overwritten, since munmap needs the old length.
    if (mapped_ != nullptr) ::munmap(mapped_, size_);
    whole_ = std::move(other.whole_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    size_ = std::exchange(other.size_, 0);
    read_ = std::exchange(other.read_, 0);
  }
  return *this;
}

PackageImage::~PackageImage() {
  if (mapped_ != nullptr) ::munmap(mapped_, size_);
}

Result<PackageImage, std::string> PackageImage::read_except(int fd, std::uint64_t size, std::vector<ByteSpan> unread) {
  // mmap rejects a length of zero.
  if (size == 0) return PackageImage(std::string());
  PackageImage image;
  // Anonymous pages start as zeros and take memory only once touched, so skipped ranges read as
  // zeros.
  void* pages = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return make_err(std::string("no memory for the package"));
  image.mapped_ = static_cast<char*>(pages);
  image.size_ = static_cast<std::size_t>(size);
  std::sort(unread.begin(), unread.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; });
  const auto read_range = [&](std::uint64_t from, std::uint64_t to) -> bool {
    while (from < to) {
      const ssize_t got = ::pread(fd, image.mapped_ + from, static_cast<std::size_t>(to - from), static_cast<off_t>(from));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended before `size`, which counts as a failure.
      if (got <= 0) return false;
      from += static_cast<std::uint64_t>(got);
      image.read_ += static_cast<std::uint64_t>(got);
    }
    return true;
  };
  // The gaps between the spans left unread, in file order.
  std::uint64_t at = 0;
  for (const ByteSpan& span : unread) {
    const std::uint64_t start = std::min(span.offset, size);
    // Clamping the length before adding avoids overflow: size 100 with a span at 90 of length 50
    // ends at 100.
    const std::uint64_t end = start + std::min(span.length, size - start);
    if (start > at && !read_range(at, start)) return make_err(std::string("the package could not be read"));
    // Keeps `at` from moving back on nested spans: after [10, 50), [20, 30) leaves it at 50.
    at = std::max(at, end);
  }
  if (!read_range(at, size)) return make_err(std::string("the package could not be read"));
  return image;
}

}  // namespace ombrix::spreadsheet_engine
