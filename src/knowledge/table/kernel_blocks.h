#pragma once
// An allocator for arrays that live as long as a table's in-memory copy and
// grow by doubling with it: its columns, their text dictionaries and the
// key-prefix sets built from every document of the library. Each doubling
// frees the block before; freed into a malloc arena, the blocks between
// 64 KiB and 1 MiB (below the size the allocator maps on its own) stayed as
// holes among the live blocks around them, and over a long import those
// holes were a large part of the resident memory that grew with the library.
// Blocks of 64 KiB or more are mapped from the kernel here and handed back
// when freed; a block is copied only when its array doubles, so the pages it
// faults in cost little.
//
// Any thread may call.

#include <cstddef>
#include <string>
#include <vector>

#include "knowledge/table/function_allocator.h"

namespace ombrix::knowledge {

inline constexpr std::size_t kSmallestKernelBlock = std::size_t{64} << 10;

// Throws std::bad_alloc when the kernel refuses the memory.
void* allocate_kernel_block(std::size_t bytes);
void free_kernel_block(void* block, std::size_t bytes) noexcept;

template <class T>
using KernelBlockAllocator = FunctionAllocator<T, allocate_kernel_block, free_kernel_block>;

template <class T>
using KernelBlockVector = std::vector<T, KernelBlockAllocator<T>>;
using KernelBlockString = std::basic_string<char, std::char_traits<char>, KernelBlockAllocator<char>>;

}  // namespace ombrix::knowledge
