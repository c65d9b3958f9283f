#pragma once
// Handing the allocator's free memory back to the system, after work that
// left much of it scattered between live blocks. Any thread may call.

namespace ombrix {

void release_free_heap();

}  // namespace ombrix
