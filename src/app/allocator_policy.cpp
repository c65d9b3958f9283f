#include "app/allocator_policy.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/heap_trim.h"

namespace ombrix::app {
namespace {

// glibc gives every thread that allocates under contention an arena of its
// own, up to eight per core, and keeps what each one freed: across many
// ingests, each on whichever pool thread, resident memory kept climbing.
// One arena per core, at most eight, levels it off: with fewer, searches
// running side by side (one per core) queued on the arenas' locks, a tenth
// of their time at eight clients.
int malloc_arenas() {
  constexpr unsigned kFewest = 2;
  constexpr unsigned kMost = 8;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), kFewest, kMost));
}

// An arena hands its free top back to the kernel once it passes the trim
// threshold, 128 KiB at first. Answers of a few dozen kilobytes (the tool
// listing is about 29 KB), sent on many connections at once, crossed it on
// nearly every answer: each hand-back made every core drop its address
// translations and the next answer fault the pages in again, a third of
// the listener's time at 64 connections. An arena now keeps up to 8 MiB of
// free top. Fixing the trim threshold also fixes the mmap threshold, which
// otherwise grows with the large blocks freed; 1 MiB keeps mid-sized
// buffers in the arenas as the grown threshold did.
constexpr int kTrimThresholdBytes = 8 << 20;
constexpr int kMmapThresholdBytes = 1 << 20;

// The free top is not all an arena keeps: blocks freed between live ones
// stay resident too. Under a steady mixed load of tool calls the heap in
// use stayed between 10 and 13 MB while the arenas grew to 40 MB, nearly
// all of it resident, still 0.6 MB more per 10,000 calls after 10 minutes,
// and nothing went back when the load stopped. Handing every arena's free
// pages back at this interval held the growth of those last 10 minutes
// near zero and gave 17 MB back once the load stopped.
constexpr auto kFreeHeapReturnInterval = std::chrono::seconds(10);

}  // namespace

void apply_allocator_policy() {
  (void)::mallopt(M_ARENA_MAX, malloc_arenas());
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
}

boost::asio::awaitable<void> return_free_heap_periodically(boost::asio::any_io_executor blocking,
                                                           CancellationToken stop) {
  auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
  CancellationRegistration wake(stop, [timer] {
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  });
  while (!stop.is_cancelled()) {
    timer->expires_after(kFreeHeapReturnInterval);
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (stop.is_cancelled()) break;
    boost::asio::post(blocking, [] { release_free_heap(); });
  }
}

}  // namespace ombrix::app
