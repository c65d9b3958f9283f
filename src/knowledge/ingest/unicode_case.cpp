/*
 * Lower-cases UTF-8 through ICU, either as a whole string or character by character. The
 * per-character functions open one case map and reuse it for the whole text.
 */
#include "knowledge/ingest/unicode_case.h"

#include <memory>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include "core/utf8.h"
#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};
using CaseMap = std::unique_ptr<UCaseMap, CaseMapCloser>;

CaseMap open_case_map() {
  UErrorCode status = U_ZERO_ERROR;
  CaseMap map(ucasemap_open("", 0, &status));
  // An empty handle makes lower() return its input unchanged.
  if (U_FAILURE(status)) map.reset();
  return map;
}

// Lower-cases `text` as one string; on any ICU failure the text is kept as
// it is rather than lost.
std::string lower(const CaseMap& map, std::string_view text) {
  if (text.empty() || !map) return std::string(text);
  const auto length = static_cast<int32_t>(text.size());
  // Lower-casing can lengthen text ("İ" grows from 2 bytes to 3), so 16 spare bytes avoid a second
  // call in common cases. On overflow ICU returns the size it needs, and the retry uses exactly
  // that.
  std::string out(text.size() + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  auto needed = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(), length,
                                     &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    needed = ucasemap_utf8ToLower(map.get(), out.data(), needed, text.data(), length, &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

// One character lowered on its own: no context, so the result of each
// character is fixed whatever surrounds it.
void append_lowered_char(const CaseMap& map, std::string_view ch, std::string& out) {
  // A single byte is ASCII or malformed; a malformed one is copied as it is and never reaches ICU.
  if (ch.size() == 1) {
    const char c = ch[0];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return;
  }
  out += lower(map, ch);
}

bool is_alphanumeric(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  // The numeric type admits characters such as "½" that are not alphabetic.
  return u_hasBinaryProperty(code, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(code, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

std::string lowercase_unicode(std::string_view text) { return lower(open_case_map(), text); }

LoweredText lowercase_with_origins(std::string_view text) {
  const auto map = open_case_map();
  LoweredText lowered;
  for (std::size_t i = 0; i < text.size();) {
    const auto width = char_width_at(text, i);
    append_lowered_char(map, text.substr(i, width), lowered.text);
    // Gives the bytes just appended the offset i. For "İA" the origins are 0, 0, 0, 2.
    lowered.origin.resize(lowered.text.size(), i);
    i += width;
  }
  return lowered;
}

std::string alphanumeric_lowercase(std::string_view text) {
  const auto map = open_case_map();
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto start = i;
    const auto scalar = decode_utf8_at(text, i);
    if (!scalar) {
      // A malformed byte is dropped, and decoding resumes at the next one.
      ++i;
      continue;
    }
    if (is_alphanumeric(*scalar)) append_lowered_char(map, text.substr(start, i - start), out);
  }
  return out;
}

}  // namespace ombrix::knowledge
