#include "mcp/json_schema.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include <re2/re2.h>

#include "core/utf8.h"

namespace ombrix::mcp {

enum class KeywordKind : std::uint8_t {
  Ref,
  AdditionalProperties,
  AllOf,
  AnyOf,
  Const,
  Enum,
  Items,
  MaxItems,
  MaxLength,
  Maximum,
  MinItems,
  MinLength,
  Minimum,
  Not,
  OneOf,
  Pattern,
  Properties,
  Required,
  Type,
};

namespace {

using NodeId = std::size_t;

enum TypeBit : unsigned {
  kNull = 1u << 0,
  kBoolean = 1u << 1,
  kObject = 1u << 2,
  kArray = 1u << 3,
  kNumber = 1u << 4,
  kString = 1u << 5,
  kInteger = 1u << 6,
};

struct Keyword {
  KeywordKind kind = KeywordKind::Type;
  std::vector<NodeId> nodes;                              // subschemas
  std::vector<std::pair<std::string, NodeId>> properties;  // ascending names
  std::vector<std::string> names;  // required members, or the names properties declares
  nlohmann::json value;            // const, enum list, numeric bound
  std::uint64_t count = 0;         // length and item bounds
  std::shared_ptr<const RE2> regex;
  unsigned types = 0;
};

struct Node {
  // A boolean schema: true accepts everything, false nothing.
  std::optional<bool> constant;
  std::vector<Keyword> keywords;
};

}  // namespace

struct JsonSchemaValidator::Compiled {
  std::vector<Node> nodes;
};

namespace {

using Compiled = JsonSchemaValidator::Compiled;

std::optional<unsigned> type_bit(const nlohmann::json& name) {
  static const std::map<std::string, unsigned, std::less<>> bits = {
      {"null", kNull},     {"boolean", kBoolean}, {"object", kObject},   {"array", kArray},
      {"number", kNumber}, {"string", kString},   {"integer", kInteger},
  };
  if (!name.is_string()) return std::nullopt;
  auto found = bits.find(name.get_ref<const std::string&>());
  if (found == bits.end()) return std::nullopt;
  return found->second;
}

// The RE2 spelling of an ECMA-262 pattern: "." stops at every ECMAScript
// line terminator, "\s" and "\S" take ECMAScript's white space, "\uXXXX"
// becomes "\x{XXXX}". Constructs RE2 lacks (lookaround, backreferences) make
// the pattern fail to compile.
constexpr std::string_view kEcmaSpaces =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";

std::optional<std::string> ecma_to_re2(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::nullopt;
      const char next = pattern[++i];
      if (next == 's') {
        out += in_class ? std::string(kEcmaSpaces) : "[" + std::string(kEcmaSpaces) + "]";
      } else if (next == 'S') {
        if (in_class) return std::nullopt;
        out += "[^" + std::string(kEcmaSpaces) + "]";
      } else if (next == 'u' && i + 4 < pattern.size()) {
        out += "\\x{" + std::string(pattern.substr(i + 1, 4)) + "}";
        i += 4;
      } else {
        out += '\\';
        out += next;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" first in a class is a literal in RE2 but closes an empty
      // class in ECMAScript; neither appears in our patterns.
      continue;
    }
    if (c == '.') {
      out += "[^\\n\\r\\x{2028}\\x{2029}]";
      continue;
    }
    out += c;
  }
  if (in_class) return std::nullopt;
  return out;
}

class SchemaCompiler {
 public:
  explicit SchemaCompiler(const nlohmann::json& document) : document_(document) {}

  Result<NodeId, std::string> compile(const nlohmann::json& schema, const std::string& location) {
    if (auto known = by_location_.find(location); known != by_location_.end()) return known->second;
    const NodeId id = compiled_->nodes.size();
    compiled_->nodes.emplace_back();
    by_location_.emplace(location, id);
    if (schema.is_boolean()) {
      compiled_->nodes[id].constant = schema.get<bool>();
      return id;
    }
    if (!schema.is_object()) return make_err("schema at \"" + location + "\" is neither an object nor a boolean");
    std::vector<Keyword> keywords;
    for (const auto& [name, value] : schema.items()) {
      auto keyword = compile_keyword(schema, name, value, location + "/" + escape_pointer_segment(name));
      if (!keyword) return make_err(std::move(keyword).error());
      if (*keyword) keywords.push_back(std::move(**keyword));
    }
    compiled_->nodes[id].keywords = std::move(keywords);
    return id;
  }

  std::shared_ptr<const Compiled> finish() { return std::move(compiled_); }

