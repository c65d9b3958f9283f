#pragma once
// A file's bytes, read-only, without necessarily holding them in memory: a
// private read-only mapping of the file, or a buffer. A large document is
// mapped so that only the parts a reader touches become resident, and a
// reader that goes through it once can hand back what it has passed.
//
// Copies share the bytes. Immutable after construction; safe to read from
// any thread. A mapped file must not be truncated while mapped (reading a
// page past its new end raises SIGBUS): map only files this process owns,
// such as its own staged snapshots.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>


namespace ombrix {

class FileBytes {
 public:
  FileBytes() = default;
  // Holds `bytes` in memory.
  FileBytes(std::string bytes);  // NOLINT(google-explicit-constructor): a buffer is the common case
  FileBytes(const char* bytes) : FileBytes(std::string(bytes)) {}  // NOLINT(google-explicit-constructor)

  // Takes over a read-only mapping of `size` bytes (unmapped with the last
  // copy). FileSystem::map_file makes them.
  static FileBytes adopt_mapping(void* mapping, std::size_t size);

  std::string_view view() const;
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  bool mapped() const;

  // Tells the system the whole pages within [begin, end) will not be read
  // again soon, so they stop counting as resident; a later read brings them
  // back from the file. Nothing for bytes in memory.
  void release(std::size_t begin, std::size_t end) const;

  bool operator==(std::string_view other) const { return view() == other; }

 private:
  class Storage;
  explicit FileBytes(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}
  std::shared_ptr<const Storage> storage_;
};

}  // namespace ombrix
