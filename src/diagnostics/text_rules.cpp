#include "diagnostics/text_rules.h"

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

#include "core/utf8.h"

namespace ombrix::diagnostics {

namespace {

// The code point starting at `at`, advancing `at`; a negative value for an
// invalid sequence (then `at` moves past at least one byte).
UChar32 next_code_point(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, index, length, c);
  at = static_cast<std::size_t>(index);
  return c;
}

struct CaseMapDeleter {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", 0, &status);
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(U_FAILURE(status) ? nullptr : opened);
  }();
  return map.get();
}

std::string with_replacements(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const UChar32 c = next_code_point(text, at);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, at - start));
    }
  }
  return out;
}

}  // namespace

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

std::string lowercase_full(std::string_view text) {
  const std::string input = is_valid_utf8(text) ? std::string(text) : with_replacements(text);
  const UCaseMap* map = root_case_map();
  if (map == nullptr || input.empty()) return input;
  std::string out(input.size() * 3 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  auto written = ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), input.data(),
                                      static_cast<std::int32_t>(input.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(written), '\0');
    status = U_ZERO_ERROR;
    written = ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), input.data(),
                                   static_cast<std::int32_t>(input.size()), &status);
  }
  if (U_FAILURE(status)) return input;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    next_code_point(text, at);
    ++count;
  }
  return count;
}

}  // namespace ombrix::diagnostics
