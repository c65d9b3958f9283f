/*
 * Works out how far unfinished document writes had come, from the vector rows and text counts they
 * left behind. A failed read is not reported as an error: a failed listing gives an empty result,
 * and a document whose rows cannot be counted is left out.
 */
#include "knowledge/engine/interrupted_writes.h"

#include <algorithm>

#include "knowledge/engine/rag_engine_records.h"

namespace ombrix::knowledge {

std::vector<std::string> interrupted_documents(DocumentMetaStore& documents) {
  // The processing rows are found through their own partial index: the
  // library's settled rows are not read.
  auto rows = documents.list_documents(std::nullopt, std::nullopt, std::nullopt, std::string(kIngestStatusProcessing));
  std::vector<std::string> ids;
  if (!rows.ok()) return ids;
  ids.reserve(rows->size());
  for (auto& row : *rows) ids.push_back(std::move(row.doc_id));
  return ids;
}

std::optional<WriteProgress> stored_write_progress(VectorRowStore& vectors, const Bm25StatisticsStore& statistics,
                                                   const std::string& doc_id) {
  auto stored = vectors.count_doc_id_rows(doc_id);
  if (!stored.ok() || *stored == 0) return std::nullopt;
  auto recorded = statistics.recorded_texts(doc_id);
  const std::size_t total = recorded.ok() && *recorded ? static_cast<std::size_t>(**recorded) : 0;
  // The larger figure becomes the total, so it never falls below what is stored: 40 rows with 100
  // recorded texts give 100, with 25 or none recorded they give 40.
  return WriteProgress{*stored, *stored, std::max(total, *stored)};
}

StoredProgress interrupted_write_progress(DocumentMetaStore& documents, VectorRowStore& vectors,
                                          const Bm25StatisticsStore& statistics) {
  StoredProgress progress;
  for (const auto& doc_id : interrupted_documents(documents)) {
    if (auto stored = stored_write_progress(vectors, statistics, doc_id)) progress.emplace(doc_id, *stored);
  }
  return progress;
}

}  // namespace ombrix::knowledge
