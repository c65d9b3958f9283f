#include "knowledge/index/document_index_writer.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "knowledge/index/bm25_terms.h"
#include "knowledge/index/segment_feed.h"
#include "knowledge/ingest/char_chunk_stream.h"
#include "knowledge/ingest/chunk_pipeline.h"
#include "knowledge/ingest/chunking_events.h"
#include "knowledge/ingest/source_excerpt.h"
#include "knowledge/ingest/source_map.h"

namespace ombrix::knowledge {
namespace {

constexpr std::size_t kMaxRowTags = 32;

void log_writer_error(std::string_view message, std::vector<EventField> fields) {
  fields.push_back(EventField{"target", std::string(kWriterTarget)});
  log_event(EventLevel::Error, message, std::move(fields));
}

std::string prefixed(const IngestDocument& document, std::string_view own_id) {
  return document.doc_id + ":" + std::string(own_id);
}

std::vector<TermSet> term_sets_of(const std::vector<std::string>& texts) {
  std::vector<TermSet> sets;
  sets.reserve(texts.size());
  for (const auto& text : texts) sets.push_back(bm25_term_set(text));
  return sets;
}

void rollback_source_store(const IndexWriterContext& context, const std::string& doc_id, std::string_view reason) {
  auto deleted = context.sources.delete_document_source(doc_id);
  if (deleted.ok()) return;
  log_writer_error("source store rollback failed (parent chunks + full text)",
                   {{"error_code", "INTERNAL"}, {"doc_id", doc_id}, {"reason", std::string(reason)}});
}

// Each leaf is cut once: its terms give both its counted unit and, after
// the statistics are written, its weights.
std::vector<std::vector<std::string>> leaf_terms_of(const std::vector<std::string>& texts) {
  std::vector<std::vector<std::string>> terms;
  terms.reserve(texts.size());
  for (const auto& text : texts) terms.push_back(bm25_tokenize(text));
  return terms;
}

void rollback_bm25_replace(const Bm25StatisticsStore& bm25, const std::string& doc_id,
                           const std::vector<TermSet>& previous, const std::vector<TermSet>& old) {
  auto restored = bm25.replace_document(doc_id, previous.empty() ? old : previous, {});
  if (restored.ok()) return;
  log_writer_error("BM25 replace rollback failed", {{"error_code", std::string(restored.error().code_text())}});
}

// What the statistics recorded for the document before this write.
std::vector<TermSet> previous_contribution(const Bm25StatisticsStore& bm25, const std::string& doc_id) {
  auto state = bm25.load_state();
  if (!state.ok()) return {};
  const auto entry = (*state)->doc_contributions.find(doc_id);
  return entry == (*state)->doc_contributions.end() ? std::vector<TermSet>{} : entry->second;
}

RagError bm25_failure(std::string_view what, const RagError& cause) {
  return RagError::coded(std::string(kBm25WriteFailedCode), std::string(what) + cause.display());
}

VectorRow vector_row(const ChunkRecord& leaf, const IngestDocument& document, std::vector<float> dense,
                     SparseVector sparse) {
  VectorRow row;
  row.chunk_id = prefixed(document, leaf.chunk_id);
  row.filename = document.filename;
  row.text = leaf.text;
  row.chunk_level = static_cast<std::int32_t>(leaf.level);
  row.parent_chunk_id = leaf.parent_chunk_id ? prefixed(document, *leaf.parent_chunk_id) : std::string();
  row.dense_vector = std::move(dense);
  row.platform = document.platform;
  row.source = document.source;
  row.tags = merge_unique_tags(document.tags, leaf.tags);
  row.org_id = document.org_id;
  row.user_id = document.user_id;
  row.is_public = document.is_public;
  row.sparse_vector = std::move(sparse);
  return row;
}

boost::asio::awaitable<Result<ChunkLevels, RagError>> chunk_levels(const IndexWriterContext& context,
                                                                   const ParsedDocument& parsed,
                                                                   const std::vector<SegmentSpan>& spans,
                                                                   const IngestDocument& document) {
  const ChunkingDocument chunking{document.doc_id, document.tags};
  if (context.llm == nullptr) {
    co_return co_await chunk_document_levels(parsed.text, spans, nullptr, context.ingest, chunking);
  }
  const LlmIdeaBlockExtractor extractor(*context.llm, context.ideablock);
  const ChunkingModel model{*context.llm, extractor};
  co_return co_await chunk_document_levels(parsed.text, spans, &model, context.ingest, chunking);
}


// What a character-chunked write needs of its document.
struct CharChunkedInput {
  const SourceTextPieces& full_text;
  std::function<std::unique_ptr<SegmentFeed>()> open_feed;
  LocatorKind locator_kind = LocatorKind::Unavailable;
  std::string parse_engine;
  std::string language;
};

// What one write found of the document's earlier version.
struct EarlierVersion {
  std::vector<std::string> chunk_ids;
  std::vector<TermSet> leaf_sets;
};

EarlierVersion earlier_version(const IndexWriterContext& context, const std::string& doc_id) {
  EarlierVersion earlier;
  auto records = context.documents.fetch_parent_chunks_by_doc_id(doc_id);
  if (!records.ok()) return earlier;
  for (const auto& record : *records) {
    earlier.chunk_ids.push_back(record.chunk_id);
    if (record.chunk_level == 3) earlier.leaf_sets.push_back(bm25_term_set(record.text));
  }
  return earlier;
}

}  // namespace

std::vector<std::string> merge_unique_tags(const std::vector<std::string>& first,
                                           const std::vector<std::string>& second) {
  std::vector<std::string> merged;
  for (const auto* list : {&first, &second}) {
    for (const auto& tag : *list) {
      if (merged.size() >= kMaxRowTags) return merged;
      if (std::find(merged.begin(), merged.end(), tag) == merged.end()) merged.push_back(tag);
    }
  }
  return merged;
}

Status<RagError> check_leaf_text_limits(const std::vector<ChunkRecord>& leaves) {
  for (const auto& leaf : leaves) {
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
  hit.source_reference =
      build_source_excerpt(document.filename, chunk.source_locator.value_or(SourceLocator{}), chunk.text);
  return hit;
}

LocatorKind document_locator_kind(const std::vector<ParsedSegment>& segments) {
  if (segments.empty()) return LocatorKind::Unavailable;
  const auto kind = segments.front().locator.kind();
  for (const auto& segment : segments) {
    if (segment.locator.kind() != kind) return LocatorKind::Unavailable;
  }
  return locator_kind_from_stored_text(kind).value_or(LocatorKind::Unavailable);
}

namespace {

// Without a chat model the chunks are cut from the text in pieces, twice:
// the first pass writes the level-1 and level-2 rows and keeps only the
// leaves' term sets, which the statistics need whole; the second writes the
// leaves' rows, embeddings and vector rows a window at a time. Neither pass
// holds the document's chunks, and the stores see what the whole-text path
// gives them, in the same order.
boost::asio::awaitable<Result<IndexWriteReport, RagError>> write_char_chunked(const IndexWriterContext& context,
                                                                              const CharChunkedInput& input,
                                                                              const IngestDocument& document) {
  const auto earlier = earlier_version(context, document.doc_id);
  if (!earlier.chunk_ids.empty()) (void)context.vectors.delete_chunk_rows(earlier.chunk_ids);
  const std::size_t window = std::max<std::size_t>(context.write_window_leaves, 1);

  // Pass 1: parent rows in windows, the first replacing the document's rows
  // and full text.
  std::vector<TermSet> new_sets;
  std::vector<RetrievalHit> pending;
  bool replaced = false;
  auto flush_parents = [&](bool last) -> Status<RagError> {
    while (pending.size() >= window || (last && (!replaced || !pending.empty()))) {
      const std::size_t count = std::min(window, pending.size());
      std::vector<RetrievalHit> records(std::make_move_iterator(pending.begin()),
                                        std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(count)));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
      if (!replaced) {
        if (auto done = context.sources.stream_document_source(document.doc_id, records, input.full_text,
                                                               input.locator_kind);
            !done.ok()) {
          return make_err(to_rag_error(std::move(done).error()));
        }
        replaced = true;
      } else if (auto upserted = context.documents.upsert_parent_chunks(records); !upserted.ok()) {
        rollback_source_store(context, document.doc_id, "parent chunk write failure");
        return make_err(to_rag_error(std::move(upserted).error()));
      }
    }
    return Unit{};
  };
  std::size_t parent_count = 0;
  auto take_batch = [&](CharChunkBatch batch) -> Status<RagError> {
    if (auto sized = check_leaf_text_limits(batch.leaves); !sized.ok()) {
      if (replaced) rollback_source_store(context, document.doc_id, "leaf size failure");
      return sized;
    }
    for (const auto& leaf : batch.leaves) new_sets.push_back(bm25_term_set(leaf.text));
    parent_count += batch.parents.size();
    for (const auto& parent : batch.parents) pending.push_back(build_stored_chunk_record(parent, document));
    return flush_parents(false);
  };
  Status<RagError> first_pass = Unit{};
  {
    CharChunkStream stream;
    const auto feed = input.open_feed();
    for (bool more = true; more && first_pass.ok();) {
      more = feed->feed(stream);
      first_pass = take_batch(stream.take_ready());
    }
    if (first_pass.ok()) first_pass = take_batch(stream.finish());
  }
  if (first_pass.ok()) first_pass = flush_parents(true);
  if (!first_pass.ok()) co_return make_err(std::move(first_pass).error());
  log_ingest_event(EventLevel::Info, kWriterTarget, "no LLM configured; deterministic three-level character chunking",
                   "ingest_char_chunking",
                   {{"doc_id", document.doc_id},
                    {"parents", std::to_string(parent_count)},
                    {"leaves", std::to_string(new_sets.size())}});

  // Pass 2: leaves a window at a time. The statistics are replaced once the
  // first window has embedded, so a document whose embedding fails at once
  // never touches them.
  std::vector<TermSet> previous;
  bool bm25_replaced = false;
  std::optional<decltype(context.bm25.load_state())> statistics;
  std::vector<std::string> inserted_ids;
  auto undo = [&](std::string_view reason) {
    if (!inserted_ids.empty()) {
      if (auto deleted = context.vectors.delete_chunk_rows(inserted_ids); !deleted.ok()) {
        log_writer_error("Zilliz rollback delete failed after insert error",
                         {{"error", deleted.error()}, {"doc_id", document.doc_id}});
      }
    }
    rollback_source_store(context, document.doc_id, reason);
    if (bm25_replaced) rollback_bm25_replace(context.bm25, document.doc_id, previous, earlier.leaf_sets);
  };
  std::vector<ChunkRecord> leaves;
  std::size_t leaf_count = 0;
  std::optional<RagError> failure;
  // One window: its rows, its embeddings, the statistics on the first, its
  // vector rows. Fails after undoing everything written. Arguments by
  // reference: g++ 12 mishandles class temporaries passed by value into a
  // coroutine.
  auto write_window = [&](std::vector<ChunkRecord>& chunk) -> boost::asio::awaitable<bool> {
    std::vector<RetrievalHit> records;
    records.reserve(chunk.size());
    for (const auto& leaf : chunk) records.push_back(build_stored_chunk_record(leaf, document));
    if (auto upserted = context.documents.upsert_parent_chunks(records); !upserted.ok()) {
      undo("parent chunk write failure");
      failure = to_rag_error(std::move(upserted).error());
      co_return false;
    }
    records = {};
    std::vector<std::string> texts;
    texts.reserve(chunk.size());
    for (const auto& leaf : chunk) texts.push_back(leaf.text);
    auto embeddings = co_await context.embedder.embed(std::move(texts));
    if (!embeddings.ok()) {
      undo("embedding failure");
      failure = std::move(embeddings).error();
      co_return false;
    }
    if (!bm25_replaced) {
      previous = previous_contribution(context.bm25, document.doc_id);
      auto replaced_statistics =
          context.bm25.replace_document(document.doc_id, std::move(new_sets), earlier.leaf_sets);
      new_sets = {};
      if (!replaced_statistics.ok()) {
        log_writer_error("BM25 replace failed; aborting ingestion", {{"error_code", std::string(replaced_statistics.error().code_text())},
                                                                     {"doc_id", document.doc_id}});
        undo("BM25 write failure");
        failure = bm25_failure("BM25 write failed during ingestion: ", replaced_statistics.error());
        co_return false;
      }
      bm25_replaced = true;
      statistics.emplace(context.bm25.load_state());
      if (!statistics->ok()) {
        log_writer_error("BM25 sparse vector query failed after write; aborting ingestion",
                         {{"error_code", std::string(statistics->error().code_text())},
                          {"chunk_id", chunk.empty() ? std::string() : chunk.front().chunk_id}});
        undo("BM25 sparse vector failure");
        failure = bm25_failure("BM25 sparse vector query failed during ingestion: ", statistics->error());
        co_return false;
      }
    }
    std::vector<VectorRow> rows;
    rows.reserve(chunk.size());
    for (std::size_t at = 0; at < chunk.size(); ++at) {
      auto& leaf = chunk[at];
      auto sparse = bm25_weights_of_terms(***statistics, bm25_tokenize(leaf.text));
      drop_negative_sparse_weights(sparse, leaf.chunk_id);
      auto dense = at < embeddings->size() ? std::move((*embeddings)[at]) : std::vector<float>{};
      rows.push_back(vector_row(leaf, document, std::move(dense), std::move(sparse)));
    }
    for (const auto& row : rows) inserted_ids.push_back(row.chunk_id);
    if (auto inserted = context.vectors.insert_rows(rows); !inserted.ok()) {
      undo("vector insert failure");
      failure = RagError::internal(std::move(inserted).error());
      co_return false;
    }
    co_return true;
  };
  // The chunk stream cannot await, so the windows it fills are written
  // between its batches.
  CharChunkStream stream;
  bool written_any = false;
  auto drain = [&](CharChunkBatch& batch, bool last) -> boost::asio::awaitable<bool> {
    for (auto& leaf : batch.leaves) leaves.push_back(std::move(leaf));
    while (leaves.size() >= window || (last && (!written_any || !leaves.empty()))) {
      const std::size_t count = std::min(window, leaves.size());
      std::vector<ChunkRecord> chunk(std::make_move_iterator(leaves.begin()),
                                     std::make_move_iterator(leaves.begin() + static_cast<std::ptrdiff_t>(count)));
      leaves.erase(leaves.begin(), leaves.begin() + static_cast<std::ptrdiff_t>(count));
      leaf_count += chunk.size();
      written_any = true;
      if (!co_await write_window(chunk)) co_return false;
    }
    co_return true;
  };
  bool ok = true;
  const auto feed = input.open_feed();
  for (bool more = true; more && ok;) {
    more = feed->feed(stream);
    auto batch = stream.take_ready();
    ok = co_await drain(batch, false);
  }
  if (ok) {
    auto batch = stream.finish();
    ok = co_await drain(batch, true);
  }
  if (!ok) co_return make_err(std::move(*failure));

  IndexWriteReport report;
  report.leaf_count = leaf_count;
  report.parent_count = parent_count;
  report.chunk_count = report.leaf_count + report.parent_count;
  report.parser = input.parse_engine;
  report.language = input.language;
  co_return report;
}

// A text or CSV file without a chat model: its lines or records, and the
// joined text the metadata store keeps, are scanned from the bytes for each
// pass instead of being held. The gates and refusals are parse_document's.
boost::asio::awaitable<Result<IndexWriteReport, RagError>> write_text_document(const IndexWriterContext& context,
                                                                               const FileBytes& bytes,
                                                                               const IngestDocument& document) {
  auto refusal = [](const ParseError& error) { return RagError::refusal(error.code.value_or(""), error.message); };
  auto gated = check_parse_gates(bytes.view(), document.filename, document.language);
  if (!gated) co_return make_err(refusal(gated.error()));
  if (auto valid = check_text_utf8_in_pieces(bytes); !valid) co_return make_err(refusal(valid.error()));
  const auto kind = text_document_segment_kind(document.filename);
  auto open_feed = [&] { return std::make_unique<ScannedSegmentFeed>(bytes, kind); };
  const FeedSourceText joined(open_feed);
  const CharChunkedInput input{joined, open_feed,
                               kind == TextSegmentScanner::Kind::CsvRows ? LocatorKind::CsvRows : LocatorKind::TextLines,
                               "local", std::move(gated).value()};
  co_return co_await write_char_chunked(context, input, document);
}

}  // namespace

boost::asio::awaitable<Result<IndexWriteReport, RagError>> write_document_index(const IndexWriterContext& context,
                                                                                 const FileBytes& bytes,
                                                                                 const IngestDocument& document) {
  if (context.llm != nullptr) {
    auto consent = co_await context.llm->consent().require_confirmed();
    if (!consent.ok()) co_return make_err(std::move(consent).error());
  }
  if (context.llm == nullptr && is_text_document_name(document.filename)) {
    co_return co_await write_text_document(context, bytes, document);
  }
  auto parsed =
      co_await parse_document(context.cloud, context.converter, bytes.view(), document.filename, document.language);
  bytes.release(0, bytes.size());
  // Parsing depends on the bytes alone (a cloud parse that fails falls back
  // to the local one), so its failure is the document's, not the moment's.
  if (!parsed.ok()) co_return make_err(RagError::refusal(parsed.error().code.value_or(""), parsed.error().message));
  const auto spans = segment_spans(parsed->segments);
  // The segments repeat the whole text; only their kind of locator is
  // needed further on.
  const auto locator_kind = document_locator_kind(parsed->segments);
  parsed->segments = {};
  if (context.llm == nullptr) {
    const WholeSourceText full_text(parsed->text);
    const CharChunkedInput input{full_text,
                                 [&] { return std::make_unique<ParsedSegmentFeed>(parsed->text, spans); },
                                 locator_kind, parsed->parse_engine, parsed->language};
    co_return co_await write_char_chunked(context, input, document);
  }

  auto levels = co_await chunk_levels(context, *parsed, spans, document);
  if (!levels.ok()) co_return make_err(std::move(levels).error());
  if (auto sized = check_leaf_text_limits(levels->leaves); !sized.ok()) co_return make_err(std::move(sized).error());

  auto previous_records = context.documents.fetch_parent_chunks_by_doc_id(document.doc_id);
  std::vector<std::string> old_texts;
  std::vector<std::string> previous_ids;
  if (previous_records.ok()) {
    for (const auto& record : *previous_records) {
      previous_ids.push_back(record.chunk_id);
      if (record.chunk_level == 3) old_texts.push_back(record.text);
    }
  }
  const auto& leaves = levels->leaves;
  std::vector<std::string> leaf_texts;
  leaf_texts.reserve(leaves.size());
  for (const auto& leaf : leaves) leaf_texts.push_back(leaf.text);
  const auto leaf_terms = leaf_terms_of(leaf_texts);
  leaf_texts = {};
  std::vector<TermSet> new_sets;
  new_sets.reserve(leaf_terms.size());
  for (const auto& terms : leaf_terms) new_sets.push_back(bm25_term_set_of_terms(terms));
  const auto old_sets = term_sets_of(old_texts);
  if (!previous_ids.empty()) (void)context.vectors.delete_chunk_rows(previous_ids);

  // The chunk rows go in windows, each its own transaction, so the rows a
  // write holds and the store's log stay bounded; the first replaces what
  // the document had, with its full text.
  const std::size_t window = std::max<std::size_t>(context.write_window_leaves, 1);
  const std::size_t chunk_total = levels->parents.size() + leaves.size();
  for (std::size_t begin = 0; begin == 0 || begin < chunk_total; begin += window) {
    std::vector<RetrievalHit> records;
    const std::size_t end = std::min(chunk_total, begin + window);
    records.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const auto& chunk = i < levels->parents.size() ? levels->parents[i] : leaves[i - levels->parents.size()];
      records.push_back(build_stored_chunk_record(chunk, document));
    }
    if (begin == 0) {
      if (auto replaced = context.sources.replace_document_source(document.doc_id, records, parsed->text, locator_kind);
          !replaced.ok()) {
        co_return make_err(to_rag_error(std::move(replaced).error()));
      }
    } else if (auto upserted = context.documents.upsert_parent_chunks(records); !upserted.ok()) {
      rollback_source_store(context, document.doc_id, "parent chunk write failure");
      co_return make_err(to_rag_error(std::move(upserted).error()));
    }
  }

