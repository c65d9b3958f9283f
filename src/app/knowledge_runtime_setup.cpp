#include "app/knowledge_runtime_setup.h"

#include <boost/asio/thread_pool.hpp>

#include "knowledge/runtime/preparation_record.h"
#include "knowledge/runtime/rag_engine_factory.h"
#include "knowledge/table/read_concurrency.h"
#include "platform/task.h"

namespace ombrix::app {

namespace asio = boost::asio;
namespace rt = knowledge::runtime;

namespace {

// Threads for the runtime's file work (digests, copies, downloads, store
// opening), and for the library's ingests and searches (reads, document
// conversion, synced SQLite), apart from the command and I/O threads. A
// download holds a file thread for its whole length, so the library work
// has threads of its own. The engine takes one ingest at a time; the rest
// is searches, whose embedding runs on the model's own thread: one thread
// per core, so concurrent searches run side by side instead of queueing.
struct KnowledgeModelWorkers {
  asio::thread_pool pool{2};
  asio::thread_pool library{knowledge::knowledge_read_threads()};
  ~KnowledgeModelWorkers() {
    library.stop();
    library.join();
    pool.stop();
    pool.join();
  }
};

rt::PhysicalMemory physical_memory() {
  const auto figures = knowledge::probe_system_memory();
  return rt::PhysicalMemory{figures.total_bytes, figures.available_bytes};
}

}  // namespace

std::shared_ptr<KnowledgeRuntime> setup_knowledge_runtime(platform::Shell& shell,
                                                          const std::filesystem::path& data_root,
                                                          const asio::any_io_executor& executor) {
  auto workers = std::make_shared<KnowledgeModelWorkers>();
  shell.manage(workers);
  rt::RuntimeEnvironment environment;
  environment.executor = executor;
  environment.blocking = workers->pool.get_executor();
  environment.work = workers->library.get_executor();
  environment.catalog = rt::effective_model_catalog();
  environment.memory = physical_memory;
  rt::RagEngineFactorySettings factory;
  factory.executor = workers->library.get_executor();
  factory.blocking = workers->pool.get_executor();
  factory.catalog = environment.catalog;
  environment.engines = std::make_shared<rt::RagEngineFactory>(std::move(factory));
  auto runtime = KnowledgeRuntime::create(data_root / "knowledge", std::move(environment));
  shell.manage(runtime);
  (void)spawn_task(executor, forward_model_prep_progress(shell, runtime));
  return runtime;
}

asio::awaitable<void> forward_model_prep_progress(platform::Shell& shell, std::shared_ptr<KnowledgeRuntime> runtime) {
  auto receiver = runtime->subscribe_progress();
  // The forwarding must not keep the runtime alive.
  runtime.reset();
  while (co_await receiver.changed()) {
    shell.emit(rt::kModelPrepProgressEvent, rt::model_prep_progress_event(receiver.borrow()));
  }
}

asio::awaitable<void> shut_down_knowledge_runtime(platform::Shell& shell) {
  auto runtime = shell.try_state<KnowledgeRuntime>();
  if (!runtime) co_return;
  co_await runtime->shutdown();
}

}  // namespace ombrix::app
