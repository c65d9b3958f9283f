#include "app/knowledge_start.h"

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/domain_database.h"
#include "app/knowledge_runtime_setup.h"
#include "app/knowledge_setup.h"
#include "core/event_log.h"
#include "knowledge/governance/consent_store.h"
#include "knowledge/governance/runtime_engine_sink.h"
#include "knowledge/runtime/runtime_ports.h"
#include "knowledge/service/governance_library.h"

namespace ombrix::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace kn = ombrix::knowledge;
namespace rt = ombrix::knowledge::runtime;

namespace {

constexpr int kRecoveryAttempts = 50;
constexpr auto kRecoveryPause = std::chrono::milliseconds(100);
constexpr auto kStartPoll = std::chrono::milliseconds(10);

std::shared_ptr<kn::KnowledgeService> registered_service(RuntimeOwner& owner) {
  return owner.with_fields([](const RuntimeOwner::Fields& f) { return f.knowledge_service; });
}

// The governed library of the registered service, or one opened for the
// purpose; null when neither is to be had.
std::shared_ptr<kn::KnowledgeGovernance> recovery_governance(RuntimeOwner& owner, const fs::path& data_root) {
  if (auto service = registered_service(owner)) {
    if (auto* library = dynamic_cast<kn::GovernanceLibrary*>(&service->library())) return library->governance();
  }
  auto opened = kn::KnowledgeGovernance::open(domain_database(owner, data_root), data_root / "knowledge" / "staging");
  if (!opened) return nullptr;
  return std::move(opened).value();
}

asio::awaitable<void> recover_journal(std::shared_ptr<kn::KnowledgeGovernance> governance,
                                      std::shared_ptr<kn::RuntimeEngineSink> sink) {
  (void)co_await governance->recover_journal(std::move(sink));
}

// The journal's pending work (imports no engine could take, deletes left
// over) handed to the published engine, once the library can be opened.
asio::awaitable<void> take_up_journal(RuntimeOwner& owner, const fs::path& data_root,
                                      const std::shared_ptr<rt::KnowledgeRuntime>& runtime,
                                      const std::shared_ptr<kn::RuntimeEngineSink>& sink, asio::steady_timer& timer) {
  for (int attempt = 0; attempt < kRecoveryAttempts; ++attempt) {
    if (auto governance = recovery_governance(owner, data_root)) {
      // Resumed ingests read their files: off the runtime's threads.
      co_await asio::co_spawn(runtime->work_executor(), recover_journal(std::move(governance), sink),
                              asio::use_awaitable);
      co_return;
    }
    timer.expires_after(kRecoveryPause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> knowledge_start_task(fs::path data_root, std::shared_ptr<RuntimeOwner> owner,
                                           std::shared_ptr<rt::KnowledgeRuntime> runtime,
                                           asio::any_io_executor blocking) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // The governed library lives in the domain database, which the runtime
  // start migrates first; it registers the service after that, and then
  // waits for this initialisation before it serves.
  while (owner->current_state() == RuntimeState::Starting && !owner->is_draining() && !registered_service(*owner)) {
    timer.expires_after(kStartPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (owner->is_draining()) co_return;
  auto consent = std::make_shared<kn::DomainConsentProvider>(domain_database(*owner, data_root));
  // The ranking's remote key is read from the Secret Service, off the
  // runtime threads.
  const kn::RankingConfig ranking = co_await asio::co_spawn(
      blocking,
      [&]() -> asio::awaitable<kn::RankingConfig> {
        co_return kn::KnowledgeService::resolve_ranking_config(posix_file_system(), data_root / "knowledge",
                                                               kn::ProviderSecrets(open_knowledge_credentials()),
                                                               kn::read_process_environment);
      },
      asio::use_awaitable);
  // The runtime start has built the service (which put the saved LLM into
  // the runtime) by now, unless the library could not be opened.
  const auto service = registered_service(*owner);
  // Kept out of the co_await expression: GCC 12 mishandles a conditional
  // inside one and called into a null service when the library was missing.
  std::optional<kn::LlmSeed> llm_seed;
  if (service) llm_seed = service->llm_seed();
  rt::KnowledgeInitInput input = knowledge_init_input(*runtime, ranking, llm_seed, consent);
  // A saved and consented embedding provider serves in place of the local
  // model; its key and consent are read off the runtime threads.
  if (service) {
    input.embedding_seed = co_await asio::co_spawn(
        blocking,
        [&]() -> asio::awaitable<std::optional<rt::EmbeddingSeed>> {
          co_return service->embedding_seed();
        },
        asio::use_awaitable);
  }
  co_await runtime->spawn_knowledge_initialization(std::move(input)).wait();

  auto states = runtime->subscribe_state();
  bool rebuild_resumed = false;
  bool origins_read = false;
  auto sink = std::make_shared<kn::RuntimeEngineSink>(sink_runtime_port(runtime));
  // The engine the journal was last taken up with: every engine published
  // after it (a start that waited, a model imported or a provider saved
  // later, a switch) takes up what was added while none could.
  std::weak_ptr<rt::PublishedEngine> recovered_with;
  // A switch that failed keeps its engine but closed admission meanwhile:
  // files added then are pending, so a return to ready takes them up too.
  std::optional<rt::KnowledgeRuntimeState> last_state;
  for (;;) {
    if (owner->is_draining() || runtime->shutting_down()) co_return;
    const rt::KnowledgeRuntimeState state = runtime->status().state;
    const bool back_to_ready =
        state == rt::KnowledgeRuntimeState::Ready && last_state && *last_state != rt::KnowledgeRuntimeState::Ready;
    last_state = state;
    auto engine = runtime->current_engine();
    const bool taken_up = !recovered_with.owner_before(engine) && !engine.owner_before(recovered_with) &&
                          !recovered_with.expired();
    if (state == rt::KnowledgeRuntimeState::Ready && engine && (!taken_up || back_to_ready)) {
      if (service && !origins_read) {
        if (auto* library = dynamic_cast<kn::GovernanceLibrary*>(&service->library())) {
          // Searches take each hit's origin from memory; the companions of
          // the documents already in the library are read once, after the
          // start (a search before reads its own hits' companions).
          asio::post(blocking, [governance = library->governance()] { (void)governance->remember_document_origins(); });
        }
        origins_read = true;
      }
      recovered_with = engine;
      engine.reset();
      co_await take_up_journal(*owner, data_root, runtime, sink, timer);
      continue;
    }
    engine.reset();
    if (state == rt::KnowledgeRuntimeState::InvalidModel) {
      // A rebuild the user confirmed before the last exit or kill goes on by
      // itself; the journal's ingests wait for the index it makes.
      if (!rebuild_resumed) rebuild_resumed = rt::resume_confirmed_rebuild(runtime);
    }
    if (!co_await states.changed()) co_return;
  }
}

asio::awaitable<void> await_knowledge_loaded(std::shared_ptr<rt::KnowledgeRuntime> runtime,
                                             std::shared_ptr<kn::KnowledgeService> service,
                                             asio::any_io_executor blocking, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const rt::RuntimeStatus status = runtime->status();
    const rt::KnowledgeRuntimeState state = status.state;
    // A start that waits for the embedding provider may wait for hours; the
    // program serves meanwhile, and says so.
    const bool starting = (state == rt::KnowledgeRuntimeState::NotStarted ||
                           state == rt::KnowledgeRuntimeState::PreparingModels ||
                           state == rt::KnowledgeRuntimeState::Initializing) &&
                          status.code != rt::runtime_failure::kWaitingForEmbeddingProvider;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    if (!starting) break;
    timer.expires_after(kStartPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!service || runtime->status().state != rt::KnowledgeRuntimeState::Ready) co_return;
  // The warm-up runs on its own; the start waits for it no longer than the
  // rest of its bound, and a warm-up still running then ends on its own.
  auto warmed = std::make_shared<std::atomic<bool>>(false);
  asio::post(blocking, [service, warmed] {
    service->warm_search_path();
    warmed->store(true);
  });
  while (!warmed->load() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kStartPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace ombrix::app