  // Whether some schema reaches itself again through "$ref" and the
  // applicators that look at the same value (allOf, anyOf, oneOf, not):
  // evaluating it would never end.
  bool has_endless_reference() const {
    std::vector<int> state(compiled_->nodes.size(), 0);  // 0 unseen, 1 on the path, 2 done
    for (NodeId id = 0; id < state.size(); ++id) {
      if (state[id] == 0 && reaches_path(id, state)) return true;
    }
    return false;
  }

 private:
  using KeywordResult = Result<std::optional<Keyword>, std::string>;

  static std::string fault(const std::string& location, std::string_view what) {
    return std::string(what) + " at \"" + location + "\"";
  }

  Result<std::vector<NodeId>, std::string> compile_list(const nlohmann::json& value, const std::string& location) {
    if (!value.is_array() || value.empty()) return make_err(fault(location, "expected a non-empty array of schemas"));
    std::vector<NodeId> ids;
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto id = compile(value[i], location + "/" + std::to_string(i));
      if (!id) return make_err(std::move(id).error());
      ids.push_back(*id);
    }
    return ids;
  }

  Result<NodeId, std::string> compile_ref(const nlohmann::json& value, const std::string& location) {
    if (!value.is_string()) return make_err(fault(location, "$ref must be a string"));
    const std::string& ref = value.get_ref<const std::string&>();
    if (ref.empty() || ref[0] != '#') return make_err(fault(location, "only local $ref pointers are supported"));
    const std::string pointer = ref.substr(1);
    try {
      const nlohmann::json::json_pointer parsed(pointer);
      if (!document_.contains(parsed)) return make_err(fault(location, "$ref target not found"));
      return compile(document_.at(parsed), pointer);
    } catch (const nlohmann::json::exception&) {
      return make_err(fault(location, "$ref is not a JSON pointer"));
    }
  }

