#pragma once
// How the process's allocator keeps and returns memory. Applied by the
// program, and by the benchmarks that stand in for it, from the main thread
// before any other thread starts.

namespace ombrix::app {

void apply_allocator_policy();

}  // namespace ombrix::app
