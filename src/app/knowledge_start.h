#pragma once
// The knowledge start task of the desktop set-up: once the runtime start has
// migrated the domain database (and built the knowledge service), the
// engine is initialised with the saved ranking, and once it is ready the
// unfinished ingest journal of the last run is resumed, deletes left
// pending included.

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/runtime_owner.h"
#include "knowledge/runtime/knowledge_runtime.h"

namespace ombrix::app {

boost::asio::awaitable<void> knowledge_start_task(std::filesystem::path data_root, std::shared_ptr<RuntimeOwner> owner,
                                                  std::shared_ptr<knowledge::runtime::KnowledgeRuntime> runtime,
                                                  boost::asio::any_io_executor blocking);

}  // namespace ombrix::app
