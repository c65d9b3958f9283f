#pragma once
// Memory for the large arrays a search builds and drops: every phrase's rows
// of a full-text query and the bounds of those rows, a few megabytes per
// search in a large library. From the allocator's arenas, each arena kept
// what a burst of concurrent searches freed there as free top (up to 8 MiB
// an arena) long after the burst: most of the resident memory that grew
// with the library beyond its vectors. Here blocks freed by one search are
// kept for the next one while searches run, and when the last running
// search ends, all but one search's worth go back to the kernel.
//
// Any thread may call. One process-wide pool owns the blocks; a search
// marks how long it runs with a `SearchScope` (scopes nest and may end on
// another thread than they began).

#include <cstddef>
#include <vector>

#include "knowledge/table/function_allocator.h"

namespace ombrix::knowledge::scratch {

// Blocks below this size come from the ordinary allocator.
inline constexpr std::size_t kSmallestBlock = std::size_t{64} << 10;
// What the pool keeps when no search runs: one search's arrays at 100,000
// rows of 14 phrases fit.
inline constexpr std::size_t kKeptBytes = std::size_t{8} << 20;

// Throws std::bad_alloc when the kernel refuses the memory.
void* allocate(std::size_t bytes);
void deallocate(void* block, std::size_t bytes) noexcept;

// Bytes the pool holds in free blocks.
std::size_t free_bytes();

class SearchScope {
 public:
  SearchScope();
  ~SearchScope();
  SearchScope(const SearchScope&) = delete;
  SearchScope& operator=(const SearchScope&) = delete;
};

template <class T>
using Allocator = FunctionAllocator<T, scratch::allocate, scratch::deallocate>;

template <class T>
using Vector = std::vector<T, Allocator<T>>;

}  // namespace ombrix::knowledge::scratch
