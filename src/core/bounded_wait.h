#pragma once
// Waiting for work handed to another thread, for at most a set time: a thread
// that waits for an answer must not hang for ever when the work never ends
// (a stalled provider, a runtime that stops). Callable from any thread but the
// one that runs the work.

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "core/result.h"

namespace ombrix {

// The work did not answer in time. It may still be running; its answer, when
// it comes, is dropped.
struct WaitExpired {
  std::string work;  // what was waited for, for logs
  std::chrono::milliseconds limit{0};

  std::string message() const { return work + " did not answer within " + std::to_string(limit.count()) + " ms"; }
};

// The future's value once it is ready within `limit`. An exception the work
// ended with is thrown here, as future::get throws it.
template <typename T>
Result<T, WaitExpired> get_within(std::future<T>& future, std::chrono::milliseconds limit, std::string work) {
  if (future.wait_for(limit) != std::future_status::ready) return make_err(WaitExpired{std::move(work), limit});
  return future.get();
}

}  // namespace ombrix
