#pragma once
// The threads of local models. Each model runs on a thread of its own, a
// lane lent by the process's thread owner, which bounds how many exist at
// once; the model holds its lane and gives it back when it goes.

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace boost::asio {
class thread_pool;
}

namespace ombrix::inference {

// One thread for one model's serial work. Destroying the lane runs what was
// posted to it, joins its thread and returns it to its owner.
class ModelLane {
 public:
  virtual ~ModelLane() = default;
  // Its single thread. Any thread may post to it; joining it is for the
  // model that holds the lane, as it goes.
  virtual boost::asio::thread_pool& thread() = 0;
};

// Lends a new lane, or says why none is left. Any thread may call it; its
// owner keeps what it lends from alive until every lane it lent has gone.
using ModelLanes = std::function<Result<std::unique_ptr<ModelLane>, std::string>()>;

// A lane from `lanes`, or the reason, as a model's load reports it.
inline Result<std::unique_ptr<ModelLane>, std::string> open_model_lane(const ModelLanes& lanes) {
  if (!lanes) return make_err(std::string("no thread is set aside for local models"));
  return lanes();
}

}  // namespace ombrix::inference