  static Result<std::uint64_t, std::string> count_of(const nlohmann::json& value, const std::string& location) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_float()) {
      const double number = value.get<double>();
      if (number >= 0 && number < 1.8e19 && std::floor(number) == number) return static_cast<std::uint64_t>(number);
    }
    return make_err(fault(location, "expected a non-negative integer"));
  }

  KeywordResult compile_keyword(const nlohmann::json& schema, const std::string& name, const nlohmann::json& value,
                                const std::string& location) {
    Keyword keyword;
    auto with_nodes = [&](KeywordKind kind, Result<std::vector<NodeId>, std::string> ids) -> KeywordResult {
      if (!ids) return make_err(std::move(ids).error());
      keyword.kind = kind;
      keyword.nodes = std::move(ids).value();
      return std::optional<Keyword>(std::move(keyword));
    };
    auto with_node = [&](KeywordKind kind, Result<NodeId, std::string> id) -> KeywordResult {
      if (!id) return make_err(std::move(id).error());
      keyword.kind = kind;
      keyword.nodes = {*id};
      return std::optional<Keyword>(std::move(keyword));
    };
    auto with_count = [&](KeywordKind kind) -> KeywordResult {
      auto count = count_of(value, location);
      if (!count) return make_err(std::move(count).error());
      keyword.kind = kind;
      keyword.count = *count;
      return std::optional<Keyword>(std::move(keyword));
    };
    auto with_bound = [&](KeywordKind kind) -> KeywordResult {
      if (!value.is_number()) return make_err(fault(location, "expected a number"));
      keyword.kind = kind;
      keyword.value = value;
      return std::optional<Keyword>(std::move(keyword));
    };

    if (name == "$ref") return with_node(KeywordKind::Ref, compile_ref(value, location));
    if (name == "allOf") return with_nodes(KeywordKind::AllOf, compile_list(value, location));
    if (name == "anyOf") return with_nodes(KeywordKind::AnyOf, compile_list(value, location));
    if (name == "oneOf") return with_nodes(KeywordKind::OneOf, compile_list(value, location));
    if (name == "not") return with_node(KeywordKind::Not, compile(value, location));
    if (name == "items") return with_node(KeywordKind::Items, compile(value, location));
    if (name == "maxItems") return with_count(KeywordKind::MaxItems);
    if (name == "minItems") return with_count(KeywordKind::MinItems);
    if (name == "maxLength") return with_count(KeywordKind::MaxLength);
    if (name == "minLength") return with_count(KeywordKind::MinLength);
    if (name == "maximum") return with_bound(KeywordKind::Maximum);
    if (name == "minimum") return with_bound(KeywordKind::Minimum);
    if (name == "const") {
      keyword.kind = KeywordKind::Const;
      keyword.value = value;
      return std::optional<Keyword>(std::move(keyword));
    }
    if (name == "enum") {
      if (!value.is_array()) return make_err(fault(location, "enum must be an array"));
      keyword.kind = KeywordKind::Enum;
      keyword.value = value;
      return std::optional<Keyword>(std::move(keyword));
    }
    if (name == "type") return compile_type(value, location);
    if (name == "required") return compile_required(value, location);
    if (name == "properties") return compile_properties(value, location);
    if (name == "additionalProperties") return compile_additional(schema, value, location);
    if (name == "pattern") return compile_pattern(value, location);
    return std::optional<Keyword>();  // an annotation, or a keyword no schema of ours uses
  }

  KeywordResult compile_type(const nlohmann::json& value, const std::string& location) {
    Keyword keyword;
    keyword.kind = KeywordKind::Type;
    const nlohmann::json list = value.is_array() ? value : nlohmann::json::array({value});
    if (list.empty()) return make_err(fault(location, "type must name at least one type"));
    for (const auto& entry : list) {
      auto bit = type_bit(entry);
      if (!bit) return make_err(fault(location, "unknown type name"));
      keyword.types |= *bit;
    }
    return std::optional<Keyword>(std::move(keyword));
  }

  KeywordResult compile_required(const nlohmann::json& value, const std::string& location) {
    Keyword keyword;
    keyword.kind = KeywordKind::Required;
    if (!value.is_array()) return make_err(fault(location, "required must be an array"));
    for (const auto& entry : value) {
      if (!entry.is_string()) return make_err(fault(location, "required must list strings"));
      keyword.names.push_back(entry.get<std::string>());
    }
    return std::optional<Keyword>(std::move(keyword));
  }

  KeywordResult compile_properties(const nlohmann::json& value, const std::string& location) {
    Keyword keyword;
    keyword.kind = KeywordKind::Properties;
    if (!value.is_object()) return make_err(fault(location, "properties must be an object"));
    for (const auto& [member, subschema] : value.items()) {
      auto id = compile(subschema, location + "/" + escape_pointer_segment(member));
      if (!id) return make_err(std::move(id).error());
      keyword.properties.emplace_back(member, *id);
    }
    return std::optional<Keyword>(std::move(keyword));
  }

  KeywordResult compile_additional(const nlohmann::json& schema, const nlohmann::json& value,
                                   const std::string& location) {
    Keyword keyword;
    keyword.kind = KeywordKind::AdditionalProperties;
    if (schema.contains("patternProperties")) return make_err(fault(location, "patternProperties is not supported"));
    auto properties = schema.find("properties");
    if (properties != schema.end() && properties->is_object()) {
      for (const auto& [member, unused] : properties->items()) keyword.names.push_back(member);
    }
    auto id = compile(value, location);
    if (!id) return make_err(std::move(id).error());
    keyword.nodes = {*id};
    return std::optional<Keyword>(std::move(keyword));
  }

  KeywordResult compile_pattern(const nlohmann::json& value, const std::string& location) {
    if (!value.is_string()) return make_err(fault(location, "pattern must be a string"));
    auto translated = ecma_to_re2(value.get_ref<const std::string&>());
    if (!translated) return make_err(fault(location, "pattern cannot be translated"));
    RE2::Options options;
    options.set_log_errors(false);
    auto regex = std::make_shared<const RE2>(*translated, options);
    if (!regex->ok()) return make_err(fault(location, "pattern does not compile: " + regex->error()));
    Keyword keyword;
    keyword.kind = KeywordKind::Pattern;
    keyword.regex = std::move(regex);
    return std::optional<Keyword>(std::move(keyword));
  }

  bool reaches_path(NodeId id, std::vector<int>& state) const {
    state[id] = 1;
    for (const Keyword& keyword : compiled_->nodes[id].keywords) {
      const bool same_value = keyword.kind == KeywordKind::Ref || keyword.kind == KeywordKind::AllOf ||
                              keyword.kind == KeywordKind::AnyOf || keyword.kind == KeywordKind::OneOf ||
                              keyword.kind == KeywordKind::Not;
      if (!same_value) continue;
      for (NodeId next : keyword.nodes) {
        if (state[next] == 1 || (state[next] == 0 && reaches_path(next, state))) return true;
      }
    }
    state[id] = 2;
    return false;
  }

  const nlohmann::json& document_;
  std::shared_ptr<Compiled> compiled_ = std::make_shared<Compiled>();
  std::map<std::string, NodeId> by_location_;
};

// ---- evaluation ----

