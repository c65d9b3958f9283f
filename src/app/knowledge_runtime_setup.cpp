/*
 * Assembles the environment of the knowledge runtime from the given threads, creates the runtime,
 * hands it to the shell and starts a coroutine that turns its progress into front-end events.
 * Shutdown finds the same runtime again through the shell's managed state.
 */
#include "app/knowledge_runtime_setup.h"

#include "knowledge/runtime/preparation_record.h"
#include "knowledge/runtime/rag_engine_factory.h"
#include "platform/task.h"

namespace ombrix::app {

namespace asio = boost::asio;
namespace rt = knowledge::runtime;

namespace {

// Handed to the environment as a function, not as a value, so the memory is probed when the
// runtime asks and not once at set-up.
rt::PhysicalMemory physical_memory() {
  const auto figures = knowledge::probe_system_memory();
  return rt::PhysicalMemory{figures.total_bytes, figures.available_bytes};
}

}  // namespace

std::shared_ptr<KnowledgeRuntime> setup_knowledge_runtime(platform::Shell& shell,
                                                          const std::filesystem::path& data_root,
                                                          const asio::any_io_executor& executor,
                                                          KnowledgeThreads threads) {
  rt::RuntimeEnvironment environment;
  environment.executor = executor;
  environment.blocking = threads.files;
  environment.work = threads.library;
  environment.provider_requests = threads.provider_requests;
  environment.catalog = rt::effective_model_catalog();
  environment.memory = physical_memory;
  rt::RagEngineFactorySettings factory;
  factory.executor = threads.library;
  factory.blocking = threads.files;
  factory.model_lanes = std::move(threads.model_lanes);
  factory.provider_requests = threads.provider_requests;
  factory.scan_pool = std::move(threads.scans);
  // Copied from the environment, so the engine factory and the runtime work from the same catalog;
  // it must be set there first.
  factory.catalog = environment.catalog;
  environment.engines = std::make_shared<rt::RagEngineFactory>(std::move(factory));
  auto runtime = KnowledgeRuntime::create(data_root / "knowledge", std::move(environment));
  shell.manage(runtime);
  (void)spawn_task(executor, forward_model_prep_progress(shell, runtime));
  return runtime;
}

asio::awaitable<void> forward_model_prep_progress(platform::Shell& shell, std::shared_ptr<KnowledgeRuntime> runtime) {
  // Subscribing needs the runtime, so it comes before the reset below; afterwards the loop lives
  // on the receiver alone.
  auto receiver = runtime->subscribe_progress();
  // The forwarding must not keep the runtime alive.
  runtime.reset();
  while (co_await receiver.changed()) {
    shell.emit(rt::kModelPrepProgressEvent, rt::model_prep_progress_event(receiver.borrow()));
  }
}

asio::awaitable<void> shut_down_knowledge_runtime(platform::Shell& shell) {
  // The local pointer keeps the runtime alive until its shutdown has completed.
  auto runtime = shell.try_state<KnowledgeRuntime>();
  if (!runtime) co_return;
  co_await runtime->shutdown();
}

}  // namespace ombrix::app
