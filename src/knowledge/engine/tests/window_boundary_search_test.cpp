// A word that straddles where a fixed chunk window would end is still found
// by a search for it: the windows end at word boundaries.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "knowledge/engine/tests/engine_test_support.h"
#include "knowledge/retrieval/hybrid_retrieval.h"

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

TEST(WindowBoundarySearch, ATokenAcrossEveryWindowCountIsFound) {
  EngineHarness h;
  const auto [text, tokens] = text_with_straddling_tokens(12);
  auto outcome = h.ingest(h.request("ledger", "ledger.txt", text));
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();

  auto reranker = Reranker::from_config(RerankConfig{}, inference::LocalRerankRuntime{});
  ASSERT_TRUE(reranker) << reranker.error().display();
  VectorSearchAdapter search(*h.vectors_, *h.embedder);
  boost::asio::thread_pool pool(2);
  RetrievalHandles handles{search, *h.sqlite_, *reranker, pool.get_executor()};
  for (const auto& token : tokens) {
    RetrievalRequest request;
    request.query = token;
    request.top_k = 3;
    auto found = h.run(retrieve_hybrid(request, RetrievalConfig{}, handles));
    ASSERT_TRUE(found) << found.error().display();
    const bool hit = std::any_of(found->hits.begin(), found->hits.end(),
                                 [&](const RetrievalHit& h) { return h.text.find(token) != std::string::npos; });
    EXPECT_TRUE(hit) << token;
  }
  pool.join();
}

}  // namespace
}  // namespace ombrix::knowledge
