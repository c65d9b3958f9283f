#pragma once
// The reading windows of the knowledge read tool and the caps on what the
// knowledge tools answer. A document is read one window at a time: one page,
// up to four paragraphs, the first characters, or a range of at most 500
// lines of its normalised text; every window is cut to a character budget
// and split into fragments so that a client never gets more than 32 KiB.
// Characters are Unicode scalar values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "knowledge/service/service_ports.h"
#include "wire_records/mcp_tool_inputs.h"

namespace ombrix::mcp {

inline constexpr std::string_view kSourceBoundary = "---SOURCE_BOUNDARY---";
inline constexpr std::size_t kToolJsonCap = 32768;
inline constexpr std::size_t kReadFragmentsJsonCap = 24576;
inline constexpr std::size_t kMaxReadFragments = 8;
inline constexpr std::size_t kReadPieceChars = 500;
inline constexpr std::size_t kLineFragmentChars = 2000;
inline constexpr std::size_t kDefaultReadBudget = 4000;
inline constexpr std::int64_t kMaxLineWindowSpan = 500;
inline constexpr std::uint64_t kMaxReportedLine = 2147483647;

using SourceChunk = ombrix::knowledge::SourceChunk;

struct ReadFragment {
  std::string snippet;
  std::optional<std::string> locator;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;
};

struct ReadWindow {
  std::vector<ReadFragment> fragments;
  bool complete = false;
};

struct LineWindow {
  std::int64_t start_line = 1;
  std::int64_t end_line = 1;
};

// Nothing when the input asks for no line window.
Result<std::optional<LineWindow>, ErrorEnvelope> validate_line_window(const knowledge::ReadInput& input);

// "char_limit" clamped to 1..4000, 4000 when absent.
std::size_t read_char_budget(std::optional<std::int32_t> char_limit);

// Lines split at every line feed; the part after the last one is a line too.
std::uint64_t count_text_lines(std::string_view text);

// The page, paragraph or character window the input selects (page before
// paragraph before character), over chunks in chunk order.
Result<ReadWindow, ErrorEnvelope> chunk_window(const std::vector<SourceChunk>& chunks,
                                               const knowledge::ReadInput& input);

// The line window over the normalised text; `budget` as read_char_budget.
ReadWindow line_window(std::string_view text, const LineWindow& window, std::size_t budget);

// The refusal of a line window for a document located otherwise; nothing
// for "text_lines". `kind` absent: no normalised text is stored.
std::optional<ErrorEnvelope> line_window_refusal(const std::optional<std::string>& kind);

// The read result with its three caps (8 fragments, 24 KiB of fragments,
// 32 KiB in all).
Result<nlohmann::json, ErrorEnvelope> read_result_json(std::string_view doc_id, std::string_view basename,
                                                       std::optional<std::uint64_t> total_lines,
                                                       const ReadWindow& window);

// The value itself when its compact text is at most 32 KiB.
Result<nlohmann::json, ErrorEnvelope> cap_tool_result(nlohmann::json value);

}  // namespace ombrix::mcp
