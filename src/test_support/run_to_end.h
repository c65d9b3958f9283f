#pragma once
// Runs a coroutine to its end on a private io_context of the calling thread
// and hands back its answer, for tests of code written as awaitables.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ombrix::test_support {

namespace detail {
// co_spawn needs a default-constructible answer; a Result has none.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> inner) {
  co_return co_await std::move(inner);
}
}  // namespace detail

template <typename T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, detail::boxed(std::move(work)), boost::asio::use_future);
  io.run();
  return std::move(future.get()).value();
}

}  // namespace ombrix::test_support
