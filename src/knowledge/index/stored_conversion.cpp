/*
 * Turns a conversion into lines of text and back: form tag, engine, language, locator kind, text
 * check, span count, then one line per span. The encoder puts each span line through the decoder's
 * own reader before keeping it, and the decoder gives up at the first line that does not fit, so a
 * caller gets the whole conversion or nothing. The text travels separately and is matched by its
 * length and hash. The run note at the end is a form of its own.
 */
#include "knowledge/index/stored_conversion.h"

#include <charconv>
#include <cstdint>
#include <functional>

namespace ombrix::knowledge {
namespace {

// Raised whenever the form changes: a form this build cannot read only
// costs a resume its reuse.
constexpr std::string_view kFormTag = "conversion 1";

// The text's length and hash: one pass, no copy.
std::string text_check(std::string_view text) {
  // std::hash promises equal results only within one run of a program; a differing value makes
  // decoding return nothing, and the file is converted again.
  return std::to_string(text.size()) + ":" + std::to_string(std::hash<std::string_view>{}(text));
}

// Reads the stored form a line at a time.
class LineReader {
 public:
  explicit LineReader(std::string_view stored) : rest_(stored) {}
  std::optional<std::string_view> line() {
    const auto end = rest_.find('\n');
    // A last piece without its line feed is no line, so a form cut short is refused.
    if (end == std::string_view::npos) return std::nullopt;
    const auto taken = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return taken;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A decimal at the start of `text`, and what follows it.
std::optional<std::size_t> read_number(std::string_view& text) {
  std::size_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // No digit at the start, or a number too large for size_t, fails and leaves `text` as it was.
  if (failure != std::errc{}) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// "start end locator", the locator as SourceLocator::serialize writes it.
std::optional<SegmentSpan> read_span(std::string_view line) {
  SegmentSpan span;
  const auto start = read_number(line);
  if (!start || !line.starts_with(' ')) return std::nullopt;
  line.remove_prefix(1);
  const auto end = read_number(line);
  // An empty span, with end equal to start, is allowed. For "0 12 " and a locator, the numbers 0
  // and 12 are consumed with their spaces and the rest is the locator.
  if (!end || !line.starts_with(' ') || *end < *start) return std::nullopt;
  line.remove_prefix(1);
  auto locator = SourceLocator::from_json_content(line);
  if (!locator) return std::nullopt;
  span.start = *start;
  span.end = *end;
  span.locator = std::move(locator).value();
  return span;
}

bool single_line(std::string_view field) { return field.find('\n') == std::string_view::npos; }

}  // namespace

std::optional<std::string> encode_conversion(const ConvertedDocument& converted) {
  // Fields are told apart only by their line feeds, so one inside a field would shift every line
  // after it.
  if (!single_line(converted.parse_engine) || !single_line(converted.language)) return std::nullopt;
  std::string stored;
  stored.reserve(64 + converted.spans.size() * 48);
  stored.append(kFormTag).append("\n");
  stored.append(converted.parse_engine).append("\n");
  stored.append(converted.language).append("\n");
  stored.append(locator_kind_stored_text(converted.locator_kind)).append("\n");
  stored.append(text_check(converted.text)).append("\n");
  stored.append(std::to_string(converted.spans.size())).append("\n");
  for (const auto& span : converted.spans) {
    const std::string locator = span.locator.serialize();
    const std::string line = std::to_string(span.start) + " " + std::to_string(span.end) + " " + locator;
    // A locator must read back as it was: the resume's chunks carry it.
    const auto read = single_line(locator) ? read_span(line) : std::nullopt;
    // One span that fails drops the whole form, since a resume needs all of them.
    if (!read || read->locator != span.locator || span.end > converted.text.size()) return std::nullopt;
    stored.append(line).append("\n");
  }
  return stored;
}

std::optional<ConvertedDocument> decode_conversion(std::string_view stored, std::string text) {
  LineReader lines(stored);
  ConvertedDocument converted;
  const auto tag = lines.line();
  const auto engine = lines.line();
  const auto language = lines.line();
  const auto kind = lines.line();
  const auto check = lines.line();
  auto count_line = lines.line();
  if (!tag || *tag != kFormTag || !engine || !language || !kind || !check || !count_line) return std::nullopt;
  const auto locator_kind = locator_kind_from_stored_text(*kind);
  if (!locator_kind || *check != text_check(text)) return std::nullopt;
  const auto count = read_number(*count_line);
  // read_number has consumed the digits, so anything left, as in "3x", means a damaged line.
  if (!count || !count_line->empty()) return std::nullopt;
  // Each span takes one line of several bytes: a count past that is not
  // what was written.
  if (*count > stored.size()) return std::nullopt;
  converted.spans.reserve(*count);
  for (std::size_t at = 0; at < *count; ++at) {
    const auto line = lines.line();
    auto span = line ? read_span(*line) : std::nullopt;
    // Keeps every span inside the text, so later cuts by these offsets stay in range.
    if (!span || span->end > text.size()) return std::nullopt;
    converted.spans.push_back(std::move(*span));
  }
  // Lines beyond the announced count also refuse the form.
  if (!lines.done()) return std::nullopt;
  // Moved only now, because the check and the span bounds above still read `text`.
  converted.text = std::move(text);
  converted.locator_kind = *locator_kind;
  converted.parse_engine = std::string(*engine);
  converted.language = std::string(*language);
  return converted;
}

constexpr std::string_view kRunsNotePrefix = "runs ";

unsigned conversion_runs_in_note(std::string_view note) {
  if (!note.starts_with(kRunsNotePrefix)) return 1;
  note.remove_prefix(kRunsNotePrefix.size());
  unsigned runs = 0;
  const auto [end, error] = std::from_chars(note.data(), note.data() + note.size(), runs);
  // The number must fill the rest of the note and be above zero: "runs 2" gives 2, while "runs 2x"
  // and "runs 0" give 1.
  if (error != std::errc() || end != note.data() + note.size() || runs == 0) return 1;
  return runs;
}

// Writes the form conversion_runs_in_note reads; a count of 0 would read back as 1.
std::string conversion_runs_note(unsigned runs) { return std::string(kRunsNotePrefix) + std::to_string(runs); }

}  // namespace ombrix::knowledge
