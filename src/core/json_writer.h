#pragma once
// Compact JSON text writer for outputs whose exact text is fixed: keys in the
// order they are written, no white space, only '"', '\\' and U+0000..U+001F
// escaped (short forms where they exist, else \u00xx in lower case), every
// other character written as UTF-8. Commas are placed automatically.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ombrix {

class JsonWriter {
 public:
  JsonWriter();

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& unsigned_integer(std::uint64_t value);
  // Shortest decimal text that reads back to the same double, always with a
  // fraction or an exponent ("1.0", "0.5", "1e16"); null when not finite.
  JsonWriter& float64(double value);
  // A number written as a JSON integer when it is integral and within
  // +/-(2^53 - 1) (negative zero as 0), else as float64.
  JsonWriter& number(double value);
  JsonWriter& null();
  // Any JSON value as held; object members in the value's own (sorted) order.
  JsonWriter& value(const nlohmann::json& value);
  // Appends already-written JSON text as one value. The caller vouches for it.
  JsonWriter& raw(std::string_view json_text);

  // Members: key then value. The optional forms leave the key out when absent.
  JsonWriter& member(std::string_view name, std::string_view text) { return key(name).string(text); }
  JsonWriter& member(std::string_view name, const char* text) { return key(name).string(text); }
  JsonWriter& member(std::string_view name, bool value) { return key(name).boolean(value); }
  JsonWriter& member(std::string_view name, std::int64_t value) { return key(name).integer(value); }
  JsonWriter& member(std::string_view name, std::int32_t value) { return key(name).integer(value); }
  JsonWriter& member(std::string_view name, std::uint64_t value) { return key(name).unsigned_integer(value); }
  JsonWriter& member(std::string_view name, std::uint32_t value) { return key(name).unsigned_integer(value); }
  JsonWriter& optional_member(std::string_view name, const std::optional<std::string>& text);
  JsonWriter& optional_member(std::string_view name, const std::optional<std::int64_t>& value);
  JsonWriter& optional_member(std::string_view name, const std::optional<std::uint64_t>& value);
  // Writes null when absent.
  JsonWriter& nullable_member(std::string_view name, const std::optional<std::string>& text);

  // Room for `bytes` of text, for a caller that knows roughly how long the
  // text will be and would otherwise pay for its growth step by step.
  JsonWriter& reserve(std::size_t bytes) {
    out_.reserve(bytes);
    return *this;
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_in_container_;
  bool after_key_ = false;
};

// Appends `text` as a quoted JSON string by the writer's escaping rules.
// Invalid UTF-8 sequences are written as U+FFFD so the output is always valid.
void append_json_string(std::string& out, std::string_view text);

// Convenience: the JSON text of one value by the rules above.
std::string to_json_text(const nlohmann::json& value);

}  // namespace ombrix
