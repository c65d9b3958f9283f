#include "knowledge/index/document_index_writer.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "knowledge/index/bm25_terms.h"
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

boost::asio::awaitable<Result<IndexWriteReport, RagError>> write_document_index(const IndexWriterContext& context,
                                                                                 std::string_view bytes,
                                                                                 const IngestDocument& document) {
  if (context.llm != nullptr) {
    auto consent = co_await context.llm->consent().require_confirmed();
    if (!consent.ok()) co_return make_err(std::move(consent).error());
  }
  auto parsed = co_await parse_document(context.cloud, context.converter, bytes, document.filename, document.language);
  // Parsing depends on the bytes alone (a cloud parse that fails falls back
  // to the local one), so its failure is the document's, not the moment's.
  if (!parsed.ok()) co_return make_err(RagError::refusal(parsed.error().code.value_or(""), parsed.error().message));
  const auto spans = segment_spans(parsed->segments);
  // The segments repeat the whole text; only their kind of locator is
  // needed further on.
  const auto locator_kind = document_locator_kind(parsed->segments);
  parsed->segments = {};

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
        co_return make_err(RagError::internal(std::move(replaced).error()));
      }
    } else if (auto upserted = context.documents.upsert_parent_chunks(records); !upserted.ok()) {
      rollback_source_store(context, document.doc_id, "parent chunk write failure");
      co_return make_err(RagError::internal(std::move(upserted).error()));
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
