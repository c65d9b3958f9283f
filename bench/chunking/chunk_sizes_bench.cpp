// Chunk sizes over a set of 300 real documents: the first 150 passages of
// the CMRC 2018 development set (Chinese) and the text of the first 150
// DOCX, PPTX and XLSX files of the POI corpus (in path order) that hold at
// least 200 characters, read by the built-in converter (English mostly). Each
// document goes through both chunkings: the three fixed windows used
// without a chat model (1200/600/300), and the local structure-aware split
// into level-1 spans with their level-2 pieces of 600. For each level, the
// chunks are counted by their length as a share of the level's window;
// "sliver" is a chunk under a quarter window that is not the whole text it
// was cut from.
//
// Usage: ombrix_bench_chunk_sizes [CORPUS_DIR] (default: the shared corpus).

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/ingest/char_chunking.h"
#include "knowledge/ingest/convert/builtin_converter.h"
#include "knowledge/ingest/local_extraction.h"
#include "knowledge/ingest/span_splitter.h"
#include "knowledge/ingest/text_chars.h"
#include "test_support/corpus.h"

namespace ombrix::knowledge {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPassages = 150;
constexpr std::size_t kOfficeFiles = 150;
constexpr std::size_t kMinOfficeChars = 200;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> cmrc_passages(const fs::path& corpus) {
  std::vector<std::string> passages;
  const auto data = nlohmann::json::parse(read_whole(corpus / "cmrc2018" / "cmrc2018_dev.json"), nullptr, false);
  if (!data.is_object()) return passages;
  for (const auto& article : data["data"]) {
    for (const auto& paragraph : article["paragraphs"]) {
      if (passages.size() == kPassages) return passages;
      passages.push_back(paragraph.value("context", ""));
    }
  }
  return passages;
}

std::vector<std::string> office_texts(const fs::path& corpus) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(corpus / "poi")) {
    const auto extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".docx" || extension == ".pptx" || extension == ".xlsx")) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  const auto converter = make_builtin_converter();
  std::vector<std::string> texts;
  for (const auto& file : files) {
    if (texts.size() == kOfficeFiles) break;
    auto parsed = extract_document_locally(*converter, read_whole(file), file.filename().string(), "en");
    if (!parsed || count_chars(parsed->text) < kMinOfficeChars) continue;
    texts.push_back(parsed->text);
  }
  return texts;
}

// Counts per share of the window: [sliver, whole text under a quarter,
// 1/4-1/2, 1/2-3/4, 3/4-1, over 1].
struct Histogram {
  std::array<std::size_t, 6> counts{};
  std::size_t total() const {
    std::size_t sum = 0;
    for (auto count : counts) sum += count;
    return sum;
  }
  void add(std::size_t chars, std::size_t window, bool whole) {
    const double share = static_cast<double>(chars) / static_cast<double>(window);
    std::size_t bucket = share < 0.25 ? (whole ? 1 : 0) : share < 0.5 ? 2 : share < 0.75 ? 3 : share <= 1.0 ? 4 : 5;
    ++counts[bucket];
  }
};

void print(const std::string& name, const Histogram& histogram) {
  std::printf("%-34s %7zu", name.c_str(), histogram.total());
  for (const auto count : histogram.counts) std::printf(" %8zu", count);
  const double share = histogram.total() ? 100.0 * static_cast<double>(histogram.counts[0]) /
                                               static_cast<double>(histogram.total())
                                         : 0.0;
  std::printf("   %5.1f%%\n", share);
}

}  // namespace
}  // namespace ombrix::knowledge

int main(int argc, char** argv) {
  using namespace ombrix::knowledge;
  const std::filesystem::path corpus = argc > 1 ? std::filesystem::path(argv[1]) : ombrix::test_support::corpus_root();
  std::vector<std::string> documents = cmrc_passages(corpus);
  const std::size_t chinese = documents.size();
  for (auto& text : office_texts(corpus)) documents.push_back(std::move(text));
  std::printf("documents: %zu (%zu CMRC passages, %zu office files)\n\n", documents.size(), chinese,
              documents.size() - chinese);

  const std::array<std::size_t, 3> windows{1200, 600, 300};
  std::array<Histogram, 3> fixed;
  Histogram spans, pieces;
  for (const auto& text : documents) {
    const auto records = build_char_chunk_records(text);
    std::map<std::string, std::size_t> children;  // parent id (or "" for the document) -> count
    for (const auto& record : records) ++children[record.parent_chunk_id.value_or("")];
    for (const auto& record : records) {
      const bool whole = children[record.parent_chunk_id.value_or("")] == 1;
      fixed[record.level - 1].add(count_chars(record.text), windows[record.level - 1], whole);
    }
    const auto level_one = split_local_spans(text);
    for (const auto& span : level_one) {
      spans.add(count_chars(span.text), kLocalSpanChars, level_one.size() == 1);
      const auto level_two = split_span_to_limit(text, span.start, span.end, kLevelTwoWindowChars);
      for (const auto& piece : level_two) pieces.add(count_chars(piece.text), kLevelTwoWindowChars, level_two.size() == 1);
    }
  }
  std::printf("%-34s %7s %8s %8s %8s %8s %8s %8s   %6s\n", "chunks (share of the window)", "all", "sliver",
              "<1/4 all", "1/4-1/2", "1/2-3/4", "3/4-1", ">1", "sliver");
  print("fixed windows, level 1 (1200)", fixed[0]);
  print("fixed windows, level 2 (600)", fixed[1]);
  print("fixed windows, level 3 (300)", fixed[2]);
  print("local split, level 1 (1200)", spans);
  print("local split, level 2 (600)", pieces);
  return 0;
}
