#include "core/json_parse.h"

#include <set>
#include <vector>

#include "core/json_cursor.h"

namespace ombrix {

namespace {

using json = nlohmann::json;

JsonParseError syntax_error(std::string message) {
  return JsonParseError{JsonParseError::Kind::Syntax, std::move(message)};
}

// A NUL byte can only stand outside a string, where it is not white space;
// refused up front with its own text so it reads the same in every caller.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool at(JsonCursor& cursor, unsigned char c) {
  auto next = cursor.skip_whitespace();
  return next && *next == c;
}

bool is_whole_value(JsonCursor& cursor) { return cursor.ignore_value(true) && cursor.end(); }

// The source text of the member value at the cursor when it reads as a
// float; any other value is skipped. Fails on malformed text.
Result<std::optional<std::string_view>, JsonFault> member_float_text(JsonCursor& cursor) {
  auto peek = cursor.skip_whitespace();
  if (!peek || (*peek != '-' && !is_json_digit(*peek))) {
    auto skipped = cursor.ignore_value(true);
    if (!skipped) return make_err(std::move(skipped).error());
    return std::optional<std::string_view>();
  }
  const std::size_t start = cursor.offset();
  const bool positive = *peek != '-';
  if (!positive) cursor.eat();
  auto number = cursor.parse_number(positive);
  if (!number) return make_err(std::move(number).error());
  if (number->kind != JsonNumber::Kind::Float) return std::optional<std::string_view>();
  return std::optional<std::string_view>(cursor.text_between(start, cursor.offset()));
}

}  // namespace

// Files written by editors on other systems may open with a UTF-8
// byte-order mark; it was always skipped, and still is, before the value.
std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  return text.starts_with(kMark) ? text.substr(kMark.size()) : text;
}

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
  JsonCursor cursor(without_byte_order_mark(text), true, max_depth);
  json value;
  auto read = read_json_value(cursor, value);
  if (read) read = cursor.end();
  if (!read) return make_err(syntax_error(render_json_fault(cursor.fix(std::move(read).error()))));
  return value;
}

bool top_level_key_repeats(std::string_view text) {
  if (holds_nul(text)) return true;
  JsonCursor cursor(without_byte_order_mark(text), true);
  if (!at(cursor, '{')) return !is_whole_value(cursor);
  cursor.eat();
  std::set<std::string, std::less<>> seen;
  bool first = true;
  while (true) {
    auto more = cursor.next_key(first);
    if (!more) return true;
    if (!*more) break;
    auto key = cursor.parse_string();
    // A repeat is reported as soon as its key is read, whatever follows.
    if (!key || !seen.insert(std::move(*key)).second) return true;
    if (!cursor.object_colon() || !cursor.ignore_value(true)) return true;
  }
  return !(cursor.end_map() && cursor.end());
}

bool any_key_repeats(std::string_view text) {
  if (holds_nul(text)) return true;
  JsonCursor cursor(without_byte_order_mark(text), true);
  struct Open {
    bool object;
    bool first = true;
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Open> open;
  while (true) {
    // At a value: containers open a frame, anything else is skipped whole.
    auto peek = cursor.skip_whitespace();
    if (peek && (*peek == '[' || *peek == '{')) {
      cursor.eat();
      open.push_back({*peek == '{'});
    } else if (!cursor.ignore_value(true)) {
      return true;
    }
    // Then on to the next value, closing what ends here.
    while (true) {
      if (open.empty()) return !cursor.end();
      Open& top = open.back();
      auto more = top.object ? cursor.next_key(top.first) : cursor.next_element(top.first);
      if (!more) return true;
      if (!*more) {
        if (!(top.object ? cursor.end_map() : cursor.end_seq())) return true;
        open.pop_back();
        continue;
      }
      if (top.object) {
        auto key = cursor.parse_string();
        if (!key || !top.keys.insert(std::move(*key)).second) return true;
        if (!cursor.object_colon()) return true;
      }
      break;
    }
  }
}

bool is_json_text(std::string_view text) {
  if (holds_nul(text)) return false;
  JsonCursor cursor(without_byte_order_mark(text), true);
  return is_whole_value(cursor);
}

std::optional<std::string> top_level_float_text(std::string_view text, std::string_view key) {
  if (holds_nul(text)) return std::nullopt;
  JsonCursor cursor(without_byte_order_mark(text), true);
  if (!at(cursor, '{')) return std::nullopt;
  cursor.eat();
  std::optional<std::string> found;
  bool first = true;
  while (true) {
    auto more = cursor.next_key(first);
    if (!more) return std::nullopt;
    if (!*more) break;
    auto name = cursor.parse_string();
    if (!name || !cursor.object_colon()) return std::nullopt;
    auto member = member_float_text(cursor);
    if (!member) return std::nullopt;
    // The last member of that name decides, float or not.
    if (*name == key) found = member->has_value() ? std::optional<std::string>(**member) : std::nullopt;
  }
  if (!cursor.end_map() || !cursor.end()) return std::nullopt;
  return found;
}

}  // namespace ombrix
