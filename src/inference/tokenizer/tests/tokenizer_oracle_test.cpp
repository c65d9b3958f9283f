// Agreement with the Hugging Face tokenizers library (npm "tokenizers"): the
// set-up script builds two tokenizer.json files from a real SentencePiece
// Unigram model and records the library's ids, type ids and attention masks
// for a few thousand mixed texts and pairs, alone and in padded batches.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/json_parse.h"
#include "inference/tokenizer/tokenizer.h"

namespace ombrix::inference {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string escaped(const std::string& text) {
  return json(text).dump(-1, ' ', true).substr(0, 300);
}

// A null node gives nullopt, which set_truncation takes as "no truncation". A direction other than
// "Left" reads as Right.
std::optional<TruncationParams> truncation_of(const json& node) {
  if (node.is_null()) return std::nullopt;
  return TruncationParams{node["max_length"].get<std::size_t>(),
                          node["direction"] == "Left" ? Direction::Left : Direction::Right};
}

// A null node turns padding off. A null fixed_length leaves the field unset, and then pad_batch
// pads to the longest encoding of the batch instead.
std::optional<PaddingParams> padding_of(const json& node) {
  if (node.is_null()) return std::nullopt;
  PaddingParams params;
  if (!node["fixed_length"].is_null()) params.fixed_length = node["fixed_length"].get<std::size_t>();
  params.pad_to_multiple_of = node["pad_to_multiple_of"].get<std::size_t>();
  params.direction = node["direction"] == "Left" ? Direction::Left : Direction::Right;
  params.pad_id = node["pad_id"].get<std::int64_t>();
  params.pad_type_id = node["pad_type_id"].get<std::int64_t>();
  return params;
}

Encoding expected_encoding(const json& node) {
  return Encoding{node["ids"].get<std::vector<std::int64_t>>(), node["type_ids"].get<std::vector<std::int64_t>>(),
                  node["attention_mask"].get<std::vector<std::int64_t>>()};
}

// Prints the three rows on one line for a failure message; the cut at 600 bytes keeps long padded
// encodings readable.
std::string describe(const Encoding& e) {
  std::string out = "ids";
  for (auto id : e.ids) out += " " + std::to_string(id);
  out += " | types";
  for (auto id : e.type_ids) out += " " + std::to_string(id);
  out += " | mask";
  for (auto id : e.attention_mask) out += " " + std::to_string(id);
  return out.substr(0, 600);
}

class TokenizerOracleTest : public ::testing::Test {
 protected:
  // Runs once before the tests of the suite, as they all read the files that the node script
  // writes to the folder. mkdtemp replaces the X characters in place, so the pattern has to be a
  // writable array and not a string literal.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/ombrix-tokenizer-oracle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    const std::string script = std::string(OMBRIX_SOURCE_DIR) + "/src/inference/tokenizer/tests/tokenizer_oracle.mjs";
    const std::string command = "cd '" + std::string(OMBRIX_SOURCE_DIR) + "' && node '" + script + "' '" +
                                folder_.string() + "' > '" + (folder_ / "oracle.log").string() + "' 2>&1";
    // The script's output goes to oracle.log, and the log is read and shown only when the command
    // fails.
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(folder_ / "oracle.log");
  }
  // The error_code overload keeps a failed removal from throwing after the tests have finished.
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  static fs::path folder_;
};
fs::path TokenizerOracleTest::folder_;

// Replays each line of cases.jsonl through the tokenizer it names and compares whole encodings, so
// a difference in ids, type ids, mask or padding counts as one mismatch.
TEST_F(TokenizerOracleTest, IdsTypeIdsAndMasksEqualTheLibrarys) {
  std::map<std::string, Tokenizer> tokenizers;
  for (const char* name : {"modern.json", "legacy.json"}) {
    auto loaded = Tokenizer::from_json(read_file(folder_ / name));
    ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error().message;
    tokenizers.emplace(name, std::move(*loaded));
  }

  std::ifstream cases(folder_ / "cases.jsonl");
  std::string line;
  std::size_t case_count = 0, text_count = 0, mismatches = 0;
  while (std::getline(cases, line)) {
    auto parsed = parse_json(line);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const json& c = *parsed;
    Tokenizer& tokenizer = tokenizers.at(c["file"].get<std::string>());
    // Both settings are set for each case, null included, because the tokenizers are reused and a
    // setting from the file or the previous case would otherwise carry over.
    ASSERT_TRUE(tokenizer.set_truncation(truncation_of(c["truncation"])).ok());
    tokenizer.set_padding(padding_of(c["padding"]));

    const json& inputs = c["inputs"];
    // An array holds single texts; an object holds one query that is paired with each of its
    // documents.
    auto encoded = inputs.is_array()
                       ? tokenizer.encode_batch(inputs.get<std::vector<std::string>>())
                       : tokenizer.encode_pair_batch(inputs["query"].get<std::string>(),
                                                     inputs["documents"].get<std::vector<std::string>>());
    ASSERT_TRUE(encoded.ok()) << encoded.error().message << " for " << escaped(inputs.dump());
    const std::vector<Encoding>& actual = *encoded;
    // For pairs the documents are taken, so that index i names the input behind encoding i in both
    // forms.
    const json texts = inputs.is_array() ? inputs : inputs["documents"];
    ++case_count;
    ASSERT_EQ(actual.size(), c["expected"].size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      ++text_count;
      const Encoding expected = expected_encoding(c["expected"][i]);
      if (actual[i] == expected) continue;
      // Mismatches are all counted, but only the first ten are printed, so a systematic difference
      // does not flood the log.
      if (++mismatches <= 10) {
        ADD_FAILURE() << c["file"].get<std::string>() << " input " << escaped(texts[i].dump()) << "\n expected "
                      << describe(expected) << "\n actual   " << describe(actual[i]);
      }
    }
  }
  // Without this bound a missing or empty cases.jsonl would skip the loop and pass with zero
  // mismatches.
  EXPECT_GE(case_count, 3000u);
  EXPECT_EQ(mismatches, 0u) << "of " << text_count << " encodings";
  std::cout << "agreement: " << text_count - mismatches << " of " << text_count << " encodings in " << case_count
            << " cases\n";
}

