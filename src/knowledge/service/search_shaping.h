#pragma once
// How retrieval hits become the answer of a knowledge search: a snippet of
// at most 2,000 characters per hit, a location label in the user's terms,
// and a budget of 20,000 snippet characters per answer. Characters are
// Unicode scalar values.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/ingest/source_locator.h"
#include "knowledge/store/search_hits.h"
#include "wire_records/knowledge_records.h"

namespace ombrix::knowledge {

inline constexpr std::size_t kSnippetChars = 2000;
inline constexpr std::size_t kSearchBudgetChars = 20000;

struct KnowledgeSearchHit {
  std::string doc_id;
  std::string basename;
  std::string snippet;
  std::string origin;
  std::optional<std::string> locator_label;
  std::optional<std::uint32_t> start_line;
  std::optional<std::uint32_t> end_line;
  bool locator_unavailable = true;
};

struct KnowledgeSearchOutcome {
  std::vector<KnowledgeSearchHit> hits;
  std::string conflict_detection;  // "none" or "unavailable"
  std::size_t document_count = 0;
  bool no_evidence = true;
};

// The first `n` characters, with "…" appended when the text was longer.
std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n);

// "第 3 页", "第 2–5 段", "「Sheet1」第 2–9 行", a heading path joined by
// " / "; nothing for an unavailable locator.
std::optional<std::string> source_locator_label(const SourceLocator& locator);

// Shapes hits in order: skips hits whose document `still_active` denies,
// takes origins from `listed` (else "file"), and stops at the first hit that
// would overrun the budget. Hits without a document id must already be gone.
struct ListedOrigin {
  std::string doc_id;
  std::string origin;
};
std::vector<KnowledgeSearchHit> shape_search_hits(const std::vector<RetrievalHit>& hits,
                                                  const std::vector<ListedOrigin>& listed,
                                                  const std::function<bool(const std::string&)>& still_active);

// The command's rendering: no document ids or line numbers; a hit without a
// label reads "位置不可用".
KnowledgeSearchResult to_search_result(const KnowledgeSearchOutcome& outcome);

}  // namespace ombrix::knowledge
