#include "core/json_parse.h"

#include <cstdint>
#include <set>

namespace ombrix {

namespace {

// Notes a repeated key of the top-level object and stops there.
class TopLevelKeyWatch final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool repeated = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& name) override {
    if (depth_ == 1 && !seen_.insert(name).second) repeated = true;
    return !repeated;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  std::set<std::string, std::less<>> seen_;
};

using json = nlohmann::json;

JsonParseError syntax_error(std::string message) {
  return JsonParseError{JsonParseError::Kind::Syntax, std::move(message)};
}

// nlohmann's lexer takes a NUL byte for the end of the input, so "{}\0..."
// would be accepted with the rest unread.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// nlohmann reads "-0" as a signed integer zero (every other non-negative
// literal is unsigned); by the number rules it is a float. Fixed after the
// parse rather than in a parser callback: the callback parser scans a
// container's members at the end of each object in it, which made an
// array of n objects cost n² (tens of seconds for an engine read answer).
void keep_negative_zero(json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0) {
    value = -0.0;
  } else if (value.is_structured()) {
    for (json& member : value) keep_negative_zero(member);  // depth is capped before the parse
  }
}

// Finds the float text of one top-level member while the parser walks the
// text; every other event only keeps the depth.
class MemberFloatFinder final : public nlohmann::json_sax<json> {
 public:
  explicit MemberFloatFinder(std::string_view key) : key_(key) {}

  std::optional<std::string> found;
  bool top_is_object() const { return top_is_object_; }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t value) override {
    // Only "-0" reaches here as a signed zero; it reads as a float.
    if (watching_ && value == 0) found = "-0";
    return scalar();
  }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t& text) override {
    if (watching_) found = text;
    return scalar();
  }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      watching_ = name == key_;
      if (watching_) found.reset();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    found.reset();
    return false;
  }

 private:
  bool scalar() {
    if (depth_ == 0) top_is_object_ = false;
    watching_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    // A container as the member's value: nothing to find inside it.
    if (depth_ == 1) watching_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::string_view key_;
  std::size_t depth_ = 0;
  bool watching_ = false;
  bool top_is_object_ = false;
};

}  // namespace

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<json, JsonParseError> parse_json(std::string_view text, std::size_t max_depth) {
  if (json_nesting_depth(text, max_depth) > max_depth) {
    return make_err(JsonParseError{JsonParseError::Kind::TooDeep,
                                   "JSON nesting is deeper than " + std::to_string(max_depth) +
                                       " levels"});
  }
  if (holds_nul(text)) return make_err(syntax_error("JSON text holds a NUL byte"));
  try {
    json value = json::parse(text.begin(), text.end());
    keep_negative_zero(value);
    return value;
  } catch (const json::exception& failure) {
    return make_err(syntax_error(failure.what()));
  }
}

bool top_level_key_repeats(std::string_view text) {
  TopLevelKeyWatch watch;
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &watch);
  return watch.repeated || !parsed;
}

bool is_json_text(std::string_view text) { return !holds_nul(text) && json::accept(text.begin(), text.end()); }

std::optional<std::string> top_level_float_text(std::string_view text, std::string_view key) {
  if (holds_nul(text)) return std::nullopt;
  MemberFloatFinder finder(key);
  const bool parsed = json::sax_parse(text.begin(), text.end(), &finder);
  if (!parsed || !finder.top_is_object()) return std::nullopt;
  return finder.found;
}

}  // namespace ombrix