bool matches_type(unsigned types, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return types & kNull;
    case nlohmann::json::value_t::boolean:
      return types & kBoolean;
    case nlohmann::json::value_t::object:
      return types & kObject;
    case nlohmann::json::value_t::array:
      return types & kArray;
    case nlohmann::json::value_t::string:
      return types & kString;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return types & (kNumber | kInteger);
    case nlohmann::json::value_t::number_float: {
      if (types & kNumber) return true;
      const double number = value.get<double>();
      return (types & kInteger) && std::isfinite(number) && std::floor(number) == number;
    }
    default:
      return false;
  }
}

// -1, 0 or 1 as `a` is below, equal to or above `b`; exact for integers.
int compare_numbers(const nlohmann::json& a, const nlohmann::json& b) {
  if (!a.is_number_float() && !b.is_number_float()) {
    const bool a_negative = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_negative = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_negative != b_negative) return a_negative ? -1 : 1;
    if (a_negative) {
      const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const double x = a.get<double>(), y = b.get<double>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

class Evaluator {
 public:
  Evaluator(const Compiled& compiled, std::vector<SchemaError>* sink) : compiled_(compiled), sink_(sink) {}

  bool evaluate(NodeId id, const nlohmann::json& value) {
    const Node& node = compiled_.nodes[id];
    if (node.constant) {
      if (*node.constant) return true;
      return fail(SchemaErrorKind::FalseSchema);
    }
    bool valid = true;
    for (const Keyword& keyword : node.keywords) {
      valid = apply(keyword, value) && valid;
      if (!valid && !sink_) return false;
    }
    return valid;
  }

 private:
  bool fail(SchemaErrorKind kind, std::vector<std::string> names = {}, nlohmann::json expected = {}) {
    if (sink_) sink_->push_back(SchemaError{kind, location_, std::move(names), std::move(expected)});
    return false;
  }

  bool quietly_valid(NodeId id, const nlohmann::json& value) {
    Evaluator quiet(compiled_, nullptr);
    return quiet.evaluate(id, value);
  }

  // `segment()` names the member or item; only an evaluation that records
  // its errors keeps the location, so a plain validity check builds none.
  template <typename Segment>
  bool descend(NodeId id, const nlohmann::json& value, Segment segment) {
    if (!sink_) return evaluate(id, value);
    const std::size_t mark = location_.size();
    location_ += '/';
    location_ += segment();
    const bool valid = evaluate(id, value);
    location_.resize(mark);
    return valid;
  }

  bool apply(const Keyword& keyword, const nlohmann::json& value) {
    switch (keyword.kind) {
      case KeywordKind::Ref:
        return evaluate(keyword.nodes[0], value);
      case KeywordKind::AllOf: {
        bool valid = true;
        for (NodeId branch : keyword.nodes) {
          valid = evaluate(branch, value) && valid;
          if (!valid && !sink_) return false;
        }
        return valid;
      }
      case KeywordKind::AnyOf:
        for (NodeId branch : keyword.nodes) {
          if (quietly_valid(branch, value)) return true;
        }
        return fail(SchemaErrorKind::AnyOf);
      case KeywordKind::OneOf: {
        std::size_t matched = 0;
        for (NodeId branch : keyword.nodes) matched += quietly_valid(branch, value);
        if (matched == 1) return true;
        return fail(matched == 0 ? SchemaErrorKind::OneOfNotValid : SchemaErrorKind::OneOfMultipleValid);
      }
      case KeywordKind::Not:
        return !quietly_valid(keyword.nodes[0], value) || fail(SchemaErrorKind::Not);
      case KeywordKind::Const:
        return value == keyword.value || fail(SchemaErrorKind::Const, {}, keyword.value);
      case KeywordKind::Enum:
        for (const auto& allowed : keyword.value) {
          if (value == allowed) return true;
        }
        return fail(SchemaErrorKind::Enum, {}, keyword.value);
      case KeywordKind::Type:
        return matches_type(keyword.types, value) || fail(SchemaErrorKind::Type);
      default:
        return apply_typed(keyword, value);
    }
  }

  // Keywords that look only at values of one JSON type.
  bool apply_typed(const Keyword& keyword, const nlohmann::json& value) {
    switch (keyword.kind) {
      case KeywordKind::MaxLength:
        return !value.is_string() || count_code_points(value.get_ref<const std::string&>()) <= keyword.count ||
               fail(SchemaErrorKind::MaxLength);
      case KeywordKind::MinLength:
        return !value.is_string() || count_code_points(value.get_ref<const std::string&>()) >= keyword.count ||
               fail(SchemaErrorKind::MinLength);
      case KeywordKind::Pattern:
        return !value.is_string() || RE2::PartialMatch(value.get_ref<const std::string&>(), *keyword.regex) ||
               fail(SchemaErrorKind::Pattern);
      case KeywordKind::Maximum:
        return !value.is_number() || compare_numbers(value, keyword.value) <= 0 || fail(SchemaErrorKind::Maximum);
      case KeywordKind::Minimum:
        return !value.is_number() || compare_numbers(value, keyword.value) >= 0 || fail(SchemaErrorKind::Minimum);
      case KeywordKind::MaxItems:
        return !value.is_array() || value.size() <= keyword.count || fail(SchemaErrorKind::MaxItems);
      case KeywordKind::MinItems:
        return !value.is_array() || value.size() >= keyword.count || fail(SchemaErrorKind::MinItems);
      case KeywordKind::Items:
        return !value.is_array() || apply_items(keyword.nodes[0], value);
      case KeywordKind::Required:
        return !value.is_object() || apply_required(keyword, value);
      case KeywordKind::Properties:
        return !value.is_object() || apply_properties(keyword, value);
      case KeywordKind::AdditionalProperties:
        return !value.is_object() || apply_additional(keyword, value);
      default:
        return true;
    }
  }

  bool apply_items(NodeId id, const nlohmann::json& array) {
    bool valid = true;
    for (std::size_t i = 0; i < array.size(); ++i) {
      valid = descend(id, array[i], [i] { return std::to_string(i); }) && valid;
      if (!valid && !sink_) return false;
    }
    return valid;
  }

  bool apply_required(const Keyword& keyword, const nlohmann::json& object) {
    bool valid = true;
    for (const std::string& name : keyword.names) {
      if (object.contains(name)) continue;
      valid = fail(SchemaErrorKind::Required, {name});
      if (!sink_) return false;
    }
    return valid;
  }

  bool apply_properties(const Keyword& keyword, const nlohmann::json& object) {
    bool valid = true;
    for (const auto& [name, id] : keyword.properties) {
      auto member = object.find(name);
      if (member == object.end()) continue;
      valid = descend(id, *member, [&key = name] { return escape_pointer_segment(key); }) && valid;
      if (!valid && !sink_) return false;
    }
    return valid;
  }

  bool apply_additional(const Keyword& keyword, const nlohmann::json& object) {
    const Node& node = compiled_.nodes[keyword.nodes[0]];
    std::vector<std::string> refused;
    bool valid = true;
    for (const auto& [name, member] : object.items()) {
      if (std::binary_search(keyword.names.begin(), keyword.names.end(), name)) continue;
      if (node.constant == false) {
        refused.push_back(name);
        if (!sink_) return false;
        continue;
      }
      valid = descend(keyword.nodes[0], member, [&key = name] { return escape_pointer_segment(key); }) && valid;
      if (!valid && !sink_) return false;
    }
    if (!refused.empty()) return fail(SchemaErrorKind::AdditionalProperties, std::move(refused));
    return valid;
  }

  const Compiled& compiled_;
  std::vector<SchemaError>* sink_;
  std::string location_;
};

}  // namespace

std::string escape_pointer_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

Result<JsonSchemaValidator, std::string> JsonSchemaValidator::compile(const nlohmann::json& document) {
  SchemaCompiler compiler(document);
  auto root = compiler.compile(document, "");
  if (!root) return make_err(std::move(root).error());
  if (compiler.has_endless_reference()) return make_err(std::string("a $ref leads back to itself without descending"));
  return JsonSchemaValidator(compiler.finish());
}

Result<JsonSchemaValidator, std::string> JsonSchemaValidator::compile_part(const nlohmann::json& schema,
                                                                          const nlohmann::json& document) {
  SchemaCompiler compiler(document);
  // Not a pointer, so no "$ref" into the document lands on the part's node.
  auto root = compiler.compile(schema, "#part");
  if (!root) return make_err(std::move(root).error());
  if (compiler.has_endless_reference()) return make_err(std::string("a $ref leads back to itself without descending"));
  return JsonSchemaValidator(compiler.finish());
}

bool JsonSchemaValidator::is_valid(const nlohmann::json& value) const {
  Evaluator evaluator(*compiled_, nullptr);
  return evaluator.evaluate(0, value);
}

std::vector<SchemaError> JsonSchemaValidator::errors(const nlohmann::json& value) const {
  std::vector<SchemaError> found;
  Evaluator evaluator(*compiled_, &found);
  evaluator.evaluate(0, value);
  return found;
}

}  // namespace ombrix::mcp
