/*
 * Checks read_json_tree by writing each parsed tree back through shown() and comparing strings,
 * then lists inputs that it must refuse.
 */
#include "knowledge/ingest/json_tree.h"

#include <gtest/gtest.h>

namespace ombrix::knowledge {
namespace {

// The tree written back compactly, with number kinds shown, so one string
// compares order, repeats and kinds at once.
std::string shown(const JsonTree& node) {
  // Number kinds get distinct marks because a plain value would hide them: 1 shows as "u1", while
  // -1 and 1.5 show only as "neg" and "float".
  switch (node.type) {
    case JsonTree::Type::Null: return "null";
    case JsonTree::Type::Boolean: return node.boolean ? "true" : "false";
    case JsonTree::Type::Unsigned: return "u" + std::to_string(node.number);
    case JsonTree::Type::Negative: return "neg";
    case JsonTree::Type::Float: return "float";
    case JsonTree::Type::String: return "'" + node.text + "'";
    case JsonTree::Type::Array:
    case JsonTree::Type::Object: {
      const bool object = node.type == JsonTree::Type::Object;
      std::string out = object ? "{" : "[";
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out += ",";
        // For an object, keys[i] belongs to items[i]. Parallel lists are what let a repeated key
        // such as "b" appear twice.
        if (object) out += node.keys[i] + ":";
        out += shown(node.items[i]);
      }
      return out + (object ? "}" : "]");
    }
  }
  return "?";
}

// 18446744073709551615 is the largest unsigned 64-bit value; one more turns into a float, as does
// a value just below the signed 64-bit minimum. Minus zero is a float too. A leading byte order
// mark is skipped, and 128 nested arrays are still accepted.
TEST(JsonTree, KeepsMembersInOrderWithRepeatsAndNumberKinds) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1,"a":[true,null,"x\u00e9"],"b":{"c":-1}})", "{b:u1,a:[true,null,'xé'],b:{c:neg}}"},
      {"[0,-0,1.5,18446744073709551615,18446744073709551616,-9223372036854775809]",
       "[u0,float,float,u18446744073709551615,float,float]"},
      {"\xEF\xBB\xBF [ ] ", "[]"},
      {std::string(128, '[') + std::string(128, ']'), std::string(128, '[') + std::string(128, ']')},
  };
  for (const auto& [text, expected] : cases) {
    const auto tree = read_json_tree(text);
    ASSERT_TRUE(tree) << text;
    EXPECT_EQ(shown(*tree), expected);
  }
}

// One level more than the accepted 128 fails. The "{}\0" case passes its length explicitly, since
// the string would otherwise end before the NUL.
TEST(JsonTree, RefusesWhatParseJsonRefuses) {
  for (const std::string& text :
       {std::string(129, '[') + std::string(129, ']'), std::string("{}\0", 3), std::string("[1,]"),
        std::string("{} {}"), std::string("\"\xff\""), std::string(""), std::string("{\"a\":[1}"),
        std::string("[1e999]")}) {
    EXPECT_FALSE(read_json_tree(text)) << text;
  }
}

}  // namespace
}  // namespace ombrix::knowledge
