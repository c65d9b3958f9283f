#pragma once
// One document into the knowledge index: consent, parse, three chunk
// levels (with idea blocks when a chat model is configured), then the
// metadata store's chunk rows and full text, then the sparse-index
// statistics and, window by window, the embeddings and vector rows. A later
// failure undoes the stores already
// written, so a failed document leaves the three stores agreeing; a second
// write of the same document replaces everything of the first. Without a
// chat model the chunks are cut from the text in pieces and written a
// window at a time, and a text or CSV file is scanned from its bytes, so
// neither the chunks nor the segments of a long file are held whole.
//
// A write can be stopped while it cuts its chunks, between windows and
// between embedding calls; it then returns kIndexWriteStopped with nothing
// undone. The next write of
// the same document keeps the vector rows that still match its leaves
// (same id, text and fields), so an interrupted import resumes after the
// windows it had stored instead of embedding them again (when the context
// says the write resumes one; any other write replaces every earlier row).
// Once a write without a chat model has stored its first pass whole (the
// parent rows, the full text and the committed statistics), the statistics
// keep a note of the text it cut; a resume of that very text and fields
// goes straight to the leaves instead of cutting and counting it again.
// Before then, the leaves' terms it staged stay with the statistics under
// that same key: a resume counts only the leaves after them, and goes on
// with their commit before it embeds.
//
// An office or PDF file's conversion (its segments, their locators, the
// parse engine and language) is kept in the metadata store beside the
// document's full text while the write is under way, under a key of the
// file's bytes and the conversion's settings; a resume of the same file
// reads it back with the stored text instead of converting again (until
// the full text is stored with the first rows, a resume still converts).
// A write that ends, done or failed, drops it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/file_bytes.h"
#include "core/result.h"
#include "knowledge/index/bm25_store.h"
#include "knowledge/index/idea_block_extraction.h"
#include "knowledge/index/index_write_context.h"
#include "knowledge/index/stored_chunk_rows.h"
#include "knowledge/ingest/chunk_record.h"
#include "knowledge/ingest/convert/parse_document.h"
#include "knowledge/ingest/ingest_llm_config.h"
#include "ports/embedder.h"
#include "knowledge/providers/llm_client.h"
#include "ports/rag_error.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/rag_store.h"

namespace ombrix::knowledge {

// The bytes may be a mapping of the file: a text or CSV file is read through
// in stretches and the pages passed are released, any other file's pages
// once it is parsed.
boost::asio::awaitable<Result<IndexWriteReport, RagError>> write_document_index(const IndexWriterContext& context,
                                                                                 const FileBytes& bytes,
                                                                                 const IngestDocument& document);

// The kind all segments' locators share; unavailable when none or mixed.
LocatorKind document_locator_kind(const std::vector<ParsedSegment>& segments);

}  // namespace ombrix::knowledge
