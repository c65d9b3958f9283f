/*
 * Builds the knowledge service from the domain database, the runtime's ports and the credential
 * store, and publishes it in the runtime owner. The governed library is opened first, since
 * without it there is no service; the parts are then moved into the service's dependencies. The
 * full start also puts the MCP tools over the same service and publishes it last, so commands find
 * it only once the tools are registered. The connection test built here bridges a blocking command
 * thread to a coroutine on the task executor.
 */
#include "app/knowledge_setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_messages.h"
#include "app/domain_database.h"
#include "app/knowledge_runtime_setup.h"
#include "app/knowledge_tool_backend.h"
#include "core/core_messages.h"
#include "core/event_log.h"
#include "knowledge/governance/consent_store.h"
#include "knowledge/governance/runtime_engine_sink.h"
#include "knowledge/runtime/provider_probe.h"
#include "knowledge/service/governance_library.h"
#include "mcp/knowledge_tools.h"
#include "mcp/mcp_service.h"
#include "platform/dialogs.h"

namespace ombrix::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace kn = ombrix::knowledge;
namespace rt = ombrix::knowledge::runtime;

namespace {

// Parameters are taken by value so that they live in the coroutine frame across suspensions. The
// optional gives the result an empty state: co_spawn completes with an exception and a value
// together, so after a throw there must be something empty to hand over.
asio::awaitable<std::optional<Result<ProviderTestResult, ErrorEnvelope>>> probe(rt::ProbeServices services,
                                                                               rt::ProviderTestInput input) {
  co_return co_await rt::knowledge_provider_test_probe(services, std::move(input));
}

// The connection test over the service's saved settings and keys. It runs
// on a command's worker thread and waits there for the probe.
kn::ProviderTester provider_tester(asio::any_io_executor executor, asio::any_io_executor transfers) {
  // The callbacks below hold `service` by reference. That is sound only because this function
  // blocks until the probe has finished; returning earlier would leave them dangling.
  return [executor, transfers](kn::KnowledgeService& service,
                               const KnowledgeProviderTestInput& input) -> kn::ServiceResult<ProviderTestResult> {
    rt::ProbeServices services;
    services.transfers = transfers;
    services.saved_provider = [&service](std::string_view capability) {
      const ProviderSettingsFile settings = service.provider_settings();
      // Anything other than the two named capabilities falls through to the LLM settings: "rerank"
      // gives settings.rerank, "embedding" gives settings.embedding, and any other text gives
      // settings.llm.
      const ProviderSetting& setting = capability == "rerank"      ? settings.rerank
                                       : capability == "embedding" ? settings.embedding
                                                                   : settings.llm;
      return rt::SavedProvider{setting.endpoint, setting.model};
    };
    services.stored_api_key = [&service](std::string_view capability) { return service.secrets().read(capability); };
    services.normalize_endpoint = [](std::string_view endpoint) -> Result<std::string, rt::EndpointRefusal> {
      // Despite its name this call yields the normalized endpoint on success; only its error
      // carries the message and the next step, which are repacked for the probe.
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
      // get() blocks this thread until the coroutine ends, so it must not run on a thread that
      // `executor` depends on, or the wait could hold up the very work it waits for. An exception
      // from the probe comes out of get(), is swallowed, and leaves `answer` empty.
      answer = asio::co_spawn(executor, probe(std::move(services), std::move(probe_input)), asio::use_future).get();
    } catch (const std::exception&) {
    }
    // Empty only after an exception. A probe that ended normally with a refusal has a value here
    // and passes through unchanged.
    if (!answer) {
      return make_err(ErrorEnvelope::make(StableErrorCode::InternalError, user_message(AppMessageKey::connection_test_unfinished), user_message(CoreMessageKey::retry_later)));
    }
    return std::move(*answer);
  };
}

std::shared_ptr<kn::KnowledgeGovernance> open_governance(const std::shared_ptr<domain::DatabaseHandle>& domain_db,
                                                         const fs::path& data_root) {
  auto governance = kn::KnowledgeGovernance::open(domain_db, data_root / "knowledge" / "staging");
  // A library that cannot be opened is not fatal: the reason goes to the log and the callers treat
  // null as having no knowledge service.
  if (!governance) {
    log_event(EventLevel::Warn, "knowledge governance unavailable; knowledge tools not registered",
              {{"error", governance.error().display()}});
    return nullptr;
  }
  return std::move(governance).value();
}

std::shared_ptr<kn::KnowledgeService> service_over(std::shared_ptr<kn::KnowledgeGovernance> governance,
                                                   const fs::path& data_root, KnowledgeServiceParts parts) {
  kn::KnowledgeServiceDeps deps;
  // The library takes over the governance and gets the sink and executor directly; the service
  // receives these only through the library.
  deps.library = std::make_shared<kn::GovernanceLibrary>(std::move(governance), parts.sink, parts.executor);
  deps.runtime = std::move(parts.runtime);
  deps.models = std::move(parts.models);
  deps.credentials = std::move(parts.credentials);
  deps.provider_tester = std::move(parts.provider_tester);
  // The service comes out of the call that applies the saved LLM provider, so no caller can hold
  // one to which that step has not been applied.
  return kn::KnowledgeService::apply_saved_llm_provider(std::move(deps), data_root / "knowledge");
}

}  // namespace

