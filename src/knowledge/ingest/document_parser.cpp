/*
 * Decides whether a document may be parsed and turns text files into segments. The gates settle
 * the language hint, then the file name, then the page count of a PDF, and stop at the first
 * refusal. The text path checks the encoding before it cuts the bytes into lines or CSV records,
 * and ParsedDocument::make joins the segments into the full text. Failures travel back as
 * ParseError values; language and page-limit refusals are also logged as warnings.
 */
#include "knowledge/ingest/document_parser.h"

#include <algorithm>
#include <array>

#include "core/event_log.h"
#include "core/utf8.h"

namespace ombrix::knowledge {
namespace {

constexpr std::string_view kTarget = "rag_engine::ingestion::parser";
constexpr std::string_view kTypeGateMessage =
    "first-release Knowledge parsers accept PDF, DOCX, XLSX, PPTX, EPUB, Markdown, TXT, and CSV only";
constexpr std::array<std::string_view, 9> kSupportedSuffixes = {".md",   ".markdown", ".txt",  ".pdf", ".docx",
                                                                ".csv",  ".xlsx",     ".pptx", ".epub"};
constexpr std::array<std::string_view, 4> kTextSuffixes = {".md", ".markdown", ".txt", ".csv"};

void log_parser_warning(std::string_view message, std::vector<EventField> fields) {
  fields.push_back(EventField{"target", std::string(kTarget)});
  log_event(EventLevel::Warn, message, std::move(fields));
}

Err<ParseError> coded(std::string code, std::string message) {
  return make_err(ParseError{std::move(code), std::move(message)});
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
bool ends_with_any(std::string_view file_name, const std::array<std::string_view, N>& suffixes) {
  const auto lowered = ascii_lower(file_name);
  return std::any_of(suffixes.begin(), suffixes.end(), [&](auto suffix) { return lowered.ends_with(suffix); });
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a sequence starting at `i` stops being UTF-8: the length of its
// ill-formed prefix, or nothing when the text ends inside a sequence that
// was well-formed so far.
std::optional<std::size_t> invalid_prefix_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  // Bounds for the second byte only; later bytes may be 0x80 to 0xBF. The tighter bounds shut out
  // overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(text[i + k]);
    const bool fits = k == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
    // The bytes before k did fit, so they form the bad prefix: E2 82 41 gives 2, and E2 41 gives
    // 1.
    if (!fits) return k;
  }
  return 1;  // not reached for a sequence utf8_sequence_length refused
}

std::string describe_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // A width of 0 marks a sequence that is not well-formed; only then is the slower diagnosis
    // needed. The index reported is a byte offset.
    const auto width = utf8_sequence_length(text, i);
    if (width != 0) {
      i += width;
      continue;
    }
    const auto bad = invalid_prefix_length(text, i);
    if (!bad) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(*bad) + " bytes from index " + std::to_string(i);
  }
  return "valid utf-8";
}

}  // namespace

ParsedDocument ParsedDocument::make(std::vector<ParsedSegment> segments, std::string parse_engine,
                                    std::string language) {
  // Keeps the rule that segments is never empty, even for an empty file: one default segment
  // stands in.
  if (segments.empty()) segments.push_back(ParsedSegment{});
  // The join has to come before the segments are moved into the result.
  auto text = joined_segment_text(segments);
  return {std::move(text), std::move(segments), std::move(parse_engine), std::move(language)};
}

Result<std::string, ParseError> normalize_mineru_language(const std::optional<std::string>& hint) {
  if (!hint || *hint == "zh" || *hint == "ch") return std::string("ch");
  if (*hint == "en") return std::string("en");
  log_parser_warning("unsupported MinerU language", {{"language_validation_failed", *hint}});
  return coded("141004", "unsupported MinerU language");
}

bool is_supported_document_name(std::string_view file_name) {
  return file_name.size() > 2 && ends_with_any(file_name, kSupportedSuffixes);
}

bool is_text_document_name(std::string_view file_name) { return ends_with_any(file_name, kTextSuffixes); }

