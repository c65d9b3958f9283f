#pragma once
// The knowledge start task of the desktop set-up: once the runtime start has
// migrated the domain database and built the knowledge service, the
// engine is initialised with the saved ranking, and once it is ready the
// unfinished ingest journal of the last run is resumed, deletes left
// pending included.
//
// The runtime start waits for that initialisation (await_knowledge_loaded)
// before it reports ready and serves: a client that can ping can search,
// with the index already read, instead of being refused while it loads.

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/runtime_owner.h"
#include "knowledge/runtime/knowledge_runtime.h"
#include "knowledge/service/knowledge_service.h"

namespace ombrix::app {

boost::asio::awaitable<void> knowledge_start_task(std::filesystem::path data_root, std::shared_ptr<RuntimeOwner> owner,
                                                  std::shared_ptr<knowledge::runtime::KnowledgeRuntime> runtime,
                                                  boost::asio::any_io_executor blocking);

// How long the runtime start waits for the library at most: past it (a
// remote embedding provider that does not answer, say) the runtime serves
// and the knowledge tools answer "not ready" until the engine is up.
inline constexpr std::chrono::seconds kKnowledgeLoadWait{5};

// Returns once `runtime` has left the start-up states (not started,
// preparing models, initialising) and, when it is ready, `service` has
// warmed its search path on `blocking` (KnowledgeService::warm_search_path),
// or after `bound`. A coroutine on any executor; it holds no thread while it
// waits.
boost::asio::awaitable<void> await_knowledge_loaded(std::shared_ptr<knowledge::runtime::KnowledgeRuntime> runtime,
                                                    std::shared_ptr<knowledge::KnowledgeService> service,
                                                    boost::asio::any_io_executor blocking,
                                                    std::chrono::milliseconds bound);

}  // namespace ombrix::app
