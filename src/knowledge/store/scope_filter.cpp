/*
 * Turns a retrieval filter into the condition text a store search runs with, and tests hit texts
 * against search terms. Both build functions go through scope_conditions, which checks the values,
 * collects one parenthesised condition per constraint and leaves the joining to join_conditions.
 * They differ only in the document set: build_scope_filter passes it on as a shared set,
 * build_scope_filter_expression spells it out as text. The first refused value ends the build, so
 * no partial scope is returned.
 */
#include "knowledge/store/scope_filter.h"

#include <algorithm>

#include "knowledge/text_index/text_tokens.h"

namespace ombrix::knowledge {
namespace {

// Each refusal in this file is made here, so they all carry the same code and differ only in
// message.
Err<CodedError> refusal(std::string message) {
  return make_err(CodedError{std::string(kScopeRefusalCode), std::move(message)});
}

// Puts a backslash before each backslash and double quote, so a"b becomes a\"b. The value is
// walked once, so a backslash added here is not escaped again.
std::string escape_literal(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

bool present(const std::optional<std::string>& value) { return value.has_value(); }
bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// "(starts_with(chunk_id, \"<id>:\")) OR ..." between parentheses, or
// "(1 == 0)" for no id. A valid id holds no quote or backslash and goes in
// unescaped; the refusal names the first invalid one's field.
template <typename Ids>
Result<std::string, CodedError> document_clause(const Ids& ids) {
  // An empty list has to match no row. Leaving the condition out would match every document
  // instead.
  if (ids.empty()) return std::string("(1 == 0)");
  constexpr std::string_view kOpen = "(starts_with(chunk_id, \"";
  constexpr std::string_view kClose = ":\"))";
  constexpr std::string_view kOr = " OR ";
  // Starts at 2 for the outer parentheses. An " OR " is counted for every id though the first has
  // none, so the reserve is slightly high: two one-letter ids reserve 68 bytes and use 64.
  std::size_t length = 2;
  for (const auto& id : ids) length += id.size() + kOpen.size() + kClose.size() + kOr.size();
  std::string joined;
  joined.reserve(length);
  joined += '(';
  for (const auto& id : ids) {
    if (auto valid = validate_filter_text(id, "doc_id"); !valid) return make_err(std::move(valid).error());
    // A size above 1 means an id already follows the opening parenthesis, so a separator is due.
    if (joined.size() > 1) joined += kOr;
    joined += kOpen;
    joined += id;
    // The colon ends the id inside the prefix: "doc1:" matches rows of doc1 but not those of
    // doc10.
    joined += kClose;
  }
  joined += ')';
  return joined;
}

std::string join_conditions(const std::vector<std::string>& parts) {
  std::size_t length = 0;
  // The 5 is the length of " AND ".
  for (const auto& part : parts) length += part.size() + 5;
  std::string expression;
  expression.reserve(length);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) expression += " AND ";
    expression += parts[i];
  }
  return expression;
}

}  // namespace

DocumentSet::DocumentSet(const std::vector<std::string>& ids) {
  auto set = std::make_shared<KeyPrefixSet>();
  for (const auto& id : ids) {
    // Once one id fails, the flag stays false and later ids are no longer checked. They are still
    // inserted, so lookups and size cover the whole list, and the refusal waits until a scope is
    // built from the set.
    if (valid_ && !validate_filter_text(id, "doc_id")) valid_ = false;
    set->insert(id);
  }
  ids_ = std::move(set);
}

Status<CodedError> validate_filter_value(const std::optional<std::string>& value,
                                         std::string_view field) {
  if (!value) return Unit{};
  return validate_filter_text(*value, field);
}

Status<CodedError> validate_filter_text(std::string_view value, std::string_view field) {
  // An over-long value fails before any character is read. An empty value passes, so callers that
  // need content check for it themselves. Bytes of non-ASCII characters fall outside all the
  // ranges and are refused.
  bool valid = value.size() <= 128;
  for (const char c : value) {
    if (!valid) break;
    valid = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_';
  }
  if (!valid) return refusal(std::string(field) + " contains invalid characters");
  return Unit{};
}

// Does not check the characters of the ids. scope_conditions validates them before it calls this,
// while a direct caller gets only the escaping.
Result<std::string, CodedError> build_owner_scope_clause(FilterScope scope, const RetrievalFilter& filter) {
  // An absent id becomes an empty literal here, which is harmless because each branch below tests
  // the id before using it.
  const std::string org = escape_literal(filter.org_id.value_or(""));
  const std::string user = escape_literal(filter.user_id.value_or(""));
  switch (scope) {
    case FilterScope::OrgMember:
      if (!non_empty(filter.org_id)) return refusal("org_id is required for this filter scope");
      if (!non_empty(filter.user_id)) return refusal("user_id is required for this filter scope");
      // Three groups of rows match: the user's own within the organisation, the organisation's
      // public ones, and public ones that belong to no organisation.
      return "((org_id == \"" + org + "\" AND user_id == \"" + user + "\") OR (org_id == \"" + org +
             "\" AND is_public == true) OR (org_id == \"\" AND is_public == true))";
    case FilterScope::Org:
      if (!non_empty(filter.org_id)) return refusal("org_id is required for this filter scope");
      return "(org_id == \"" + org + "\")";
    case FilterScope::User:
      if (!non_empty(filter.user_id)) return refusal("user_id is required for this filter scope");
      if (non_empty(filter.org_id)) {
        return "((org_id == \"" + org + "\" AND user_id == \"" + user + "\") OR (org_id == \"" + org +
               "\" AND is_public == true))";
      }
      // Without an organisation, public rows match whichever organisation they belong to.
      return "((user_id == \"" + user + "\") OR (is_public == true))";
  }
  // Reached only when the scope holds a value outside the enumerators.
  return refusal("unknown filter scope");
}

