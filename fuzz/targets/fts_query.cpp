// The full-text query tokenizer: the words a search text is cut into (the
// simple rules, and Chinese runs cut by the word segmenter), and the
// lower-casing applied to each.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "knowledge/lexical/word_segmenter.h"
#include "knowledge/text_index/text_tokens.h"

// The segmenter's dictionary is loaded once per process; under the
// sanitizers that takes seconds, which belong to no single input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)ombrix::knowledge::shared_word_segmenter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t previous_end = 0;
  for (const auto& token : ombrix::knowledge::simple_tokens(text)) {
    // Tokens are disjoint, in order, inside the text and within the length cap.
    if (token.start < previous_end || token.start >= token.end || token.end > text.size()) __builtin_trap();
    if (token.end - token.start > ombrix::knowledge::kMaxTokenBytes) __builtin_trap();
    previous_end = token.end;
  }
  // The dictionary ships with the build, so failing to load it is a fault.
  auto full = ombrix::knowledge::full_text_tokens(text);
  if (!full) __builtin_trap();
  for (const auto& token : *full) {
    if (token.start >= token.end || token.end > text.size()) __builtin_trap();
    if (token.end - token.start > ombrix::knowledge::kMaxTokenBytes) __builtin_trap();
    if (token.text.empty()) __builtin_trap();
  }
  (void)ombrix::knowledge::lowercase_full(text);
  return 0;
}
