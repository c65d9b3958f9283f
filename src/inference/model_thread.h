#pragma once
// Every call that may start a local model's worker process runs on the
// model's own thread, which lives as long as the model, so one thread at a
// time starts and speaks to the worker. The thread is the model's lane
// (model_lane.h).

#include <exception>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "inference/model_lane.h"

namespace ombrix::inference {

// Runs `work` on `thread` and waits for its result (or its exception).
template <typename F>
auto on_model_thread(boost::asio::thread_pool& thread, F work) {
  std::promise<decltype(work())> promise;
  auto done = promise.get_future();
  boost::asio::post(thread, [&promise, &work] {
    try {
      promise.set_value(work());
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  return done.get();
}

}  // namespace ombrix::inference
