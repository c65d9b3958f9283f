#pragma once
// A JSON value that keeps every object member in input order, repeats
// included: the locator reader must refuse a repeated member, which a map
// that keeps the last value cannot show.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::knowledge {

struct JsonTree {
  enum class Type { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t number = 0;       // Unsigned only
  std::string text;               // String only
  std::vector<JsonTree> items;    // Array elements, or object member values
  std::vector<std::string> keys;  // Object member names, parallel to items
};

// One JSON value and nothing after it but white space, nested at most 128
// deep; nothing for any other text.
std::optional<JsonTree> read_json_tree(std::string_view text);

}  // namespace ombrix::knowledge
