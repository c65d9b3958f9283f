#pragma once
// Reading the model's idea-block reply: decoding with the lenient JSON
// cleaning of model answers, dropping empty answers and page chrome, and
// collapsing near-duplicates so that each knowledge point yields one leaf,
// the richer of two similar blocks winning. All pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/providers/wire_records.h"

namespace ombrix::knowledge {

// The usable blocks of a reply, in reply order (possibly none); or
// "IdeaBlock JSON decode failed: …" when it is neither a block list nor one
// block.
Result<std::vector<IdeaBlock>, std::string> parse_ideablock_reply(std::string_view reply);

// Navigation, feedback or recommendation text without a word of substance.
bool is_low_value_block(const IdeaBlock& block);

// Answer length (up to 240 characters), example and detail markers, and
// the number of keywords and entities (up to 5 each).
std::uint32_t ideablock_richness_score(const IdeaBlock& block);

// Near-duplicates collapsed, the strictly richer block taking the earlier
// one's place; survivors in first-appearance order.
std::vector<IdeaBlock> dedupe_ideablocks(std::vector<IdeaBlock> blocks);

// A keyword or entity as a tag value: trimmed, ASCII letters, digits, "-"
// and "." kept, white space to "-", anything else to "_", then "_" and "-"
// stripped from both ends. Case is kept.
std::string normalize_tag_value(std::string_view value);

// Only the Unicode letters and digits of the text, lower-cased.
std::string normalize_similarity_text(std::string_view text);

}  // namespace ombrix::knowledge
