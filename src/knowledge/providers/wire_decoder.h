#pragma once
// The strict JSON reader behind every record the knowledge engine reads from
// a model provider or its own stores. It decodes straight from the text into
// typed values, so faults are reported where they are found, as
// "<reason> at line L column C", with the same reasons and positions for the
// same input whichever record is read (the texts end up in stored error
// summaries and logs, which must stay comparable across versions).
//
// Rules: strict JSON (space, tab, LF, CR between tokens), one value then only
// whitespace; a record is a JSON object (exact keys, unknown keys skipped but
// still checked, repeated known keys refused) or a JSON array of its values
// in declaration order; null is never a value; at most 127 arrays or objects
// open at once while decoding (skipped values do not count).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ombrix::knowledge {

struct WireDecodeError {
  std::string message;
  bool operator==(const WireDecodeError&) const = default;
};

namespace wire {

// A fault on its way out; line 0 until it is given the cursor's position.
struct Fault {
  std::string reason;
  std::size_t line = 0;
  std::size_t column = 0;
};

using Step = Status<Fault>;

struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

class Cursor {
 public:
  // `check_utf8`: strings must hold valid UTF-8 (byte input); text input is
  // valid already.
  Cursor(std::string_view input, bool check_utf8) : input_(input), check_utf8_(check_utf8) {}

  std::optional<unsigned char> peek() const;
  unsigned char peek_or_null() const;
  void eat() { ++index_; }
  std::optional<unsigned char> next();
  // Skips whitespace and peeks at what follows.
  std::optional<unsigned char> skip_whitespace();

  // A fault at the last byte read, or at the byte about to be read.
  Fault error(std::string reason) const;
  Fault peek_error(std::string reason) const;
  // Gives an unpositioned fault the current position.
  Fault fix(Fault fault) const;

  // Entering an array or object; refused past the nesting budget.
  Step enter();
  void leave() { ++remaining_depth_; }

  // After the opening quote.
  Result<std::string, Fault> parse_string();
  Step ignore_string();
  // After a leading "-" (positive false) or at the first digit.
  Result<Number, Fault> parse_number(bool positive);
  Step ignore_value();
  Step parse_ident(std::string_view rest);

  // The "invalid type: <found>, expected <expected>" fault for the value at
  // the cursor, which is read (scalars) or left (arrays and objects).
  Fault invalid_type_here(std::string_view expected);

  // Closing a record, list or map: eats the bracket or says what was found.
  Step end_seq();
  Step end_map();
  // Between elements: true when another element follows (the cursor at it).
  Result<bool, Fault> next_element(bool& first);
  // Between members: true when a key follows (the cursor past its quote).
  Result<bool, Fault> next_key(bool& first);
  Step object_colon();
  // After the top-level value: only whitespace may follow.
  Step end();

 private:
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;
  Result<std::uint16_t, Fault> hex_escape();
  Step parse_escape(std::string& out);
  Step ignore_integer();
  Result<double, Fault> parse_float_tail(bool positive, std::size_t start);

