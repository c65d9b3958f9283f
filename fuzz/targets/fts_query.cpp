// The full-text query tokenizer: the words a search text is cut into, and
// the lower-casing applied to each.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "knowledge/store/text_tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t previous_end = 0;
  for (const auto& token : ombrix::knowledge::simple_tokens(text)) {
    // Tokens are disjoint, in order, inside the text and within the length cap.
    if (token.start < previous_end || token.start >= token.end || token.end > text.size()) __builtin_trap();
    if (token.end - token.start > ombrix::knowledge::kMaxTokenBytes) __builtin_trap();
    previous_end = token.end;
  }
  (void)ombrix::knowledge::lowercase_full(text);
  return 0;
}
