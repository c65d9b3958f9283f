#pragma once
// A package file as an export reads it: the whole file, or the file with
// the stored data of some entries left unread, zero bytes in their place,
// so that an export that writes those entries anew (the worksheets an edit
// changed) does not read the megabytes it never uses. The rest of the
// file, local headers and central directory included, is there byte for
// byte, so the archive opens as the file does. What may be left unread is
// the caller's to know; the file's identity checks are the caller's too.
// Moves only; the bytes stay where they are while the image lives.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ombrix::spreadsheet_engine {

struct ByteSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Where one entry's stored data lies in a package.
struct StoredEntrySpan {
  std::string name;
  ByteSpan data;
};

// Each entry's stored data, in directory order; nothing for bytes that do
// not open as an archive.
std::vector<StoredEntrySpan> stored_entry_spans(std::string_view package);

class PackageImage {
 public:
  // The whole file read into memory.
  explicit PackageImage(std::string bytes) : whole_(std::move(bytes)) {}
  PackageImage(PackageImage&& other) noexcept;
  PackageImage& operator=(PackageImage&& other) noexcept;
  PackageImage(const PackageImage&) = delete;
  PackageImage& operator=(const PackageImage&) = delete;
  ~PackageImage();

  // The `size` bytes of the open file `fd` but those of `unread` (which may
  // overlap and run past the end), zero there. Pages never written stay
  // out of memory. An error when a read fails or the file is shorter.
  static Result<PackageImage, std::string> read_except(int fd, std::uint64_t size, std::vector<ByteSpan> unread);

  std::string_view bytes() const { return mapped_ != nullptr ? std::string_view(mapped_, size_) : whole_; }
  // Bytes actually read from the file.
  std::uint64_t bytes_read() const { return mapped_ != nullptr ? read_ : whole_.size(); }

 private:
  PackageImage() = default;
  std::string whole_;
  char* mapped_ = nullptr;  // anonymous pages, zero until read into
  std::size_t size_ = 0;
  std::uint64_t read_ = 0;
};

}  // namespace ombrix::spreadsheet_engine
