#pragma once
// Base64 with the URL-safe alphabet (A-Z a-z 0-9 - _) and no "=" padding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Decodes only the canonical form: no "=", no character outside the
// alphabet, no length of 4n+1, and no set bits after the last encoded byte.
// Anything else gives nothing.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace ombrix
