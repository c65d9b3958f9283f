/*
 * Cuts text into lexical terms and turns them into sparse BM25 weights keyed by vocabulary id.
 * Each path starts from the same token list: reduced to a sorted distinct set it is what the
 * statistics count and what is looked up in the store, while with repeats kept it supplies term
 * frequency and text length. Nothing here keeps corpus state; the caller passes in the statistics
 * or the store.
 */
#include "knowledge/index/bm25_terms.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/utf8.h"
#include "knowledge/ingest/chunking_events.h"
#include "knowledge/lexical/word_segmenter.h"

namespace ombrix::knowledge {
namespace {

constexpr float kK1 = 1.2F;
constexpr float kB = 0.75F;

// Works byte by byte; UTF-8 bytes of non-ASCII characters lie outside A to Z, so they pass through
// intact.
std::string fold_ascii_capitals(std::string_view piece) {
  std::string term(piece);
  for (char& c : term) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return term;
}

}  // namespace

std::vector<std::string> bm25_tokenize(std::string_view text) {
  std::vector<std::string> terms;
  if (text.empty()) return terms;
  auto segmenter = shared_word_segmenter();
  if (!segmenter) return terms;
  for (const auto& piece : (*segmenter)->cut(text)) {
    const auto trimmed = trim_unicode_white_space(piece);
    if (!trimmed.empty()) terms.push_back(fold_ascii_capitals(trimmed));
  }
  return terms;
}

TermSet bm25_term_set(std::string_view text) { return bm25_term_set_of_terms(bm25_tokenize(text)); }

TermSet bm25_term_set_of_terms(const std::vector<std::string>& terms) {
  TermSet set;
  set.terms = terms;
  std::sort(set.terms.begin(), set.terms.end());
  // unique drops only adjacent repeats, hence the sort first: b, a, b becomes a, b with token_len
  // 2.
  set.terms.erase(std::unique(set.terms.begin(), set.terms.end()), set.terms.end());
  set.token_len = set.terms.size();
  return set;
}

SparseVector bm25_weights(const Bm25State& state, std::string_view text) {
  return bm25_weights_of_terms(state, bm25_tokenize(text));
}

SparseVector bm25_weights_of_terms(const Bm25State& state, const std::vector<std::string>& tokens) {
  SparseVector vector;
  if (state.vocab.empty()) return vector;
  // The keys are views into `tokens`, which must stay unchanged while this map is in use.
  std::unordered_map<std::string_view, std::uint32_t> frequencies;
  for (const auto& token : tokens) ++frequencies[token];
  const float dl = tokens.empty() ? 1.0F : static_cast<float>(tokens.size());
  const float n = static_cast<float>(state.total_docs);
  const float avgdl = state.total_docs > 0 ? static_cast<float>(state.sum_token_len) / n : 1.0F;
  // Length normalisation: a text of average length gives k = 1.2, one twice as long (2 * 0.75 +
  // 0.25) * 1.2 = 2.1, which lowers its weights.
  const float k = ((dl * kB) / avgdl + (1.0F - kB)) * kK1;
  for (const auto& [term, count] : frequencies) {
    const auto id = state.vocab.find(std::string(term));
    if (id == state.vocab.end()) continue;
    const auto entry = state.doc_freq.find(std::string(term));
    const float df = entry == state.doc_freq.end() ? 0.0F : static_cast<float>(entry->second);
    // With n = 10 and df = 2 this is ln(8.5 / 2.5 + 1), about 1.48. The added 1 keeps it positive
    // while df does not exceed n.
    const float idf = std::log(((n - df) + 0.5F) / (df + 0.5F) + 1.0F);
    const float tf = static_cast<float>(count);
    float weight = ((tf * (kK1 + 1.0F)) / (k + tf)) * idf;
    // The negated test also turns not-a-number into zero.
    if (!(weight > 0.0F)) weight = 0.0F;
    vector[id->second] = weight;
  }
  return vector;
}

Result<SparseVector, RagError> bm25_sparse_vector(const Bm25StatisticsStore& store, std::string_view text) {
  const auto tokens = bm25_tokenize(text);
  auto state = store.load_terms(bm25_term_set_of_terms(tokens).terms);
  if (!state) return make_err(std::move(state).error());
  return bm25_weights_of_terms(**state, tokens);
}

std::size_t drop_negative_sparse_weights(SparseVector& vector, std::string_view chunk_id) {
  std::size_t dropped = 0;
  for (auto entry = vector.begin(); entry != vector.end();) {
    if (entry->second < 0.0F) {
      log_event(EventLevel::Warn, "BM25 sparse vector contains negative value, dropping entry",
                {{"value", std::to_string(entry->second)},
                 {"chunk_id", std::string(chunk_id)},
                 {"target", std::string(kWriterTarget)}});
      // erase returns the following entry, so only the other branch advances.
      entry = vector.erase(entry);
      ++dropped;
    } else {
      ++entry;
    }
  }
  return dropped;
}

}  // namespace ombrix::knowledge
