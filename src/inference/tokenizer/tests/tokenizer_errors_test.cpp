// Refusals: malformed and unsupported files, hostile inputs and settings the
// template cannot honour, each as its typed error, never a crash.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "inference/tokenizer/tokenizer.h"

namespace ombrix::inference {
namespace {

using nlohmann::json;
using Kind = TokenizerError::Kind;

// Writes the low byte first, matching how the map's units are read: 488 becomes E8 01 00 00.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Turns each three bytes into four characters. A short last group is filled with zero bits and
// marked by '=', so the two bytes 'y' and NUL become "eQA=".
std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

// A one-entry character map rewriting "x" to the replacement at `value`
// (0 is "y"): root offset 0, the node for 'x' at 0x78 with a leaf at 0x79.
std::string charsmap(std::uint32_t value, std::uint32_t declared_units = 122) {
  // The trie always holds 122 units, just enough to reach index 0x79. `declared_units` changes
  // only the header, so 500 announces 2000 bytes where 488 and a short string follow.
  std::string trie;
  for (std::uint32_t i = 0; i < 122; ++i) {
    std::uint32_t unit = 0;
    // Offset 1, the leaf flag and the label 'x': 0x78 XOR 1 is 0x79, where the leaf sits.
    if (i == 0x78) unit = (1u << 10) | (1u << 8) | 0x78u;
    // The top bit marks a leaf. It also keeps the text "y", whose byte is 0x79 as well, from
    // matching here, so "y" has no entry and passes through unchanged.
    if (i == 0x79) unit = (1u << 31) | value;
    trie += le32(unit);
  }
  // The explicit length of 2 keeps the terminating NUL, which a plain literal conversion would
  // drop.
  return le32(declared_units * 4) + trie + std::string("y\0", 2);
}

// A small valid file that the tests damage or extend. Ids are positions in the vocabulary: "<unk>"
// is 0, the bare word mark 1, "y" 2, the marked "y" 3 and "a" 4. The pre-tokenizer puts the mark
// in front of the text, and the null post-processor adds no tokens, so the expected ids can be
// worked out by hand.
json base_file() {
  return json{
      {"added_tokens", json::array({{{"id", 0}, {"content", "<unk>"}, {"special", true}, {"normalized", false}}})},
      {"normalizer", {{"type", "Precompiled"}, {"precompiled_charsmap", base64(charsmap(0))}}},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}}},
      {"post_processor", nullptr},
      {"model",
       {{"type", "Unigram"},
        {"unk_id", 0},
        {"vocab", json::array({json::array({"<unk>", 0.0}), json::array({"\u2581", -2.0}), json::array({"y", -2.0}),
                               json::array({"\u2581y", -1.0}), json::array({"a", -3.0})})}}}};
}

Tokenizer load(const json& file) {
  auto loaded = Tokenizer::from_json(file.dump());
  // EXPECT is used because ASSERT returns without a value, which a function returning a Tokenizer
  // does not allow.
  EXPECT_TRUE(loaded.ok()) << loaded.error().message;
  return std::move(*loaded);
}

