#pragma once
// A document's segments and joined text as the index writer reads them a
// stretch at a time: from a parsed document's text and spans, or scanned
// from a text or CSV file's bytes, which a mapped file gives back to the
// system behind the scan. Not thread-safe; the text, spans and bytes must
// outlive the feeds and pieces made from them.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/file_bytes.h"
#include "core/result.h"
#include "knowledge/ingest/document_parser.h"
#include "knowledge/ingest/source_map.h"
#include "knowledge/store/rag_store.h"

namespace ombrix::knowledge {

// The text fed to a sink at a time.
inline constexpr std::size_t kSegmentFeedBytes = std::size_t{1} << 20;

// Hands a document's segments to a sink a stretch at a time; a reader asks
// for a fresh one for each pass over the document.
class SegmentFeed {
 public:
  virtual ~SegmentFeed() = default;
  // False once every segment is handed out.
  virtual bool feed(SegmentSink& sink) = 0;
};

// The segments of a parsed document, from its joined text and spans; no
// spans hand out the text as it is.
class ParsedSegmentFeed final : public SegmentFeed {
 public:
  ParsedSegmentFeed(std::string_view text, const std::vector<SegmentSpan>& spans) : text_(text), spans_(spans) {}
  bool feed(SegmentSink& sink) override;

 private:
  std::string_view text_;
  const std::vector<SegmentSpan>& spans_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
  bool begun_ = false;
  bool done_ = false;
};

// The lines or records of a text file, scanned from its bytes; the pages
// the scan has passed are released (FileBytes::release).
class ScannedSegmentFeed final : public SegmentFeed {
 public:
  ScannedSegmentFeed(const FileBytes& bytes, TextSegmentScanner::Kind kind)
      : bytes_(bytes), scanner_(bytes.view(), kind) {}
  bool feed(SegmentSink& sink) override;

 private:
  const FileBytes& bytes_;
  TextSegmentScanner scanner_;
  std::size_t released_ = 0;
};

// The joined text of a feed's segments (one line feed between neighbours,
// as joined_segment_text gives it), in pieces: one pass on construction
// measures it, and each write_to is a pass of a fresh feed.
class FeedSourceText final : public SourceTextPieces {
 public:
  explicit FeedSourceText(std::function<std::unique_ptr<SegmentFeed>()> open_feed);
  std::size_t size() const override { return size_; }
  Status<std::string> write_to(const std::function<Status<std::string>(std::string_view)>& write) const override;

 private:
  std::function<std::unique_ptr<SegmentFeed>()> open_feed_;
  std::size_t size_ = 0;
};

// A text held whole, in pieces of kSegmentFeedBytes.
class WholeSourceText final : public SourceTextPieces {
 public:
  explicit WholeSourceText(std::string_view text) : text_(text) {}
  std::size_t size() const override { return text_.size(); }
  Status<std::string> write_to(const std::function<Status<std::string>(std::string_view)>& write) const override;

 private:
  std::string_view text_;
};

// check_text_document_utf8 a stretch at a time, releasing what it has
// checked: the same verdict and message.
Status<ParseError> check_text_utf8_in_pieces(const FileBytes& bytes);

}  // namespace ombrix::knowledge
