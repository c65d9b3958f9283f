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
#include "knowledge/ingest/chunk_record.h"
#include "knowledge/ingest/convert/parse_document.h"
#include "knowledge/ingest/ingest_llm_config.h"
#include "ports/embedder.h"
#include "knowledge/providers/llm_client.h"
#include "ports/rag_error.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/rag_store.h"

namespace ombrix::knowledge {

inline constexpr std::string_view kLeafTooLargeCode = "153001";
inline constexpr std::string_view kBm25WriteFailedCode = "154002";

// Leaves embedded and written to the vector store, and chunk rows written
// to the metadata store, at a time: one window's vectors and rows are all a
// write holds of them, and each window is its own append or transaction, so
// neither memory nor the stores' logs grow with them.
inline constexpr std::size_t kWriteWindowLeaves = 256;

// Leaves per embedding call within a window: the finest step at which a
// stop is seen while a window embeds.
inline constexpr std::size_t kEmbedCallLeaves = 64;

// Leaves whose terms are handed to the statistics' staging at a time: a few
// megabytes of term lists, few enough passes over the staged counts, and the
// step in which a write stopped while it counts them keeps what it counted.
inline constexpr std::size_t kStagedLeaves = 4096;

// Level-3 chunks stored so far (those kept from an earlier write among
// them) of the document's total.
struct WriteProgress {
  std::size_t leaves_written = 0;
  std::size_t leaves_kept = 0;
  std::size_t leaves_total = 0;
};

// The message of a write stopped at a safe point.
inline constexpr std::string_view kIndexWriteStopped = "index write stopped before it finished";

// The engine's handles lent to one write; all must outlive it.
struct IndexWriterContext {
  const CloudDocumentParser& cloud;
  const DocumentConverter& converter;
  const IngestLlmConfig& ingest;
  const IdeaBlockSettings& ideablock;
  const Embedder& embedder;
  const Bm25StatisticsStore& bm25;
  DocumentMetaStore& documents;
  SourceTextStore& sources;
  VectorRowStore& vectors;
  const LlmClient* llm = nullptr;  // none without a configured chat model
  std::size_t write_window_leaves = kWriteWindowLeaves;
  // Asked at each safe point; true stops the write there (see above). None:
  // the write runs to its end.
  std::function<bool()> stop_requested = {};
  // Told once the leaves are counted and after every window stored.
  std::function<void(const WriteProgress&)> on_progress = {};
  std::size_t embed_call_leaves = kEmbedCallLeaves;
  // The document's earlier rows are an interrupted write of it: those that
  // still hold what this write stores are kept.
  bool resumes_interrupted = false;
  // An embedding call that fails does not fail the write: the window and
  // every later one are stored without vectors (rows, full text, sparse
  // statistics and the waiting rows the full-text leg finds), for the
  // engine to embed once the embedder answers. Otherwise the failure undoes
  // the write.
  bool wait_for_embedder = false;
  std::size_t staged_leaves = kStagedLeaves;
};

struct IngestDocument {
  std::string doc_id;
  std::string filename;
  std::string platform;
  std::string source;
  std::vector<std::string> tags;
  std::string org_id;
  std::string user_id;
  std::optional<std::string> language;
  bool is_public = false;
};

struct IndexWriteReport {
  std::size_t chunk_count = 0;
  std::size_t leaf_count = 0;
  std::size_t parent_count = 0;
  // Leaves stored without their vectors, and why (wait_for_embedder).
  std::size_t leaves_waiting = 0;
  std::optional<RagError> waiting_cause;
  std::string parser;
  std::string language;
};

// The bytes may be a mapping of the file: a text or CSV file is read through
// in stretches and the pages passed are released, any other file's pages
// once it is parsed.
boost::asio::awaitable<Result<IndexWriteReport, RagError>> write_document_index(const IndexWriterContext& context,
                                                                                 const FileBytes& bytes,
                                                                                 const IngestDocument& document);

// The first level-3 text over 4096 bytes refuses the write ("153001").
Status<RagError> check_leaf_text_limits(const std::vector<ChunkRecord>& leaves);

// The metadata row of one chunk: ids prefixed with "<doc_id>:", document
// fields copied, document tags then chunk tags (at most 32), the source
// excerpt of the chunk's locator.
RetrievalHit build_stored_chunk_record(const ChunkRecord& chunk, const IngestDocument& document);

// The kind all segments' locators share; unavailable when none or mixed.
LocatorKind document_locator_kind(const std::vector<ParsedSegment>& segments);

// A then B, first occurrences only (byte-equal), at most 32 entries.
std::vector<std::string> merge_unique_tags(const std::vector<std::string>& first,
                                           const std::vector<std::string>& second);

}  // namespace ombrix::knowledge
