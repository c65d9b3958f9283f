#pragma once
// What one document's index write is lent and what it reports: the
// engine's handles and settings for the write, the document's fields, its
// progress and its report, with the write's limits and codes. Shared by
// the write (document_index_writer.h) and the chunk writer it drives
// (chunk_writer.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How long one file's conversion may run before the file is refused: a
// floor for any file and more for every MiB of it. One file that converts
// slowly then holds the imports behind it for a bounded time, while an
// ordinary file, even a large one on a loaded machine, converts in a small
// part of its budget: a 10 MiB book of chapters that are all markup, about
// the slowest to convert per byte, takes 30 s even in a sanitizer build,
// against its 180 s.
struct ConversionTimeBudget {
  std::chrono::nanoseconds floor = std::chrono::seconds(120);
  std::chrono::nanoseconds per_mib = std::chrono::seconds(6);

  std::chrono::nanoseconds for_bytes(std::size_t bytes) const {
    return floor + per_mib * static_cast<std::int64_t>((bytes + (std::size_t{1} << 20) - 1) >> 20);
  }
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
  // A conversion is also stopped at stop_requested, wherever its readers
  // ask (work_stop.h); the write then ends as stopped and the run is not
  // counted against the file.
  ConversionTimeBudget conversion_budget = {};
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

}  // namespace ombrix::knowledge