std::shared_ptr<platform::CredentialStore> open_knowledge_credentials() {
  auto store = platform::open_secret_service_store();
  // The Result becomes a plain pointer here, so a missing store travels on as null in the parts
  // and does not stop the start.
  if (store) return std::shared_ptr<platform::CredentialStore>(std::move(store).value());
  log_event(EventLevel::Warn, "credential store unavailable", {{"error", store.error().message}});
  return nullptr;
}

KnowledgeServiceParts knowledge_service_parts(const std::shared_ptr<rt::KnowledgeRuntime>& runtime,
                                              std::shared_ptr<domain::DatabaseHandle> domain_db,
                                              const asio::any_io_executor& tasks) {
  // Takes over the database handle; the runtime port below asks this provider for consent.
  auto consent = std::make_shared<kn::DomainConsentProvider>(std::move(domain_db));
  KnowledgeServiceParts parts;
  // Before the library is served: its first listing shows what the imports
  // the last run left unfinished had stored.
  parts.runtime = runtime_access_port(runtime, tasks, consent, read_interrupted_writes(*runtime));
  parts.models = model_preparation_port(runtime);
  parts.sink = std::make_shared<kn::RuntimeEngineSink>(sink_runtime_port(runtime));
  // Background ingests read whole files and wait on synced writes.
  parts.executor = runtime->work_executor();
  parts.credentials = open_knowledge_credentials();
  // The probe coroutine runs on `tasks`, while its transfers get the runtime's provider executor,
  // so that a slow request does not occupy the task threads.
  parts.provider_tester = provider_tester(tasks, runtime->provider_executor());
  return parts;
}

std::shared_ptr<kn::KnowledgeService> build_knowledge_service(const std::shared_ptr<domain::DatabaseHandle>& domain_db,
                                                              const fs::path& data_root, KnowledgeServiceParts parts) {
  auto governance = open_governance(domain_db, data_root);
  // Returning here drops the parts unused, as they were passed by value.
  if (!governance) return nullptr;
  return service_over(std::move(governance), data_root, std::move(parts));
}

std::shared_ptr<kn::KnowledgeService> start_knowledge_service(RuntimeOwner& owner, const fs::path& data_root,
                                                              KnowledgeServiceParts parts) {
  auto service = build_knowledge_service(domain_database(owner, data_root), data_root, std::move(parts));
  // Copied, not moved, because the caller gets the same service back. On failure the owner's field
  // keeps whatever it held.
  if (service) owner.with_fields([&](RuntimeOwner::Fields& fields) { fields.knowledge_service = service; });
  return service;
}

bool start_knowledge_layer(RuntimeOwner& owner, mcp::McpHub& hub, const fs::path& data_root,
                           const asio::any_io_executor& tasks, const asio::any_io_executor& blocking) {
  // Copied out so that the slow work below runs outside with_fields.
  auto runtime = owner.with_fields([](const RuntimeOwner::Fields& f) { return f.knowledge_runtime; });
  if (!runtime) return true;
  auto domain_db = domain_database(owner, data_root);
  // Opened before knowledge_service_parts is called, so a library that fails costs neither the
  // reading of interrupted writes nor the opening of the credential store. True is still returned,
  // as the rest of the program can start without knowledge.
  auto governance = open_governance(domain_db, data_root);
  if (!governance) return true;
  auto service = service_over(std::move(governance), data_root, knowledge_service_parts(runtime, domain_db, tasks));
  // display_available is passed uncalled, which leaves the check for a display to the confirmer
  // instead of fixing the answer at start-up.
  auto confirmer = std::make_shared<DesktopRemovalConfirmer>(std::make_shared<platform::ZenityDialogService>(),
                                                             platform::display_available);
  // The backend shares the service with the owner. `runtime` is moved away here after its last use
  // in building the parts, so it must not be read below.
  auto tools = std::make_shared<mcp::KnowledgeTools>(
      std::make_shared<mcp::ServiceKnowledgeBackend>(service, published_document_reads(std::move(runtime))),
      owner.ai_connection_flag(), std::make_shared<RemovalDeletePrompter>(std::move(confirmer)), blocking);
  // On failure the function leaves before the owner is touched, so the commands do not get a
  // service whose tools were not registered.
  if (!hub.registry->register_integrations(std::move(tools)).ok()) return false;
  // The last step on purpose: from here on knowledge_service_of finds the service and commands can
  // use it.
  owner.with_fields([&](RuntimeOwner::Fields& fields) { fields.knowledge_service = std::move(service); });
  return true;
}

}  // namespace ombrix::app
