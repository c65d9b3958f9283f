// The idea-block window batch: short windows, the concurrency bound, the
// breaker, a refusal that ends the batch, and cancellation. Extractions are
// scripted and finish after a number of turns of a one-thread event loop,
// so their completion order is fixed without any clock.

#include "knowledge/ingest/window_batch.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "knowledge/providers/tests/provider_test_support.h"

namespace ombrix::knowledge {
namespace {

namespace asio = boost::asio;
using testing::EventCapture;
using Kind = WindowOutcome::Kind;
using BatchResult = Result<std::vector<std::vector<IdeaLeaf>>, RagError>;

// Tests fill this by position as {kind, turns, hangs, leaves}, so the order of the fields matters:
// {Kind::Extracted, 1, true} is a window that hangs. Omitted fields keep their defaults.
struct Script {
  Kind kind = Kind::Extracted;
  int turns = 1;        // event-loop turns before the outcome
  bool hangs = false;   // waits until cancelled
  std::size_t leaves = 1;
};

// Stands in for the model. Each window's target looks up its script, and the counters record how
// the batch drove extract(). The leaf text starts with "extracted:", "fellback:" or "original:",
// so a test can tell from the result alone which route a window took.
class ScriptedExtractor final : public IdeaBlockExtractor {
 public:
  std::map<std::string, Script> scripts;  // by window target
  std::function<void()> on_start;

  // Mutable because extract() is const. These members have no lock, so they rely on the batch
  // never running two extraction bodies at the same moment, even on a pool of several threads.
  mutable std::vector<std::string> started;
  mutable int running = 0;
  mutable int most_running = 0;
  mutable int cancelled = 0;
  mutable int ended = 0;

