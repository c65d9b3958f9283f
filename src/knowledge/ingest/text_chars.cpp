/*
 * Walks UTF-8 text character by character; the loops advance by char_width_at, which is never 0,
 * so malformed bytes cannot stall them.
 */
#include "knowledge/ingest/text_chars.h"

#include "core/utf8.h"

namespace ombrix::knowledge {

std::size_t char_width_at(std::string_view text, std::size_t i) {
  const auto width = utf8_sequence_length(text, i);
  return width == 0 ? 1 : width;
}

std::size_t count_chars(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); i += char_width_at(text, i)) ++chars;
  return chars;
}

std::string_view take_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < limit; ++chars) i += char_width_at(text, i);
  // The result points into the caller's text and must not outlive it.
  return text.substr(0, i);
}

std::string take_chars_skipping_nul(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < limit;) {
    const auto width = char_width_at(text, i);
    // NULs do not use up the limit: 'a', NUL, 'b' with limit 2 gives "ab".
    if (text[i] != '\0') {
      out.append(text.substr(i, width));
      ++chars;
    }
    i += width;
  }
  return out;
}

}  // namespace ombrix::knowledge