  // The statistics are replaced once the first window has embedded, so a
  // document whose embedding fails at once never touches them.
  std::vector<TermSet> previous;
  bool bm25_replaced = false;
  // Read once the statistics are replaced: one read weighs every leaf.
  std::optional<decltype(context.bm25.load_state())> statistics;
  std::vector<std::string> inserted_ids;
  auto undo = [&](std::string_view reason) {
    if (!inserted_ids.empty()) {
      if (auto deleted = context.vectors.delete_chunk_rows(inserted_ids); !deleted.ok()) {
        log_writer_error("Zilliz rollback delete failed after insert error",
                         {{"error", deleted.error()}, {"doc_id", document.doc_id}});
      }
    }
    rollback_source_store(context, document.doc_id, reason);
    if (bm25_replaced) rollback_bm25_replace(context.bm25, document.doc_id, previous, old_sets);
  };
  std::size_t begin = 0;
  do {
    const std::size_t end = std::min(leaves.size(), begin + window);
    std::vector<std::string> texts;
    texts.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) texts.push_back(leaves[i].text);
    auto embeddings = co_await context.embedder.embed(std::move(texts));
    if (!embeddings.ok()) {
      undo("embedding failure");
      co_return make_err(std::move(embeddings).error());
    }
    if (!bm25_replaced) {
      previous = previous_contribution(context.bm25, document.doc_id);
      if (auto replaced = context.bm25.replace_document(document.doc_id, new_sets, old_sets); !replaced.ok()) {
        log_writer_error("BM25 replace failed; aborting ingestion",
                         {{"error_code", std::string(replaced.error().code_text())}, {"doc_id", document.doc_id}});
        undo("BM25 write failure");
        co_return make_err(bm25_failure("BM25 write failed during ingestion: ", replaced.error()));
      }
      bm25_replaced = true;
      statistics.emplace(context.bm25.load_state());
      if (!statistics->ok()) {
        log_writer_error("BM25 sparse vector query failed after write; aborting ingestion",
                         {{"error_code", std::string(statistics->error().code_text())},
                          {"chunk_id", leaves.empty() ? std::string() : leaves.front().chunk_id}});
        undo("BM25 sparse vector failure");
        co_return make_err(bm25_failure("BM25 sparse vector query failed during ingestion: ", statistics->error()));
      }
    }

    std::vector<VectorRow> rows;
    rows.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const auto& leaf = leaves[i];
      auto sparse = bm25_weights_of_terms(***statistics, leaf_terms[i]);
      drop_negative_sparse_weights(sparse, leaf.chunk_id);
      const std::size_t at = i - begin;
      auto dense = at < embeddings->size() ? std::move((*embeddings)[at]) : std::vector<float>{};
      rows.push_back(vector_row(leaf, document, std::move(dense), std::move(sparse)));
    }
    // Noted before the append: a failed append may have landed in part.
    for (const auto& row : rows) inserted_ids.push_back(row.chunk_id);
    if (auto inserted = context.vectors.insert_rows(rows); !inserted.ok()) {
      undo("vector insert failure");
      co_return make_err(RagError::internal(std::move(inserted).error()));
    }
    begin = end;
  } while (begin < leaves.size());

  IndexWriteReport report;
  report.leaf_count = levels->leaves.size();
  report.parent_count = levels->parents.size();
  report.chunk_count = report.leaf_count + report.parent_count;
  report.parser = parsed->parse_engine;
  report.language = parsed->language;
  co_return report;
}

}  // namespace ombrix::knowledge
