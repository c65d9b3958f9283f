#pragma once
// Start-up of the knowledge service: the governed library is opened on the
// domain database with its staging folder, the service is built over it
// and the runtime's parts (which also applies the saved LLM), and the
// service is registered with the runtime owner, from where every knowledge
// command takes it. In the running program the runtime start does this,
// registering the MCP knowledge tools on the hub before the service.

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/runtime_owner.h"
#include "domain/database_handle.h"
#include "knowledge/governance/engine_sink.h"
#include "knowledge/runtime/knowledge_runtime.h"
#include "knowledge/service/knowledge_service.h"
#include "platform/credentials/credential_store.h"

namespace ombrix::mcp {
struct McpHub;
}

namespace ombrix::app {

struct KnowledgeServiceParts {
  std::shared_ptr<knowledge::KnowledgeRuntimeAccess> runtime;
  std::shared_ptr<knowledge::ModelPreparationAccess> models;
  // How ingests and deletes reach the engine.
  std::shared_ptr<knowledge::KnowledgeEngineSink> sink;
  // Where background ingests and pending deletes run. The service keeps it
  // for the life of the process, so it must not be a strand: a strand
  // destroyed after the threads' io_context reaches freed memory.
  boost::asio::any_io_executor executor;
  // Null when no credential store is reachable: keys then read as absent
  // and saving one fails.
  std::shared_ptr<platform::CredentialStore> credentials;
  knowledge::ProviderTester provider_tester;
};

// The Secret Service, or null with a warning when it cannot be reached.
std::shared_ptr<platform::CredentialStore> open_knowledge_credentials();

// The parts of the running program over `runtime`: its ports, the consent
// record of the domain database, the Secret Service and the connection
// test. `tasks` is the runtime threads' own executor (see `executor`).
// Reads the stores once (read_interrupted_writes): call it off the runtime
// threads, before any engine is built.
KnowledgeServiceParts knowledge_service_parts(const std::shared_ptr<knowledge::runtime::KnowledgeRuntime>& runtime,
                                              std::shared_ptr<domain::DatabaseHandle> domain_db,
                                              const boost::asio::any_io_executor& tasks);

// Null, with the warning "knowledge governance unavailable; knowledge tools
// not registered", when the library cannot be opened.
std::shared_ptr<knowledge::KnowledgeService> build_knowledge_service(
    const std::shared_ptr<domain::DatabaseHandle>& domain_db, const std::filesystem::path& data_root,
    KnowledgeServiceParts parts);

// build_knowledge_service, then the service registered in the owner; with
// no service nothing is registered and the knowledge commands keep
// answering that the knowledge base is not ready.
std::shared_ptr<knowledge::KnowledgeService> start_knowledge_service(RuntimeOwner& owner,
                                                                     const std::filesystem::path& data_root,
                                                                     KnowledgeServiceParts parts);

// The knowledge step of the runtime start. Without a registered knowledge
// runtime nothing happens. Otherwise the service is built; when it exists,
// the knowledge tool group is registered on `hub` (its delete asking on the
// desktop) and only then the service in the owner. Blocking (database,
// Secret Service). False only when the tool group could not be registered.
bool start_knowledge_layer(RuntimeOwner& owner, mcp::McpHub& hub, const std::filesystem::path& data_root,
                           const boost::asio::any_io_executor& tasks, const boost::asio::any_io_executor& blocking);

}  // namespace ombrix::app
