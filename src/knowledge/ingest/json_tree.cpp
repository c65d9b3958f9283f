#include "knowledge/ingest/json_tree.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"

namespace ombrix::knowledge {
namespace {

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonTree root;

  bool null() override { return add(JsonTree{}); }
  bool boolean(bool value) override {
    JsonTree node{JsonTree::Type::Boolean};
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(number_integer_t value) override {
    if (value >= 0) return number_unsigned(static_cast<number_unsigned_t>(value));
    return add(JsonTree{JsonTree::Type::Negative});
  }
  bool number_unsigned(number_unsigned_t value) override {
    JsonTree node{JsonTree::Type::Unsigned};
    node.number = value;
    return add(std::move(node));
  }
  bool number_float(number_float_t, const string_t&) override { return add(JsonTree{JsonTree::Type::Float}); }
  bool string(string_t& value) override {
    JsonTree node{JsonTree::Type::String};
    node.text = std::move(value);
    return add(std::move(node));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(JsonTree::Type::Object); }
  bool key(string_t& name) override {
    stack_.back()->keys.push_back(std::move(name));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonTree::Type::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Children are appended to the innermost open container; pointers on the
  // stack stay valid because only the innermost container's vector grows.
  JsonTree* place(JsonTree node) {
    if (stack_.empty()) {
      root = std::move(node);
      return &root;
    }
    stack_.back()->items.push_back(std::move(node));
    return &stack_.back()->items.back();
  }
  bool add(JsonTree node) {
    place(std::move(node));
    return true;
  }
  bool open(JsonTree::Type type) {
    stack_.push_back(place(JsonTree{type}));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<JsonTree*> stack_;
};

}  // namespace

std::optional<JsonTree> read_json_tree(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (json_nesting_depth(text, kDefaultJsonMaxDepth) > kDefaultJsonMaxDepth) return std::nullopt;
  TreeBuilder builder;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return std::move(builder.root);
}

}  // namespace ombrix::knowledge
