#pragma once
// The lexical sense of a query beside the dense score: its terms (Chinese cut
// into words, function words dropped), the terms that carry the request,
// identifier tests, and the filter that prefers hits containing the query's
// terms. All pure; the word segmenter is the one shared instance.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/store/search_hits.h"

namespace ombrix::knowledge {

// The query's runs: identifier characters (ASCII letters and digits, '-',
// '.', '_'), CJK ideographs, or other characters; white space and other
// ASCII punctuation separate runs and are dropped.
std::vector<std::string> split_query_runs(std::string_view text);

// Whether `term` is one of the function words ("the", "的", "如何", ...) or
// one of the search-phrasing fillers ("查看", "show", ...) that the query
// filters drop; whole, case-sensitive matches. The one list of each.
bool is_query_stopword(std::string_view term);
bool is_query_filler(std::string_view term);

// Not empty, not a stopword, with a meaningful character, and at least two
// characters long unless `hint` is below 3.
bool is_keepable_term(std::string_view term, std::size_t hint);

// The distinct lower-case terms of a trimmed, non-empty query, in order.
std::vector<std::string> extract_query_terms(std::string_view query);

// The identifier-like terms and the terms that are neither stopwords nor
// request fillers; all terms when that leaves none.
std::vector<std::string> focus_terms(const std::vector<std::string>& terms);

// 1 to 32 bytes (trimmed) of identifier characters with a digit, or with
// letters none of which is small; or 2 to 4 ASCII letters.
bool looks_like_identifier_term(std::string_view term);

// Whether a chunk text answers the query lexically.
bool text_matches_query(std::string_view text, std::string_view query);

// The hits whose text holds the query's terms, by the first rule that
// selects any, in their input order; may be empty.
std::vector<RetrievalHit> lexical_hit_filter(std::vector<RetrievalHit> hits, std::string_view query);

// The lexical filter's hits when it keeps any, else the hits unchanged.
std::vector<RetrievalHit> prefer_lexical_matches(std::vector<RetrievalHit> hits, std::string_view query);

}  // namespace ombrix::knowledge