// Pads a short and a long pair together and checks that the short one is its unpadded encoding
// followed by pad ids under a zero mask.
TEST_F(TokenizerOracleTest, PairBatchPadsEveryPairToTheLongest) {
  auto loaded = Tokenizer::from_json(read_file(folder_ / "modern.json"));
  ASSERT_TRUE(loaded.ok());
  Tokenizer& tokenizer = *loaded;
  PaddingParams padding;
  padding.pad_id = 1;
  tokenizer.set_padding(padding);
  auto batch = tokenizer.encode_pair_batch("查询 query", {"短", "a much longer document about tokenizers 和分词"});
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->size(), 2u);
  const Encoding& short_one = (*batch)[0];
  const Encoding& long_one = (*batch)[1];
  ASSERT_EQ(short_one.ids.size(), long_one.ids.size());
  auto alone = tokenizer.encode_pair("查询 query", "短");
  ASSERT_TRUE(alone.ok());
  // Padding is still on here, but a batch of one is its own longest, so this size is taken as the
  // count of real ids.
  const std::size_t real = alone->ids.size();
  ASSERT_LT(real, short_one.ids.size());
  EXPECT_TRUE(std::equal(alone->ids.begin(), alone->ids.end(), short_one.ids.begin()));
  for (std::size_t i = real; i < short_one.ids.size(); ++i) {
    EXPECT_EQ(short_one.ids[i], 1);
    EXPECT_EQ(short_one.attention_mask[i], 0);
  }
}

// Four threads share one const Tokenizer, and each must reproduce the sequential batch exactly.
// Each thread writes only to its own results[t], so the test needs no lock.
TEST_F(TokenizerOracleTest, ConcurrentEncodingsEqualSequentialOnes) {
  auto loaded = Tokenizer::from_json(read_file(folder_ / "modern.json"));
  ASSERT_TRUE(loaded.ok());
  const Tokenizer& tokenizer = *loaded;
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back("第" + std::to_string(i) + "段 text ①\u0301 😀 <mask> 文档检索 café");
  auto sequential = tokenizer.encode_batch(texts);
  ASSERT_TRUE(sequential.ok());
  std::vector<std::vector<Encoding>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (const auto& text : texts) {
        auto encoded = tokenizer.encode(text);
        // A failed encoding is left out, which makes this thread's vector shorter than the
        // sequential one and fails the comparison below.
        if (encoded.ok()) results[t].push_back(std::move(*encoded));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, *sequential);
}

// The expected numbers must match the truncation and padding sections of legacy.json; no setter is
// called before they are read.
TEST_F(TokenizerOracleTest, SettingsWrittenInTheFileAreTheInitialSettings) {
  auto loaded = Tokenizer::from_json(read_file(folder_ / "legacy.json"));
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->truncation().has_value());
  EXPECT_EQ(loaded->truncation()->max_length, 65u);
  ASSERT_TRUE(loaded->padding().has_value());
  EXPECT_EQ(loaded->padding()->fixed_length, std::optional<std::size_t>(80));
  EXPECT_EQ(loaded->padding()->pad_to_multiple_of, 8u);
  EXPECT_EQ(loaded->padding()->direction, Direction::Left);
  EXPECT_EQ(loaded->padding()->pad_id, 1);
  // Two added tokens that are not vocabulary pieces and stand next to each other in the file get
  // consecutive ids, which is checked here without fixing the vocabulary size.
  EXPECT_EQ(loaded->token_to_id("<mask>"), loaded->token_to_id("[LINK]").value() - 1);
}

}  // namespace
}  // namespace ombrix::inference
