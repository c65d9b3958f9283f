#pragma once
// The knowledge runtime in the desktop process: created in the set-up step
// over "<data folder>/knowledge", kept as managed state, its preparation
// progress forwarded to the front end as "knowledge-model-prep-progress",
// and stopped by the desktop shutdown.

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "inference/model_lane.h"
#include "knowledge/runtime/knowledge_runtime.h"
#include "knowledge/runtime/runtime_ports.h"
#include "platform/shell.h"

namespace ombrix::knowledge {
class ScanPool;
}

namespace ombrix::app {

using knowledge::runtime::KnowledgeRuntime;

// The threads of the runtime and its library, apart from the command and
// I/O threads. A download holds a file thread for its whole length, so the
// library work has threads of its own. The engine takes one ingest at a
// time; the rest is searches, whose embedding runs on the model's own lane.
struct KnowledgeThreads {
  // File work: digests, copies, downloads, store opening, model loads.
  boost::asio::any_io_executor files;
  // Ingests and searches: reads, document conversion, synced SQLite.
  boost::asio::any_io_executor library;
  inference::ModelLanes model_lanes;
  // The provider clients' blocking requests.
  boost::asio::any_io_executor provider_requests;
  // The library's nearest-neighbour scans and vector loads.
  std::shared_ptr<knowledge::ScanPool> scans;
};

// Creates and manages the runtime and starts the progress forwarding.
// REQUIRES: `threads` run their work until the runtime has gone.
std::shared_ptr<KnowledgeRuntime> setup_knowledge_runtime(platform::Shell& shell,
                                                          const std::filesystem::path& data_root,
                                                          const boost::asio::any_io_executor& executor,
                                                          KnowledgeThreads threads);

// Emits every preparation record published after subscription, the value
// current at subscription counting as seen; ends when the channel closes.
// A failed emit is ignored.
boost::asio::awaitable<void> forward_model_prep_progress(platform::Shell& shell,
                                                         std::shared_ptr<KnowledgeRuntime> runtime);

// The desktop shutdown's knowledge step: gate closed, downloads cancelled,
// registered tasks waited for. Nothing without a managed runtime.
boost::asio::awaitable<void> shut_down_knowledge_runtime(platform::Shell& shell);

// The ports that connect the service and the library to the runtime live
// with the runtime; the application only wires them.
using knowledge::runtime::knowledge_init_input;
using knowledge::runtime::model_preparation_port;
using knowledge::runtime::read_interrupted_writes;
using knowledge::runtime::runtime_access_port;
using knowledge::runtime::sink_runtime_port;

}  // namespace ombrix::app
