#include "core/heap_trim.h"

#include <malloc.h>

namespace ombrix {

void release_free_heap() {
#if defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer its own allocator holds the heap: glibc's
  // trim would walk arenas glibc never set up, and two threads doing so at
  // once crash the process.
#else
  ::malloc_trim(0);
#endif
}

}  // namespace ombrix
