#include "app/allocator_policy.h"

#include <malloc.h>

namespace ombrix::app {
namespace {

// glibc gives every thread that allocates under contention an arena of its
// own, up to eight per core, and keeps what each one freed: across many
// ingests, each on whichever pool thread, resident memory kept climbing.
// Two arenas level it off at little cost, as the allocating work is
// bounded by the pools anyway.
constexpr int kMallocArenas = 2;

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

}  // namespace

void apply_allocator_policy() {
  (void)::mallopt(M_ARENA_MAX, kMallocArenas);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
}

}  // namespace ombrix::app
