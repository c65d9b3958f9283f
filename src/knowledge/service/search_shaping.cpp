/*
 * Cuts, labels and limits retrieval hits for display. shape_search_hits walks the hits once in the
 * order given, builds a snippet, an origin and a location label for those it keeps, and adds each
 * snippet's length to a running total; to_search_result then copies the shaped hits into the wire
 * form. Lengths are counted in characters, while cuts are made at byte offsets found by
 * prefix_bytes, so a cut falls between characters.
 */
#include "knowledge/service/search_shaping.h"

#include <limits>
#include <set>
#include <variant>

#include "core/utf8.h"
#include "knowledge/ingest/text_chars.h"
#include "knowledge/knowledge_messages.h"

namespace ombrix::knowledge {

namespace {

constexpr std::uint32_t kMaxLine = std::numeric_limits<std::int32_t>::max();

// Byte length of the first `n` scalar values; invalid bytes count as one.
std::size_t prefix_bytes(std::string_view text, std::size_t n, std::size_t& counted) {
  std::size_t i = 0;
  counted = 0;
  while (i < text.size() && counted < n) {
    const std::size_t len = utf8_sequence_length(text, i);
    // A length of 0 marks an invalid byte; stepping over it as one character keeps the loop
    // moving. For "éa" and n = 1 the result is 2 bytes.
    i += len == 0 ? 1 : len;
    ++counted;
  }
  return i;
}

std::string range_label(std::string_view unit, std::uint32_t start, std::uint32_t end) {
  if (start == end) return user_message_with(KnowledgeMessageKey::numbered_label, {std::to_string(start), std::string(unit)});
  return user_message_with(KnowledgeMessageKey::numbered_range_label,
                           {std::to_string(start), std::to_string(end), std::string(unit)});
}

std::int32_t clamp_count(std::size_t count) {
  return count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ? 0
                                                                                      : static_cast<std::int32_t>(count);
}

}  // namespace

std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n) {
  std::size_t counted = 0;
  const std::size_t cut = prefix_bytes(text, n, counted);
  // A text of exactly n characters comes back whole: "abc" with n = 3 stays, with n = 2 it becomes
  // "ab…". The ellipsis is added beyond n, so a cut text has n + 1 characters.
  if (cut >= text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "…";
}

std::optional<std::string> source_locator_label(const SourceLocator& locator) {
  struct Labeler {
    std::optional<std::string> operator()(const PdfPagesLocator& l) const {
      return range_label(user_message(KnowledgeMessageKey::page_unit), l.start, l.end);
    }
    std::optional<std::string> operator()(const DocxLocator& l) const {
      if (l.heading_path.empty()) {
        return range_label(user_message(KnowledgeMessageKey::paragraph_unit), l.paragraph_start, l.paragraph_end);
      }
      std::string joined;
      for (const std::string& heading : l.heading_path) {
        if (!joined.empty()) joined += " / ";
        joined += heading;
      }
      return joined;
    }
    std::optional<std::string> operator()(const TextLinesLocator& l) const {
      return range_label(user_message(KnowledgeMessageKey::line_unit), l.start, l.end);
    }
    std::optional<std::string> operator()(const CsvRowsLocator& l) const {
      return range_label(user_message(KnowledgeMessageKey::line_unit), l.start, l.end);
    }
    std::optional<std::string> operator()(const XlsxRowsLocator& l) const {
      return user_message_with(KnowledgeMessageKey::sheet_quoted_before_range,
                               {l.sheet, range_label(user_message(KnowledgeMessageKey::line_unit), l.start, l.end)});
    }
    std::optional<std::string> operator()(const UnavailableLocator&) const { return std::nullopt; }
  };
  return std::visit(Labeler{}, locator.value());
}

std::vector<KnowledgeSearchHit> shape_search_hits(const std::vector<RetrievalHit>& hits,
                                                  const std::vector<ListedOrigin>& listed,
                                                  const std::function<bool(const std::string&)>& still_active) {
  std::vector<KnowledgeSearchHit> shaped;
  std::size_t total = 0;
  for (const RetrievalHit& hit : hits) {
    // Asked for each hit that has an id, so a document no longer active drops out here and its
    // hits use none of the budget.
    if (!hit.doc_id || !still_active(*hit.doc_id)) continue;
    KnowledgeSearchHit out;
    out.doc_id = *hit.doc_id;
    out.origin = "file";
    for (const ListedOrigin& entry : listed) {
      if (entry.doc_id == out.doc_id) {
        out.origin = entry.origin;
        break;
      }
    }
    std::string source;
    if (const auto& excerpt = hit.source_reference) {
      out.locator_label = source_locator_label(excerpt->locator);
      // Only text locators give line numbers; the other kinds are told by their label alone.
      if (const auto* lines = std::get_if<TextLinesLocator>(&excerpt->locator.value())) {
        out.start_line = std::min(lines->start, kMaxLine);
        out.end_line = std::min(lines->end, kMaxLine);
      }
      out.locator_unavailable = excerpt->locator_unavailable || excerpt->locator.is_unavailable();
      source = excerpt->preview.empty() ? truncate_chars_with_ellipsis(hit.text, kSnippetChars) : excerpt->preview;
      out.basename = excerpt->display_name;
    } else {
      source = truncate_chars_with_ellipsis(hit.text, kSnippetChars);
      out.basename = hit.filename.value_or("document");
    }
    // This cut is for a preview, which may be longer; hit text already cut above comes out the
    // same, its ellipsis replaced by another.
    out.snippet = truncate_chars_with_ellipsis(source, kSnippetChars);
    const std::size_t count = count_chars(out.snippet);
    // Stops rather than skips, so a shorter hit further down never takes the place of an earlier
    // one. Nine cut snippets of 2,001 characters make 18,009; a tenth would make 20,010, so it and
    // everything after it are left out.
    if (total + count > kSearchBudgetChars) break;
    total += count;
    shaped.push_back(std::move(out));
  }
  return shaped;
}

KnowledgeSearchResult to_search_result(const KnowledgeSearchOutcome& outcome) {
  KnowledgeSearchResult result;
  result.no_evidence = outcome.no_evidence;
  result.conflict_detection = outcome.conflict_detection;
  // Counts the shaped hits, while the document count comes ready-made from the outcome.
  result.fragment_count = clamp_count(outcome.hits.size());
  result.document_count = clamp_count(outcome.document_count);
  for (const KnowledgeSearchHit& hit : outcome.hits) {
    result.hits.push_back(
        SearchHit::from_ranked(hit.basename, hit.locator_label, hit.locator_unavailable, hit.snippet, hit.origin));
  }
  return result;
}

}  // namespace ombrix::knowledge
