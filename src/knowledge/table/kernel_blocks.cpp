/*
 * Serves small requests from operator new and larger ones from mmap, and frees each by the same
 * size test.
 */
#include "knowledge/table/kernel_blocks.h"

#include <sys/mman.h>

namespace ombrix::knowledge {

void* allocate_kernel_block(std::size_t bytes) {
  if (bytes < kSmallestKernelBlock) return ::operator new(bytes);
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return mapped;
}

void free_kernel_block(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  // `bytes` must equal the allocated size: 65535 goes back to operator delete, 65536 to munmap.
  if (bytes < kSmallestKernelBlock) {
    ::operator delete(block);
    return;
  }
  munmap(block, bytes);
}

}  // namespace ombrix::knowledge
