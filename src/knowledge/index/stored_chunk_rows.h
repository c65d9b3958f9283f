#pragma once
// The metadata rows a document's index write stores for its chunks, and
// the limit its leaves are held to. Shared by the write
// (document_index_writer.h) and its chunk writer (chunk_writer.h). Pure
// functions; any thread may call.

#include <string>
#include <vector>

#include "core/result.h"
#include "knowledge/index/index_write_context.h"
#include "knowledge/ingest/chunk_record.h"
#include "knowledge/store/search_hits.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

// The first level-3 text over 4096 bytes refuses the write ("153001").
Status<RagError> check_leaf_text_limits(const std::vector<ChunkRecord>& leaves);

// The metadata row of one chunk: ids prefixed with "<doc_id>:", document
// fields copied, document tags then chunk tags (at most 32), the source
// excerpt of the chunk's locator.
RetrievalHit build_stored_chunk_record(const ChunkRecord& chunk, const IngestDocument& document);

// A then B, first occurrences only (byte-equal), at most 32 entries.
std::vector<std::string> merge_unique_tags(const std::vector<std::string>& first,
                                           const std::vector<std::string>& second);

}  // namespace ombrix::knowledge
