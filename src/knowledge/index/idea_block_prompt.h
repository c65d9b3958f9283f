#pragma once
// The default idea-block extraction template: its task line, the two
// inputs, the rules, the reply format and the context and target blocks
// with their "{context}" and "{target}" placeholders, lines ended by CR LF.
// The configuration writes it into the prompts folder; extraction reads
// that file afresh for every window, so a user's edit takes effect at once.

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ombrix::knowledge {

// The section headings the default prompts share, so that a reworded
// heading reads the same in every prompt file.
inline constexpr std::string_view kPromptRulesHeading = "规则：\r\n";
inline constexpr std::string_view kPromptReplyFormatHeading = "输出格式：\r\n";

// The parts, joined at compile time into one text of static storage; for
// prompts built around the shared headings.
template <const std::string_view&... Parts>
class JoinedPromptText {
  static constexpr std::size_t kSize = (Parts.size() + ...);
  static constexpr std::array<char, kSize> kChars = [] {
    std::array<char, kSize> chars{};
    auto at = chars.begin();
    ((at = std::copy(Parts.begin(), Parts.end(), at)), ...);
    return chars;
  }();

 public:
  static constexpr std::string_view text{kChars.data(), kSize};
};

inline constexpr std::string_view kIdeaBlockPromptFileName = "ideablock_extract.txt";

extern const std::string_view kDefaultIdeaBlockPrompt;

// Replaces the file at `path` with the default template, atomically.
Status<std::string> write_default_ideablock_prompt(const std::filesystem::path& path);

}  // namespace ombrix::knowledge
