#pragma once
// The lexical terms of the sparse index and the BM25 weights of one
// level-3 text against the corpus statistics. The same tokenizer makes the
// terms that the statistics count and the terms weighted here, so a term of
// a freshly counted text is always found in the vocabulary.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/index/bm25_store.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

// Term id → weight; every weight is zero or positive.
using SparseVector = std::map<std::uint32_t, float>;

// The terms of `text` in order, repeats kept: the shared segmenter's
// dictionary cut (no guessing of unknown words), each piece trimmed of white
// space, empty pieces dropped, ASCII capitals folded to lower case.
// Punctuation marks are terms. Empty when the segmenter cannot be loaded.
std::vector<std::string> bm25_tokenize(std::string_view text);

// The distinct terms of `text` (sorted) and their number, the unit the
// statistics count per level-3 text.
TermSet bm25_term_set(std::string_view text);

// The same of a text already cut into its terms (repeats kept).
TermSet bm25_term_set_of_terms(const std::vector<std::string>& terms);

// Okapi weights (k1 = 1.2, b = 0.75, 32-bit arithmetic) of the distinct
// terms of `text` that the vocabulary knows. Reads the counters and the
// text's own terms once; their read failure is passed on.
Result<SparseVector, RagError> bm25_sparse_vector(const Bm25StatisticsStore& store, std::string_view text);

// The same against statistics already in hand.
SparseVector bm25_weights(const Bm25State& state, std::string_view text);

// The weights of a text already cut into its terms (repeats kept).
SparseVector bm25_weights_of_terms(const Bm25State& state, const std::vector<std::string>& terms);

// Removes entries below zero (not-a-number and zero stay), logging a
// warning naming the chunk for each; returns how many were removed.
std::size_t drop_negative_sparse_weights(SparseVector& vector, std::string_view chunk_id);

}  // namespace ombrix::knowledge
