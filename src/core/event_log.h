#pragma once
// Structured internal events in English ("runtime paused", state=ready): the
// process's own diagnostics, separate from the user-listable runtime log.
// They go to the installed sink; by default, warnings and errors go to
// standard error as one line each, written by a thread of their own (see
// EventStreamWriter) so that no caller ever waits for the stream. Callers
// never put secrets or user content here.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread_group.h"

namespace ombrix {

enum class EventLevel { Trace, Debug, Info, Warn, Error };

struct EventField {
  std::string name;
  std::string value;
};

struct InternalEvent {
  EventLevel level;
  std::string message;
  std::vector<EventField> fields;
};

using EventSink = std::function<void(const InternalEvent&)>;

// Any thread. An event below what the installed sink keeps is dropped here,
// before anything of it is copied.
void log_event(EventLevel level, std::string_view message, std::vector<EventField> fields = {});

// Any thread. False when the installed sink would drop an event of `level`
// (the default sink keeps warnings and errors; any other keeps everything,
// an empty one nothing), so a caller on a request path skips building the
// event's fields. One atomic load, no lock.
bool event_wanted(EventLevel level);

// Replaces the sink (tests capture events this way); returns the previous one.
EventSink set_event_sink(EventSink sink);

std::string_view event_level_name(EventLevel level);

// "ombrix LEVEL: message name=value ..." with control characters escaped and
// the length capped, so one event is always one line.
std::string format_event_line(const InternalEvent& event);

struct EventStreamOptions {
  // Lines waiting for the stream; more are dropped and counted.
  std::size_t max_queued_lines = 256;
  // How long one line may wait for the stream to accept it before the
  // stream counts as stalled and the line is dropped.
  std::chrono::milliseconds stall_timeout{200};
  // Lines of one message text written per window; the rest are counted and
  // reported on the next line of that message that is written.
  std::size_t lines_per_message = 3;
  std::chrono::milliseconds message_window{10'000};
};

struct EventStreamStats {
  std::uint64_t written = 0;
  std::uint64_t suppressed = 0;  // held back by the per-message limit
  std::uint64_t dropped = 0;     // queue full or stream stalled
};

// Writes event lines to a file descriptor from a thread of its own. offer()
// never touches the stream: it rate-limits by message, queues the line
// (dropping it when the queue is full) and returns. The thread waits at most
// `stall_timeout` for the stream to take a line, so a pipe nobody reads costs
// dropped lines, never a blocked caller. The descriptor stays the caller's.
class EventStreamWriter {
 public:
  explicit EventStreamWriter(int fd, EventStreamOptions options = {});
  // Writes what is queued (each line still bounded by the stall timeout),
  // then stops the thread.
  ~EventStreamWriter();
  EventStreamWriter(const EventStreamWriter&) = delete;
  EventStreamWriter& operator=(const EventStreamWriter&) = delete;

  void offer(const InternalEvent& event);
  EventStreamStats stats() const;
  // True once every queued line has been written or dropped, within `limit`.
  bool wait_until_idle(std::chrono::milliseconds limit);

 private:
  struct MessageBudget {
    std::chrono::steady_clock::time_point window_start;
    std::size_t written_in_window = 0;
    std::uint64_t suppressed = 0;
  };

  void run();
  bool write_line(const std::string& line);

  const int fd_;
  const EventStreamOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::map<std::string, MessageBudget, std::less<>> budgets_;
  EventStreamStats stats_;
  std::uint64_t dropped_unreported_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  ThreadGroup thread_;  // its work uses the members above: joined, never timed
};

}  // namespace ombrix
