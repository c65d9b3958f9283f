/*
 * Splits UTF-8 text into lower-cased tokens that carry their byte offsets in the input. Both
 * tokenizers walk the text one code point at a time, open a run at the first alphanumeric
 * character and close it at the next other character or at the end of the text. simple_tokens
 * turns a run into at most one token, while full_text_tokens passes a run that holds CJK
 * ideographs to append_mixed_token, which alternates between segmenter words and simple pieces.
 * Offsets are taken before lower-casing, which can change a token's length.
 */
#include "knowledge/text_index/text_tokens.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

#include "knowledge/lexical/word_segmenter.h"

namespace ombrix::knowledge {
namespace {

bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  // Ideographs are alphabetic to ICU, so "中国2018年" is a single run here and is only cut further by
  // append_mixed_token.
  if (u_isUAlphabetic(c)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// Decodes one code point at `i`, advancing it; a negative value marks an
// ill-formed sequence.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto offset = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  // U8_NEXT moves past at least one byte even when the sequence is ill-formed, which is what ends
  // the callers' loops. It needs `i` below the text's size, and its offsets are 32-bit.
  U8_NEXT(bytes, offset, length, c);
  i = static_cast<std::size_t>(offset);
  return c;
}

const UCaseMap* root_case_map() {
  // Opened once, on first use, and shared by all later calls. The empty locale is ICU's root, so
  // the mapping does not depend on the system's language; null means that ICU could not open it.
  static const std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", 0, &status);
    return std::unique_ptr<UCaseMap, void (*)(UCaseMap*)>(U_SUCCESS(status) ? opened : nullptr,
                                                         &ucasemap_close);
  }();
  return map.get();
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Replaces ill-formed sequences by U+FFFD so ICU sees valid UTF-8.
std::string well_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const UChar32 c = next_code_point(text, i);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lowercase_full(std::string_view text) {
  if (is_ascii(text)) return ascii_lowercase(text);
  const std::string input = is_valid_utf8(text) ? std::string(text) : well_formed(text);
  const UCaseMap* map = root_case_map();
  if (map == nullptr) return input;
  // A first guess at the size. If it is too small, ICU reports the length it needs in `written`,
  // and the second call uses exactly that.
  std::string out(input.size() * 3 + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  auto written = ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()),
                                      input.data(), static_cast<std::int32_t>(input.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(written), '\0');
    status = U_ZERO_ERROR;
    written = ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()),
                                   input.data(), static_cast<std::int32_t>(input.size()), &status);
  }
  // The exact-size retry leaves no room for a terminating NUL, which ICU reports as a warning; the
  // text is complete all the same.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return input;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::vector<TextToken> simple_tokens(std::string_view text) {
  std::vector<TextToken> tokens;
  std::size_t i = 0;
  std::size_t run_start = 0;
  bool in_run = false;
  auto close_run = [&](std::size_t end) {
    // The limit counts input bytes: a run of 40 ASCII letters is kept, one of 41 is dropped whole
    // rather than cut short. Without an open run this does nothing, so consecutive separators
    // yield no empty tokens.
    if (in_run && end - run_start <= kMaxTokenBytes) {
      tokens.push_back({lowercase_full(text.substr(run_start, end - run_start)), run_start, end});
    }
    in_run = false;
  };
  while (i < text.size()) {
    const std::size_t start = i;
    const UChar32 c = next_code_point(text, i);
    if (c >= 0 && is_alphanumeric(c)) {
      if (!in_run) {
        in_run = true;
        run_start = start;
      }
    } else {
      close_run(start);
    }
  }
  // A run that reaches the end of the text has no separator to close it.
  close_run(text.size());
  return tokens;
}

namespace {

bool holds_cjk_ideograph(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const UChar32 c = next_code_point(text, i);
    if (c >= 0 && is_cjk_ideograph(static_cast<char32_t>(c))) return true;
  }
  return false;
}

