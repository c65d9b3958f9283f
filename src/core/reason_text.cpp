#include "core/reason_text.h"

#include <algorithm>

#include "core/utf8.h"

namespace ombrix {
namespace {

constexpr std::string_view kEllipsis = "…";

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool breaks_the_line(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// The first at most `bytes` bytes of `text`, cut before a continuation
// byte so that a character is never split.
std::string_view leading_chars(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// The last at most `bytes` bytes of `text`, not starting on a
// continuation byte.
std::string_view trailing_chars(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t from = text.size() - bytes;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

}  // namespace

std::string one_line_text(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const auto scalar = decode_utf8_at(text, i);
    if (!scalar) {
      ++i;
      line += "\xEF\xBF\xBD";
    } else if (breaks_the_line(*scalar)) {
      line += ' ';
    } else if (!is_bidi_control(*scalar)) {
      line.append(text.substr(start, i - start));
    }
  }
  return line;
}

std::string name_for_reason(std::string_view name, std::size_t max_bytes) {
  max_bytes = std::max<std::size_t>(max_bytes, 16);
  // A character takes at most 4 bytes and a replaced byte 3, so ends of
  // this many raw bytes always fill their share once made one line.
  const std::size_t half = (max_bytes - kEllipsis.size()) / 2;
  if (name.size() <= max_bytes * 4) {
    std::string whole = one_line_text(name);
    if (whole.size() <= max_bytes) return whole;
  }
  const std::string head = one_line_text(leading_chars(name, half * 4));
  const std::string tail = one_line_text(trailing_chars(name, half * 4));
  std::string shown(leading_chars(head, half));
  shown += kEllipsis;
  shown += trailing_chars(tail, half);
  return shown;
}

}  // namespace ombrix
