/*
 * Pins down which JSON values the record reader accepts, what they turn into, and the exact
 * wording of each refusal. Text first goes through parse_json_value, then through read_value for
 * plain values or from_json_value for whole records, and a test compares either the resulting
 * value or the error message. The records declared first describe themselves through a static
 * record_spec() function. They differ in field order, presence rules and treatment of unknown
 * keys, because the messages depend on all three. Later sections build on these records for object
 * form, array form, nesting, tagged enumerations and name/value pairs, and the last one checks the
 * parser alone.
 */
#include "wire_records/record_reader.h"

#include <cmath>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "tunnel/tunnel_state.h"
#include "wire_records/document_states.h"

namespace ombrix {
namespace {

using nlohmann::json;

// Bad text is recorded as a non-fatal failure and null is returned, so the calling test carries
// on. A later mismatch that speaks of null may therefore only be a consequence of text that did
// not parse.
json parse(std::string_view text) {
  auto parsed = parse_json_value(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : json();
}

// The refusal text, or "ok" when the value reads.
template <typename T>
std::string outcome(std::string_view text, ReadMode mode = ReadMode::Parsed) {
  // The mode matters for arrays that are too long: four elements read into three places give
  // "expected fewer elements in array" under Parsed and "expected 3 elements in sequence" under
  // Buffered.
  auto read = read_value<T>(parse(text), mode);
  return read.ok() ? "ok" : read.error().message;
}

// --- Test records -------------------------------------------------------------

struct Pair64 {
  // Both fields are u64, so when one is refused only the found part of the message can tell which
  // key was met first.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  static const RecordSpec<Pair64>& record_spec() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The class is complete inside a member function body, which lets the spec use pointers
    // to its members.
    static const RecordSpec<Pair64> spec{
        "Pair64", {required_field<&Pair64::a>("a"), required_field<&Pair64::b>("b")}};
    return spec;
  }
  // Memberwise comparison lets a test check a whole record with one EXPECT_EQ.
  bool operator==(const Pair64&) const = default;
};

// Required, optional and defaulted fields, with a defaulted field between two
// required ones.
struct Mixed {
  std::string id;
  // Optional without a default: the key may be missing or null in an object, but in an array its
  // position must be filled, if only with null.
  std::optional<std::string> note;
  // Has the same shape as `note` but is declared with a default, so the array form does not insist
  // on its element.
  std::optional<std::int64_t> limit;
  std::string range;
  // Defaulted but not a std::optional: leaving it out gives false, while an explicit null is
  // refused as not being a boolean.
  bool flag = false;
  static const RecordSpec<Mixed>& record_spec() {
    // The order of this list fixes the array positions, 0 for `id` up to 4 for `flag`, and decides
    // which of several missing keys is named. Reordering it changes what the array cases below
    // mean.
    static const RecordSpec<Mixed> spec{"Mixed",
                                        {required_field<&Mixed::id>("id"),
                                         optional_field<&Mixed::note>("note"),
                                         defaulted_field<&Mixed::limit>("limit"),
                                         required_field<&Mixed::range>("range"),
                                         defaulted_field<&Mixed::flag>("flag")}};
    return spec;
  }
  bool operator==(const Mixed&) const = default;
};

// One field only, to reach the singular wording "with 1 element". It is also the target of the
// name/value pair reads.
struct Single {
  std::string id;
  static const RecordSpec<Single>& record_spec() {
    static const RecordSpec<Single> spec{"Single", {required_field<&Single::id>("id")}};
    return spec;
  }
};

// Refuses undeclared keys. Its three fields make the message list the names after "expected one
// of".
struct Strict {
  std::string a;
  std::optional<std::uint32_t> b;
  std::optional<bool> c;
  static const RecordSpec<Strict>& record_spec() {
    static const RecordSpec<Strict> spec{"Strict",
                                         {required_field<&Strict::a>("a"),
                                          optional_field<&Strict::b>("b"),
                                          optional_field<&Strict::c>("c")},
                                         UnknownKeys::Refuse};
    return spec;
  }
};

// Two fields, because two names are joined as `first` or `second`, without the "one of" used for
// longer lists.
struct StrictPair {
  std::optional<std::string> first;
  std::optional<std::string> second;
  static const RecordSpec<StrictPair>& record_spec() {
    static const RecordSpec<StrictPair> spec{"StrictPair",
                                             {optional_field<&StrictPair::first>("first"),
                                              optional_field<&StrictPair::second>("second")},
                                             UnknownKeys::Refuse};
    return spec;
  }
};

// With no fields at all it still reads from {} and from [], and an unknown key is answered with
// "there are no fields".
struct EmptyRecord {
  static const RecordSpec<EmptyRecord>& record_spec() {
    static const RecordSpec<EmptyRecord> spec{"EmptyInput", {}, UnknownKeys::Refuse};
    return spec;
  }
};

// As `width` has a default, [1] is a full Cell, [1, null] means the same, and [1, 2, 3] is one
// element too long.
struct Cell {
  std::uint32_t column = 0;
  std::optional<double> width;
  static const RecordSpec<Cell>& record_spec() {
    static const RecordSpec<Cell> spec{
        "Cell", {required_field<&Cell::column>("column"), defaulted_field<&Cell::width>("width")}};
    return spec;
  }
  bool operator==(const Cell&) const = default;
};

// Holds Cell both in a list and as an optional single value, so the nesting tests reach a nested
// record by two routes.
struct Sheet {
  std::vector<Cell> cells;
  std::optional<Cell> anchor;
  // Stored as a 64-bit integer but read through UsizeReader, which makes refusals say usize where
  // a plain std::uint64_t field says u64.
  std::uint64_t count = 0;
  static const RecordSpec<Sheet>& record_spec() {
    static const RecordSpec<Sheet> spec{"Sheet",
                                        {required_field<&Sheet::cells>("cells"),
                                         optional_field<&Sheet::anchor>("anchor"),
                                         required_field<&Sheet::count, UsizeReader>("count")}};
    return spec;
  }
};

// Carries the fields of one variant of an enumeration. Its spec takes an enum name and a variant
// name, and messages join them as "struct variant McpOperation::CellSet".
struct CellSetVariant {
  std::string cell;
  // A json member takes a value of any kind, null included, and keeps it unconverted.
  json value;
  static const RecordSpec<CellSetVariant>& record_spec() {
    static const RecordSpec<CellSetVariant> spec = RecordSpec<CellSetVariant>::struct_variant(
        "McpOperation", "CellSet",
        {required_field<&CellSetVariant::cell>("cell"),
         required_field<&CellSetVariant::value>("value")},
        UnknownKeys::Refuse);
    return spec;
  }
};

// No fields, like EmptyRecord, but without UnknownKeys::Refuse: extra keys of an object are
// ignored, while surplus array elements are still refused.
struct KeylessVariant {
  static const RecordSpec<KeylessVariant>& record_spec() {
    static const RecordSpec<KeylessVariant> spec{"Clear", {}};
    return spec;
  }
};

// --- Value kinds ----------------------------------------------------------------

struct KindCase {
  std::string text;
  // Compared with what outcome() returns, so it holds either "ok" or the complete message, never a
  // fragment.
  std::string expected;
};

TEST(RecordReaderKinds, IntegersKeepTheirKindAndRange) {
  // The written form decides the kind: a fraction or an exponent makes a floating point number,
  // and even 2.0 is not turned back into an integer. A wrong kind is an "invalid type", an integer
  // out of range an "invalid value". 18446744073709551615 is the largest 64-bit integer, so one
  // more arrives as floating point and is refused for its type, not its range.
  const KindCase u64_cases[] = {
      {"0", "ok"},
      {"18446744073709551615", "ok"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"2.0", "invalid type: floating point `2.0`, expected u64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {R"("3")", R"(invalid type: string "3", expected u64)"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"[1]", "invalid type: sequence, expected u64"},
      {"{}", "invalid type: map, expected u64"},
  };
  for (const auto& c : u64_cases) EXPECT_EQ(outcome<std::uint64_t>(c.text), c.expected) << c.text;

  // The narrower types are tried at their limits: 4294967295 is the largest 32-bit unsigned value
  // and one more is refused. The parser still holds that as an integer, so this is a range fault.
  EXPECT_EQ(outcome<std::uint32_t>("4294967295"), "ok");
  EXPECT_EQ(outcome<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(outcome<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(outcome<std::uint8_t>("-3"), "invalid value: integer `-3`, expected u8");

  EXPECT_EQ(outcome<std::int32_t>("-2147483648"), "ok");
  EXPECT_EQ(outcome<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(outcome<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(outcome<std::int32_t>("1.5"), "invalid type: floating point `1.5`, expected i32");

  EXPECT_EQ(outcome<std::int64_t>("-9223372036854775808"), "ok");
  // 9223372036854775808 is one above the i64 maximum but still fits an unsigned 64-bit integer, so
  // it is refused by range. One below the i64 minimum fits neither 64-bit kind, arrives as
  // floating point and is refused by type.
  EXPECT_EQ(outcome<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(outcome<std::int64_t>("-9223372036854775809"),
            "invalid type: floating point `-9.223372036854776e18`, expected i64");

  // The checks above only show that a value was accepted. Comparing the extremes themselves would
  // expose a detour through double, which cannot hold 18446744073709551615 exactly.
  auto big = read_value<std::uint64_t>(parse("18446744073709551615"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(*big, 18446744073709551615u);
  auto negative = read_value<std::int64_t>(parse("-9223372036854775808"));
  ASSERT_TRUE(negative.ok());
  EXPECT_EQ(*negative, std::numeric_limits<std::int64_t>::min());
}

TEST(RecordReaderKinds, FloatsTakeEveryNumberAndNothingElse) {
  auto from_integer = read_value<double>(parse("12"));
  ASSERT_TRUE(from_integer.ok());
  EXPECT_EQ(*from_integer, 12.0);
  auto from_negative = read_value<double>(parse("-3"));
  ASSERT_TRUE(from_negative.ok());
  EXPECT_EQ(*from_negative, -3.0);
  // Integers are accepted as f64 even when precision is lost: the double nearest to
  // 18446744073709551615 is one higher, 18446744073709551616.0.
  auto from_huge = read_value<double>(parse("18446744073709551615"));
  ASSERT_TRUE(from_huge.ok());
  EXPECT_EQ(*from_huge, 18446744073709551616.0);
  EXPECT_EQ(outcome<double>(R"("1.5")"), R"(invalid type: string "1.5", expected f64)");
  EXPECT_EQ(outcome<double>("null"), "invalid type: null, expected f64");
}

TEST(RecordReaderKinds, NothingIsConvertedBetweenKinds) {
  EXPECT_EQ(outcome<bool>("0"), "invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(outcome<bool>(R"("true")"), R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(outcome<std::string>("5"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(outcome<std::string>("null"), "invalid type: null, expected a string");
  // The optional wrapper only absorbs null. Other values go to the inner type, so its message
  // comes through unchanged and does not mention that null was allowed.
  EXPECT_EQ(outcome<std::optional<std::string>>("null"), "ok");
  EXPECT_EQ(outcome<std::optional<std::string>>("false"),
            "invalid type: boolean `false`, expected a string");
  EXPECT_EQ(outcome<json>("null"), "ok");
}

TEST(RecordReaderKinds, UsizeFieldsNameTheirOwnKind) {
  // The wording follows the reader named in the field declaration and not the C++ type: the same
  // -1 read as a bare std::uint64_t is refused as u64.
  auto read = from_json_value<Sheet>(parse(R"({"cells":[],"count":-1})"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "invalid value: integer `-1`, expected usize");
}

TEST(RecordReaderKinds, ListsFixedArraysAndPairs) {
  // Reading stops at the first bad element and passes its refusal up without an index: ["a", 3,
  // null] is refused for the 3, and the null behind it is never mentioned.
  const KindCase cases[] = {
      {"[]", "ok"},
      {"null", "invalid type: null, expected a sequence"},
      {R"("ab")", R"(invalid type: string "ab", expected a sequence)"},
      {R"(["a", 3, null])", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<std::vector<std::string>>(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(outcome<std::vector<std::vector<json>>>(R"([[], [1, "a", null]])"), "ok");
  EXPECT_EQ(outcome<std::vector<std::vector<json>>>(R"([[], 5])"),
            "invalid type: integer `5`, expected a sequence");

  using Triple = std::array<std::uint32_t, 3>;
  // Fixed arrays have separate wordings for too few and too many elements. Elements are read
  // before the surplus is looked at, so [1, -2, 3, 4] is refused for the -2 and not for its
  // length.
  EXPECT_EQ(outcome<Triple>("[1, 2, 3]"), "ok");
  EXPECT_EQ(outcome<Triple>("[1, 2]"), "invalid length 2, expected an array of length 3");
  EXPECT_EQ(outcome<Triple>("[1, 2, 3, 4]"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(outcome<Triple>("[1, 2, 3, 4]", ReadMode::Buffered),
            "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(outcome<Triple>("[1, -2, 3, 4]"), "invalid value: integer `-2`, expected u32");
  EXPECT_EQ(outcome<Triple>("{}"), "invalid type: map, expected an array of length 3");

  using Tuple = std::pair<std::string, std::int32_t>;
  // A pair counts as a tuple of size 2 when elements are missing, yet shares the array wording
  // when there are too many.
  EXPECT_EQ(outcome<Tuple>(R"(["a", 1])"), "ok");
  EXPECT_EQ(outcome<Tuple>(R"(["a"])"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(outcome<Tuple>("[]"), "invalid length 0, expected a tuple of size 2");
  EXPECT_EQ(outcome<Tuple>(R"(["a", 1, 2])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(outcome<Tuple>(R"(["a", 1, 2])", ReadMode::Buffered),
            "invalid length 3, expected 2 elements in sequence");
}

TEST(RecordReaderKinds, EnumerationsReadFromStringsOrSingleKeyMaps) {
  // A variant is written as its exact, case-sensitive name or as a map with that name as its
  // single key and null as the value. Maps with no key or two keys are refused as a whole, even
  // when each name in them is known.
  const KindCase cases[] = {
      {R"("named")", "ok"},
      {R"({"quick": null})", "ok"},
      {R"("Quick")", "unknown variant `Quick`, expected `quick` or `named`"},
      {R"({"fast": 1})", "unknown variant `fast`, expected `quick` or `named`"},
      {R"({"quick": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"quick": {}})", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"quick": null, "named": null})", "invalid value: map, expected map with a single key"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["quick"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<TunnelMode>(c.text), c.expected) << c.text;
  // Confirms that the map form yields the same enumerator as the plain name would.
  EXPECT_EQ(*read_value<TunnelMode>(parse(R"({"quick": null})")), TunnelMode::Quick);

  EXPECT_EQ(outcome<DocumentSessionState>(R"("Detached")"),
            "unknown variant `Detached`, expected one of `dirty`, `clean`, `detached`");
  // The list of known names is worded by its length: none, one, two joined with "or", three or
  // more after "one of". The two shortest lists are checked on the message builder directly,
  // without an enumeration to read.
  EXPECT_EQ(RecordReadError::unknown_variant("x", std::span<const std::string_view>()).message,
            "unknown variant `x`, there are no variants");
  const std::string_view one[] = {"only"};
  EXPECT_EQ(RecordReadError::unknown_variant("x", one).message, "unknown variant `x`, expected `only`");
}

// --- The found part -------------------------------------------------------------

TEST(RecordReaderFoundPart, FloatsUseTheShortestTextThatReadsBack) {
  // Whole numbers keep a ".0" so that they cannot be taken for integers, and the sign of negative
  // zero survives. Among these cases plain digits reach up to 1e15 and down to 1e-5, while 1e16
  // and 1e-6 switch to an exponent. 5e-324 and 1.7976931348623157e308 are the smallest and largest
  // positive doubles.
  const std::pair<double, std::string> cases[] = {
      {2.5, "floating point `2.5`"},
      {3.0, "floating point `3.0`"},
      {-0.0, "floating point `-0.0`"},
      {0.0, "floating point `0.0`"},
      {0.1, "floating point `0.1`"},
      {123.456, "floating point `123.456`"},
      {1e15, "floating point `1000000000000000.0`"},
      {1e16, "floating point `1e16`"},
      {1.5e16, "floating point `1.5e16`"},
      {1e-5, "floating point `0.00001`"},
      {1e-6, "floating point `1e-6`"},
      {-1.25e-7, "floating point `-1.25e-7`"},
      {5e-324, "floating point `5e-324`"},
      {1.7976931348623157e308, "floating point `1.7976931348623157e308`"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(describe_found(json(value)), expected);
}

TEST(RecordReaderFoundPart, StringsAreQuotedWithEscapes) {
  EXPECT_EQ(describe_found(json("plain")), R"(string "plain")");
  EXPECT_EQ(describe_found(json("a\"b\\c\nd\re\tf")), R"(string "a\"b\\c\nd\re\tf")");
  EXPECT_EQ(describe_found(json(std::string("\x01\x1f\x7f", 3))), R"(string "\u{1}\u{1f}\u{7f}")");
  // The length is passed explicitly because a std::string built from the bare literal would end at
  // the embedded zero.
  EXPECT_EQ(describe_found(json(std::string("a\0b", 3))), R"(string "a\0b")");
  // U+0085 takes two bytes in UTF-8 but comes out as one escape, so escaping goes by code point
  // and not by byte.
  EXPECT_EQ(describe_found(json("\u0085")), R"(string "\u{85}")");
  // Printable characters outside ASCII and single quotes stay as they are.
  EXPECT_EQ(describe_found(json("工作簿 'é'")), "string \"工作簿 'é'\"");
}

TEST(RecordReaderFoundPart, OtherKinds) {
  EXPECT_EQ(describe_found(json()), "null");
  EXPECT_EQ(describe_found(json(false)), "boolean `false`");
  EXPECT_EQ(describe_found(parse("7")), "integer `7`");
  EXPECT_EQ(describe_found(parse("-7")), "integer `-7`");
  // This number is stored as signed, the parsed 7 above as unsigned. Both must print alike.
  EXPECT_EQ(describe_found(json(std::int64_t{7})), "integer `7`");
  // Containers are named by kind alone, so none of their contents end up in a message.
  EXPECT_EQ(describe_found(parse("[1]")), "sequence");
  EXPECT_EQ(describe_found(parse(R"({"a":1})")), "map");
}

// --- Object form ------------------------------------------------------------------

struct RecordCase {
  std::string text;
  std::string expected;
};

// Counterpart of outcome() for whole records. from_json_value takes both the object and the array
// form, so the same helper serves both sections.
template <typename T>
std::string record_outcome(std::string_view text, ReadMode mode = ReadMode::Parsed) {
  auto read = from_json_value<T>(parse(text), mode);
  return read.ok() ? "ok" : read.error().message;
}

TEST(RecordReaderObjectForm, FaultsAreFoundInKeyOrderBeforeMissingKeys) {
  // The byte order stems from nlohmann::json, which by default keeps object members sorted by key.
  // The order of the text is already lost when the reader starts.
  const RecordCase cases[] = {
      // Members are met in byte order of their keys, not in text order.
      {R"({"b": 1, "a": "x"})", R"(invalid type: string "x", expected u64)"},
      {R"({"b": "y", "a": "x"})", R"(invalid type: string "x", expected u64)"},
      // A bad value is reported before a missing key.
      {R"({"b": "y"})", R"(invalid type: string "y", expected u64)"},
      // Of several missing keys, the first declared is named.
      {"{}", "missing field `a`"},
      {R"({"b": 2})", "missing field `a`"},
      // Keys are exact: another case or a digit key is just unknown.
      {R"({"A": 1, "b": 2})", "missing field `a`"},
      {R"({"0": 1, "1": 2})", "missing field `a`"},
      // Unknown keys are skipped unread, whatever they hold.
      {R"({"a": 1, "b": 2, "x": null, "y": {"deep": [1]}, "z": [true]})", "ok"},
      {"5", "invalid type: integer `5`, expected struct Pair64"},
      {"null", "invalid type: null, expected struct Pair64"},
      {R"("ab")", R"(invalid type: string "ab", expected struct Pair64)"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_outcome<Pair64>(c.text), c.expected) << c.text;

  // A repeated key keeps its last value.
  auto repeated = from_json_value<Pair64>(parse(R"({"a": "x", "a": 1, "b": 2})"));
  // The first "a" holds a string, which a u64 field would refuse, so success also shows that the
  // earlier value never reaches the reader.
  ASSERT_TRUE(repeated.ok());
  // The extra parentheses are needed: without them the macro would split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(*repeated, (Pair64{1, 2}));
}

TEST(RecordReaderObjectForm, PresenceRules) {
  auto minimal = from_json_value<Mixed>(parse(R"({"id": "i", "range": "A1"})"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(*minimal, (Mixed{"i", std::nullopt, std::nullopt, "A1", false}));

  auto nulls = from_json_value<Mixed>(parse(R"({"id": "i", "range": "A1", "note": null, "limit": null})"));
  ASSERT_TRUE(nulls.ok());
  // For both std::optional members an explicit null gives the same record as leaving the key out,
  // whether the field was declared optional or defaulted.
  EXPECT_EQ(*nulls, *minimal);

  // Null stands for absence only where the member type allows it. `flag` may be left out, but a
  // null given for it is read as a boolean and refused.
  const RecordCase cases[] = {
      {R"({"id": "i", "range": "A1", "flag": null})", "invalid type: null, expected a boolean"},
      {R"({"id": null, "range": "A1"})", "invalid type: null, expected a string"},
      {R"({"range": "A1"})", "missing field `id`"},
      {R"({"id": "i"})", "missing field `range`"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_outcome<Mixed>(c.text), c.expected) << c.text;
}

TEST(RecordReaderObjectForm, RecordsThatRefuseUnknownKeys) {
  const RecordCase cases[] = {
      {R"({"a": "x", "b": 1})", "ok"},
      {R"({"a": "x", "comment": 1})", "unknown field `comment`, expected one of `a`, `b`, `c`"},
      // Met in byte order: "B" sorts before "a", "z" after a bad "b".
      {R"({"B": 1, "a": 5})", "unknown field `B`, expected one of `a`, `b`, `c`"},
      {R"({"a": "x", "b": -1, "z": 1})", "invalid value: integer `-1`, expected u32"},
      {R"({"b": 1})", "missing field `a`"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_outcome<Strict>(c.text), c.expected) << c.text;
  EXPECT_EQ(record_outcome<StrictPair>(R"({"third": 1})"),
            "unknown field `third`, expected `first` or `second`");

  EXPECT_EQ(record_outcome<EmptyRecord>("{}"), "ok");
  EXPECT_EQ(record_outcome<EmptyRecord>("[]"), "ok");
  // Both keys are unknown. "a" is reported although "x" is written first, since members are met in
  // sorted order.
  EXPECT_EQ(record_outcome<EmptyRecord>(R"({"x": 1, "a": 2})"),
            "unknown field `a`, there are no fields");
  EXPECT_EQ(record_outcome<EmptyRecord>("[1]"), "invalid length 1, expected fewer elements in array");
}

// --- Array form -------------------------------------------------------------------

TEST(RecordReaderArrayForm, PositionsDefaultsAndLengths) {
  // Elements belong to fields by declared position. The array may stop early only where the rest
  // is defaulted, as in ["i", "n", null, "A1"], which leaves out `flag`.
  const RecordCase cases[] = {
      {R"(["i", null, 5, "A1", true])", "ok"},
      {R"(["i", "n", null, "A1"])", "ok"},
      // Optional without a default: the element must be there.
      {R"(["i"])", "invalid length 1, expected struct Mixed with 5 elements"},
      {"[]", "invalid length 0, expected struct Mixed with 5 elements"},
      // The defaulted `limit` is passed over, so the position named is that of `range`.
      {R"(["i", null])", "invalid length 3, expected struct Mixed with 5 elements"},
      // A bad element is reported before the surplus.
      {R"(["i", null, 5, 7, true, 1])", "invalid type: integer `7`, expected a string"},
      {R"(["i", null, 5, "A1", true, 1])", "invalid length 6, expected fewer elements in array"},
      {R"(["i", null, 5, "A1", null])", "invalid type: null, expected a boolean"},
      {R"([null, null, 5, "A1"])", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_outcome<Mixed>(c.text), c.expected) << c.text;

  auto read = from_json_value<Mixed>(parse(R"(["i", "n", -5, "A1"])"));
  ASSERT_TRUE(read.ok());
  // Shows that each element landed in its own member and that the missing `flag` took its default.
  EXPECT_EQ(*read, (Mixed{"i", "n", -5, "A1", false}));

  EXPECT_EQ(record_outcome<Single>("[]"), "invalid length 0, expected struct Single with 1 element");
  EXPECT_EQ(record_outcome<Single>(R"(["a", "b"])"), "invalid length 2, expected fewer elements in array");
  // The same surplus under Buffered names the expected count, in the singular for one field and in
  // the plural for two.
  EXPECT_EQ(record_outcome<Single>(R"(["a", "b"])", ReadMode::Buffered),
            "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(record_outcome<Pair64>("[1, 2, 3]", ReadMode::Buffered),
            "invalid length 3, expected 2 elements in sequence");
}

TEST(RecordReaderArrayForm, FormEntriesRefuseTheOtherForm) {
  // [1, 2] is a valid Pair64, as the last check shows, so it is the form alone that
  // from_json_object refuses. The message is the one used for a value of a wrong kind.
  auto object_only = from_json_object<Pair64>(parse("[1, 2]"));
  ASSERT_FALSE(object_only.ok());
  EXPECT_EQ(object_only.error().message, "invalid type: sequence, expected struct Pair64");
  auto array_only = from_json_array<Pair64>(parse(R"({"a": 1, "b": 2})"));
  ASSERT_FALSE(array_only.ok());
  EXPECT_EQ(array_only.error().message, "invalid type: map, expected struct Pair64");
  EXPECT_TRUE(from_json_array<Pair64>(parse("[1, 2]")).ok());
}

// --- Nesting ----------------------------------------------------------------------

TEST(RecordReaderNesting, NestedRecordsReadInEitherForm) {
  auto read = from_json_value<Sheet>(
      parse(R"({"cells": [[1], {"column": 2, "width": 3}, [4, 5.5]], "anchor": [0, null], "count": 3})"));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful read.
  ASSERT_TRUE(read.ok()) << read.error().message;
  // The three cells mix both forms: [1] leaves `width` to its default, the object gives it the
  // integer 3, which is stored as 3.0, and [4, 5.5] fills both positions.
  EXPECT_EQ(read->cells, (std::vector<Cell>{{1, std::nullopt}, {2, 3.0}, {4, 5.5}}));
  EXPECT_EQ(read->anchor, (Cell{0, std::nullopt}));
  EXPECT_EQ(read->count, 3u);

  // The nested record's own refusal is the whole read's refusal.
  EXPECT_EQ(record_outcome<Sheet>(R"({"cells": [[1], "x"], "count": 1})"),
            R"(invalid type: string "x", expected struct Cell)");
  EXPECT_EQ(record_outcome<Sheet>(R"({"cells": [{}], "count": 1})"), "missing field `column`");
  EXPECT_EQ(record_outcome<Sheet>(R"({"cells": [[1, 2, 3]], "count": 1})"),
            "invalid length 3, expected fewer elements in array");
  // The mode given to the outer read is handed down: the surplus sits in the nested Cell, and its
  // wording changes too.
  EXPECT_EQ(record_outcome<Sheet>(R"({"cells": [[1, 2, 3]], "count": 1})", ReadMode::Buffered),
            "invalid length 3, expected 2 elements in sequence");
}

TEST(RecordReaderNesting, StructVariantsAreNamedByEnumAndVariant) {
  // A length fault adds the number of declared fields to the name, while a value of the wrong kind
  // is answered with the name alone.
  EXPECT_EQ(record_outcome<CellSetVariant>("[]"),
            "invalid length 0, expected struct variant McpOperation::CellSet with 2 elements");
  EXPECT_EQ(record_outcome<CellSetVariant>("3"),
            "invalid type: integer `3`, expected struct variant McpOperation::CellSet");
  // "extra" sorts between "cell" and "value", so it is refused before `value` is looked at.
  EXPECT_EQ(record_outcome<CellSetVariant>(R"({"cell": "A1", "value": null, "extra": 1})"),
            "unknown field `extra`, expected `cell` or `value`");
}

// --- Tagged enumerations ---------------------------------------------------------

TEST(RecordReaderTagged, TakingApart) {
  // The position in this list is what comes back as `variant`: 0 for "cell.set" and 1 for
  // "document.clear". Reordering it changes the index that callers must act on.
  const std::string_view variants[] = {"cell.set", "document.clear"};
  auto take = [&](std::string_view text) {
    return take_apart_tagged(parse(text), "type", "McpOperation", variants);
  };

  auto object = take(R"({"value": 3, "cell": "A1", "type": "cell.set"})");
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->variant, 0u);
  // The tag is taken out and the other members are kept. This matters for the next step, because
  // CellSetVariant refuses unknown keys and would stumble over a leftover "type".
  EXPECT_EQ(object->rest, parse(R"({"cell": "A1", "value": 3})"));
  auto record = from_json_value<CellSetVariant>(object->rest, ReadMode::Buffered);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->cell, "A1");

  auto array = take(R"(["cell.set", "A1", 3, 4])");
  ASSERT_TRUE(array.ok());
  // In array form the tag is the first element. Once it is removed the others move down by one, so
  // "A1" becomes element 0 and lines up with the first declared field.
  EXPECT_EQ(array->rest, parse(R"(["A1", 3, 4])"));
  auto surplus = from_json_value<CellSetVariant>(array->rest, ReadMode::Buffered);
  ASSERT_FALSE(surplus.ok());
  // Lengths are counted without the tag: four elements were written, three are left and two are
  // expected.
  EXPECT_EQ(surplus.error().message, "invalid length 3, expected 2 elements in sequence");

  auto keyless = take(R"(["document.clear", 1, 2])");
  ASSERT_TRUE(keyless.ok());
  EXPECT_EQ(keyless->variant, 1u);
  // Taking apart succeeds whatever follows the tag. Only reading the rest as a record finds that
  // this variant has no place for two elements.
  auto keyless_read = from_json_value<KeylessVariant>(keyless->rest, ReadMode::Buffered);
  ASSERT_FALSE(keyless_read.ok());
  EXPECT_EQ(keyless_read.error().message, "invalid length 2, expected 0 elements in sequence");
  // The object form of the same variant is more lenient, since an undeclared key is skipped when
  // the spec does not refuse it.
  auto keyless_object = take(R"({"type": "document.clear", "anything": [1]})");
  ASSERT_TRUE(keyless_object.ok());
  EXPECT_TRUE(from_json_value<KeylessVariant>(keyless_object->rest, ReadMode::Buffered).ok());

  // An empty array has no tag element and is reported like an object without the key. A tag that
  // is present must be a string before it is looked up, so 3 and null are refused for their type
  // and not as unknown variants.
  const RecordCase refusals[] = {
      {R"({"cell": "A1"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type": 3})", "invalid type: integer `3`, expected variant identifier"},
      {R"([null])", "invalid type: null, expected variant identifier"},
      {R"({"type": "cell.clear"})", "unknown variant `cell.clear`, expected `cell.set` or `document.clear`"},
      {R"("cell.set")", R"(invalid type: string "cell.set", expected internally tagged enum McpOperation)"},
  };
  for (const auto& c : refusals) {
    auto taken = take(c.text);
    ASSERT_FALSE(taken.ok()) << c.text;
    EXPECT_EQ(taken.error().message, c.expected) << c.text;
  }
  // This message carries only the enumeration's name and says nothing about why a single variant
  // did not fit.
  EXPECT_EQ(RecordReadError::untagged_mismatch("IngestInput").message,
            "data did not match any variant of untagged enum IngestInput");
}

// --- Name/value pairs ---------------------------------------------------------------

TEST(RecordReaderPairs, WalkedOnceInOrder) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  // The unknown name "x" is skipped, and an empty value still counts as present.
  const Params ok = {{"x", "1"}, {"id", ""}};
  auto read = from_path_params<Single>(ok);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->id, "");
  // A list of pairs keeps repeats, so the second `id` is seen and refused. In a JSON object the
  // last value wins before the reader runs.
  const Params twice = {{"id", "a"}, {"id", "b"}};
  EXPECT_EQ(from_path_params<Single>(twice).error().message, "duplicate field `id`");
  const Params none;
  EXPECT_EQ(from_path_params<Single>(none).error().message, "missing field `id`");
}

// --- Parsing ------------------------------------------------------------------------

TEST(RecordReaderParse, NumberKindsFollowTheWrittenText) {
  // An integer zero cannot carry a sign, so "-0" is read as floating point, inside arrays and
  // objects alike.
  auto zero = parse("[-0, 0, -0.0, {\"a\": -0}]");
  EXPECT_TRUE(zero[0].is_number_float());
  // signbit is needed because -0.0 and 0.0 compare equal.
  EXPECT_TRUE(std::signbit(zero[0].get<double>()));
  EXPECT_TRUE(zero[1].is_number_unsigned());
  EXPECT_TRUE(zero[2].is_number_float());
  EXPECT_TRUE(zero[3]["a"].is_number_float());
  // Integers stay integers as long as they fit 64 bits, unsigned at the top and signed at the
  // bottom. One step beyond either end they become floating point instead of failing.
  EXPECT_TRUE(parse("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(parse("18446744073709551616").is_number_float());
  EXPECT_TRUE(parse("-9223372036854775808").is_number_integer());
  EXPECT_TRUE(parse("-9223372036854775809").is_number_float());
  EXPECT_TRUE(parse("3e0").is_number_float());
  EXPECT_EQ(parse(R"({"k": 1, "k": 2})")["k"], 2);
}

TEST(RecordReaderParse, OversizeDeepAndMalformedTextIsRefused) {
  // The text is well formed and 19 bytes long, so the limit of 10 is the only reason to refuse it.
  auto too_large = parse_json_value(R"({"a": "0123456789"})", {.max_bytes = 10});
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind, JsonTextError::Kind::TooLarge);

  // 128 nested arrays are accepted under the default limits. The 100,000 brackets after that are
  // never closed, so getting TooDeep and not Syntax shows that the depth is refused before the end
  // of the text is reached.
  EXPECT_TRUE(parse_json_value(std::string(128, '[') + std::string(128, ']')).ok());
  auto too_deep = parse_json_value(std::string(100'000, '['));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().kind, JsonTextError::Kind::TooDeep);

  // These are a cut-off object, a number too large for a double, a byte that is not valid UTF-8, a
  // trailing comma and an incomplete literal. All share one kind, and 1e400 in particular must not
  // turn into infinity.
  for (const char* text : {"{", "1e400", "\"\xff\"", "[1,]", "nul"}) {
    auto bad = parse_json_value(text);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.error().kind, JsonTextError::Kind::Syntax) << text;
  }
}

}  // namespace
}  // namespace ombrix
