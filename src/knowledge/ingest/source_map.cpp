#include "knowledge/ingest/source_map.h"

#include <algorithm>
#include <limits>

#include "core/utf8.h"

namespace ombrix::knowledge {
namespace {

// Line and row numbers stop at the largest value rather than wrap to 0.
std::uint32_t next_number(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

JoinedSegments join_segments_with_source_spans(const std::vector<ParsedSegment>& segments) {
  return {joined_segment_text(segments), segment_spans(segments)};
}

std::string joined_segment_text(const std::vector<ParsedSegment>& segments) {
  std::size_t size = segments.empty() ? 0 : segments.size() - 1;
  for (const auto& segment : segments) size += segment.text.size();
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += segments[i].text;
  }
  return text;
}

std::vector<SegmentSpan> segment_spans(const std::vector<ParsedSegment>& segments) {
  std::vector<SegmentSpan> spans;
  spans.reserve(segments.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) ++at;
    const auto start = at;
    at += segments[i].text.size();
    spans.push_back({start, at, segments[i].locator});
  }
  return spans;
}

std::vector<ParsedSegment> text_line_segments(std::string_view text) {
  const std::string normalised = crlf_to_lf(text);
  const std::string_view rest(normalised);
  std::vector<ParsedSegment> segments;
  std::uint32_t line = 0;
  std::size_t begin = 0;
  while (true) {
    const auto feed = rest.find('\n', begin);
    line = next_number(line);
    segments.push_back({std::string(rest.substr(begin, feed - begin)), TextLinesLocator{line, line}});
    if (feed == std::string_view::npos) break;
    begin = feed + 1;
  }
  return segments;
}

std::vector<ParsedSegment> csv_row_segments(std::string_view text) {
  std::vector<ParsedSegment> segments;
  std::string row;
  std::uint32_t number = 0;
  auto end_row = [&] {
    while (!row.empty() && row.back() == '\r') row.pop_back();
    number = next_number(number);
    segments.push_back({std::move(row), CsvRowsLocator{number, number}});
    row.clear();
  };
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool has_next = i + 1 < text.size();
    if (c == '"') {
      row.push_back('"');
      if (!quoted) {
        quoted = true;
      } else if (has_next && text[i + 1] == '"') {
        ++i;  // a doubled quote inside quotes is one quote and stays quoted
      } else {
        quoted = false;
      }
    } else if (quoted || (c != '\n' && c != '\r')) {
      row.push_back(c);
    } else {
      if (c == '\r' && has_next && text[i + 1] == '\n') ++i;
      end_row();
    }
  }
  if (!row.empty() || segments.empty()) end_row();
  return segments;
}

bool TextSegmentScanner::scan(SegmentSink& sink, std::size_t bytes) {
  if (done_) return false;
  const std::size_t until = std::min(text_.size(), at_ + std::max<std::size_t>(bytes, 1));
  if (kind_ == Kind::TextLines) {
    scan_lines(sink, until);
  } else {
    scan_csv(sink, until);
  }
  if (at_ < text_.size()) return true;
  done_ = true;
  if (kind_ == Kind::CsvRows) {
    // The returns held back at the text's end close its last record,
    // which keeps them off as a record always does.
    if (!any_) start_row(sink);
  } else if (!started_) {
    start_row(sink);  // a final line feed gives a final empty line
  }
  return false;
}

void TextSegmentScanner::start_row(SegmentSink& sink) {
  number_ = next_number(number_);
  if (kind_ == Kind::CsvRows) {
    sink.begin_segment(CsvRowsLocator{number_, number_});
  } else {
    sink.begin_segment(TextLinesLocator{number_, number_});
  }
  started_ = true;
  any_ = true;
}

// Lines as text_line_segments cuts them: CR LF read as LF, a lone CR kept.
void TextSegmentScanner::scan_lines(SegmentSink& sink, std::size_t until) {
  while (at_ < until) {
    if (!started_) start_row(sink);
    std::size_t run = at_;
    while (run < until && text_[run] != '\n' && !(text_[run] == '\r' && run + 1 < text_.size() && text_[run + 1] == '\n')) {
      ++run;
    }
    if (run > at_) sink.append(text_.substr(at_, run - at_));
    at_ = run;
    if (at_ >= until) break;
    at_ += text_[at_] == '\r' ? 2 : 1;
    started_ = false;
  }
}

