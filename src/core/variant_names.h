#pragma once
// How refusals name the values an enumeration or a record accepts, shared by
// the record reader and the stable error codes so both read the same.

#include <span>
#include <string>
#include <string_view>

namespace ombrix {

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// "unknown variant `text`, expected …", or ", there are no variants" when
// the enumeration has none.
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> variants);

}  // namespace ombrix
