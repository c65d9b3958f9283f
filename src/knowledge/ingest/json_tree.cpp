#include "knowledge/ingest/json_tree.h"

#include <utility>

#include "core/json_cursor.h"
#include "core/json_parse.h"

namespace ombrix::knowledge {
namespace {

// Reads the scalar at the cursor into `node`, or opens the array or object
// there (true) for the caller to fill.
std::optional<bool> read_node(JsonCursor& cursor, JsonTree& node) {
  auto peek = cursor.skip_whitespace();
  if (!peek) return std::nullopt;
  switch (*peek) {
    case 'n':
    case 't':
    case 'f':
      cursor.eat();
      if (!cursor.parse_ident(*peek == 'n' ? "ull" : *peek == 't' ? "rue" : "alse")) return std::nullopt;
      node.type = *peek == 'n' ? JsonTree::Type::Null : JsonTree::Type::Boolean;
      node.boolean = *peek == 't';
      return false;
    case '"': {
      cursor.eat();
      auto text = cursor.parse_string();
      if (!text) return std::nullopt;
      node.type = JsonTree::Type::String;
      node.text = std::move(*text);
      return false;
    }
    case '[':
    case '{':
      if (!cursor.enter()) return std::nullopt;
      cursor.eat();
      node.type = *peek == '[' ? JsonTree::Type::Array : JsonTree::Type::Object;
      return true;
    default: break;
  }
  if (*peek != '-' && !is_json_digit(*peek)) return std::nullopt;
  const bool positive = *peek != '-';
  if (!positive) cursor.eat();
  auto number = cursor.parse_number(positive);
  if (!number) return std::nullopt;
  switch (number->kind) {
    case JsonNumber::Kind::Unsigned:
      node.type = JsonTree::Type::Unsigned;
      node.number = number->u;
      break;
    case JsonNumber::Kind::Negative: node.type = JsonTree::Type::Negative; break;
    case JsonNumber::Kind::Float: node.type = JsonTree::Type::Float; break;
  }
  return false;
}

struct OpenNode {
  JsonTree* node;
  bool first = true;
};

// The node for the next member of the innermost open container, closing
// every container that ends here; nullptr once the outermost has closed.
std::optional<JsonTree*> next_node(JsonCursor& cursor, std::vector<OpenNode>& open) {
  while (!open.empty()) {
    OpenNode& top = open.back();
    const bool is_array = top.node->type == JsonTree::Type::Array;
    auto more = is_array ? cursor.next_element(top.first) : cursor.next_key(top.first);
    if (!more) return std::nullopt;
    if (*more) {
      if (!is_array) {
        auto key = cursor.parse_string();
        if (!key || !cursor.object_colon()) return std::nullopt;
        top.node->keys.push_back(std::move(*key));
      }
      return &top.node->items.emplace_back();
    }
    cursor.leave();
    if (!(is_array ? cursor.end_seq() : cursor.end_map())) return std::nullopt;
    open.pop_back();
  }
  return nullptr;
}

}  // namespace

std::optional<JsonTree> read_json_tree(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  JsonCursor cursor(without_byte_order_mark(text), true, kDefaultJsonMaxDepth);
  JsonTree root;
  // Only the innermost open container's items grow, so the pointers to the
  // outer ones stay valid.
  std::vector<OpenNode> open;
  JsonTree* slot = &root;
  while (slot != nullptr) {
    const auto opened = read_node(cursor, *slot);
    if (!opened) return std::nullopt;
    if (*opened) open.push_back({slot});
    const auto next = next_node(cursor, open);
    if (!next) return std::nullopt;
    slot = *next;
  }
  if (!cursor.end()) return std::nullopt;
  return root;
}

}  // namespace ombrix::knowledge
