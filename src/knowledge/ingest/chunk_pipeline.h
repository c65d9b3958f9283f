#pragma once
// A parsed document cut into its three chunk levels. Without a chat model:
// fixed character windows. With one: level-1 sections from semantic
// chunking (bounded attempts, each under a time limit) or the local
// splitter, level-2 windows of at most 600 characters inside each section,
// and level-3 leaves from idea-block extraction of every window.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "knowledge/ingest/chunk_record.h"
#include "knowledge/ingest/ingest_llm_config.h"
#include "knowledge/ingest/source_map.h"
#include "knowledge/ingest/text_span.h"
#include "knowledge/ingest/window_batch.h"
#include "knowledge/providers/llm_client.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

// What the chunker needs of the document being ingested.
struct ChunkingDocument {
  std::string doc_id;
  std::vector<std::string> tags;
};

// The chat model of an ingest: the client for semantic chunking and the
// idea-block extraction bound to the same client.
struct ChunkingModel {
  const LlmClient& client;
  const IdeaBlockExtractor& extractor;
};

struct ChunkLevels {
  std::vector<ChunkRecord> parents;  // levels 1 and 2
  std::vector<ChunkRecord> leaves;   // level 3
};

// The three levels of `text`. With a model, parents hold every level-1
// chunk, then every level-2 chunk; without one, each level-1 chunk is
// followed by its own level-2 chunks. Fails only with an error that must end
// the ingest (a consent refusal of the provider). Everything passed in must
// outlive the call; cancelling it cancels every model call in flight.
boost::asio::awaitable<Result<ChunkLevels, RagError>> chunk_document_levels(
    std::string_view text, const std::vector<SegmentSpan>& segments, const ChunkingModel* model,
    const IngestLlmConfig& settings, const ChunkingDocument& document);

// The level-1 sections: semantic attempts while they fail (a consent
// refusal ends the ingest at once), then the local split.
boost::asio::awaitable<Result<std::vector<TextSpan>, RagError>> select_level_one_spans(
    std::string_view text, const LlmClient& client, const IngestLlmConfig& settings);

// The idea-block windows of one level-1 section's level-2 windows: each
// window's target with up to `context_chars` characters of its neighbours'
// text on either side, never crossing into another section.
std::vector<IdeaBlockWindow> build_idea_block_windows(const std::vector<TextSpan>& section_windows,
                                                      std::size_t context_chars);

}  // namespace ombrix::knowledge
