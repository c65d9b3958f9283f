// The URL parser: any text either parses or is refused, and what it writes
// back parses again to the same URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ombrix::url::parse_url(text);
  if (parsed) {
    const std::string href = parsed->href();
    auto again = ombrix::url::parse_url(href);
    if (!again || again->href() != href) __builtin_trap();
  }
  auto pairs = ombrix::url::parse_form_urlencoded(text);
  (void)ombrix::url::serialize_form_urlencoded(pairs);
  (void)ombrix::url::percent_decode(text);
  return 0;
}
