#pragma once
// The HTTP/1.1 server of the loopback listeners.

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/cancellation.h"
#include "http/router.h"

namespace ombrix::http {

struct ServerLimits {
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  // Connections open at once on one listener; a connection beyond it is
  // answered 503 and closed at once, before anything of it is read.
  std::size_t max_connections = 64;
  // An idle keep-alive connection, or a client that sends its request this
  // slowly, is closed after this long.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
  // A client that does not take its response within this long (one that
  // pipelines requests and never reads) is closed.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
};

// Serves `handler` on `acceptor` until `shutdown` is cancelled, then shuts
// down gracefully: stops accepting, closes idle connections, lets requests in
// flight finish (their responses say "Connection: close"), and completes once
// the last connection has closed. The serve has no time limit of its own;
// aborting the coroutine (terminal cancellation) closes every connection at
// once.
//
// Each request reaches `handler` once its header has arrived; the body is
// read when the handler (or its router) asks for it, so a refusal costs no
// body. A response given without reading the body closes the connection.
// Malformed framing (a bad request line or header, conflicting
// Content-Length values, Content-Length beside Transfer-Encoding, a transfer
// coding that does not end in chunked, an Expect other than 100-continue) is
// answered 400, 413, 417 or 431 and closes the connection. A handler that
// throws is answered 500 and logged.
//
// `connection_executors`, when given, are the executors accepted
// connections are spread over in turn; each must be run by a single thread,
// so everything one request does happens on that thread. Without them a
// connection runs on a strand of the acceptor's executor.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, Handler handler,
                                   CancellationToken shutdown, ServerLimits limits = {},
                                   std::vector<boost::asio::any_io_executor> connection_executors = {});

}  // namespace ombrix::http
