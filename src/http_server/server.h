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
#include "http_server/router.h"

namespace ombrix::http {

struct ServerLimits {
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  // Connections served at once on one listener. A newcomer beyond it waits
  // for room: one that has sent nothing until its request begins to arrive,
  // and then, in the order the requests came, until one of those served
  // closes, has had its last answer, or makes way for it. Only a newcomer
  // whose request has begun takes another's place, and never by closing a
  // connection its client may be sending a request on: first one that has
  // sent nothing yet, past `make_way_grace` (the newcomer waits for one
  // within it rather than take anyone else's place); then a keep-alive one
  // between requests, idle longest, past `make_way_grace`; both give up
  // their place but stay open, and wait for their next request like
  // newcomers (a kept-alive one for as long as it may be idle; one that
  // showed a valid credential ahead of them once its request comes). Then
  // one whose header has been arriving longest and past `make_way_grace`,
  // those past `header_grace` first, which is answered 503 with
  // "Retry-After: 1". Last, one being
  // served, the latest to start, is asked to close after its answer (which
  // says "Connection: close") and the newcomer has its place once it has.
  // A connection on which a request showed a valid credential (see
  // RequestContext::note_valid_credential) is never the one that makes way
  // while connections that have shown none hold places, and is never asked
  // to close after its answer. A newcomer whose wait is up (see
  // `max_queue_wait`) is answered 503 with "Retry-After: 1" without being
  // read. The accept loop decides at once and never waits on a client:
  // waiting, answering and closing happen on the connection's own strand.
  //
  // Every 503, like every answer that leaves a request unread, is followed
  // by the close of the sending side, and what the client still sends is
  // read and dropped for a short while, so it reads the answer rather than
  // a reset. Such a lingering connection no longer counts against the cap;
  // at most this many linger per listener, the oldest closing at once when
  // more come. A connection told to make way counts again if it turns out
  // to have a request, and the next one given room makes up for it; never
  // more than twice this many are open.
  std::size_t max_connections = 64;
  // Newcomers waiting for room on one listener, each holding a descriptor
  // and a few KiB. Beyond it the one that has sent nothing and waited
  // longest is answered 503 (unless its request turns out to have come
  // meanwhile) so a newcomer can wait; while all of them have a request,
  // further clients wait in the listen backlog.
  std::size_t max_waiting = 8192;
  // A newcomer with a request waits for room while others are given room,
  // until none has been for this long (those served are all stuck), and at
  // most until its `request_start_timeout`: a burst is served in turn, and
  // a client of a listener that stays full hears so within this. One that
  // has sent nothing waits for its request no longer than this.
  std::chrono::steady_clock::duration max_queue_wait = std::chrono::seconds(2);
  // A fresh connection must send the first bytes of its request within this
  // of its accept.
  std::chrono::steady_clock::duration request_start_timeout = std::chrono::seconds(5);
  // Once a request's first bytes have arrived, its whole header must follow
  // within this.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(5);
  // A keep-alive connection with no next request is closed after this long.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10);
  // A connection is not closed to make way before it has been idle, or in
  // its header, this long: a client has time to send its request after
  // connecting, or its next one on a kept-alive connection, and the server
  // to read a header that has arrived.
  std::chrono::steady_clock::duration make_way_grace = std::chrono::milliseconds(50);
  // A connection still sending its header after this long makes way before
  // one that began its header more recently.
  std::chrono::steady_clock::duration header_grace = std::chrono::seconds(1);
  // A client that sends a request body this slowly is closed after this long.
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
// coding that does not end in chunked, an Expect other than 100-continue, an
// HTTP/1.1 request without exactly one Host) is answered 400, 413, 417 or 431 and closes the connection. A handler that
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
