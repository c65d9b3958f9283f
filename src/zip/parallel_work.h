#pragma once
// Spreading independent pieces of work over a pool of threads, with the
// calling thread taking part.

#include <cstddef>
#include <functional>
#include <vector>

namespace ombrix {

// Runs a piece of work later, on some thread of a pool (the application's
// pool for blocking work).
using WorkPoster = std::function<void(std::function<void()>)>;

// Calls task(i) once for every i below `count`, on the calling thread and,
// with a poster, at the same time on the poster's threads; returns when all
// calls have returned. The calling thread keeps taking work, so the call
// finishes even when the pool is busy or stopped. Tasks are taken in the
// order given by `order` (all of 0 .. count-1), or in index order when it
// is empty. Tasks must not throw.
void run_in_parallel(std::size_t count, const std::function<void(std::size_t)>& task,
                     const WorkPoster& poster, const std::vector<std::size_t>& order = {});

}  // namespace ombrix