TEST(TokenizerErrors, MalformedAndUnsupportedFilesAreRefusedByKind) {
  // One way to spoil the base file and the kind of error it must give. Unsupported stands for
  // recognisable settings that are not implemented, Malformed for content that is broken or
  // contradicts itself.
  struct Case {
    const char* name;
    std::function<void(json&)> damage;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"model missing", [](json& f) { f.erase("model"); }, Kind::Malformed},
      {"BPE model", [](json& f) { f["model"]["type"] = "BPE"; }, Kind::Unsupported},
      {"byte fallback", [](json& f) { f["model"]["byte_fallback"] = true; }, Kind::Unsupported},
      {"empty vocab", [](json& f) { f["model"]["vocab"] = json::array(); }, Kind::Malformed},
      {"vocab entry without score", [](json& f) { f["model"]["vocab"][1] = json::array({"x"}); }, Kind::Malformed},
      {"unk id outside vocab", [](json& f) { f["model"]["unk_id"] = 99; }, Kind::Malformed},
      {"charsmap not base64", [](json& f) { f["normalizer"]["precompiled_charsmap"] = "@@@@"; }, Kind::Malformed},
      {"charsmap null", [](json& f) { f["normalizer"]["precompiled_charsmap"] = nullptr; }, Kind::Malformed},
      {"charsmap trie past its end",
       [](json& f) { f["normalizer"]["precompiled_charsmap"] = base64(charsmap(0, 500)); }, Kind::Malformed},
      {"NFKC normalizer", [](json& f) { f["normalizer"] = {{"type", "NFKC"}}; }, Kind::Unsupported},
      {"regex that does not compile",
       [](json& f) { f["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "(a"}}}, {"content", ""}}; },
       Kind::Malformed},
      {"prepend scheme first", [](json& f) { f["pre_tokenizer"]["prepend_scheme"] = "first"; }, Kind::Unsupported},
      {"two-character replacement", [](json& f) { f["pre_tokenizer"]["replacement"] = "__"; }, Kind::Malformed},
      {"ByteLevel pre-tokenizer", [](json& f) { f["pre_tokenizer"] = {{"type", "ByteLevel"}}; }, Kind::Unsupported},
      {"template with an undefined special token",
       [](json& f) {
         // The single template names "<cls>", but the special token table is empty, so there is no
         // id to insert. The pair template is well formed, which leaves this as the only fault.
         f["post_processor"] = {{"type", "TemplateProcessing"},
                                {"single", json::array({{{"SpecialToken", {{"id", "<cls>"}, {"type_id", 0}}}},
                                                        {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
                                {"pair", json::array({{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                                      {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}})},
                                {"special_tokens", json::object()}};
       },
       Kind::Malformed},
      {"single template using B",
       [](json& f) {
         // B is the second text of a pair, and a single encoding has no second text to put there.
         f["post_processor"] = {{"type", "TemplateProcessing"},
                                {"single", json::array({{{"Sequence", {{"id", "B"}, {"type_id", 0}}}}})},
                                {"pair", json::array({{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                                      {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}})},
                                {"special_tokens", json::object()}};
       },
       Kind::Malformed},
      {"BertProcessing", [](json& f) { f["post_processor"] = {{"type", "BertProcessing"}}; }, Kind::Unsupported},
      {"truncation with stride",
       [](json& f) { f["truncation"] = {{"max_length", 8}, {"strategy", "LongestFirst"}, {"stride", 2}}; },
       Kind::Unsupported},
      {"only-first truncation",
       [](json& f) { f["truncation"] = {{"max_length", 8}, {"strategy", "OnlyFirst"}, {"stride", 0}}; },
       Kind::Unsupported},
      {"added token without content", [](json& f) { f["added_tokens"][0].erase("content"); }, Kind::Malformed},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy, so faults do not add up and the expected kind belongs to
    // one change.
    json file = base_file();
    c.damage(file);
    auto loaded = Tokenizer::from_json(file.dump());
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.name << ": " << loaded.error().message;
  }
  // The first two texts are not complete JSON; the third is JSON but not an object, and the fourth
  // has a number where the model object belongs.
  for (const char* text : {"", "{", "[1,2]", "{\"model\": 5}"}) {
    auto loaded = Tokenizer::from_json(text);
    ASSERT_FALSE(loaded.ok()) << text;
    EXPECT_EQ(loaded.error().kind, Kind::Malformed) << text;
  }
}

TEST(TokenizerErrors, FilesAndTextsBeyondTheirLimitsAreTooLarge) {
  const std::string file = base_file().dump();
  TokenizerLimits limits;
  // One byte below the real size is the tightest limit that must still refuse the file.
  limits.max_file_bytes = file.size() - 1;
  auto refused = Tokenizer::from_json(file, limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::TooLarge);

  // The limits are reset before each check, so only the one being tested can cause the refusal.
  limits = TokenizerLimits{};
  // The base vocabulary has five entries, one more than this.
  limits.max_vocab_entries = 4;
  refused = Tokenizer::from_json(file, limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::TooLarge);

  limits = TokenizerLimits{};
  limits.max_text_bytes = 8;
  auto tokenizer = Tokenizer::from_json(file, limits);
  ASSERT_TRUE(tokenizer.ok());
  // Eight bytes against a limit of 8 pass and nine do not, so the limit is inclusive. The digits
  // are not in the vocabulary and encode through the unknown id.
  EXPECT_TRUE(tokenizer->encode("12345678").ok());
  auto long_text = tokenizer->encode("123456789");
  ASSERT_FALSE(long_text.ok());
  EXPECT_EQ(long_text.error().kind, Kind::TooLarge);
}

TEST(TokenizerErrors, CharacterMapRewritesAndRefusesValuesOutsideItsStrings) {
  Tokenizer good = load(base_file());
  auto rewritten = good.encode("x");
  auto plain = good.encode("y");
  ASSERT_TRUE(rewritten.ok() && plain.ok());
  EXPECT_EQ(rewritten->ids, plain->ids);
  // The text becomes the mark followed by "y". The single piece for both scores -1, better than
  // the two separate pieces at -2 - 2 = -4, so the result is the one id 3.
  EXPECT_EQ(plain->ids, std::vector<std::int64_t>({3}));

  json file = base_file();
  // The replacement string is two bytes long, so a value of 100 points past its end. Parsing does
  // not look at leaf values, so the file still loads and the error appears only when a lookup
  // reaches that leaf.
  file["normalizer"]["precompiled_charsmap"] = base64(charsmap(100));
  Tokenizer bad = load(file);
  EXPECT_TRUE(bad.encode("y").ok());  // the damaged entry is never reached
  auto refused = bad.encode("x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::Malformed);
}

TEST(TokenizerErrors, InputsThatCannotBeEncodedAreInvalid) {
  Tokenizer tokenizer = load(base_file());
  // Three ways to break UTF-8: a byte that never occurs in it, a lead byte with nothing after it,
  // and an encoded surrogate (U+D800).
  for (const std::string& text : {std::string("a\xff"), std::string("\xc3"), std::string("\xed\xa0\x80")}) {
    auto refused = tokenizer.encode(text);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::InvalidInput);
  }

  // Without an unknown token an uncovered character has no id at all.
  json file = base_file();
  // With the unknown id and the added token both gone, the encoder has only the vocabulary pieces
  // to cover a text.
  file["model"].erase("unk_id");
  file["added_tokens"] = json::array();
  Tokenizer strict = load(file);
  // The space turns into a word mark too, so the pieces are the marked "y", a bare mark and "a".
  // There is no piece joining the mark and "a", which is why id 1 appears.
  EXPECT_EQ(strict.encode("y a")->ids, std::vector<std::int64_t>({3, 1, 4}));
  auto refused = strict.encode("q");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::InvalidInput);
}

TEST(TokenizerErrors, BacktrackingPatternStopsAtItsBudget) {
  json file = base_file();
  // The two branches overlap, so a run of letters can be split in many ways: four of them in five
  // ways, and the count grows like the Fibonacci numbers.
  file["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "(a|aa)+$"}}}, {"content", "y"}};
  Tokenizer tokenizer = load(file);
  // The whole run is one match and is replaced once, so the result equals that of a plain "y".
  EXPECT_EQ(tokenizer.encode("aaaa")->ids, tokenizer.encode("y")->ids);
  // The final "b" makes the end anchor fail after each split, so the search keeps backtracking
  // until a retry limit stops it. That must surface as an error, not as unchanged text.
  auto refused = tokenizer.encode(std::string(5000, 'a') + "b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::WorkLimit);
}

TEST(TokenizerErrors, TruncationShorterThanTheTemplateIsRefused) {
  json file = base_file();
  // The single template adds one special token and the pair template two; the lengths below are
  // chosen around these counts.
  file["post_processor"] = {
      {"type", "TemplateProcessing"},
      {"single", json::array({{{"SpecialToken", {{"id", "<unk>"}, {"type_id", 0}}}},
                              {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
      {"pair", json::array({{{"SpecialToken", {{"id", "<unk>"}, {"type_id", 0}}}},
                            {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                            {{"SpecialToken", {{"id", "<unk>"}, {"type_id", 0}}}},
                            {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}})},
      {"special_tokens", {{"<unk>", {{"id", "<unk>"}, {"ids", {0}}, {"tokens", {"<unk>"}}}}}}};
  Tokenizer tokenizer = load(file);
  // A maximum of 0 cannot hold even the single template's one token, so the setting itself is
  // refused.
  auto too_short = tokenizer.set_truncation(TruncationParams{0, Direction::Right});
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error().kind, Kind::InvalidSettings);

  // A maximum of 1 is just enough for the template and leaves no room for text, so three words
  // encode to the special token alone.
  ASSERT_TRUE(tokenizer.set_truncation(TruncationParams{1, Direction::Right}).ok());
  EXPECT_EQ(tokenizer.encode("y y y")->ids, std::vector<std::int64_t>({0}));
  // The pair template needs two tokens before any text. The setting was accepted for single texts,
  // so this conflict shows up only when a pair is encoded.
  auto pair = tokenizer.encode_pair("y", "y");
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().kind, Kind::InvalidSettings);

  // The same limit read from the file is refused at load, and as InvalidSettings rather than
  // Malformed, since the JSON itself is well formed.
  file["truncation"] = {{"max_length", 0}, {"strategy", "LongestFirst"}, {"stride", 0}};
  auto from_file = Tokenizer::from_json(file.dump());
  ASSERT_FALSE(from_file.ok());
  EXPECT_EQ(from_file.error().kind, Kind::InvalidSettings);
}

}  // namespace
}  // namespace ombrix::inference
