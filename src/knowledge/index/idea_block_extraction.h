#pragma once
// One level-2 window through the chat model: the template filled with the
// window's target and neighbour context, up to the window's attempt budget
// (failed requests and unreadable replies draw on the same budget, with a
// doubling wait between attempts), then at most five leaves of the reply's
// distinct blocks, or the window's own text. Only a refused first-send
// consent leaves as an error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "knowledge/index/idea_leaf.h"
#include "knowledge/ingest/ingest_llm_config.h"
#include "knowledge/ingest/window_batch.h"
#include "knowledge/providers/llm_client.h"

namespace ombrix::knowledge {

inline constexpr std::size_t kMaxLeavesPerWindow = 5;
inline constexpr std::uint32_t kIdeaBlockMaxTokens = 1536;

struct IdeaBlockSettings {
  std::string model;
  std::filesystem::path prompt_path;  // read afresh for every window
  std::chrono::seconds timeout{180};  // one chat request
  std::uint64_t max_attempts = 2;     // the window's budget; 0 counts as 1
  bool leaf_metadata_lines = false;

  static IdeaBlockSettings from_ingest(const IngestLlmConfig& ingest, std::filesystem::path prompt_path);
  LeafSettings leaf() const { return LeafSettings{model, leaf_metadata_lines}; }
};

// `first` and `second` joined by one line feed; the non-empty one alone.
std::string join_with_line_feed(std::string_view first, std::string_view second);

// The template with "{context}" replaced first, then "{target}" (so a
// "{target}" inside the context is replaced too).
std::string fill_ideablock_prompt(std::string_view prompt_template, std::string_view context, std::string_view target);

// Extracted (leaves of the reply, or of the window's own text when the reply
// held no usable block), FellBack (every attempt failed or the template was
// unreadable) or Failed (the consent refusal, unchanged).
boost::asio::awaitable<WindowOutcome> extract_idea_blocks(const IdeaBlockWindow& window,
                                                          const std::vector<std::string>& document_tags,
                                                          const LlmClient& llm, const IdeaBlockSettings& settings);

// The extraction the chunking pipeline drives, bound to one client and its
// settings; both must outlive it.
class LlmIdeaBlockExtractor final : public IdeaBlockExtractor {
 public:
  LlmIdeaBlockExtractor(const LlmClient& llm, IdeaBlockSettings settings)
      : llm_(llm), settings_(std::move(settings)) {}
  boost::asio::awaitable<WindowOutcome> extract(const IdeaBlockWindow& window,
                                                const std::vector<std::string>& tags) const override;
  std::vector<IdeaLeaf> original_text_leaves(const IdeaBlockWindow& window,
                                             const std::vector<std::string>& tags) const override;

 private:
  const LlmClient& llm_;
  IdeaBlockSettings settings_;
};

}  // namespace ombrix::knowledge
