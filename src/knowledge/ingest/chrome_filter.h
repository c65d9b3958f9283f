#pragma once
// Page chrome of documents saved from the web (crawl metadata, image and
// transcript widgets, navigation, recommendation lists) folded into
// neighbouring content or cut off, so it never stands as a chunk of its own.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/ingest/text_span.h"

namespace ombrix::knowledge {

// Folds a leading metadata span, chrome spans and a trailing navigation span
// into their neighbours (no merge beyond 3000 characters), then cuts
// recommendation sections off every span.
std::vector<TextSpan> merge_adjacent_spans(std::string_view text, std::vector<TextSpan> spans);

// The span cut before the line of its first recommendation marker; nothing
// when that line opens the span or nothing is left before it.
std::optional<TextSpan> cut_trailing_recommendations(std::string_view text, const TextSpan& span);

// The distinct pairs of adjacent characters of the text's lower-cased
// alphanumerics (the whole of them when fewer than three).
std::set<std::string> char_pair_fingerprint(std::string_view text);

}  // namespace ombrix::knowledge
