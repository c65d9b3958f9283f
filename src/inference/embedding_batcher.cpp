/*
 * Each embed call with texts is queued under the mutex and then suspended on its own channel. The
 * call that finds no drain active posts one to the model's thread, and drain runs batches until
 * the queue is empty. A batch gathers text ranges from the waiting calls, runs the model without
 * holding the lock and deals the resulting rows back out. A call is answered once its last vector
 * or a failure has arrived, which wakes its coroutine.
 */
#include "inference/embedding_batcher.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrix::inference {

using knowledge::EmbeddingVectors;
using knowledge::RagError;

namespace {

using Answer = std::optional<Result<EmbeddingVectors, RagError>>;
// Holds one answer, so the model's thread hands it over without waiting
// for the caller to be listening.
using AnswerChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;

}  // namespace

struct EmbeddingBatcher::Call {
  Call(boost::asio::thread_pool& thread, std::vector<std::string> t) : texts(std::move(t)), answered(thread, 1) {}
  // Left unchanged after construction, so the model's thread may read them without the lock.
  std::vector<std::string> texts;
  // handed_out is guarded by the batcher's mutex; vectors and failure are
  // touched on the model's thread only, until the answer is sent.
  std::size_t handed_out = 0;
  EmbeddingVectors vectors;
  std::optional<RagError> failure;
  AnswerChannel answered;

  bool begun() const { return handed_out > 0; }
  bool finished() const { return failure.has_value() || vectors.size() == texts.size(); }
  // A failure wins over vectors gathered in earlier runs, so the caller gets a full set or an
  // error.
  void answer() {
    Answer a;
    if (failure) a.emplace(make_err(std::move(*failure)));
    else a.emplace(std::move(vectors));
    (void)answered.try_send(boost::system::error_code{}, std::move(a));
  }
};

namespace {

// A call's texts [from, to) inside one run.
struct Share {
  std::shared_ptr<EmbeddingBatcher::Call> call;
  std::size_t from;
  std::size_t to;
};

}  // namespace

// A batch size of 0 is raised to 1; with no room, no text would ever be handed out and drain would
// loop forever.
EmbeddingBatcher::EmbeddingBatcher(boost::asio::thread_pool& thread, std::size_t batch_size, RunBatch run)
    : thread_(thread), batch_size_(std::max<std::size_t>(batch_size, 1)), run_(std::move(run)) {}

void EmbeddingBatcher::drain() {
  for (;;) {
    {
      // The empty check and the clearing of draining_ share one lock. Were they apart, a call
      // queued in between would see a drain still active, post none and wait forever.
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        draining_ = false;
        return;
      }
    }
    run_next_batch();
  }
}

void EmbeddingBatcher::run_next_batch() {
  std::vector<Share> shares;
  {
    std::lock_guard lock(mutex_);
    // With room for 8, take a call of 20 texts already served 8 and a newer call of 3: the new one
    // takes 3, and the older one gets the remaining 5, its texts 8 to 12.
    std::size_t room = batch_size_;
    // Calls not yet begun first, each group in arrival order.
    for (const bool begun : {false, true}) {
      for (const auto& call : waiting_) {
        if (room == 0) break;
        if (call->begun() != begun) continue;
        const std::size_t take = std::min(room, call->texts.size() - call->handed_out);
        shares.push_back({call, call->handed_out, call->handed_out + take});
        call->handed_out += take;
        room -= take;
      }
    }
    std::erase_if(waiting_, [](const auto& call) { return call->handed_out == call->texts.size(); });
  }
  std::vector<std::string> texts;
  for (const auto& share : shares) {
    texts.insert(texts.end(), share.call->texts.begin() + static_cast<std::ptrdiff_t>(share.from),
                 share.call->texts.begin() + static_cast<std::ptrdiff_t>(share.to));
  }
  Answer ran;
  try {
    ran.emplace(run_(texts));
  } catch (const std::exception& e) {
    ran.emplace(make_err(RagError::internal(std::string("local embedding task failed: ") + e.what())));
  }
  // Rows are matched to texts by position alone, so a wrong count must fail the run before any row
  // is dealt out.
  if (ran->ok() && (*ran)->size() != texts.size())
    ran.emplace(
        make_err(RagError::internal("local embedding inference failed: the run did not return one vector per text")));
  if (!ran->ok()) {
    std::lock_guard lock(mutex_);
    for (const auto& share : shares) {
      share.call->failure = ran->error();
      std::erase(waiting_, share.call);  // the rest of a failed call is not run
    }
  } else {
    std::size_t row = 0;
    for (const auto& share : shares) {
      for (std::size_t i = share.from; i < share.to; ++i) share.call->vectors.push_back(std::move((**ran)[row++]));
    }
  }
  for (const auto& share : shares) {
    if (share.call->finished()) share.call->answer();
  }
}

boost::asio::awaitable<Result<EmbeddingVectors, RagError>> EmbeddingBatcher::embed(std::vector<std::string> texts) {
  if (texts.empty()) co_return EmbeddingVectors{};
  auto call = std::make_shared<Call>(thread_, std::move(texts));
  bool start_drain = false;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(call);
    // exchange yields the old value, so a drain is posted only by a call that found none active.
    start_drain = !std::exchange(draining_, true);
  }
  if (start_drain) boost::asio::post(thread_, [this] { drain(); });
  Answer answer = co_await call->answered.async_receive(boost::asio::use_awaitable);
  co_return std::move(*answer);
}

}  // namespace ombrix::inference
