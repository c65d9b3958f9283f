#pragma once
// The retrieval scope of a knowledge search, written as a vector table filter,
// and the lexical hit predicates of hybrid retrieval.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/store/search_hits.h"

namespace ombrix::knowledge {

// The code every scope refusal carries.
inline constexpr std::string_view kScopeRefusalCode = "151001";

struct CodedError {
  std::string code;  // empty when the failure has no code
  std::string message;
};

enum class FilterScope { OrgMember, Org, User };

struct RetrievalFilter {
  std::optional<std::string> platform;
  std::optional<std::string> source;
  std::vector<std::string> tags;
  std::optional<std::string> org_id;
  std::optional<std::string> user_id;
  std::optional<std::vector<std::string>> doc_ids;
  std::optional<bool> is_public;
  std::optional<FilterScope> scope;
};

// Absent passes; otherwise at most 128 bytes of ASCII letters, digits, '-',
// '.' and '_'. The refusal is "<field> contains invalid characters".
Status<CodedError> validate_filter_value(const std::optional<std::string>& value,
                                         std::string_view field);
// The same for a value that is present.
Status<CodedError> validate_filter_text(std::string_view value, std::string_view field);

// The owner clause of a scope, or "<field> is required for this filter scope".
Result<std::string, CodedError> build_owner_scope_clause(FilterScope scope, const RetrievalFilter& filter);

// The filter expression of the scope: "(chunk_level == 3)" and the scope's
// conditions, joined by " AND ", with string values between double quotes. A
// `source` holding a quote or a backslash is refused like an invalid value,
// so no value can end its literal early once quotes become single quotes.
Result<std::string, CodedError> build_scope_filter_expression(const RetrievalFilter& filter);

// Whether the fully lower-cased hit text contains every term (false for no
// terms) / at least one term.
bool hit_text_contains_all_terms(const std::vector<std::string>& terms, const RetrievalHit& hit);
bool hit_text_contains_any_term(const std::vector<std::string>& terms, const RetrievalHit& hit);

}  // namespace ombrix::knowledge
