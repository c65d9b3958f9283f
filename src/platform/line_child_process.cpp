/*
 * Exchanges newline-ended text with a child program over one socket, each wait bounded by the
 * caller's deadline. A spawned handle holds the process, the socket and a buffer of bytes received
 * but not yet handed out. Writing and reading both poll first and then do a non-blocking transfer,
 * looping until the work is done, the deadline passes or the child goes away. Killing drops all
 * three, after which both report Closed.
 */
#include "platform/line_child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ombrix::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A deadline already past gives 0, so poll still looks once and data that is ready is taken even
// then.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; false when the deadline passed.
Result<bool, LineChildError> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    // An interrupted poll goes round again with the time left recomputed, so signals do not
    // lengthen the wait.
    if (errno != EINTR) return make_err(LineChildError{LineChildError::Kind::Io, errno_text("poll")});
  }
}

}  // namespace

Result<LineChildProcess, LineChildError> LineChildProcess::spawn(const std::vector<std::string>& argv,
                                                    platform::ProcessSpawner& spawner) {
  if (argv.empty()) return make_err(LineChildError{LineChildError::Kind::Spawn, "no program to run"});
  platform::SpawnOptions options;
  options.argv = argv;
  // The spawner makes a single socket pair for both streams, so one descriptor here serves writes
  // and reads.
  options.stdin_stream = platform::ChildStream::socket;
  options.stdout_stream = platform::ChildStream::socket;
  options.stderr_stream = platform::ChildStream::null;
  options.own_process_group = true;
  options.parent_death_signal = SIGKILL;
  options.reset_signals = true;
  auto spawned = spawner.spawn(options);
  if (!spawned) return make_err(LineChildError{LineChildError::Kind::Spawn, std::move(spawned).error().message});
  std::unique_ptr<platform::ChildProcess> process = std::move(spawned).value();
  platform::UniqueFd socket = process->take_socket();
  return LineChildProcess(std::move(process), std::move(socket));
}

LineChildProcess& LineChildProcess::operator=(LineChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends the child held so far before its handle is overwritten; the self-assignment test keeps
    // a handle from killing its own child.
    kill();
    process_ = std::move(other.process_);
    socket_ = std::move(other.socket_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

LineChildProcess::~LineChildProcess() { kill(); }

void LineChildProcess::kill() {
  // With the socket gone, later reads and writes answer Closed instead of touching a stale
  // descriptor.
  socket_.reset();
  if (process_) {
    process_->kill();
    process_.reset();
  }
  buffer_.clear();
}

bool LineChildProcess::alive() {
  if (!process_) return false;
  // A deadline in the distant past makes this a single non-blocking look at the child.
  if (!process_->wait_until(Clock::time_point::min())) return true;
  // Reaped: the group is gone with it.
  process_.reset();
  // Only the socket and buffer are left to drop here, so lines received but not yet read are lost
  // once the exit is noticed.
  kill();
  return false;
}

// On an error, part of the bytes may already have been sent, so repeating the whole call could
// send them twice.
Status<LineChildError> LineChildProcess::write_all(std::string_view bytes, Clock::time_point deadline) {
  if (!socket_.valid()) return make_err(LineChildError{LineChildError::Kind::Closed, "the child is not running"});
  while (!bytes.empty()) {
    auto ready = wait_ready(socket_.get(), POLLOUT, deadline);
    if (!ready) return make_err(std::move(ready).error());
    if (!*ready) return make_err(LineChildError{LineChildError::Kind::Timeout, "timed out writing to the child"});
    const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      // Nothing was sent; wait again under the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE || errno == ECONNRESET)
        return make_err(LineChildError{LineChildError::Kind::Closed, "the child closed its input"});
      return make_err(LineChildError{LineChildError::Kind::Io, errno_text("send")});
    }
    // The socket may take only part: if 4 of 10 bytes go, the next round sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return Unit{};
}

Result<std::string, LineChildError> LineChildProcess::read_line(std::size_t max_bytes, Clock::time_point deadline) {
  if (!socket_.valid()) return make_err(LineChildError{LineChildError::Kind::Closed, "the child is not running"});
  // Bytes before this offset are known to hold no line feed, so a long line arriving in pieces is
  // not searched again from its start.
  std::size_t scanned = 0;
  for (;;) {
    const auto newline = buffer_.find('\n', scanned);
    if (newline != std::string::npos) {
      // The limit excludes the line feed: with 5, "hello" passes and a sixth character fails.
      if (newline > max_bytes) break;
      std::string line = buffer_.substr(0, newline);
      // Later lines from the same chunk stay buffered, and the next call returns them without
      // polling.
      buffer_.erase(0, newline + 1);
      return line;
    }
    scanned = buffer_.size();
    if (buffer_.size() > max_bytes) break;
    auto ready = wait_ready(socket_.get(), POLLIN, deadline);
    if (!ready) return make_err(std::move(ready).error());
    // The partial line stays in the buffer, so a later call can finish it.
    if (!*ready) return make_err(LineChildError{LineChildError::Kind::Timeout, "timed out waiting for the child"});
    char chunk[65536];
    const ssize_t got = ::recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return make_err(LineChildError{LineChildError::Kind::Closed, "the child went away"});
      return make_err(LineChildError{LineChildError::Kind::Io, errno_text("recv")});
    }
    if (got == 0) return make_err(LineChildError{LineChildError::Kind::Closed, "the child went away"});
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  return make_err(LineChildError{LineChildError::Kind::Io, "a line from the child exceeds " + std::to_string(max_bytes) + " bytes"});
}

}  // namespace ombrix::platform
