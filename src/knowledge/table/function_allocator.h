#pragma once
// A standard allocator over a pair of functions that take and give back
// blocks of bytes, for containers whose large blocks come from somewhere
// other than the ordinary allocator. Stateless: any two compare equal.

#include <cstddef>
#include <new>

namespace ombrix::knowledge {

template <class T, void* (*Take)(std::size_t), void (*Give)(void*, std::size_t) noexcept>
struct FunctionAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = FunctionAllocator<U, Take, Give>;
  };

  FunctionAllocator() = default;
  template <class U>
  FunctionAllocator(const FunctionAllocator<U, Take, Give>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(Take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { Give(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const FunctionAllocator<U, Take, Give>&) const noexcept {
    return true;
  }
};

}  // namespace ombrix::knowledge
