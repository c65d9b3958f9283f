#pragma once
// The engine as the ingest pipeline sees it. The pipeline never touches the
// knowledge engine directly; every outcome reaches it as done or as an Engine
// error with the category "engine_failed".

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/file_bytes.h"
#include "knowledge/governance/governance_types.h"

namespace ombrix::knowledge {

class KnowledgeEngineSink {
 public:
  virtual ~KnowledgeEngineSink() = default;

  // Parses, embeds and indexes `bytes` as document `doc_id`, recorded under
  // `display_name`. Done only when the engine reports the ingest completed.
  // The bytes may be a mapping of the staged file (see FileBytes).
  virtual boost::asio::awaitable<GovernanceStatus> ingest(std::string doc_id, std::string display_name,
                                                          FileBytes bytes) = 0;

  // Removes the document from the engine, stopping any ingest of it that is
  // still running first.
  virtual boost::asio::awaitable<GovernanceStatus> delete_document(std::string doc_id) = 0;
};

}  // namespace ombrix::knowledge
