#pragma once

#include <cstddef>
#include <string>

namespace ombrix::knowledge {

// One span of a document's text: the trimmed copy of the slice [start, end)
// (never empty), byte offsets on character boundaries. Span lists are in
// document order and do not overlap.
struct TextSpan {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TextSpan&) const = default;
};

}  // namespace ombrix::knowledge
