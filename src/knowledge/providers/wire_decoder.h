#pragma once
// The typed readers behind every record the knowledge engine reads from a
// model provider or its own stores. They decode straight from the tokens of
// core's JSON cursor ("core/json_cursor.h") into typed values, so faults
// are reported where they are found, as "<reason> at line L column C",
// with the same reasons and positions for the same input whichever record
// is read (the texts end up in stored error summaries and logs, which must
// stay comparable across versions).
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

#include "core/json_cursor.h"
#include "core/result.h"

namespace ombrix::knowledge {

struct WireDecodeError {
  std::string message;
  bool operator==(const WireDecodeError&) const = default;
};

namespace wire {

// The tokens come from core's cursor; this header adds the typed readers.
using Cursor = JsonCursor;
using Fault = JsonFault;
using Step = JsonStep;
using Number = JsonNumber;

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

template <typename T>
Result<T, WireDecodeError> decode(std::string_view input, bool check_utf8) {
  Cursor cursor(input, check_utf8);
  T value{};
  auto step = Reader<T>::read(cursor, value);
  if (step) step = cursor.end();
  if (!step) return make_err(WireDecodeError{render_json_fault(cursor.fix(std::move(step).error()))});
  return value;
}

}  // namespace wire
}  // namespace ombrix::knowledge
