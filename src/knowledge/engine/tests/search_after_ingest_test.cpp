// What a user searches for in their files is found after a real ingest: a
// word that straddles where a fixed chunk window would end, and the text an
// office file keeps outside its body.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <sstream>

#include "knowledge/engine/tests/engine_test_support.h"
#include "knowledge/ingest/convert/tests/reach_fixtures.h"
#include "knowledge/retrieval/hybrid_retrieval.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

using testing::EngineHarness;

// Prose in which a unique token covers every multiple of 300 characters,
// the count of the smallest windows (and so of the larger ones too).
std::pair<std::string, std::vector<std::string>> text_with_straddling_tokens(std::size_t windows) {
  const std::string filler = "the ledger keeps every entry of the month in order and ";
  std::string text;
  std::vector<std::string> tokens;
  for (std::size_t k = 1; k <= windows; ++k) {
    const std::size_t boundary = k * 300;
    while (text.size() < boundary - 7) text += filler;
    text.resize(boundary - 7);
    text.back() = ' ';
    std::string token = "zq" + std::to_string(k) + "k22x" + std::to_string(669648 + k * 7919);
    token.resize(13, 'q');
    tokens.push_back(token);
    text += token + ' ';
  }
  text += "and the ledger closes.";
  return {text, tokens};
}

// Searches the harness's stores as the knowledge.search tool does.
class Searcher {
 public:
  explicit Searcher(EngineHarness& h)
      : h_(h), reranker_(Reranker::from_config(RerankConfig{}, inference::LocalRerankRuntime{},
          test_support::provider_transfers()).value()),
        search_(*h.vectors_, *h.embedder) {}
  ~Searcher() { pool_.join(); }

  // Whether a hit among the best three holds `word`.
  bool finds(const std::string& word) {
    RetrievalHandles handles{search_, *h_.sqlite_, reranker_, pool_.get_executor()};
    RetrievalRequest request;
    request.query = word;
    request.top_k = 3;
    auto found = h_.run(retrieve_hybrid(request, RetrievalConfig{}, handles));
    EXPECT_TRUE(found) << found.error().display();
    if (!found) return false;
    return std::any_of(found->hits.begin(), found->hits.end(),
                       [&](const RetrievalHit& hit) { return hit.text.find(word) != std::string::npos; });
  }

 private:
  EngineHarness& h_;
  Reranker reranker_;
  VectorSearchAdapter search_;
  boost::asio::thread_pool pool_{2};
};

TEST(SearchAfterIngest, ATokenAcrossEveryWindowCountIsFound) {
  EngineHarness h;
  const auto [text, tokens] = text_with_straddling_tokens(12);
  auto outcome = h.ingest(h.request("ledger", "ledger.txt", text));
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  Searcher searcher(h);
  for (const auto& token : tokens) EXPECT_TRUE(searcher.finds(token)) << token;
}

TEST(SearchAfterIngest, TextOutsideTheBodyOfOfficeFilesIsFound) {
  const auto dir = testing::reach_fixture_dir();
  ASSERT_TRUE(std::filesystem::exists(dir / "complete")) << "fixture producers failed in " << dir;
  EngineHarness h;
  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"notes.docx", {"quillwort", "marram", "lichen"}},
      {"deck.pptx", {"tidal", "Dredging"}},
      {"diagram.pptx", {"samphire", "bladderwrack", "Cormorant", "Tidewindow", "Puffinweek", "Gannetseries", "Harbourmaster"}},
      {"chart.xlsx", {"Anchovy", "kelpunits"}},
      {"box.xlsx", {"shoreline"}},
  };
  for (const auto& [file, words] : files) {
    std::ifstream in(dir / file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto outcome = h.ingest(h.request(file, file, bytes.str()));
    ASSERT_TRUE(outcome.ok()) << file << ": " << outcome.error().display();
  }
  Searcher searcher(h);
  for (const auto& [file, words] : files) {
    for (const auto& word : words) EXPECT_TRUE(searcher.finds(word)) << file << ": " << word;
  }
}

}  // namespace
}  // namespace ombrix::knowledge
