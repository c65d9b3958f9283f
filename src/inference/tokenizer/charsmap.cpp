/*
 * Decodes a precompiled character map and uses it to rewrite text. Parsing copies the trie units
 * and the replacement strings out of the blob, so the map does not depend on the caller's buffer.
 * Normalizing cuts the text into graphemes with the caller's ICU iterator, looks each one up in
 * the trie and copies through whatever has no entry. Lookups return views into the map's own
 * string, which stay valid only while the map is alive and unmoved. Parsing refuses an empty trie,
 * and lookups rely on that when they read the root unit unchecked.
 */
#include "inference/tokenizer/charsmap.h"

#include <unicode/utext.h>

#include "core/utf8.h"

namespace ombrix::inference::detail {
namespace {

TokenizerError malformed(std::string message) {
  return TokenizerError{TokenizerError::Kind::Malformed, std::move(message)};
}

// The caller must have checked that four bytes exist at `at`. Each byte goes through unsigned char
// first, since a signed char of 0x80 or more would set the upper bits: E8 01 00 00 must read as
// 488.
std::uint32_t read_le32(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
}

// Darts unit layout: bit 8 marks a node with a leaf child, the low 31 bits of
// a leaf are its value, and the offset to the children is stored in bits
// 10..31, shifted left by 8 when bit 9 is set.
bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1u) == 1u; }
std::uint32_t value_of(std::uint32_t unit) { return unit & ((1u << 31) - 1u); }
// Bit 31 is kept on purpose: a leaf has it set, so its label can never equal an input byte and a
// walk cannot step onto a leaf as if it were a child.
std::uint32_t label_of(std::uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }
std::size_t offset_of(std::uint32_t unit) {
  // Bit 9 shifted right by 6 is 8 or 0, which is the extra shift itself. The unit 0x578 has bit 9
  // clear, so its offset is 0x578 >> 10 = 1.
  return static_cast<std::size_t>(unit >> 10) << ((unit & (1u << 9)) >> 6);
}

}  // namespace

TokenizerResult<PrecompiledCharsMap> PrecompiledCharsMap::parse(std::string_view blob) {
  if (blob.size() < 4) return make_err(malformed("precompiled_charsmap is shorter than its header"));
  const std::size_t trie_bytes = read_le32(blob, 0);
  const std::size_t unit_count = trie_bytes / 4;
  if (unit_count == 0) return make_err(malformed("precompiled_charsmap has an empty trie"));
  // This runs before the reserve, so a large declared length cannot cause an allocation bigger
  // than the blob justifies. The subtraction cannot wrap, as the size is at least 4 here.
  if (blob.size() - 4 < unit_count * 4) return make_err(malformed("precompiled_charsmap trie runs past its end"));
  PrecompiledCharsMap map;
  map.units_.reserve(unit_count);
  for (std::size_t i = 0; i < unit_count; ++i) map.units_.push_back(read_le32(blob, 4 + i * 4));
  map.replacements_ = std::string(blob.substr(4 + unit_count * 4));
  // With the whole string valid, a lookup only has to check that its start is not in the middle of
  // a character.
  if (!is_valid_utf8(map.replacements_)) {
    return make_err(malformed("precompiled_charsmap replacements are not UTF-8"));
  }
  return map;
}

TokenizerResult<std::optional<std::string_view>> PrecompiledCharsMap::transform(std::string_view chunk) const {
  // A node's children sit at its position XOR its offset XOR the child's byte. With a root offset
  // of 0, 'x' leads to unit 0x78; if that unit has offset 1 and the leaf flag, its value is in
  // unit 0x79.
  std::size_t node = offset_of(units_[0]);
  for (const char ch : chunk) {
    const auto label = static_cast<unsigned char>(ch);
    if (label == 0) break;
    node ^= label;
    if (node >= units_.size()) break;
    const std::uint32_t unit = units_[node];
    if (label_of(unit) != label) break;
    node ^= offset_of(unit);
    if (!has_leaf(unit)) continue;
    if (node >= units_.size()) return make_err(malformed("precompiled_charsmap leaf lies outside the trie"));
    const std::size_t start = value_of(units_[node]);
    // A start equal to the size is allowed and yields an empty replacement.
    if (start > replacements_.size() ||
        (start < replacements_.size() && (static_cast<unsigned char>(replacements_[start]) & 0xC0u) == 0x80u)) {
      return make_err(malformed("precompiled_charsmap value lies outside its replacements"));
    }
    std::size_t end = replacements_.find('\0', start);
    if (end == std::string::npos) end = replacements_.size();
    return std::optional<std::string_view>(std::string_view(replacements_).substr(start, end - start));
  }
  // No entry differs from an empty replacement: the caller copies the input for the first and
  // drops it for the second.
  return std::optional<std::string_view>();
}

TokenizerResult<std::string> PrecompiledCharsMap::normalize(std::string_view text,
                                                            icu::BreakIterator& graphemes) const {
  std::string out;
  out.reserve(text.size());
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return make_err(malformed("text cannot be segmented"));
  graphemes.setText(utext, status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    return make_err(malformed("text cannot be segmented"));
  }
  // Errors are kept here instead of returned at once, so the iterator is detached and the UText
  // closed on failure too.
  std::optional<TokenizerError> failure;
  std::int32_t start = graphemes.first();
  for (std::int32_t end = graphemes.next(); end != icu::BreakIterator::DONE && !failure;
       start = end, end = graphemes.next()) {
    // Over a UTF-8 UText the iterator reports byte offsets, so they index the text directly.
    const std::string_view grapheme = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    if (grapheme.size() < 6) {
      auto whole = transform(grapheme);
      if (!whole) { failure = whole.error(); break; }
      if (*whole) { out += **whole; continue; }
    }
    for (std::size_t i = 0; i < grapheme.size();) {
      const std::size_t length = utf8_sequence_length(grapheme, i);
      // A length of 0 counts as one byte, so the loop always advances.
      const std::string_view scalar = grapheme.substr(i, length == 0 ? 1 : length);
      auto single = transform(scalar);
      // This break leaves only the inner loop; the outer one stops on its test of `failure`.
      if (!single) { failure = single.error(); break; }
      out += *single ? **single : scalar;
      i += scalar.size();
    }
  }
  // The iterator must not keep pointing at the text once it is gone.
  UText empty = UTEXT_INITIALIZER;
  UErrorCode reset = U_ZERO_ERROR;
  utext_openUTF8(&empty, "", 0, &reset);
  graphemes.setText(&empty, reset);
  utext_close(&empty);
  utext_close(utext);
  if (failure) return make_err(*failure);
  return out;
}

}  // namespace ombrix::inference::detail
