#pragma once
// The application's side of the Node.js inference worker: one child process
// that holds one ONNX Runtime session. Calls are serialised; each is one
// request with an id and a time limit. A worker that crashes, hangs or
// misbehaves fails the call in flight and is replaced at the next call, with
// the model loaded again, as long as the restart budget lasts. Nothing the
// worker does can end the owner.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ombrix::platform {
class LineChildProcess;
}

namespace ombrix::inference {

struct WorkerError {
  enum class Kind {
    Spawn,           // the worker could not be started
    Crashed,         // it went away during the call
    Timeout,         // it did not answer in time and was killed
    Protocol,        // it answered something that is not a valid reply
    Refused,         // it answered with an error (bad model, bad input)
    RestartBudget,   // it failed too often to be started again for now
  };
  Kind kind;
  std::string message;
};

template <typename T>
using WorkerResult = Result<T, WorkerError>;

// The worker script: "inference_worker.mjs" beside the running executable,
// where the build (and an installation) puts it, else the source tree's copy
// the build was made from. Node finds onnxruntime-node in the node_modules
// folder of the script's folder or of one above it.
std::filesystem::path default_worker_script();

struct WorkerOptions {
  std::string node = "node";
  std::filesystem::path script = default_worker_script();
  // The Node module the script imports, looked for (in node_modules folders
  // from the script's folder up) before each start, so that its absence is
  // named instead of ending in a child that went away; none for a script
  // that imports nothing.
  std::optional<std::string> required_module = "onnxruntime-node";
  std::chrono::milliseconds load_timeout{std::chrono::minutes(5)};
  std::chrono::milliseconds run_timeout{std::chrono::minutes(2)};
  std::size_t max_reply_bytes = 256u << 20;
  // At most this many restarts within the window; later failures are final
  // until the window has moved on.
  std::size_t max_restarts = 3;
  std::chrono::milliseconds restart_window{std::chrono::minutes(1)};
};

struct Int64Tensor {
  std::vector<std::int64_t> dims;
  std::vector<std::int64_t> data;
};

struct FloatTensor {
  std::vector<std::int64_t> dims;
  std::vector<float> data;
};

// The names the loaded graph declares.
struct ModelSignature {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  bool has_input(std::string_view name) const;
};

class InferenceWorker {
 public:
  explicit InferenceWorker(WorkerOptions options);
  ~InferenceWorker();
  InferenceWorker(const InferenceWorker&) = delete;
  InferenceWorker& operator=(const InferenceWorker&) = delete;

  // Loads the model file (with its external data beside it) into a session
  // with `threads` intra-operation threads (0: one per logical processor),
  // full graph optimisation, CPU execution. Starts the worker if needed.
  WorkerResult<ModelSignature> load(const std::filesystem::path& model, std::size_t threads);

  // Runs the loaded session; the outputs come back by name.
  WorkerResult<std::map<std::string, FloatTensor>> run(const std::vector<std::pair<std::string, Int64Tensor>>& inputs,
                                                       const std::vector<std::string>& outputs);

  // The running worker's process id, for supervision tests.
  std::optional<pid_t> pid() const;

 private:
  struct Loaded {
    std::filesystem::path model;
    std::size_t threads;
  };

  WorkerResult<Unit> ensure_running();
  WorkerResult<std::string> exchange(const std::string& request_without_id, std::chrono::milliseconds limit);
  WorkerResult<ModelSignature> send_load(const Loaded& loaded);

  WorkerOptions options_;
  mutable std::mutex mutex_;
  std::unique_ptr<platform::LineChildProcess> child_;
  std::uint64_t next_id_ = 1;
  bool started_once_ = false;
  std::deque<std::chrono::steady_clock::time_point> restarts_;
  std::optional<Loaded> loaded_;
};

}  // namespace ombrix::inference
