/*
 * Keeps file bytes behind a shared, immutable storage object that either owns a string or takes
 * over a memory mapping. Both cases are read through one string view, and a non-null mapping
 * pointer tells them apart.
 */
#include "core/file_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace ombrix {

class FileBytes::Storage {
 public:
  // The view is built from the member, not the argument, so buffer_ must stay declared before
  // view_. Copying is deleted because the view would still point into the source's buffer.
  explicit Storage(std::string bytes) : buffer_(std::move(bytes)), view_(buffer_) {}
  Storage(void* mapping, std::size_t size) : mapping_(mapping), view_(static_cast<const char*>(mapping), size) {}
  ~Storage() {
    if (mapping_ != nullptr) ::munmap(mapping_, view_.size());
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  std::string_view view() const { return view_; }
  bool mapped() const { return mapping_ != nullptr; }

  void release(std::size_t begin, std::size_t end) const {
    if (mapping_ == nullptr) return;
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    end = std::min(end, view_.size());
    // Rounds inwards to whole pages. With 4096-byte pages, [100, 10000) gives first 4096 and last
    // 8192, so one page is released.
    const std::size_t first = (begin + page - 1) / page * page;
    const std::size_t last = end / page * page;
    if (first >= last) return;
    // Advice only: a mapping of a file drops clean pages and reads them again
    // when touched, so a failure costs memory, never bytes.
    (void)::madvise(static_cast<char*>(mapping_) + first, last - first, MADV_DONTNEED);
  }

 private:
  std::string buffer_;
  void* mapping_ = nullptr;
  std::string_view view_;
};

FileBytes::FileBytes(std::string bytes) : storage_(std::make_shared<const Storage>(std::move(bytes))) {}

FileBytes FileBytes::adopt_mapping(void* mapping, std::size_t size) {
  return FileBytes(std::make_shared<const Storage>(mapping, size));
}

std::string_view FileBytes::view() const { return storage_ ? storage_->view() : std::string_view(); }

bool FileBytes::mapped() const { return storage_ && storage_->mapped(); }

void FileBytes::release(std::size_t begin, std::size_t end) const {
  if (storage_) storage_->release(begin, end);
}

}  // namespace ombrix
