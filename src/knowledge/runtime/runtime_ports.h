#pragma once
// What connects the knowledge runtime to the layers that use it: the model
// commands' preparation port, the knowledge service's runtime port (state,
// LLM seed, retrieval over the published engine, the index rebuild, ranking
// and embedder changes) and the governed library's engine sink. Each port
// holds the runtime; any thread may call it, and the work it starts runs on
// the runtime's own executors.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "knowledge/governance/runtime_engine_sink.h"
#include "knowledge/runtime/knowledge_runtime.h"
#include "knowledge/service/service_ports.h"

namespace ombrix::knowledge::runtime {

// The model commands' side of the runtime.
std::shared_ptr<ModelPreparationAccess> model_preparation_port(std::shared_ptr<KnowledgeRuntime> runtime);

// What the writes the last run left unfinished had stored, by document
// (knowledge/engine/interrupted_writes.h), read from the stores under the
// runtime's root. Blocking file work, done once before the library is
// served and before any engine is built; nothing when the stores hold no
// such write or cannot be read.
using InterruptedWrites = std::map<std::string, ombrix::KnowledgeDocumentEntry::Progress, std::less<>>;
InterruptedWrites read_interrupted_writes(const KnowledgeRuntime& runtime);

// The knowledge service's side of the runtime: state, LLM seed, retrieval
// over the published engine, the index rebuild and ranking changes.
// `executor` runs the background changes. `interrupted` is what a document's
// progress shows until the first engine is published, which from then on
// answers itself.
std::shared_ptr<KnowledgeRuntimeAccess> runtime_access_port(std::shared_ptr<KnowledgeRuntime> runtime,
                                                            boost::asio::any_io_executor executor,
                                                            std::shared_ptr<ConsentProvider> consent,
                                                            InterruptedWrites interrupted = {});

// The initialisation input for a ranking: the local model settings of the
// environment, the ranking's mode and remote provider, the stored LLM seed
// (as `seed`) and the consent source.
KnowledgeInitInput knowledge_init_input(const KnowledgeRuntime& runtime, const RankingConfig& ranking,
                                        std::optional<LlmSeed> seed, std::shared_ptr<ConsentProvider> consent);

// The read tool's side of the runtime: stored chunks, normalised text and
// its locator kind of one document in the published engine.
std::shared_ptr<PublishedDocumentReads> published_document_reads(std::shared_ptr<KnowledgeRuntime> runtime);

// The engine sink's side of the runtime: named ingest tasks and the
// published engine's ingest and delete entries.
std::shared_ptr<SinkRuntime> sink_runtime_port(std::shared_ptr<KnowledgeRuntime> runtime);

// A rebuild the user confirmed that an exit or a kill stopped: started again
// as a registered task, as a confirmed rebuild is, so that it ends without a
// further request. False when the published engine has none to go on with.
bool resume_confirmed_rebuild(std::shared_ptr<KnowledgeRuntime> runtime);

}  // namespace ombrix::knowledge::runtime
