// The defaults of the statistics interface for stores that keep no record
// of a document's cut texts.
#include "knowledge/index/bm25_store.h"

namespace ombrix::knowledge {

Result<std::optional<std::uint64_t>, RagError> Bm25StatisticsStore::recorded_texts(const std::string&) const {
  return std::optional<std::uint64_t>{};
}

Result<std::uint64_t, RagError> Bm25StatisticsStore::begin_cut_document(
    const std::string& doc_id, const std::function<std::vector<TermSet>()>& legacy, const std::string&, bool) const {
  if (auto begun = begin_document(doc_id, legacy); !begun.ok()) return make_err(std::move(begun).error());
  return std::uint64_t{0};
}

Status<RagError> Bm25StatisticsStore::note_cut(const std::string&, const std::string&) const { return Unit{}; }

Result<std::optional<std::string>, RagError> Bm25StatisticsStore::noted_cut(const std::string&) const {
  return std::optional<std::string>{};
}

Status<RagError> Bm25StatisticsStore::forget_cut(const std::string&) const { return Unit{}; }

}  // namespace ombrix::knowledge
