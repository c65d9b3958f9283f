#pragma once
// Threads for the provider clients' transfers in tests: one pool for the
// whole test program, as the application lends one pool to all its clients.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ombrix::test_support {

inline boost::asio::any_io_executor provider_transfers() {
  static boost::asio::thread_pool pool(16);
  return pool.get_executor();
}

}  // namespace ombrix::test_support
