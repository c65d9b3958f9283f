/*
 * Builds a chunk's metadata row from the chunk and its document, and refuses leaves too long to
 * store. The row's tags come from the merge below, which also sets their limit.
 */
#include "knowledge/index/stored_chunk_rows.h"

#include <algorithm>
#include <string_view>

#include "knowledge/index/idea_leaf.h"

namespace ombrix::knowledge {
namespace {

constexpr std::size_t kMaxRowTags = 32;

// Chunk and parent ids both pass through here, so a child's parent id equals the parent row's own
// id: "d1" and "c2" give "d1:c2".
std::string prefixed(const IngestDocument& document, std::string_view own_id) {
  return document.doc_id + ":" + std::string(own_id);
}

}  // namespace

std::vector<std::string> merge_unique_tags(const std::vector<std::string>& first,
                                           const std::vector<std::string>& second) {
  std::vector<std::string> merged;
  for (const auto* list : {&first, &second}) {
    for (const auto& tag : *list) {
      // Checked before each tag, so the first list fills the row first: 30 tags there leave room
      // for two from the second.
      if (merged.size() >= kMaxRowTags) return merged;
      if (std::find(merged.begin(), merged.end(), tag) == merged.end()) merged.push_back(tag);
    }
  }
  return merged;
}

Status<RagError> check_leaf_text_limits(const std::vector<ChunkRecord>& leaves) {
  for (const auto& leaf : leaves) {
    // Counts bytes, not characters; a text of exactly the limit passes.
    if (leaf.text.size() <= kMaxLeafBytes) continue;
    return make_err(RagError::coded(std::string(kLeafTooLargeCode),
                                    "L3 chunk text exceeds vector store limit before embedding: chunk_id=" +
                                        leaf.chunk_id + ", bytes=" + std::to_string(leaf.text.size()) +
                                        ", max_bytes=" + std::to_string(kMaxLeafBytes)));
  }
  return Unit{};
}

RetrievalHit build_stored_chunk_record(const ChunkRecord& chunk, const IngestDocument& document) {
  RetrievalHit hit;
  hit.chunk_id = prefixed(document, chunk.chunk_id);
  hit.text = chunk.text;
  hit.chunk_level = static_cast<std::int32_t>(chunk.level);
  if (chunk.parent_chunk_id) hit.parent_chunk_id = prefixed(document, *chunk.parent_chunk_id);
  hit.doc_id = document.doc_id;
  hit.filename = document.filename;
  hit.platform = document.platform;
  hit.source = document.source;
  hit.tags = merge_unique_tags(document.tags, chunk.tags);
  hit.org_id = document.org_id;
  hit.user_id = document.user_id;
  hit.is_public = document.is_public;
  hit.score = 0.0F;
  // A chunk without a locator gets its excerpt from a default one.
  hit.source_reference =
      build_source_excerpt(document.filename, chunk.source_locator.value_or(SourceLocator{}), chunk.text);
  return hit;
}

}  // namespace ombrix::knowledge
