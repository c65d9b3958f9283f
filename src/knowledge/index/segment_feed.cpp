#include "knowledge/index/segment_feed.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/utf8.h"

namespace ombrix::knowledge {

bool ParsedSegmentFeed::feed(SegmentSink& sink) {
  if (spans_.empty()) {
    if (!done_) sink.append(text_);
    done_ = true;
    return false;
  }
  if (next_ >= spans_.size()) return false;
  const auto& span = spans_[next_];
  if (!begun_) {
    sink.begin_segment(span.locator);
    at_ = span.start;
    begun_ = true;
  }
  const std::size_t take = std::min(kSegmentFeedBytes, span.end - at_);
  if (take > 0) sink.append(text_.substr(at_, take));
  at_ += take;
  if (at_ >= span.end) {
    ++next_;
    begun_ = false;
  }
  return next_ < spans_.size();
}

bool ScannedSegmentFeed::feed(SegmentSink& sink) {
  const bool more = scanner_.scan(sink, kSegmentFeedBytes);
  // The sink has copied what it keeps; the scanner looks one byte ahead at
  // most, and a released page it touches again is read back.
  const std::size_t scanned = more ? scanner_.scanned() : bytes_.size();
  bytes_.release(released_, scanned);
  released_ = scanned;
  return more;
}

namespace {

// Hands the joined text of the segments on as it comes.
class JoinedPieceSink final : public SegmentSink {
 public:
  explicit JoinedPieceSink(const std::function<Status<std::string>(std::string_view)>& write) : write_(write) {}
  void begin_segment(SourceLocator) override {
    if (any_) pass("\n");
    any_ = true;
  }
  void append(std::string_view piece) override { pass(piece); }
  Status<std::string> outcome = Unit{};

 private:
  void pass(std::string_view piece) {
    if (outcome) outcome = write_(piece);
  }
  const std::function<Status<std::string>(std::string_view)>& write_;
  bool any_ = false;
};

}  // namespace

FeedSourceText::FeedSourceText(std::function<std::unique_ptr<SegmentFeed>()> open_feed)
    : open_feed_(std::move(open_feed)) {
  (void)write_to([this](std::string_view piece) -> Status<std::string> {
    size_ += piece.size();
    return Unit{};
  });
}

Status<std::string> FeedSourceText::write_to(
    const std::function<Status<std::string>(std::string_view)>& write) const {
  JoinedPieceSink sink(write);
  const auto feed = open_feed_();
  while (feed->feed(sink) && sink.outcome) {
  }
  return sink.outcome;
}

Status<std::string> WholeSourceText::write_to(
    const std::function<Status<std::string>(std::string_view)>& write) const {
  for (std::size_t at = 0; at < text_.size(); at += kSegmentFeedBytes) {
    if (auto done = write(text_.substr(at, kSegmentFeedBytes)); !done) return done;
  }
  return Unit{};
}

Status<ParseError> check_text_utf8_in_pieces(const FileBytes& bytes) {
  const std::string_view text = bytes.view();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(text.size(), at + kSegmentFeedBytes);
    // Each stretch ends before a character's first byte, so no valid
    // character is cut; a run of more continuation bytes than a character
    // holds is invalid on either side of the cut.
    for (int back = 0; back < 3 && end < text.size() && end > at + 1 &&
                       (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U;
         ++back) {
      --end;
    }
    const bool valid = is_valid_utf8(text.substr(at, end - at));
    bytes.release(at, end);
    // The message describes the first fault in the whole text.
    if (!valid) return check_text_document_utf8(text);
    at = end;
  }
  return Unit{};
}

}  // namespace ombrix::knowledge
