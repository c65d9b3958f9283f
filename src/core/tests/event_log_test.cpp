#include "core/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace ombrix {
namespace {

using namespace std::chrono_literals;

// A pipe whose buffer is full: whoever writes to it blocks until someone
// reads, as standard error does when it is a pipe nobody drains.
struct FullPipe {
  int read_end = -1;
  int write_end = -1;

  FullPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(write_end, chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(write_end, F_SETFL, flags);
  }
  ~FullPipe() {
    ::close(read_end);
    ::close(write_end);
  }

  // Everything that is in the pipe now, without waiting.
  std::string drain() {
    const int flags = ::fcntl(read_end, F_GETFL);
    ::fcntl(read_end, F_SETFL, flags | O_NONBLOCK);
    std::string all;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(read_end, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(got));
    ::fcntl(read_end, F_SETFL, flags);
    return all;
  }
};

InternalEvent warning(std::string message) { return InternalEvent{EventLevel::Warn, std::move(message), {}}; }

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t found = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

// A warning on a request path must never wait for standard error: with the
// stream blocked, thousands of warnings return at once.
TEST(EventLog, WarningsNeverWaitForABlockedStandardError) {
  FullPipe pipe;
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(pipe.write_end, STDERR_FILENO), 0);
  auto flood = std::async(std::launch::async, [] {
    for (int i = 0; i < 2000; ++i) log_event(EventLevel::Warn, "bearer token rejected", {{"n", std::to_string(i)}});
  });
  const auto status = flood.wait_for(3s);
  // Unblock a writer that did block, so the test can end either way.
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  while (flood.wait_for(10ms) != std::future_status::ready) (void)pipe.drain();
  EXPECT_EQ(status, std::future_status::ready);
}

TEST(EventStreamWriter, LimitsLinesPerMessageAndReportsTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text;
  {
    EventStreamWriter writer(fds[1], EventStreamOptions{256, 200ms, 3, 10'000ms});
    for (int i = 0; i < 1000; ++i) writer.offer(warning("diagnostic queue full"));
    writer.offer(warning("other message"));
    ASSERT_TRUE(writer.wait_until_idle(2s));
    const EventStreamStats stats = writer.stats();
    EXPECT_EQ(stats.written, 4u);
    EXPECT_EQ(stats.suppressed, 997u);
    EXPECT_EQ(stats.dropped, 0u);
  }
  ::close(fds[1]);
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  EXPECT_EQ(count(text, "ombrix WARN: diagnostic queue full\n"), 3u);
  EXPECT_EQ(count(text, "ombrix WARN: other message\n"), 1u);

  // A new window writes again and says how many were held back.
  int more[2];
  ASSERT_EQ(::pipe(more), 0);
  {
    EventStreamWriter writer(more[1], EventStreamOptions{256, 200ms, 1, 50ms});
    writer.offer(warning("m"));
    writer.offer(warning("m"));
    writer.offer(warning("m"));
    std::this_thread::sleep_for(80ms);
    writer.offer(warning("m"));
    ASSERT_TRUE(writer.wait_until_idle(2s));
  }
  ::close(more[1]);
  text.clear();
  while ((got = ::read(more[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(more[0]);
  EXPECT_EQ(text, "ombrix WARN: m\nombrix WARN: m (2 more like this suppressed)\n");
}

TEST(EventStreamWriter, AStalledStreamCostsLinesNotCallers) {
  FullPipe pipe;
  EventStreamWriter writer(pipe.write_end, EventStreamOptions{8, 30ms, 1000, 10'000ms});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) writer.offer(warning("stalled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // waiting would take 500 × 30 ms
  EXPECT_TRUE(writer.wait_until_idle(3s));
  const EventStreamStats stats = writer.stats();
  EXPECT_EQ(stats.written, 0u);
  EXPECT_EQ(stats.dropped, 500u);

  // Once the stream moves again, lines are written and the loss is told.
  (void)pipe.drain();
  writer.offer(warning("moving again"));
  ASSERT_TRUE(writer.wait_until_idle(2s));
  const std::string text = pipe.drain();
  EXPECT_NE(text.find("event lines dropped while the stream was blocked"), std::string::npos);
  EXPECT_NE(text.find("ombrix WARN: moving again\n"), std::string::npos);
}

// Callers skip building an event no sink keeps, so the floor must follow
// the sink exactly: a capture sees every level, an empty sink nothing, and
// the default sink put back after a capture drops informational events
// again while still taking warnings.
TEST(EventLog, AnEventIsWantedExactlyWhenTheInstalledSinkKeepsIt) {
  std::vector<std::string> kept;
  const EventSink capture = [&kept](const InternalEvent& event) { kept.push_back(event.message); };
  const EventSink original = set_event_sink(capture);
  struct Case {
    const char* sink;
    EventSink installed;
    bool trace;
    bool info;
    bool warn;
    bool error;
  };
  const Case cases[] = {
      {"capture", capture, true, true, true, true},
      {"empty", EventSink{}, false, false, false, false},
      {"default put back", original, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sink);
    set_event_sink(c.installed);
    EXPECT_EQ(event_wanted(EventLevel::Trace), c.trace);
    EXPECT_EQ(event_wanted(EventLevel::Info), c.info);
    EXPECT_EQ(event_wanted(EventLevel::Warn), c.warn);
    EXPECT_EQ(event_wanted(EventLevel::Error), c.error);
  }
  set_event_sink(capture);
  log_event(EventLevel::Trace, "kept at the lowest level");
  set_event_sink(original);
  EXPECT_EQ(kept, std::vector<std::string>{"kept at the lowest level"});
}

TEST(EventLog, OneEventIsOneLine) {
  const InternalEvent event{EventLevel::Error,
                            "a\nforged line",
                            {{"reason", "x\r\x1b[31m\xC2\x85y\xE2\x80\xA8z\x7f"}, {"bad", "\xFF"}}};
  EXPECT_EQ(format_event_line(event),
            "ombrix ERROR: a\\u{a}forged line reason=x\\u{d}\\u{1b}[31m\\u{85}y\\u{2028}z\\u{7f} bad=\\xff");
  const InternalEvent long_event{EventLevel::Warn, std::string(5000, 'a'), {}};
  EXPECT_LE(format_event_line(long_event).size(), 2051u);
}

}  // namespace
}  // namespace ombrix
