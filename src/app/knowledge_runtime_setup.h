#pragma once
// The knowledge runtime in the desktop process: created in the set-up step
// over "<data folder>/knowledge", kept as managed state, its preparation
// progress forwarded to the front end as "knowledge-model-prep-progress",
// and stopped by the desktop shutdown. The ports below connect the
// knowledge service and the governed library to it.

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "knowledge/governance/runtime_engine_sink.h"
#include "knowledge/runtime/knowledge_runtime.h"
#include "knowledge/service/service_ports.h"
#include "platform/shell.h"

namespace ombrix::app {

using knowledge::runtime::KnowledgeRuntime;

// Creates and manages the runtime and starts the progress forwarding.
std::shared_ptr<KnowledgeRuntime> setup_knowledge_runtime(platform::Shell& shell,
                                                          const std::filesystem::path& data_root,
                                                          const boost::asio::any_io_executor& executor);

// Emits every preparation record published after subscription, the value
// current at subscription counting as seen; ends when the channel closes.
// A failed emit is ignored.
boost::asio::awaitable<void> forward_model_prep_progress(platform::Shell& shell,
                                                         std::shared_ptr<KnowledgeRuntime> runtime);

// The desktop shutdown's knowledge step: gate closed, downloads cancelled,
// registered tasks waited for. Nothing without a managed runtime.
boost::asio::awaitable<void> shut_down_knowledge_runtime(platform::Shell& shell);

// The model commands' side of the runtime.
std::shared_ptr<knowledge::ModelPreparationAccess> model_preparation_port(std::shared_ptr<KnowledgeRuntime> runtime);

// The knowledge service's side of the runtime: state, LLM seed, retrieval
// over the published engine, the index rebuild and ranking changes.
std::shared_ptr<knowledge::KnowledgeRuntimeAccess> runtime_access_port(
    std::shared_ptr<KnowledgeRuntime> runtime, boost::asio::any_io_executor executor,
    std::shared_ptr<knowledge::ConsentProvider> consent);

// The initialisation input for a ranking: the local model settings of the
// environment, the ranking's mode and remote provider, the stored LLM seed
// (as `seed`) and the consent source.
knowledge::runtime::KnowledgeInitInput knowledge_init_input(const KnowledgeRuntime& runtime,
                                                            const knowledge::RankingConfig& ranking,
                                                            std::optional<knowledge::LlmSeed> seed,
                                                            std::shared_ptr<knowledge::ConsentProvider> consent);

// The engine sink's side of the runtime: named ingest tasks and the
// published engine's ingest and delete entries.
std::shared_ptr<knowledge::SinkRuntime> sink_runtime_port(std::shared_ptr<KnowledgeRuntime> runtime);

}  // namespace ombrix::app