namespace {

// Every condition of the scope but its `documents`.
Result<std::vector<std::string>, CodedError> scope_conditions(const RetrievalFilter& filter) {
  // Pairs hold pointers so the optionals are not copied. Their order decides which field the
  // refusal names when several are invalid.
  for (const auto& [value, field] : {std::pair{&filter.platform, "platform"},
                                     std::pair{&filter.org_id, "org_id"},
                                     std::pair{&filter.user_id, "user_id"}}) {
    if (auto valid = validate_filter_value(*value, field); !valid) return make_err(std::move(valid).error());
  }
  // The expression goes to the store with every double quote turned into a
  // single quote; a quote or backslash in the free-form source would then end
  // its literal early and could widen the scope.
  if (filter.source && filter.source->find_first_of("'\"\\") != std::string::npos) {
    return refusal("source contains invalid characters");
  }
  // Always the first condition, so the joined expression is never empty.
  std::vector<std::string> parts{"(chunk_level == 3)"};
  if (filter.scope) {
    auto clause = build_owner_scope_clause(*filter.scope, filter);
    if (!clause) return make_err(std::move(clause).error());
    parts.push_back(std::move(clause).value());
  } else if (present(filter.org_id) || present(filter.user_id)) {
    // With no explicit scope, the ids present choose one. An org_id without a user_id selects
    // OrgMember and is refused for the missing user_id, so a search over a whole organisation must
    // set the Org scope itself.
    const auto scope = non_empty(filter.org_id) ? FilterScope::OrgMember : FilterScope::User;
    auto clause = build_owner_scope_clause(scope, filter);
    if (!clause) return make_err(std::move(clause).error());
    parts.push_back(std::move(clause).value());
  }
  // An empty platform or source sets no condition, the same as an absent one.
  if (non_empty(filter.platform)) parts.push_back("(platform == \"" + escape_literal(*filter.platform) + "\")");
  if (non_empty(filter.source)) parts.push_back("(source == \"" + escape_literal(*filter.source) + "\")");
  // Tests for presence, not truth: a given false adds "(is_public == false)" and narrows the owner
  // clause further.
  if (filter.is_public) parts.push_back(std::string("(is_public == ") + (*filter.is_public ? "true" : "false") + ")");
  // Each tag is its own condition, so a row must carry all of them.
  for (const auto& tag : filter.tags) {
    if (auto valid = validate_filter_text(tag, "tag"); !valid) return make_err(std::move(valid).error());
    parts.push_back("(array_contains(tags, \"" + escape_literal(tag) + "\"))");
  }
  if (filter.doc_ids) {
    auto clause = document_clause(*filter.doc_ids);
    if (!clause) return make_err(std::move(clause).error());
    parts.push_back(std::move(clause).value());
  }
  // Reads the flag computed when the set was built, so a large set is not walked again for each
  // search.
  if (filter.documents && !filter.documents->valid()) return refusal("doc_id contains invalid characters");
  return parts;
}

}  // namespace

Result<ScopeFilter, CodedError> build_scope_filter(const RetrievalFilter& filter) {
  auto parts = scope_conditions(filter);
  if (!parts) return make_err(std::move(parts).error());
  // A null set means any document, whereas an empty set is passed on as a set with no ids.
  return ScopeFilter(join_conditions(*parts), filter.documents ? filter.documents->key_prefixes() : nullptr);
}

Result<std::string, CodedError> build_scope_filter_expression(const RetrievalFilter& filter) {
  auto parts = scope_conditions(filter);
  if (!parts) return make_err(std::move(parts).error());
  if (filter.documents) {
    // Sorted, so one set always gives one text.
    std::vector<std::string_view> ids(filter.documents->key_prefixes()->begin(),
                                      filter.documents->key_prefixes()->end());
    // The views point into the set, which the filter keeps alive for the length of this call.
    std::sort(ids.begin(), ids.end());
    auto clause = document_clause(ids);
    if (!clause) return make_err(std::move(clause).error());
    parts->push_back(std::move(clause).value());
  }
  return join_conditions(*parts);
}

// Only the hit text is lower-cased, so terms must arrive in lower case already. Matching is by
// substring: "art" is found in "Part".
bool hit_text_contains_all_terms(const std::vector<std::string>& terms, const RetrievalHit& hit) {
  if (terms.empty()) return false;
  const std::string lowered = lowercase_full(hit.text);
  for (const auto& term : terms) {
    if (lowered.find(term) == std::string::npos) return false;
  }
  return true;
}

bool hit_text_contains_any_term(const std::vector<std::string>& terms, const RetrievalHit& hit) {
  if (terms.empty()) return false;
  const std::string lowered = lowercase_full(hit.text);
  for (const auto& term : terms) {
    if (lowered.find(term) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ombrix::knowledge
