#pragma once
// Start-up of the knowledge service: the governed library is opened on the
// domain database with its staging folder, the service is built over it
// and the runtime's parts (which also applies the saved LLM), and the
// service is registered with the runtime owner, from where every knowledge
// command takes it.

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/runtime_owner.h"
#include "knowledge/governance/engine_sink.h"
#include "knowledge/service/knowledge_service.h"
#include "platform/credentials/credential_store.h"

namespace ombrix::app {

struct KnowledgeServiceParts {
  std::shared_ptr<knowledge::KnowledgeRuntimeAccess> runtime;
  std::shared_ptr<knowledge::ModelPreparationAccess> models;
  // How ingests and deletes reach the engine.
  std::shared_ptr<knowledge::KnowledgeEngineSink> sink;
  // Where background ingests and pending deletes run.
  boost::asio::any_io_executor executor;
  // Null when no credential store is reachable: keys then read as absent
  // and saving one fails.
  std::shared_ptr<platform::CredentialStore> credentials;
  knowledge::ProviderTester provider_tester;
};

// Null, with the warning "knowledge governance unavailable; knowledge tools
// not registered", when the library cannot be opened; nothing is registered
// then and the knowledge commands keep answering that the knowledge base is
// not ready.
std::shared_ptr<knowledge::KnowledgeService> start_knowledge_service(RuntimeOwner& owner,
                                                                     const std::filesystem::path& data_root,
                                                                     KnowledgeServiceParts parts);

}  // namespace ombrix::app
