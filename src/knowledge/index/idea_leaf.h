#pragma once
// Level-3 leaves: the text that is embedded and indexed for one idea block,
// its tags, and the leaf made from a window's own text when the model gives
// nothing usable (front matter and metadata lines removed, page chrome
// refused).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/ingest/window_batch.h"
#include "knowledge/providers/wire_records.h"

namespace ombrix::knowledge {

inline constexpr std::size_t kMaxLeafBytes = 4096;
inline constexpr std::size_t kMaxLeafTags = 32;
inline constexpr std::size_t kMaxTagBytes = 64;

struct LeafSettings {
  std::string model;  // reported in the fallback's warning
  bool metadata_lines = false;  // keyword and entity lines in the leaf text
};

// "Q: question\nA: answer" (plus the keyword and entity lines when asked),
// cut to 4096 bytes on a character boundary; tags: the document's, then
// "kw-" and "ent-" tags of the normalised values, valid and new ones only,
// at most 32.
IdeaLeaf build_ideablock_leaf(IdeaBlock block, const std::vector<std::string>& document_tags,
                              const LeafSettings& settings);

// Appends the trimmed tag when it is 1 to 64 bytes of [A-Za-z0-9._-] and
// not yet in the list; an invalid tag is logged and dropped.
void push_sanitized_tag(std::vector<std::string>& tags, std::string_view tag);

// The leaf of the window's own text; none for page chrome.
std::vector<IdeaLeaf> build_original_text_leaf(const IdeaBlockWindow& window,
                                               const std::vector<std::string>& document_tags,
                                               const LeafSettings& settings);

// False for a metadata line: a key of ASCII lower-case letters, digits, "_"
// or "-" followed by ":" (which also removes a bare web link).
bool is_body_line(std::string_view line);

}  // namespace ombrix::knowledge
