#pragma once
// The structured events of the ingestion's chunking steps: "action" first,
// the module path as "target" last.

#include <string_view>
#include <vector>

#include "core/event_log.h"

namespace ombrix::knowledge {

inline constexpr std::string_view kChunkerTarget = "rag_engine::ingestion::chunker";
inline constexpr std::string_view kWriterTarget = "rag_engine::ingestion::writer";
inline constexpr std::string_view kIdeaBlockTarget = "rag_engine::ingestion::ideablock";

inline void log_ingest_event(EventLevel level, std::string_view target, std::string_view message,
                             std::string_view action, std::vector<EventField> fields) {
  fields.insert(fields.begin(), EventField{"action", std::string(action)});
  fields.push_back(EventField{"target", std::string(target)});
  log_event(level, message, std::move(fields));
}

}  // namespace ombrix::knowledge
