#pragma once
// Idea-block extraction for every level-2 window of one document: short
// windows skip the model, at most `ideablock_concurrency` extractions run at
// once, and three failures in a row stop new model calls (the breaker), the
// windows never started getting their original-text leaves instead.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "knowledge/ingest/ingest_llm_config.h"
#include "ports/rag_error.h"
#include "knowledge/providers/wire_records.h"

namespace ombrix::knowledge {

struct IdeaBlockWindow {
  std::string context_before;  // tail of the previous window of the same level-1 section
  std::string target;          // the level-2 window itself
  std::string context_after;   // head of the next window of the same level-1 section
  bool operator==(const IdeaBlockWindow&) const = default;
};

// One level-3 leaf: the idea block it came from, its text and its tags.
struct IdeaLeaf {
  IdeaBlock idea_block;
  std::string text;
  std::vector<std::string> tags;
  bool operator==(const IdeaLeaf&) const = default;
};

struct WindowOutcome {
  enum class Kind {
    Extracted,  // the model's answer was read (the leaves may be empty)
    FellBack,   // extraction failed; the leaves are the original-text ones
    Failed,     // an error that ends the ingest, such as a consent refusal
  };
  Kind kind = Kind::Extracted;
  std::vector<IdeaLeaf> leaves;
  RagError error;  // Failed only
};

// Idea-block extraction: the chat client and the settings are bound in by
// whoever makes it; the tags are the document's.
class IdeaBlockExtractor {
 public:
  virtual ~IdeaBlockExtractor() = default;
  // One window through the model within its own attempts and time limit.
  // May be cancelled at any await point. The window outlives the call.
  virtual boost::asio::awaitable<WindowOutcome> extract(const IdeaBlockWindow& window,
                                                        const std::vector<std::string>& tags) const = 0;
  // The leaves made from the window's own text, without a model call; empty
  // for low-value page chrome.
  virtual std::vector<IdeaLeaf> original_text_leaves(const IdeaBlockWindow& window,
                                                     const std::vector<std::string>& tags) const = 0;
};

// One list of leaves per window, in window order whatever the order in
// which extractions finish; or the error of a Failed outcome, after every
// other running extraction has been cancelled and has ended. Cancelling the
// batch cancels every running extraction and waits for them to end.
boost::asio::awaitable<Result<std::vector<std::vector<IdeaLeaf>>, RagError>> extract_window_batch(
    const std::vector<IdeaBlockWindow>& windows, const IdeaBlockExtractor& extractor,
    const IngestLlmConfig& settings, const std::vector<std::string>& tags);

}  // namespace ombrix::knowledge
