// Tokens per second of the model tokenizer on 10 MB of mixed Chinese and
// English text, as a ratio to the npm tokenizers package run on the same
// texts with the same tokenizer.json in the same run (single-threaded, and
// with its own thread pool, for reference).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/tokenizer/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using ombrix::inference::Tokenizer;

// Binary mode keeps the bytes as they are on disk. A path that can't be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Texts of about 1,200 bytes, like the chunks the knowledge base embeds.
std::vector<std::string> mixed_texts(std::size_t total_bytes) {
  static const char* const chinese[] = {"的", "一", "是", "不", "了", "人", "我", "在", "有", "他", "这", "中",
                                        "大", "来", "上", "国", "个", "到", "说", "们", "为", "子", "和", "你",
                                        "检索", "向量", "文档", "模型", "知识库", "，", "。", "、", "“", "”"};
  static const char* const english[] = {"the", "model", "retrieval", "embedding", "of", "and", "a", "document",
                                        "search", "vector", "index", "query", "Tokenizer", "2024", "v1.2", "data,"};
  // The fixed seed, with plain modulo picks instead of a library distribution, gives the same
  // texts on every run, so figures from separate runs can be compared.
  std::mt19937 random(20261218);
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  std::string text;
  while (bytes < total_bytes) {
    // About one run in three is Chinese, eight entries with no space between them; the others are
    // six English words, each followed by a space.
    if (random() % 3 == 0) {
      for (int i = 0; i < 8; ++i) text += chinese[random() % std::size(chinese)];
    } else {
      for (int i = 0; i < 6; ++i) (text += english[random() % std::size(english)]) += ' ';
    }
    // The size is checked after a whole run is added. The longest run is 72 bytes (eight times the
    // nine UTF-8 bytes of a three-character word), so a text ends between 1,200 and 1,271 bytes.
    if (text.size() >= 1200) {
      bytes += text.size();
      texts.push_back(std::move(text));
      // A moved-from string has unspecified contents; clearing it makes the next text start empty.
      text.clear();
    }
  }
  return texts;
}

// With null `threads` the variable is not set here, so the thread pool picks its own size. Each
// run overwrites the same output file, which is parsed before the function returns; a failed run
// ends the whole program.
nlohmann::json run_oracle(const fs::path& tokenizer, const fs::path& texts, const char* threads) {
  const fs::path out = texts.parent_path() / "oracle.out";
  const std::string command = std::string(threads ? "RAYON_NUM_THREADS=" : "") + (threads ? threads : "") +
                              " node '" OMBRIX_SOURCE_DIR "/bench/tokenizer/oracle_bench.mjs' '" + tokenizer.string() +
                              "' '" + texts.string() + "' > '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::cerr << "oracle run failed\n";
    std::exit(1);
  }
  return nlohmann::json::parse(read_file(out));
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/ombrix-tokenizer-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path folder = pattern;
  const std::string make = "cd '" OMBRIX_SOURCE_DIR "' && node src/inference/tokenizer/tests/tokenizer_oracle.mjs '" +
                           folder.string() + "' > /dev/null";
  if (std::system(make.c_str()) != 0) return 1;
  const fs::path tokenizer_path = folder / "modern.json";

  const std::vector<std::string> texts = mixed_texts(10u << 20);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node reads it.
  std::ofstream(folder / "texts.json") << nlohmann::json(texts).dump();

  auto tokenizer = Tokenizer::from_json(read_file(tokenizer_path));
  if (!tokenizer) {
    std::cerr << tokenizer.error().message << "\n";
    return 1;
  }
  // The clock starts after the tokenizer is loaded, so only encoding is timed.
  const auto started = std::chrono::steady_clock::now();
  std::size_t tokens = 0;
  for (const auto& text : texts) {
    auto encoded = tokenizer->encode(text);
    if (!encoded) return 1;
    tokens += encoded->ids.size();
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const auto single = run_oracle(tokenizer_path, folder / "texts.json", "1");
  const auto pooled = run_oracle(tokenizer_path, folder / "texts.json", nullptr);
  const double ours_rate = static_cast<double>(tokens) / ours;
  const double single_rate = single["tokens"].get<double>() / single["seconds"].get<double>();
  const double pooled_rate = pooled["tokens"].get<double>() / pooled["seconds"].get<double>();
  // Both token counts are printed so that a difference in tokenization shows beside the speeds.
  std::printf("texts %zu, tokens %zu (reference %.0f)\n", texts.size(), tokens, single["tokens"].get<double>());
  std::printf("ours: %.0f tokens/s (one thread)\n", ours_rate);
  std::printf("reference, one thread: %.0f tokens/s -> ratio %.2f\n", single_rate, ours_rate / single_rate);
  std::printf("reference, thread pool: %.0f tokens/s -> ratio %.2f\n", pooled_rate, ours_rate / pooled_rate);
  fs::remove_all(folder);
  return 0;
}