// Records as csv_row_segments cuts them: quoted line breaks kept inside
// the record, a doubled quote inside quotes read as one, quotes left in
// place, CR LF, LF or CR ending a record outside quotes.
void TextSegmentScanner::scan_csv(SegmentSink& sink, std::size_t until) {
  auto release_returns = [&] {
    for (; held_returns_ > 0; --held_returns_) sink.append("\r");
  };
  while (at_ < until) {
    const char c = text_[at_];
    const bool has_next = at_ + 1 < text_.size();
    if (!quoted_ && (c == '\n' || c == '\r')) {
      if (!started_) start_row(sink);
      at_ += c == '\r' && has_next && text_[at_ + 1] == '\n' ? 2 : 1;
      started_ = false;
      continue;
    }
    if (!started_) start_row(sink);
    if (c == '\r') {
      ++held_returns_;  // inside quotes; dropped if the text ends here
      ++at_;
      continue;
    }
    release_returns();
    if (c == '"') {
      sink.append("\"");
      if (!quoted_) {
        quoted_ = true;
      } else if (has_next && text_[at_ + 1] == '"') {
        ++at_;
      } else {
        quoted_ = false;
      }
      ++at_;
      continue;
    }
    std::size_t run = at_;
    while (run < until && text_[run] != '"' && text_[run] != '\r' && (quoted_ || text_[run] != '\n')) ++run;
    sink.append(text_.substr(at_, run - at_));
    at_ = run;
  }
}

std::vector<ParsedSegment> pdf_page_segments(const std::vector<std::string>& page_texts) {
  if (page_texts.empty()) return {ParsedSegment{}};
  std::vector<ParsedSegment> segments;
  std::uint32_t page = 0;
  for (const auto& text : page_texts) {
    page = next_number(page);
    segments.push_back({text, PdfPagesLocator{page, page}});
  }
  return segments;
}

SourceLocator locator_for_range(const std::vector<SegmentSpan>& spans, std::size_t start, std::size_t end) {
  // Spans are in order and apart, so their ends only grow: every chunk of a
  // document asks, and a walk over all spans per chunk would make a file of
  // a million lines cost a million times a million steps.
  auto span = std::partition_point(spans.begin(), spans.end(),
                                   [start](const SegmentSpan& candidate) { return candidate.end <= start; });
  std::optional<SourceLocator> merged;
  for (; span != spans.end() && span->start < end; ++span) {
    if (!(span->start < end && start < span->end)) continue;
    merged = merged ? SourceLocator::merge(*merged, span->locator) : span->locator;
  }
  return merged.value_or(SourceLocator{});
}

std::optional<std::pair<std::size_t, std::size_t>> trimmed_span_bounds(std::string_view text, std::size_t start,
                                                                       std::size_t end) {
  if (!(start < end && end <= text.size())) return std::nullopt;
  const auto slice = text.substr(start, end - start);
  const auto trimmed = trim_unicode_white_space(slice);
  if (trimmed.empty()) return std::nullopt;
  const auto first = start + static_cast<std::size_t>(trimmed.data() - slice.data());
  return std::pair{first, first + trimmed.size()};
}

void assign_chunk_locators(std::vector<ChunkRecord>& chunks, std::string_view text,
                           const std::vector<SegmentSpan>& spans) {
  std::size_t cursor = 0;
  for (auto& chunk : chunks) {
    auto at = text.find(chunk.text, cursor);
    if (at != std::string_view::npos) {
      cursor = at;
    } else {
      at = text.find(chunk.text);
    }
    chunk.source_locator = at == std::string_view::npos ? SourceLocator{}
                                                        : locator_for_range(spans, at, at + chunk.text.size());
  }
}

}  // namespace ombrix::knowledge
