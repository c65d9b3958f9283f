#pragma once
// The retrieval scope of a knowledge search, written as a vector table filter,
// and the lexical hit predicates of hybrid retrieval.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/table/key_prefix_set.h"
#include "knowledge/store/search_hits.h"

namespace ombrix::knowledge {

// The code every scope refusal carries.
inline constexpr std::string_view kScopeRefusalCode = "151001";

struct CodedError {
  std::string code;  // empty when the failure has no code
  std::string message;
};

enum class FilterScope { OrgMember, Org, User };

// The documents a search keeps hits of, looked up by id. A search scopes by
// every active document, so this grows with the library: it is built once
// per state of the library and shared, unchanged, by every search until the
// library changes.
class DocumentSet {
 public:
  explicit DocumentSet(const std::vector<std::string>& ids);

  bool contains(std::string_view id) const { return ids_->contains(id); }
  std::size_t size() const { return ids_->size(); }
  // Whether every id is a valid filter value (see validate_filter_text).
  bool valid() const { return valid_; }
  // The ids as the key prefixes of their documents' chunk rows.
  const std::shared_ptr<const KeyPrefixSet>& key_prefixes() const { return ids_; }

 private:
  std::shared_ptr<const KeyPrefixSet> ids_;
  bool valid_ = true;
};

struct RetrievalFilter {
  std::optional<std::string> platform;
  std::optional<std::string> source;
  std::vector<std::string> tags;
  std::optional<std::string> org_id;
  std::optional<std::string> user_id;
  std::optional<std::vector<std::string>> doc_ids;
  // Absent: any document; both this and `doc_ids` must hold a row's document.
  std::shared_ptr<const DocumentSet> documents;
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

// A scope as the store's search legs take it: the rows matching a filter
// expression (double quotes read as single quotes) whose document is one of
// `documents` (absent: any).
struct ScopeFilter {
  ScopeFilter() = default;
  ScopeFilter(const char* expression) : expression(expression) {}
  ScopeFilter(std::string_view expression) : expression(expression) {}
  ScopeFilter(std::string expression) : expression(std::move(expression)) {}
  ScopeFilter(std::string expression, std::shared_ptr<const KeyPrefixSet> documents)
      : expression(std::move(expression)), documents(std::move(documents)) {}

  std::string expression;
  std::shared_ptr<const KeyPrefixSet> documents;
};

// The filter expression of the scope: "(chunk_level == 3)" and the scope's
// conditions, joined by " AND ", with string values between double quotes. A
// `source` holding a quote or a backslash is refused like an invalid value,
// so no value can end its literal early once quotes become single quotes.
// The scope's `documents` are written as a condition too.
Result<std::string, CodedError> build_scope_filter_expression(const RetrievalFilter& filter);

// The same scope with its `documents` kept as the set they are (and refused
// alike when one of them is not a valid value).
Result<ScopeFilter, CodedError> build_scope_filter(const RetrievalFilter& filter);

// Whether the fully lower-cased hit text contains every term (false for no
// terms) / at least one term.
bool hit_text_contains_all_terms(const std::vector<std::string>& terms, const RetrievalHit& hit);
bool hit_text_contains_any_term(const std::vector<std::string>& terms, const RetrievalHit& hit);

}  // namespace ombrix::knowledge
