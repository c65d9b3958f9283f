/*
 * Converts bytes to padded Base64 text and back, three bytes to four characters, through a 24-bit
 * group. The decoding table is built at compile time from the encoder's alphabet, so the two
 * directions cannot disagree. Decoding accepts just the text that encoding would produce; empty
 * input gives an empty result both ways.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace ombrix {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decoding_table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks characters outside the alphabet, including '=', so padding in a wrong place fails the
  // lookup.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr std::array<std::int8_t, 256> kDecoding = decoding_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string text;
  text.reserve(base64_length(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through uint8_t keeps bytes from 0x80 up from sign-extending over their neighbours.
    std::uint32_t group = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                          (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(kAlphabet[(group >> 6) & 63]);
    text.push_back(kAlphabet[group & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: "M" (0x4D) gives sextets 19 and 16, so "TQ==".
    std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // At most two are counted; a third '=' reaches the table and is refused.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding shifts in zeros so the real bytes keep their places in the group.
      if (last && k >= 4 - padding) {
        group <<= 6;
        continue;
      }
      std::int8_t value = kDecoding[static_cast<std::uint8_t>(c)];
      if (value < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    const std::size_t produced = last ? 3 - padding : 3;
    // Bits below the last encoded byte must be zero in canonical text.
    if (produced == 1 && (group & 0xFFFF) != 0) return std::nullopt;
    // "TWE=" passes, but "TWF=" leaves 0x40 here and is refused.
    if (produced == 2 && (group & 0xFF) != 0) return std::nullopt;
    bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (produced >= 2) bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (produced == 3) bytes.push_back(static_cast<char>(group & 0xFF));
  }
  return bytes;
}

}  // namespace ombrix
