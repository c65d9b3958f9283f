#pragma once
// The one way a small closed enumeration travels to the front end, AI clients
// and the browser: each member as one fixed wire text; ordinals never leave
// the process. Each subsystem declares its own enumerations beside the code
// that owns them and lists their texts beside them with OMBRIX_WIRE_TEXTS.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ombrix {

// WireTexts<E>::texts lists the wire texts in declaration order.
template <typename E>
struct WireTexts;

// Use at namespace ombrix scope; `Enum` is named as seen from there.
#define OMBRIX_WIRE_TEXTS(Enum, ...)                                           \
  template <>                                                                  \
  struct WireTexts<Enum> {                                                     \
    static constexpr std::string_view type_name = #Enum;                       \
    static constexpr auto texts = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

template <typename E>
constexpr std::string_view wire_text(E value) {
  return WireTexts<E>::texts[static_cast<std::size_t>(value)];
}

// The member whose wire text equals `text` byte for byte, or nothing.
template <typename E>
constexpr std::optional<E> enum_from_wire_text(std::string_view text) {
  const auto& texts = WireTexts<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace ombrix
