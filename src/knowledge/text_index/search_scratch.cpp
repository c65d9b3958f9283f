/*
 * Splits requests by size: small ones go to operator new, larger ones to a mutex-guarded pool of
 * anonymous mappings, with one free list per power of two. A block passes from take to its caller
 * and back through give, which files it under its class for the next take. The count of running
 * scopes decides when free blocks above kKeptBytes are unmapped: at the end of the last scope, or
 * at once in give when no scope is open.
 */
#include "knowledge/text_index/search_scratch.h"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <mutex>
#include <utility>

namespace ombrix::knowledge::scratch {
namespace {

// Blocks come in powers of two, the sizes a growing vector asks for.
constexpr std::size_t kClasses = 64;

// Rounds up to the exponent: 65536 bytes give bit_width(65535) = 16, a 64 KiB block, while 65537
// give 17, a 128 KiB block. Zero would wrap around, but allocate sends such small sizes elsewhere.
std::size_t class_of(std::size_t bytes) { return static_cast<std::size_t>(std::bit_width(bytes - 1)); }
std::size_t class_bytes(std::size_t size_class) { return std::size_t{1} << size_class; }

class Pool {
 public:
  // A reused block still holds its former contents; only a fresh mapping starts zeroed.
  void* take(std::size_t size_class) {
    {
      std::lock_guard lock(mutex_);
      auto& blocks = free_[size_class];
      if (!blocks.empty()) {
        void* block = blocks.back();
        blocks.pop_back();
        free_bytes_ -= class_bytes(size_class);
        return block;
      }
    }
    void* mapped = mmap(nullptr, class_bytes(size_class), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return mapped;
  }

  void give(void* block, std::size_t size_class) noexcept {
    std::vector<std::pair<void*, std::size_t>> released;
    {
      std::lock_guard lock(mutex_);
      // Growing the list can throw inside this noexcept method; the block is then unmapped and
      // never counted in free_bytes_.
      try {
        free_[size_class].push_back(block);
        free_bytes_ += class_bytes(size_class);
      } catch (...) {
        munmap(block, class_bytes(size_class));
        return;
      }
      if (running_ == 0) released = trim_locked();
    }
    unmap(released);
  }

  void begin() {
    std::lock_guard lock(mutex_);
    ++running_;
  }

  void end() noexcept {
    std::vector<std::pair<void*, std::size_t>> released;
    {
      std::lock_guard lock(mutex_);
      if (--running_ == 0) released = trim_locked();
    }
    unmap(released);
  }

  std::size_t free_bytes() {
    std::lock_guard lock(mutex_);
    return free_bytes_;
  }

 private:
  // The largest blocks go first: the small ones are those every search
  // asks for.
  std::vector<std::pair<void*, std::size_t>> trim_locked() noexcept {
    std::vector<std::pair<void*, std::size_t>> released;
    // With free blocks of 16 MiB and 4 MiB, the larger goes and the loop stops at 4 MiB, under the
    // 8 MiB limit.
    for (std::size_t size_class = kClasses; size_class-- > 0 && free_bytes_ > kKeptBytes;) {
      auto& blocks = free_[size_class];
      while (!blocks.empty() && free_bytes_ > kKeptBytes) {
        try {
          released.emplace_back(blocks.back(), class_bytes(size_class));
        } catch (...) {
          munmap(blocks.back(), class_bytes(size_class));
        }
        blocks.pop_back();
        free_bytes_ -= class_bytes(size_class);
      }
    }
    return released;
  }

  // Outside the lock: handing memory back makes the kernel stop every core
  // that runs this process's threads.
  static void unmap(const std::vector<std::pair<void*, std::size_t>>& blocks) noexcept {
    for (const auto& [block, bytes] : blocks) munmap(block, bytes);
  }

  std::mutex mutex_;
  std::array<std::vector<void*>, kClasses> free_;
  std::size_t free_bytes_ = 0;
  std::size_t running_ = 0;
};

// Never destroyed: blocks may be given back by threads still running while
// the process exits.
Pool& pool() {
  static Pool* const instance = new Pool();
  return *instance;
}

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes < kSmallestBlock) return ::operator new(bytes);
  return pool().take(class_of(bytes));
}

// Needs the same byte count as allocate got, since it alone selects the allocator and the size
// class.
void deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kSmallestBlock) {
    ::operator delete(block);
    return;
  }
  pool().give(block, class_of(bytes));
}

std::size_t free_bytes() { return pool().free_bytes(); }

SearchScope::SearchScope() { pool().begin(); }
SearchScope::~SearchScope() { pool().end(); }

}  // namespace ombrix::knowledge::scratch
