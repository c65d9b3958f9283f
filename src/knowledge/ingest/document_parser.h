#pragma once
// The parts of document parsing that need neither a converter nor the
// network: the language, file-type and PDF page gates, and the Markdown,
// text and CSV path.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/ingest/refusal.h"
#include "knowledge/ingest/source_map.h"

namespace ombrix::knowledge {

inline constexpr std::size_t kMaxPdfPages = 500;

// A failed parse: coded (a six-digit code) or plain.
struct ParseError {
  std::optional<std::string> code;
  std::string message;  // English, for the runtime log
  // What the user is told (refusal_reason.h); Unreadable for a failure that
  // is no limit or refused construct.
  Refusal refusal = {};

  // The code, or "INTERNAL" for a plain error.
  std::string_view code_or_internal() const { return code ? std::string_view(*code) : "INTERNAL"; }
};

struct ParsedDocument {
  std::string text;                     // segment texts joined with one line feed
  std::vector<ParsedSegment> segments;  // never empty
  std::string parse_engine;             // "local", "local-pdf", "mineru" or the converter's label
  std::string language;                 // "ch" or "en"

  static ParsedDocument make(std::vector<ParsedSegment> segments, std::string parse_engine, std::string language);
};

// "ch" for no hint or "zh"; "ch" and "en" kept; anything else is refused
// with "141004" after a warning naming the rejected text.
Result<std::string, ParseError> normalize_mineru_language(const std::optional<std::string>& hint);

// Whether the name, ASCII letters lower-cased, ends with an accepted suffix.
bool is_supported_document_name(std::string_view file_name);

// Whether the name is a Markdown, text or CSV file, which is always read
// locally.
bool is_text_document_name(std::string_view file_name);

// The text after the last "." of the name, ASCII letters lower-cased, or
// empty when there is no ".".
std::string lowercase_extension(std::string_view file_name);

// Places in the raw bytes where "/Type" is followed by "/Page" or " /Page"
// and no further letter; page-tree nodes ("/Pages") are not counted.
std::size_t count_pdf_pages(std::string_view bytes);

// Refuses a PDF of more than 500 counted pages with "141003".
Status<ParseError> check_pdf_page_limit(std::string_view bytes);

// The page-limit refusal ("141003", with a warning event), for a PDF whose
// pages were counted by the gate or by a converter.
ParseError pdf_page_limit_refusal(std::size_t pages, std::size_t max_pages);

// The gates that run before any extraction, in order: language, file type,
// PDF page limit. Returns the normalised language.
Result<std::string, ParseError> check_parse_gates(std::string_view bytes, std::string_view file_name,
                                                  const std::optional<std::string>& language);

// The refusal parse_text_document gives bytes that are not UTF-8.
Status<ParseError> check_text_document_utf8(std::string_view bytes);

// How parse_text_document cuts a file of this name: CSV records or lines.
TextSegmentScanner::Kind text_document_segment_kind(std::string_view file_name);

// A Markdown, text or CSV file as line or record segments, parse engine
// "local"; bytes that are not UTF-8 are refused with a plain error.
Result<ParsedDocument, ParseError> parse_text_document(std::string_view bytes, std::string_view file_name,
                                                       std::string language);

}  // namespace ombrix::knowledge
