#include "core/variant_names.h"

namespace ombrix {
namespace {

std::string quoted(std::string_view name) {
  std::string out = "`";
  out += name;
  out += '`';
  return out;
}

}  // namespace

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> variants) {
  std::string message = "unknown variant " + quoted(text);
  message += variants.empty() ? ", there are no variants" : ", expected " + expected_names(variants);
  return message;
}

}  // namespace ombrix