std::string lowercase_extension(std::string_view file_name) {
  // A name that ends in "." also gives empty text, because substr may start exactly at the end.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii_lower(file_name.substr(dot + 1));
}

std::size_t count_pdf_pages(std::string_view bytes) {
  // The shortest match, "/Type/Page", is 10 bytes long, so fewer bytes cannot hold a page.
  if (bytes.size() < 10) return 0;
  std::size_t pages = 0;
  for (auto at = bytes.find("/Type"); at != std::string_view::npos; at = bytes.find("/Type", at + 5)) {
    auto name = at + 5;
    // One space at most is skipped, so "/Type /Page" counts, but two spaces or a line break
    // between the names do not.
    if (name < bytes.size() && bytes[name] == ' ') ++name;
    if (bytes.substr(name, 5) != "/Page") continue;
    const auto after = name + 5;
    // The letter test tells "/Page" from "/Pages": with "/Type/Pages" the byte after the match is
    // 's' and nothing is counted. A match that ends the input counts, and the size test must come
    // first to keep the index in range.
    if (after == bytes.size() || !is_ascii_letter(bytes[after])) ++pages;
  }
  return pages;
}

ParseError pdf_page_limit_refusal(std::size_t pages, std::size_t max_pages) {
  log_parser_warning("PDF exceeds page limit", {{"pages", std::to_string(pages)}, {"max", std::to_string(max_pages)}});
  return ParseError{"141003", "PDF has " + std::to_string(pages) + " pages, max " + std::to_string(max_pages),
                    {.kind = RefusalKind::PdfTooManyPages, .limit = max_pages, .size = pages}};
}

Status<ParseError> check_pdf_page_limit(std::string_view bytes) {
  const auto pages = count_pdf_pages(bytes);
  // The limit is inclusive: 500 pages pass, 501 are refused.
  if (pages <= kMaxPdfPages) return Unit{};
  return make_err(pdf_page_limit_refusal(pages, kMaxPdfPages));
}

Result<std::string, ParseError> check_parse_gates(std::string_view bytes, std::string_view file_name,
                                                  const std::optional<std::string>& language) {
  auto normalised = normalize_mineru_language(language);
  // The language is checked first, so a bad hint is reported even when the file type would be
  // refused too.
  if (!normalised) return normalised;
  if (!is_supported_document_name(file_name)) {
    return make_err(ParseError{"151002", std::string(kTypeGateMessage), {.kind = RefusalKind::UnsupportedType}});
  }
  // Only names ending in ".pdf", in any ASCII case, have their bytes scanned. For other types the
  // bytes play no part in the gates.
  if (ascii_lower(file_name).ends_with(".pdf")) {
    if (auto limit = check_pdf_page_limit(bytes); !limit) return make_err(std::move(limit).error());
  }
  return normalised;
}

Status<ParseError> check_text_document_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return Unit{};
  // No code is set, so code_or_internal gives "INTERNAL"; the refusal kind is what tells this
  // failure apart.
  return make_err(ParseError{std::nullopt, "text document is not valid UTF-8: " + describe_invalid_utf8(bytes),
                             {.kind = RefusalKind::TextNotUtf8}});
}

TextSegmentScanner::Kind text_document_segment_kind(std::string_view file_name) {
  return ascii_lower(file_name).ends_with(".csv") ? TextSegmentScanner::Kind::CsvRows
                                                  : TextSegmentScanner::Kind::TextLines;
}

Result<ParsedDocument, ParseError> parse_text_document(std::string_view bytes, std::string_view file_name,
                                                       std::string language) {
  // The encoding is checked before segmentation, so the segmenters receive only valid UTF-8. The
  // language is stored as given; it is check_parse_gates that normalises a hint.
  if (auto valid = check_text_document_utf8(bytes); !valid) return make_err(std::move(valid).error());
  auto segments = text_document_segment_kind(file_name) == TextSegmentScanner::Kind::CsvRows
                      ? csv_row_segments(bytes)
                      : text_line_segments(bytes);
  return ParsedDocument::make(std::move(segments), "local", std::move(language));
}

}  // namespace ombrix::knowledge
