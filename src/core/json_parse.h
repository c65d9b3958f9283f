#pragma once
// The one reader of JSON text from outside the process: the command socket,
// the CLI, the MCP endpoint and the record readers all parse through it, so
// every path reads the same text as the same value. It reads through core's
// tokeniser ("core/json_cursor.h"), the one the providers' typed readers
// use too, so a syntax error reads "<reason> at line L column C" here as
// there. nlohmann::json is only the value it builds.
//
// Number kinds: an integer written without fraction or exponent within
// 0..2^64-1 is unsigned, one within -2^63..-1 is a negative integer, and
// everything else (fractions, exponents, "-0", integers beyond 64 bits) is a
// float. Nesting is capped before the parser sees the text, so deep input is
// a clean error, never a deep stack.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ombrix {

inline constexpr std::size_t kDefaultJsonMaxDepth = 128;

struct JsonParseError {
  enum class Kind { Syntax, TooDeep };
  Kind kind;
  std::string message;
};

// One JSON value and nothing after it but white space, after an optional
// UTF-8 byte-order mark; a NUL byte anywhere is a syntax error (it can only
// stand outside a string, where it is not white space). Objects keep their members sorted by key in ascending byte
// order; a repeated key keeps its last value. Invalid UTF-8 and numbers that
// overflow a double are syntax errors.
Result<nlohmann::json, JsonParseError> parse_json(std::string_view text,
                                                  std::size_t max_depth = kDefaultJsonMaxDepth);

// Whether `text` is one JSON value by the rules of parse_json (depth aside),
// checked without building the value.
bool is_json_text(std::string_view text);

// Whether the top-level object of `text` names a key twice, which
// parse_json would silently resolve to the last value; also true when
// `text` is not JSON at all by the rules of parse_json (depth aside). Builds nothing, so it is cheap beside a parse
// of a large answer.
bool top_level_key_repeats(std::string_view text);

// Whether any object of `text`, at any depth, names a key twice; also true
// when `text` is not JSON by the rules of parse_json (depth aside). Builds
// nothing but each open object's key set, and keeps no stack.
bool any_key_repeats(std::string_view text);

// The source text of the number held by the top-level object member `key`
// (the last one when the key repeats), for numbers that read as floats
// ("-0", fractions, exponents, integers beyond 64 bits), so they can be
// echoed exactly as written. Nothing when the member is absent, holds
// anything else, or `text` is not a JSON object.
std::optional<std::string> top_level_float_text(std::string_view text, std::string_view key);

// `text` after a leading UTF-8 byte-order mark, which every reader of JSON
// from outside skips; for readers that walk a JsonCursor themselves.
std::string_view without_byte_order_mark(std::string_view text);

// Deepest nesting of arrays and objects in `text`, ignoring brackets inside
// strings. Stops counting once `limit` is exceeded and returns limit + 1.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

}  // namespace ombrix