  std::string_view input_;
  std::size_t index_ = 0;
  bool check_utf8_;
  int remaining_depth_ = 128;
};

// "invalid type: <found>, expected <expected>" with the found part rendered
// for a number.
Fault invalid_number_type(const Number& number, std::string_view expected);
Fault missing_field(std::string_view key);
Fault duplicate_field(std::string_view key);
Fault invalid_length(std::size_t length, std::string_view expected);

// --- typed readers -------------------------------------------------------------

template <typename T>
struct Reader;

template <>
struct Reader<std::string> {
  static Step read(Cursor& cursor, std::string& out);
};
template <>
struct Reader<float> {
  static Step read(Cursor& cursor, float& out);
};
template <>
struct Reader<std::uint32_t> {
  static Step read(Cursor& cursor, std::uint32_t& out);
};
template <>
struct Reader<std::uint64_t> {
  static Step read(Cursor& cursor, std::uint64_t& out);
};
// Unsigned counts that refusals call "usize".
struct UsizeReader {
  static Step read(Cursor& cursor, std::uint64_t& out);
};
// Any JSON value: numbers keep their kind (unsigned, negative, float),
// objects are sorted by name with a repeated name keeping its later value.
template <>
struct Reader<nlohmann::json> {
  static Step read(Cursor& cursor, nlohmann::json& out);
};

// Opens a list or map: the bracket is checked, the nesting budget taken, and
// anything else is refused as the wrong type.
Step open_container(Cursor& cursor, unsigned char bracket, std::string_view expected);
// Closes what open_container opened and merges the body's outcome with the
// closing bracket's, the body's fault first, positioned.
Step close_container(Cursor& cursor, Step body, bool is_list);

template <typename T>
struct Reader<std::vector<T>> {
  static Step read(Cursor& cursor, std::vector<T>& out) {
    auto opened = open_container(cursor, '[', "a sequence");
    if (!opened) return opened;
    out.clear();
    Step body = Unit{};
    bool first = true;
    while (true) {
      auto more = cursor.next_element(first);
      if (!more) {
        body = make_err(std::move(more).error());
        break;
      }
      if (!*more) break;
      T item{};
      auto step = Reader<T>::read(cursor, item);
      if (!step) {
        body = step;
        break;
      }
      out.push_back(std::move(item));
    }
    return close_container(cursor, std::move(body), true);
  }
};

template <typename T>
struct Reader<std::set<T>> {
  static Step read(Cursor& cursor, std::set<T>& out) {
    std::vector<T> items;
    auto step = Reader<std::vector<T>>::read(cursor, items);
    if (!step) return step;
    out = std::set<T>(items.begin(), items.end());
    return Unit{};
  }
};

template <typename V>
struct Reader<std::map<std::string, V>> {
  static Step read(Cursor& cursor, std::map<std::string, V>& out) {
    auto opened = open_container(cursor, '{', "a map");
    if (!opened) return opened;
    out.clear();
    Step body = Unit{};
    bool first = true;
    while (true) {
      auto more = cursor.next_key(first);
      if (!more) {
        body = make_err(std::move(more).error());
        break;
      }
      if (!*more) break;
      auto key = cursor.parse_string();
      if (!key) {
        body = make_err(std::move(key).error());
        break;
      }
      auto colon = cursor.object_colon();
      if (!colon) {
        body = colon;
        break;
      }
      V value{};
      auto step = Reader<V>::read(cursor, value);
      if (!step) {
        body = step;
        break;
      }
      out.insert_or_assign(std::move(*key), std::move(value));
    }
    return close_container(cursor, std::move(body), false);
  }
};

template <typename A, typename B>
struct Reader<std::pair<A, B>> {
  static Step read(Cursor& cursor, std::pair<A, B>& out) {
    auto opened = open_container(cursor, '[', "a tuple of size 2");
    if (!opened) return opened;
    bool first = true;
    auto body = [&]() -> Step {
      auto more = cursor.next_element(first);
      if (!more) return make_err(std::move(more).error());
      if (!*more) return make_err(invalid_length(0, "a tuple of size 2"));
      auto a = Reader<A>::read(cursor, out.first);
      if (!a) return a;
      more = cursor.next_element(first);
      if (!more) return make_err(std::move(more).error());
      if (!*more) return make_err(invalid_length(1, "a tuple of size 2"));
      return Reader<B>::read(cursor, out.second);
    }();
    return close_container(cursor, std::move(body), true);
  }
};

// --- records ---------------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Defaulted };

using FieldRead = Step (*)(Cursor& cursor, void* record);

struct FieldDef {
  std::string_view key;
  Presence presence = Presence::Required;
  FieldRead read = nullptr;
};

struct RecordDef {
  std::string name;  // "ChatChoice"
  std::vector<FieldDef> fields;
};

Step read_record(Cursor& cursor, const RecordDef& def, void* record);

template <typename>
struct MemberPointerTraits;
template <typename C, typename M>
struct MemberPointerTraits<M C::*> {
  using Record = C;
  using Value = M;
};

template <auto Member, typename ValueReader = Reader<typename MemberPointerTraits<decltype(Member)>::Value>>
FieldDef field(std::string_view key, Presence presence = Presence::Required) {
  using Record = typename MemberPointerTraits<decltype(Member)>::Record;
  return FieldDef{key, presence, [](Cursor& cursor, void* record) -> Step {
                    return ValueReader::read(cursor, static_cast<Record*>(record)->*Member);
                  }};
}

template <typename T>
concept WireRecord = requires {
  { T::wire_record() } -> std::same_as<const RecordDef&>;
};

template <WireRecord T>
struct Reader<T> {
  static Step read(Cursor& cursor, T& out) { return read_record(cursor, T::wire_record(), &out); }
};

// Decodes one whole input as T.
template <typename T>
Result<T, WireDecodeError> decode(std::string_view input, bool check_utf8);

std::string render_fault(const Fault& fault);

template <typename T>
Result<T, WireDecodeError> decode(std::string_view input, bool check_utf8) {
  Cursor cursor(input, check_utf8);
  T value{};
  auto step = Reader<T>::read(cursor, value);
  if (step) step = cursor.end();
  if (!step) return make_err(WireDecodeError{render_fault(cursor.fix(std::move(step).error()))});
  return value;
}

}  // namespace wire
}  // namespace ombrix::knowledge
