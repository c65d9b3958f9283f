#pragma once
// Puts the texts of concurrent embedding calls into shared model runs. A
// call registers its texts at once; each run takes up to `batch_size` texts
// from the waiting calls, oldest first, except that a call already partly
// served goes behind the others, so a short call (a search's query) that
// arrives while a run is going rides in the very next run instead of
// waiting behind the rest of a long one (an import's window). A run that
// fails fails every call that had a text in it, with that run's error.
//
// Runs happen one at a time on `thread`, the model's own thread, which the
// batcher borrows and which must outlive every call. Any thread or
// executor may call `embed`; the calling executor is never blocked.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "ports/embedder.h"

namespace boost::asio {
class thread_pool;
}

namespace ombrix::inference {

class EmbeddingBatcher {
 public:
  // One model run over at most `batch_size` texts; one vector per text, in
  // order. Called on the model's thread only.
  using RunBatch =
      std::function<Result<knowledge::EmbeddingVectors, knowledge::RagError>(const std::vector<std::string>& texts)>;

  EmbeddingBatcher(boost::asio::thread_pool& thread, std::size_t batch_size, RunBatch run);

  boost::asio::awaitable<Result<knowledge::EmbeddingVectors, knowledge::RagError>> embed(std::vector<std::string> texts);

  struct Call;

 private:
  // Runs batches until no call waits; on the model's thread.
  void drain();
  // Runs the next batch from the waiting calls and answers the calls it
  // finished; on the model's thread.
  void run_next_batch();

  boost::asio::thread_pool& thread_;
  const std::size_t batch_size_;
  const RunBatch run_;
  std::mutex mutex_;  // guards waiting_ and draining_
  std::deque<std::shared_ptr<Call>> waiting_;
  bool draining_ = false;  // a drain is posted or running
};

}  // namespace ombrix::inference