// Cuts one simple token that holds CJK ideographs: its CJK runs into words,
// the pieces between them by the simple rules.
void append_mixed_token(std::string_view text, std::size_t begin, std::size_t end, const WordSegmenter& segmenter,
                        std::vector<FullTextToken>& out) {
  auto emit_piece = [&](std::size_t from, std::size_t to) {
    // Empty when the token starts with an ideograph, as the walk below begins outside CJK.
    if (from < to && to - from <= kMaxTokenBytes) {
      out.push_back({lowercase_full(text.substr(from, to - from)), from, to, false});
    }
  };
  auto emit_run = [&](std::size_t from, std::size_t to) {
    for (const auto& word : segmenter.cut_for_search(text.substr(from, to - from))) {
      // A word too long to index still has its parts indexed, in its place.
      const bool too_long = word.end - word.start > kMaxTokenBytes;
      if (!too_long) out.push_back({word.text, from + word.start, from + word.end, false});
      // With the word itself left out, its first part must open the new position; were it
      // colocated, it would share the position of the preceding, unrelated token. A word of 14
      // three-byte ideographs (42 bytes) thus yields its parts alone, the first not colocated and
      // the others colocated.
      bool first = too_long;
      for (const auto& part : word.parts) {
        out.push_back({part.text, from + part.start, from + part.end, !first});
        first = false;
      }
    }
  };
  std::size_t i = begin;
  std::size_t piece_start = begin;
  bool in_cjk = false;
  while (i < end) {
    const std::size_t at = i;
    const UChar32 c = next_code_point(text, i);
    const bool cjk = c >= 0 && is_cjk_ideograph(static_cast<char32_t>(c));
    // Pieces are emitted only where the kind of character changes: "ab中国12" gives the piece 0-2,
    // the CJK run 2-8 and, after the loop, the piece 8-10.
    if (cjk == in_cjk) continue;
    if (in_cjk) {
      emit_run(piece_start, at);
    } else {
      emit_piece(piece_start, at);
    }
    piece_start = at;
    in_cjk = cjk;
  }
  if (in_cjk) {
    emit_run(piece_start, end);
  } else {
    emit_piece(piece_start, end);
  }
}

}  // namespace

Result<std::vector<FullTextToken>, TableStoreError> full_text_tokens(std::string_view text) {
  std::vector<FullTextToken> tokens;
  const WordSegmenter* segmenter = nullptr;
  std::size_t i = 0;
  std::size_t run_start = 0;
  bool in_run = false;
  auto close_run = [&](std::size_t end) -> Status<TableStoreError> {
    if (!in_run) return Unit{};
    in_run = false;
    const auto run = text.substr(run_start, end - run_start);
    if (!holds_cjk_ideograph(run)) {
      // The limit covers the whole run only here. In a run with ideographs it applies to each word
      // and piece, so a long unpunctuated Chinese sentence is still indexed.
      if (run.size() <= kMaxTokenBytes) tokens.push_back({lowercase_full(run), run_start, end, false});
      return Unit{};
    }
    // Fetched at the first run that needs it and reused for the rest of this text.
    if (segmenter == nullptr) {
      auto shared = shared_word_segmenter();
      if (!shared) return store_err(TableStoreError::Kind::Storage, std::move(shared).error());
      segmenter = *shared;
    }
    append_mixed_token(text, run_start, end, *segmenter, tokens);
    return Unit{};
  };
  while (i < text.size()) {
    const std::size_t start = i;
    const UChar32 c = next_code_point(text, i);
    if (c >= 0 && is_alphanumeric(c)) {
      if (!in_run) {
        in_run = true;
        run_start = start;
      }
    } else if (auto closed = close_run(start); !closed) {
      // Reached only when the segmenter failed to load; the tokens gathered so far are discarded.
      return make_err(std::move(closed).error());
    }
  }
  if (auto closed = close_run(text.size()); !closed) return make_err(std::move(closed).error());
  return tokens;
}

}  // namespace ombrix::knowledge
