#include "core/event_log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/utf8.h"

namespace ombrix {
namespace {

constexpr std::size_t kMaxEventLineBytes = 2048;
// Message texts are code literals; the bound only guards against a caller
// that puts varying text there.
constexpr std::size_t kMaxTrackedMessages = 256;
// Flushing at exit waits this long at most: a stalled stream must not hold
// up the end of the process.
constexpr std::chrono::milliseconds kExitFlushWait{200};

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    const std::optional<char32_t> c = decode_utf8_at(text, next);
    if (!c) {
      out += "\\x";
      out += kHex[static_cast<unsigned char>(text[i]) >> 4];
      out += kHex[static_cast<unsigned char>(text[i]) & 0xF];
      ++i;
      continue;
    }
    const bool control = *c < 0x20 || *c == 0x7F || (*c >= 0x80 && *c < 0xA0) || *c == 0x2028 || *c == 0x2029;
    if (control) {
      out += "\\u{";
      std::string digits;
      for (char32_t v = *c; v != 0 || digits.empty(); v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
      out += digits;
      out += '}';
    } else {
      out.append(text.substr(i, next - i));
    }
    i = next;
  }
}

EventStreamWriter& standard_error_writer() {
  // Never destroyed: events may be logged until the very end of the process.
  static EventStreamWriter* const writer = [] {
    auto* created = new EventStreamWriter(STDERR_FILENO);
    std::atexit([] { (void)standard_error_writer().wait_until_idle(kExitFlushWait); });
    return created;
  }();
  return *writer;
}

// Only warnings and errors reach standard error by default: informational
// events happen per request.
constexpr EventLevel kLowestStandardErrorLevel = EventLevel::Warn;

void write_to_stderr(const InternalEvent& event) {
  if (event.level < kLowestStandardErrorLevel) return;
  standard_error_writer().offer(event);
}

// Above every level: what an empty sink keeps.
constexpr int kKeepsNothing = static_cast<int>(EventLevel::Error) + 1;

// The lowest level `sink` keeps. Only the default sink is known to drop
// some; a sink put back after a capture is a copy of it and keeps its floor.
int lowest_kept_by(const EventSink& sink) {
  if (!sink) return kKeepsNothing;
  using Plain = void (*)(const InternalEvent&);
  const Plain* plain = sink.target<Plain>();
  if (plain != nullptr && *plain == &write_to_stderr) return static_cast<int>(kLowestStandardErrorLevel);
  return static_cast<int>(EventLevel::Trace);
}

struct SinkSlot {
  std::mutex mutex;
  EventSink sink = write_to_stderr;
  // Written under `mutex` with `sink`; read without it, so an event nobody
  // keeps costs one load.
  std::atomic<int> lowest_kept{static_cast<int>(kLowestStandardErrorLevel)};
};

SinkSlot& slot() {
  static SinkSlot instance;
  return instance;
}

}  // namespace

std::string_view event_level_name(EventLevel level) {
  switch (level) {
    case EventLevel::Trace: return "TRACE";
    case EventLevel::Debug: return "DEBUG";
    case EventLevel::Info: return "INFO";
    case EventLevel::Warn: return "WARN";
    case EventLevel::Error: return "ERROR";
  }
  return "INFO";
}

std::string format_event_line(const InternalEvent& event) {
  std::string line = "ombrix ";
  line += event_level_name(event.level);
  line += ": ";
  append_escaped(line, event.message);
  for (const auto& field : event.fields) {
    line += ' ';
    append_escaped(line, field.name);
    line += '=';
    append_escaped(line, field.value);
  }
  if (line.size() > kMaxEventLineBytes) {
    std::size_t cut = kMaxEventLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    line += "...";
  }
  return line;
}

bool event_wanted(EventLevel level) {
  return static_cast<int>(level) >= slot().lowest_kept.load(std::memory_order_relaxed);
}

void log_event(EventLevel level, std::string_view message, std::vector<EventField> fields) {
  if (!event_wanted(level)) return;
  InternalEvent event{level, std::string(message), std::move(fields)};
  EventSink sink;
  {
    std::lock_guard lock(slot().mutex);
    sink = slot().sink;
  }
  if (sink) sink(event);
}

EventSink set_event_sink(EventSink sink) {
  std::lock_guard lock(slot().mutex);
  slot().lowest_kept.store(lowest_kept_by(sink), std::memory_order_relaxed);
  return std::exchange(slot().sink, std::move(sink));
}

EventStreamWriter::EventStreamWriter(int fd, EventStreamOptions options) : fd_(fd), options_(options) {
  thread_.start([this] { run(); });
}

EventStreamWriter::~EventStreamWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void EventStreamWriter::offer(const InternalEvent& event) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  auto budget = budgets_.find(event.message);
  if (budget == budgets_.end()) {
    if (budgets_.size() >= kMaxTrackedMessages) budgets_.clear();
    budget = budgets_.emplace(event.message, MessageBudget{now, 0, 0}).first;
  }
  MessageBudget& spent = budget->second;
  if (now - spent.window_start >= options_.message_window) {
    spent.window_start = now;
    spent.written_in_window = 0;
  }
  if (spent.written_in_window >= options_.lines_per_message) {
    ++spent.suppressed;
    ++stats_.suppressed;
    return;
  }
  if (lines_.size() >= options_.max_queued_lines) {
    ++stats_.dropped;
    ++dropped_unreported_;
    return;
  }
  ++spent.written_in_window;
  std::string line = format_event_line(event);
  if (spent.suppressed > 0) {
    line += " (" + std::to_string(spent.suppressed) + " more like this suppressed)";
    spent.suppressed = 0;
  }
  line += '\n';
  lines_.push_back(std::move(line));
  changed_.notify_all();
}

EventStreamStats EventStreamWriter::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

bool EventStreamWriter::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return lines_.empty() && !busy_; });
}

// The whole line or nothing more of it: a stream that takes no byte within
// the stall timeout gives up the rest.
bool EventStreamWriter::write_line(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    pollfd ready{fd_, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(options_.stall_timeout.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    const ssize_t wrote = ::write(fd_, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

void EventStreamWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
    if (lines_.empty()) return;  // stopping with nothing left
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    const std::uint64_t unreported = std::exchange(dropped_unreported_, 0);
    busy_ = true;
    lock.unlock();
    const bool noted = unreported == 0 || write_line("ombrix WARN: " + std::to_string(unreported) +
                                                     " event lines dropped while the stream was blocked\n");
    const bool wrote = noted && write_line(line);
    lock.lock();
    busy_ = false;
    if (!noted) dropped_unreported_ += unreported;
    if (wrote) {
      ++stats_.written;
    } else {
      ++stats_.dropped;
      ++dropped_unreported_;
    }
    changed_.notify_all();
  }
}

}  // namespace ombrix