  asio::awaitable<WindowOutcome> extract(const IdeaBlockWindow& window,
                                         const std::vector<std::string>& tags) const override {
    started.push_back(window.target);
    // The window is counted before the first wait, so most_running holds the highest number of
    // extractions that were open together.
    most_running = std::max(most_running, ++running);
    // Runs after the window is recorded, so a hook that reads started.size() already sees this
    // window in it.
    if (on_start) on_start();
    // A target without an entry gets the default script: one leaf, extracted after one turn.
    const auto script = scripts.count(window.target) ? scripts.at(window.target) : Script{};
    try {
      auto executor = co_await asio::this_coro::executor;
      if (script.hangs) {
        // The hour is only a wait that no test sits out. Cancelling aborts it at once with a
        // system_error, which leads to the catch block below.
        asio::steady_timer timer(executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Each post puts the coroutine at the back of the loop's queue, so of windows started
      // together the one with fewer turns finishes first. With zero turns the extraction ends
      // without suspending.
      for (int turn = 0; turn < script.turns; ++turn) co_await asio::post(executor, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      ++cancelled;
      --running;
      ++ended;
      // Thrown on after the counting, so the batch sees the cancellation and not an outcome.
      throw;
    }
    // Lowered before the outcome is returned, so a window that the batch starts in this one's
    // place does not push most_running over the bound.
    --running;
    ++ended;
    WindowOutcome outcome;
    outcome.kind = script.kind;
    // A refusal carries an error and no leaves. A FellBack window, by contrast, still delivers
    // leaves, though it counts as a failure for the breaker.
    if (script.kind == Kind::Failed) {
      outcome.error = RagError::coded(std::string(kProviderConsentRequired), "consent needed");
      co_return outcome;
    }
    const std::string prefix = script.kind == Kind::Extracted ? "extracted:" : "fellback:";
    for (std::size_t i = 0; i < script.leaves; ++i) outcome.leaves.push_back({{}, prefix + window.target, tags});
    co_return outcome;
  }

  // Answers at once and leaves started and the counters alone, so a window that skips the model
  // shows up only by its "original:" text.
  std::vector<IdeaLeaf> original_text_leaves(const IdeaBlockWindow& window,
                                             const std::vector<std::string>& tags) const override {
    return {{{}, "original:" + window.target, tags}};
  }
};

// Targets of at least 50 characters: "w<index>" padded with dots.
std::string target(std::size_t index) {
  auto text = "w" + std::to_string(index);
  // Sixty characters keep these windows above the 50-character threshold, so none is skipped as
  // short. The index keeps them distinct ("w1." against "w10"), which the scripts map needs
  // because the target is its key.
  text.resize(60, '.');
  return text;
}

std::vector<IdeaBlockWindow> windows_of(std::size_t count) {
  std::vector<IdeaBlockWindow> windows;
  for (std::size_t i = 0; i < count; ++i) windows.push_back({"", target(i), ""});
  return windows;
}

// Sets only the model and the concurrency. The other settings keep their defaults, among them the
// short-target threshold, which the budget test expects to be 50.
IngestLlmConfig settings_with(std::size_t concurrency) {
  IngestLlmConfig settings;
  settings.ideablock_model = "idea-model";
  settings.ideablock_concurrency = concurrency;
  return settings;
}

BatchResult run_batch(const std::vector<IdeaBlockWindow>& windows, const ScriptedExtractor& extractor,
                      const IngestLlmConfig& settings) {
  // A named local, so the tags are still alive while the coroutine runs; extract() takes them by
  // reference.
  const std::vector<std::string> tags{"doc-tag"};
  return testing::run_to_end(extract_window_batch(windows, extractor, settings, tags));
}

// Flattens the leaves in window order. The result must hold a value, so callers assert ok() first.
std::vector<std::string> leaf_texts(const BatchResult& result) {
  std::vector<std::string> texts;
  for (const auto& window : *result) {
    for (const auto& leaf : window) texts.push_back(leaf.text);
  }
  return texts;
}

// Windows 0 to 7 start at once. Windows 0 and 1 fail and let 8 and 9 in, then the failure of
// window 2 is the third in a row and trips the breaker. That leaves 10 started and 10 skipped.
TEST(WindowBatchTest, TwentyFailingWindowsTripTheBreakerAfterThree) {
  ScriptedExtractor extractor;
  const auto windows = windows_of(20);
  // Window i takes i + 1 turns, so the first failures arrive in window order, one per turn.
  for (std::size_t i = 0; i < 20; ++i) extractor.scripts[target(i)] = {Kind::FellBack, static_cast<int>(i) + 1};
  EventCapture capture;
  const auto result = run_batch(windows, extractor, settings_with(8));
  ASSERT_TRUE(result.ok());

  EXPECT_EQ(extractor.started.size(), 10u) << "eight at first, one more after each of the first two failures";
  EXPECT_LE(extractor.most_running, 8);
  for (std::size_t i = 0; i < 20; ++i) {
    ASSERT_EQ((*result)[i].size(), 1u);
    // Tripping does not cut off the windows already running: 3 to 9 still deliver their own
    // fallback leaves, and only 10 to 19 get the original text.
    EXPECT_EQ((*result)[i][0].text, (i < 10 ? "fellback:" : "original:") + target(i));
    EXPECT_EQ((*result)[i][0].tags, std::vector<std::string>{"doc-tag"});
  }
  const auto tripped = capture.with_action("ideablock_breaker_tripped");
  ASSERT_EQ(tripped.size(), 1u);
  EXPECT_EQ(EventCapture::field(tripped[0], "consecutive_failures"), "3");
  EXPECT_EQ(EventCapture::field(tripped[0], "skipped_unstarted"), "10");
  EXPECT_EQ(EventCapture::field(tripped[0], "model"), "idea-model");
  EXPECT_EQ(EventCapture::field(tripped[0], "target"), "rag_engine::ingestion::ideablock");
  EXPECT_EQ(capture.with_action("ideablock_breaker_drained").size(), 1u);
}

// A success sets the count back to zero. F F S F F F counts 1, 2, 0, 1, 2, 3 and trips at the
// sixth window, leaving 2 of 8 unstarted. F S F F S F F counts 1, 0, 1, 2, 0, 1, 2 and never
// reaches three.
TEST(WindowBatchTest, OnlyFailuresInARowTripTheBreaker) {
  const struct {
    std::string name;
    std::vector<Kind> outcomes;  // in window (and, one at a time, completion) order
    std::size_t started;
    std::string skipped_unstarted;  // "" when the breaker never trips
  } cases[] = {
      {"F F S F F F trips at the sixth", {Kind::FellBack, Kind::FellBack, Kind::Extracted, Kind::FellBack,
                                          Kind::FellBack, Kind::FellBack, Kind::Extracted, Kind::Extracted},
       6, "2"},
      {"F S F F S F F never trips", {Kind::FellBack, Kind::Extracted, Kind::FellBack, Kind::FellBack,
                                     Kind::Extracted, Kind::FellBack, Kind::FellBack},
       7, ""},
      {"three at once trip with nothing left", {Kind::FellBack, Kind::FellBack, Kind::FellBack}, 3, "0"},
  };
  for (const auto& c : cases) {
    ScriptedExtractor extractor;
    const auto windows = windows_of(c.outcomes.size());
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) extractor.scripts[target(i)] = {c.outcomes[i]};
    EventCapture capture;
    // With a concurrency of 1, windows complete in the order they start, so the listed outcomes
    // are also the order the breaker sees.
    const auto result = run_batch(windows, extractor, settings_with(1));
    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(extractor.started.size(), c.started) << c.name;
    const auto tripped = capture.with_action("ideablock_breaker_tripped");
    if (c.skipped_unstarted.empty()) {
      EXPECT_TRUE(tripped.empty()) << c.name;
      EXPECT_TRUE(capture.with_action("ideablock_breaker_drained").empty()) << c.name;
    } else {
      ASSERT_EQ(tripped.size(), 1u) << c.name;
      EXPECT_EQ(EventCapture::field(tripped[0], "skipped_unstarted"), c.skipped_unstarted) << c.name;
    }
    // Covers just the windows that the breaker kept from starting; the body does not run when
    // every window was started.
    for (std::size_t i = c.started; i < c.outcomes.size(); ++i) {
      EXPECT_EQ((*result)[i][0].text, "original:" + target(i)) << c.name;
    }
  }
}

// The limit is exclusive and counts characters, not bytes: 49 is skipped, 50 is not, and 30
// characters of three bytes each are skipped despite their 90 bytes. A threshold of 0 skips
// nothing, not even an empty target.
TEST(WindowBatchTest, ShortTargetsSkipTheModel) {
  const struct {
    std::string name;
    std::string target;
    std::size_t threshold;
    bool skipped;
  } cases[] = {
      {"49 characters", std::string(49, 'a'), 50, true},
      {"50 characters", std::string(50, 'a'), 50, false},
      {"30 Chinese characters are 90 bytes", [] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += "字";
         return s;
       }(), 50, true},
      {"threshold 0", "", 0, false},
  };
  for (const auto& c : cases) {
    ScriptedExtractor extractor;
    auto settings = settings_with(8);
    settings.ideablock_short_target_chars = c.threshold;
    // The text around the target must not count towards its length. With "before" and "after"
    // added, the 49 characters would come to 60 and wrongly reach the model.
    const std::vector<IdeaBlockWindow> windows{{"before", c.target, "after"}};
    EventCapture capture;
    const auto result = run_batch(windows, extractor, settings);
    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(extractor.started.empty(), c.skipped) << c.name;
    EXPECT_EQ(leaf_texts(result), std::vector<std::string>{(c.skipped ? "original:" : "extracted:") + c.target})
        << c.name;
    const auto skipped = capture.with_action("ideablock_extract_skipped");
    ASSERT_EQ(skipped.size(), c.skipped ? 1u : 0u) << c.name;
    if (c.skipped) {
      EXPECT_EQ(EventCapture::field(skipped[0], "reason"), "target_too_short");
      EXPECT_EQ(EventCapture::field(skipped[0], "target_chars"), c.name.starts_with("49") ? "49" : "30");
      EXPECT_EQ(EventCapture::field(skipped[0], "threshold"), "50");
    }
  }
}

TEST(WindowBatchTest, BudgetEventAndConcurrencyZeroRunsOneAtATime) {
  ScriptedExtractor extractor;
  const auto windows = windows_of(4);
  // Later windows need fewer turns (4, 3, 2, 1), so any overlap would show up in most_running.
  for (std::size_t i = 0; i < 4; ++i) extractor.scripts[target(i)] = {Kind::Extracted, 4 - static_cast<int>(i)};
  auto settings = settings_with(0);
  settings.ideablock_timeout_secs = 180;
  settings.ideablock_max_attempts = 2;
  EventCapture capture;
  const auto result = run_batch(windows, extractor, settings);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(extractor.most_running, 1);
  EXPECT_EQ(extractor.started, (std::vector<std::string>{target(0), target(1), target(2), target(3)}));
  const auto budget = capture.with_action("ideablock_budget");
  ASSERT_EQ(budget.size(), 1u);
  EXPECT_EQ(budget[0].message, "ingest IdeaBlock LLM budget in effect for this batch");
  std::vector<std::string> fields;
  for (const auto& field : budget[0].fields) fields.push_back(field.name + "=" + field.value);
  // Compares the order of the fields as well as their values. The configured concurrency of 0 is
  // reported as the 1 that is really used.
  EXPECT_EQ(fields, (std::vector<std::string>{"action=ideablock_budget", "model=idea-model", "timeout_seconds=180",
                                              "max_attempts=2", "concurrency=1", "short_target_chars=50",
                                              "windows=4", "target=rag_engine::ingestion::ideablock"}));

  // A batch without windows still succeeds with an empty result and reports its budget once.
  ScriptedExtractor idle;
  EventCapture empty_capture;
  const auto empty = run_batch({}, idle, settings_with(8));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  ASSERT_EQ(empty_capture.with_action("ideablock_budget").size(), 1u);
  EXPECT_EQ(EventCapture::field(empty_capture.with_action("ideablock_budget")[0], "windows"), "0");
}

TEST(WindowBatchTest, LeavesStayWithTheirWindowsWhateverTheCompletionOrder) {
  ScriptedExtractor extractor;
  const auto windows = windows_of(6);
  for (std::size_t i = 0; i < 6; ++i) {
    // Turns fall from 12 to 2, so of the first three windows the last finishes first. Leaf counts
    // run 0, 1, 2, 0, 1, 2: a window without leaves must keep its empty place, or the later ones
    // would shift.
    extractor.scripts[target(i)] = {Kind::Extracted, 12 - 2 * static_cast<int>(i), false, i % 3};
  }
  const auto result = run_batch(windows, extractor, settings_with(3));
  ASSERT_TRUE(result.ok());
  EXPECT_LE(extractor.most_running, 3);
  for (std::size_t i = 0; i < 6; ++i) {
    ASSERT_EQ((*result)[i].size(), i % 3) << i;
    for (const auto& leaf : (*result)[i]) EXPECT_EQ(leaf.text, "extracted:" + target(i));
  }
}

// Windows 0, 1 and 2 start. Window 1 finishes and lets in window 3, which hangs, and then window 2
// refuses. Windows 0 and 3 are cancelled; 4 and 5 never start.
TEST(WindowBatchTest, ARefusalEndsTheBatchAndCancelsTheRunningExtractions) {
  ScriptedExtractor extractor;
  const auto windows = windows_of(6);
  extractor.scripts[target(0)] = {Kind::Extracted, 1, true};
  extractor.scripts[target(1)] = {Kind::Extracted, 2};
  extractor.scripts[target(2)] = {Kind::Failed, 3};
  extractor.scripts[target(3)] = {Kind::Extracted, 1, true};
  const auto result = run_batch(windows, extractor, settings_with(3));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kProviderConsentRequired);
  EXPECT_EQ(extractor.started.size(), 4u) << "window 1 finished first and made room for window 3";
  EXPECT_EQ(extractor.cancelled, 2);
  EXPECT_EQ(extractor.running, 0) << "every extraction ended before the batch returned";
}

TEST(WindowBatchTest, ARefusalBeforeAnyOtherWindowStartedEndsTheBatchCleanly) {
  ScriptedExtractor extractor;
  const auto windows = windows_of(6);
  // The refusal can arrive while the batch is still starting its first windows.
  extractor.scripts[target(0)] = {Kind::Failed, 0};  // answers without waiting at all
  for (std::size_t i = 1; i < 6; ++i) extractor.scripts[target(i)] = {Kind::Extracted, 1, true};
  const auto result = run_batch(windows, extractor, settings_with(4));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kProviderConsentRequired);
  EXPECT_EQ(extractor.running, 0);
  // How many windows start before the refusal is noticed is left open. Whatever the number, all
  // but window 0 hang and so must have been cancelled.
  EXPECT_EQ(extractor.cancelled, static_cast<int>(extractor.started.size()) - 1);
}

TEST(WindowBatchTest, ManyThreadsStillKeepTheBoundAndTheOrder) {
  ScriptedExtractor extractor;
  const auto windows = windows_of(40);
  for (std::size_t i = 0; i < 40; ++i) extractor.scripts[target(i)] = {Kind::Extracted, static_cast<int>(i % 7) + 1};
  const auto settings = settings_with(8);
  const std::vector<std::string> tags;
  asio::thread_pool pool(4);
  std::optional<BatchResult> result;
  std::promise<void> finished;
  // The handler ignores the exception because a batch that throws leaves result empty, which the
  // assertion after the join catches.
  asio::co_spawn(pool, testing::store_into(extract_window_batch(windows, extractor, settings, tags), &result),
                 [&](std::exception_ptr) { finished.set_value(); });
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // After the join no pool thread is running, so the result and the counters can be read here.
  pool.join();
  ASSERT_TRUE(result && result->ok());
  EXPECT_LE(extractor.most_running, 8);
  EXPECT_EQ(extractor.started.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ((**result)[i][0].text, "extracted:" + target(i));
}

TEST(WindowBatchTest, CancellingTheBatchCancelsEveryRunningExtraction) {
  ScriptedExtractor extractor;
  const auto windows = windows_of(5);
  for (std::size_t i = 0; i < 5; ++i) extractor.scripts[target(i)] = {Kind::Extracted, 1, true};
  const auto settings = settings_with(3);
  const std::vector<std::string> tags;

  asio::io_context context;
  asio::cancellation_signal cancel;
  extractor.on_start = [&] {
    // Posted rather than emitted on the spot, so the third extraction first reaches its timer and
    // is waiting when the signal comes. A co_spawn coroutine reacts by default only to terminal
    // cancellation.
    if (extractor.started.size() == 3) asio::post(context, [&] { cancel.emit(asio::cancellation_type::terminal); });
  };
  bool batch_ended = false;
  // Starts at -1 so that a handler that never ran is not mistaken for a count of zero.
  int running_when_batch_ended = -1;
  std::optional<BatchResult> never_set;
  asio::co_spawn(context, testing::store_into(extract_window_batch(windows, extractor, settings, tags), &never_set),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                   batch_ended = true;
                   // Read inside the handler, because after run() returns the count could be zero
                   // even if extractions had outlived the batch.
                   running_when_batch_ended = extractor.running;
                 }));
  context.run();
  EXPECT_TRUE(batch_ended);
  EXPECT_FALSE(never_set) << "a cancelled batch gives no result";
  EXPECT_EQ(extractor.started.size(), 3u);
  EXPECT_EQ(extractor.cancelled, 3);
  EXPECT_EQ(running_when_batch_ended, 0);
}

}  // namespace
}  // namespace ombrix::knowledge
