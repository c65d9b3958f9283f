#pragma once
// The default idea-block extraction template: its task line, the two
// inputs, the rules, the reply format and the context and target blocks
// with their "{context}" and "{target}" placeholders, lines ended by CR LF.
// The configuration writes it into the prompts folder; extraction reads
// that file afresh for every window, so a user's edit takes effect at once.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ombrix::knowledge {

inline constexpr std::string_view kIdeaBlockPromptFileName = "ideablock_extract.txt";

extern const std::string_view kDefaultIdeaBlockPrompt;

// Replaces the file at `path` with the default template, atomically.
Status<std::string> write_default_ideablock_prompt(const std::filesystem::path& path);

}  // namespace ombrix::knowledge
