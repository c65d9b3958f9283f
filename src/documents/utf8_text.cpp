/*
 * Walks document text byte by byte to find scalar positions, repair ill-formed UTF-8, test
 * characters against XML 1.0, and compare or rewrite ASCII. Nothing here keeps state: the caller
 * owns the text and any position it passes in. has_forbidden_xml_char drives next_scalar, which
 * moves the position forward even over a byte that does not decode, so its loop ends.
 */
#include "documents/utf8_text.h"

namespace ombrix::documents {

// Counts the bytes that are not continuation bytes (10xxxxxx), as each of them starts a scalar: in
// "aé€" (1, 2 and 3 bytes) count 2 returns 3, and count 3 returns the size, 6.
std::size_t byte_offset_of_scalar(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < text.size(); ++pos) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
    if (seen == count) return pos;
    ++seen;
  }
  return text.size();
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = utf8_sequence_length(text, pos);
    if (length != 0) {
      out.append(text.substr(pos, length));
      pos += length;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // E2 82 41 becomes one U+FFFD and then A: the scan takes 82 and stops at 41.
    std::size_t end = pos + 1;
    while (end < text.size() && end - pos < 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pos = end;
  }
  return out;
}

bool is_xml_char(char32_t c) {
  if (c == 0x9 || c == 0xA || c == 0xD) return true;
  if (c >= 0x20 && c <= 0xD7FF) return true;
  if (c >= 0xE000 && c <= 0xFFFD) return true;
  return c >= 0x10000 && c <= 0x10FFFF;
}

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  if (auto scalar = decode_utf8_at(text, pos)) return *scalar;
  // Not valid UTF-8; callers promise it is, but never read past the end.
  pos += 1;
  return 0xFFFD;
}

bool has_forbidden_xml_char(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_xml_char(next_scalar(text, pos))) return true;
  }
  return false;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string normalize_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // CR CR LF becomes two LFs: the lone CR gives one and the pair gives one.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace ombrix::documents
