#include "app/knowledge_start.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/knowledge_runtime_setup.h"
#include "app/knowledge_setup.h"
#include "app/storage_layout.h"
#include "core/event_log.h"
#include "knowledge/governance/consent_store.h"
#include "knowledge/governance/runtime_engine_sink.h"
#include "knowledge/runtime/provider_probe.h"
#include "knowledge/service/governance_library.h"

namespace ombrix::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace kn = ombrix::knowledge;
namespace rt = ombrix::knowledge::runtime;

namespace {

constexpr int kRecoveryAttempts = 50;
constexpr auto kRecoveryPause = std::chrono::milliseconds(100);
constexpr auto kStartPoll = std::chrono::milliseconds(50);

asio::awaitable<std::optional<Result<ProviderTestResult, ErrorEnvelope>>> probe(rt::ProbeServices services,
                                                                               rt::ProviderTestInput input) {
  co_return co_await rt::knowledge_provider_test_probe(services, std::move(input));
}

// The connection test over the service's saved settings and keys.
kn::ProviderTester provider_tester(asio::any_io_executor executor) {
  return [executor](kn::KnowledgeService& service,
                    const KnowledgeProviderTestInput& input) -> kn::ServiceResult<ProviderTestResult> {
    rt::ProbeServices services;
    services.saved_provider = [&service](std::string_view capability) {
      const ProviderSettingsFile settings = service.provider_settings();
      const ProviderSetting& setting = capability == "rerank"      ? settings.rerank
                                       : capability == "embedding" ? settings.embedding
                                                                   : settings.llm;
      return rt::SavedProvider{setting.endpoint, setting.model};
    };
    services.stored_api_key = [&service](std::string_view capability) { return service.secrets().read(capability); };
    services.normalize_endpoint = [](std::string_view endpoint) -> Result<std::string, rt::EndpointRefusal> {
      auto normalized = kn::provider_url_error_message(endpoint);
      if (!normalized) return make_err(rt::EndpointRefusal{normalized.error().message, normalized.error().next_step});
      return std::move(normalized).value();
    };
    services.is_local_or_private = [](std::string_view endpoint) { return kn::is_local_or_private_endpoint(endpoint); };
    services.record_status = [&service](std::string_view capability, bool connected) {
      service.record_connection_status(capability, connected ? "connected" : "failed");
    };
    services.default_local_endpoint = std::string(kn::kDefaultLocalLlmEndpoint);
    rt::ProviderTestInput probe_input{input.capability, input.endpoint, input.model_name, input.api_key};
    std::optional<Result<ProviderTestResult, ErrorEnvelope>> answer;
    try {
      answer = asio::co_spawn(executor, probe(std::move(services), std::move(probe_input)), asio::use_future).get();
    } catch (const std::exception&) {
    }
    if (!answer) {
      return make_err(ErrorEnvelope::make(StableErrorCode::InternalError, "连接测试未能完成", "请稍后重试"));
    }
    return std::move(*answer);
  };
}

std::shared_ptr<platform::CredentialStore> open_credentials() {
  auto store = platform::open_secret_service_store();
  if (store) return std::shared_ptr<platform::CredentialStore>(std::move(store).value());
  log_event(EventLevel::Warn, "credential store unavailable", {{"error", store.error().message}});
  return nullptr;
}

}  // namespace

asio::awaitable<void> knowledge_start_task(fs::path data_root, std::shared_ptr<RuntimeOwner> owner,
                                           std::shared_ptr<rt::KnowledgeRuntime> runtime,
                                           asio::any_io_executor blocking) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // The governed library lives in the domain database, which the runtime
  // start migrates first.
  while (owner->current_state() == RuntimeState::Starting && !owner->is_draining()) {
    timer.expires_after(kStartPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (owner->is_draining()) co_return;
  const fs::path domain_db = StorageLayout::under(data_root).domain_db;
  auto consent = std::make_shared<kn::DomainConsentProvider>(domain_db);
  auto sink = std::make_shared<kn::RuntimeEngineSink>(sink_runtime_port(runtime));
  std::shared_ptr<kn::KnowledgeService> service = co_await asio::co_spawn(
      blocking,
      [&]() -> asio::awaitable<std::shared_ptr<kn::KnowledgeService>> {
        KnowledgeServiceParts parts;
        parts.runtime = runtime_access_port(runtime, executor, consent);
        parts.models = model_preparation_port(runtime);
        parts.sink = sink;
        parts.executor = executor;
        parts.credentials = open_credentials();
        parts.provider_tester = provider_tester(executor);
        co_return start_knowledge_service(*owner, data_root, std::move(parts));
      },
      asio::use_awaitable);

  const kn::RankingConfig ranking =
      service ? kn::KnowledgeService::resolve_ranking_config(posix_file_system(), data_root / "knowledge",
                                                            service->secrets(), kn::read_process_environment)
              : kn::KnowledgeService::resolve_ranking_config(posix_file_system(), data_root / "knowledge",
                                                            kn::ProviderSecrets(nullptr), kn::read_process_environment);
  co_await runtime
      ->spawn_knowledge_initialization(
          knowledge_init_input(*runtime, ranking, service ? service->llm_seed() : std::nullopt, consent))
      .wait();

  auto states = runtime->subscribe_state();
  for (;;) {
    const rt::KnowledgeRuntimeState state = runtime->status().state;
    if (state == rt::KnowledgeRuntimeState::Ready) break;
    if (state >= rt::KnowledgeRuntimeState::InvalidModel) co_return;
    if (!co_await states.changed()) co_return;
  }

  for (int attempt = 0; attempt < kRecoveryAttempts; ++attempt) {
    std::shared_ptr<kn::KnowledgeGovernance> governance;
    if (service) {
      if (auto* library = dynamic_cast<kn::GovernanceLibrary*>(&service->library())) governance = library->governance();
    }
    if (!governance) {
      auto opened = kn::KnowledgeGovernance::open(domain_db, data_root / "knowledge" / "staging");
      if (opened) governance = std::move(opened).value();
    }
    if (governance) {
      (void)co_await governance->recover_journal(sink);
      co_return;
    }
    timer.expires_after(kRecoveryPause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace ombrix::app
