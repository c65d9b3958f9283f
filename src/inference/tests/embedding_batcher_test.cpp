// How concurrent calls share model runs: a fake run on the model's own
// thread that records each batch and waits, batch by batch, until the test
// lets it go, so the test decides what is waiting when a batch is formed.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "inference/embedding_batcher.h"

namespace ombrix::inference {
namespace {

using knowledge::EmbeddingVectors;
using knowledge::RagError;
using Answer = std::optional<Result<EmbeddingVectors, RagError>>;

// Each text is a number; its vector is {number, number * 2}. Batches whose
// index is in `failing` fail with "batch N failed".
class GatedRun {
 public:
  std::vector<std::size_t> failing;

  Result<EmbeddingVectors, RagError> operator()(const std::vector<std::string>& texts) {
    std::unique_lock lock(mutex_);
    const std::size_t index = batches_.size();
    batches_.push_back(texts);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > index; });
    if (std::find(failing.begin(), failing.end(), index) != failing.end())
      return make_err(RagError::internal("batch " + std::to_string(index) + " failed"));
    EmbeddingVectors vectors;
    for (const auto& t : texts) vectors.push_back({std::stof(t), std::stof(t) * 2});
    return vectors;
  }
  // Waits until batch `index` has begun; its texts.
  std::vector<std::string> started(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return batches_.size() > index; });
    return batches_[index];
  }
  void release_one() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    released_ = 1u << 20;
    changed_.notify_all();
  }
  std::size_t batch_count() {
    std::lock_guard lock(mutex_);
    return batches_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> batches_;
  std::size_t released_ = 0;
};

std::vector<std::string> numbers(int from, int count) {
  std::vector<std::string> texts;
  for (int i = from; i < from + count; ++i) texts.push_back(std::to_string(i));
  return texts;
}

class EmbeddingBatcherTest : public ::testing::Test {
 protected:
  ~EmbeddingBatcherTest() override {
    run_.release_all();
    model_thread_.join();
  }
  // Starts a call on the test's own executor and runs it up to its first
  // wait, by which time its texts are registered.
  Answer& call(std::vector<std::string> texts) {
    Answer& answer = answers_.emplace_back();
    boost::asio::co_spawn(
        callers_,
        [](EmbeddingBatcher& batcher, std::vector<std::string> t, Answer& out) -> boost::asio::awaitable<void> {
          out.emplace(co_await batcher.embed(std::move(t)));
        }(batcher_, std::move(texts), answer),
        boost::asio::detached);
    callers_.restart();
    callers_.poll();
    return answer;
  }
  // Runs the callers' executor until `done` holds, for at most two seconds.
  template <typename Done>
  bool serve_callers_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      callers_.restart();
      callers_.run_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  GatedRun run_;
  boost::asio::thread_pool model_thread_{1};
  EmbeddingBatcher batcher_{model_thread_, 16, [this](const std::vector<std::string>& t) { return run_(t); }};
  std::deque<Answer> answers_;
  boost::asio::io_context callers_;
};

TEST_F(EmbeddingBatcherTest, ShortCallsArrivingDuringARunRideInTheNextOneAndReturnBeforeTheLongCallEnds) {
  Answer& long_call = call(numbers(100, 40));
  EXPECT_EQ(run_.started(0), numbers(100, 16));
  std::vector<Answer*> queries;
  for (int q = 0; q < 5; ++q) queries.push_back(&call({std::to_string(q)}));
  run_.release_one();

  // The next run holds all five queries first, then the long call's next texts.
  std::vector<std::string> expected = numbers(0, 5);
  for (const auto& t : numbers(116, 11)) expected.push_back(t);
  EXPECT_EQ(run_.started(1), expected);
  run_.release_one();
  // The queries are answered while the long call's third run still waits.
  ASSERT_TRUE(serve_callers_until([&] {
    return std::all_of(queries.begin(), queries.end(), [](Answer* a) { return a->has_value(); });
  }));
  EXPECT_EQ(run_.started(2), numbers(127, 13));
  EXPECT_FALSE(long_call.has_value());
  for (int q = 0; q < 5; ++q) {
    ASSERT_TRUE(queries[q]->value().ok());
    EXPECT_EQ(queries[q]->value().value(), (EmbeddingVectors{{float(q), float(q) * 2}})) << "query " << q;
  }

  run_.release_all();
  ASSERT_TRUE(serve_callers_until([&] { return long_call.has_value(); }));
  ASSERT_TRUE(long_call->ok());
  ASSERT_EQ(long_call->value().size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(long_call->value()[i][0], float(100 + i)) << "text " << i;
  EXPECT_EQ(run_.batch_count(), 3u);
}

TEST_F(EmbeddingBatcherTest, AFailedRunFailsEveryCallWithATextInItAndNoOther) {
  // Batch 0: the long call's first 16; batch 1: two queries and 14 more of
  // it (fails); batch 2: a later query alone.
  run_.failing = {1};
  Answer& long_call = call(numbers(100, 30));
  run_.started(0);
  Answer& first = call({"1"});
  Answer& second = call({"2"});
  run_.release_one();
  run_.started(1);
  run_.release_one();
  ASSERT_TRUE(serve_callers_until([&] { return long_call && first && second; }));
  for (Answer* failed : {&long_call, &first, &second}) {
    ASSERT_FALSE((*failed)->ok());
    EXPECT_EQ((*failed)->error().message, "batch 1 failed");
  }
  // The long call's rest is not run after its failure.
  Answer& later = call({"3"});
  EXPECT_EQ(run_.started(2), std::vector<std::string>{"3"});
  run_.release_one();
  ASSERT_TRUE(serve_callers_until([&] { return later.has_value(); }));
  ASSERT_TRUE(later->ok());
  EXPECT_EQ(later->value(), (EmbeddingVectors{{3.f, 6.f}}));
  EXPECT_EQ(run_.batch_count(), 3u);
}

TEST_F(EmbeddingBatcherTest, ARunThatThrowsOrAnswersTheWrongCountIsAnErrorForItsCallers) {
  const struct {
    const char* name;
    std::function<Result<EmbeddingVectors, RagError>(const std::vector<std::string>&)> run;
    std::string expected;
  } cases[] = {
      {"throws", [](const auto&) -> Result<EmbeddingVectors, RagError> { throw std::runtime_error("out of memory"); },
       "local embedding task failed: out of memory"},
      {"one vector short",
       [](const auto& texts) -> Result<EmbeddingVectors, RagError> { return EmbeddingVectors(texts.size() - 1); },
       "local embedding inference failed: the run did not return one vector per text"},
  };
  for (const auto& c : cases) {
    boost::asio::thread_pool thread(1);
    EmbeddingBatcher batcher(thread, 16, c.run);
    boost::asio::io_context context;
    Answer answer;
    boost::asio::co_spawn(
        context,
        [](EmbeddingBatcher& b, Answer& out) -> boost::asio::awaitable<void> {
          std::vector<std::string> texts = numbers(0, 20);
          out.emplace(co_await b.embed(std::move(texts)));
        }(batcher, answer),
        boost::asio::detached);
    context.run();
    ASSERT_TRUE(answer.has_value()) << c.name;
    ASSERT_FALSE(answer->ok()) << c.name;
    EXPECT_EQ(answer->error().message, c.expected) << c.name;
    thread.join();
  }
}

}  // namespace
}  // namespace ombrix::inference
