#pragma once
// The one background task that turns the assembled process into a serving
// runtime: binds the two loopback listeners, passes the migration gate, reads
// the stored AI-connection setting, builds the routers, publishes the ready
// state and starts the serve tasks.

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/runtime_owner.h"

namespace ombrix::app {

struct RuntimeExecutors {
  // Runs the start's file and database steps, never an I/O thread.
  boost::asio::any_io_executor blocking;
  // Where the listeners' connections run (see http::serve).
  std::vector<boost::asio::any_io_executor> connections;
  // The runtime threads' own executor, for services that keep one for the
  // life of the process; none in tests that build no knowledge service.
  boost::asio::any_io_executor tasks;
};

// Runs the start sequence once per owner; a second call returns at once.
// Fatal steps put the owner into "failed" and end the start.
boost::asio::awaitable<void> start_runtime(std::filesystem::path data_root,
                                           std::shared_ptr<RuntimeOwner> owner, RuntimeExecutors executors);

}  // namespace ombrix::app
