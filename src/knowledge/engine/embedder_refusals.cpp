#include "knowledge/engine/embedder_refusals.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "knowledge/providers/dense_embedding_client.h"

namespace ombrix::knowledge {

namespace asio = boost::asio;

namespace {

// How often a single leaf is sent before its refusal is taken as final: a
// provider that refuses now and then is given another chance, one that
// refuses the text always is not asked about it again.
constexpr int kSingleLeafTries = 3;

}  // namespace

asio::awaitable<Result<bool, RagError>> embedder_answers_other_texts(const Embedder& embedder, std::string_view model,
                                                                    std::string& fault) {
  // A named vector: g++ 12 miscompiles a braced list as a coroutine argument.
  std::vector<std::string> probe;
  probe.emplace_back(kDimensionProbeText);
  auto answered = co_await embedder.embed(std::move(probe));
  if (answered.ok()) co_return true;
  if (answered.error().code != kEmbeddingRefusedCode) co_return make_err(std::move(answered).error());
  fault = answered.error().permanent ? every_text_refused_reason(answered.error().reason, model)
                                     : answered.error().reason;
  co_return false;
}

asio::awaitable<Result<LeafAnswers, RagError>> embed_leaves_apart(const Embedder& embedder,
                                                                  const std::vector<std::string>& texts,
                                                                  const CancellationToken& stop) {
  LeafAnswers answers;
  answers.vectors.resize(texts.size());
  answers.refusals.resize(texts.size());
  // The whole call was refused: its halves go first.
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  if (texts.size() > 1) {
    parts.emplace_back(texts.size() / 2, texts.size());
    parts.emplace_back(0, texts.size() / 2);
  } else {
    parts.emplace_back(0, texts.size());
  }
  while (!parts.empty()) {
    if (stop.is_cancelled()) co_return make_err(RagError::internal("stopped"));
    const auto [begin, end] = parts.back();
    parts.pop_back();
    const int tries = end - begin == 1 ? kSingleLeafTries : 1;
    std::optional<RagError> refusal;
    for (int attempt = 0; attempt < tries; ++attempt) {
      std::vector<std::string> part(texts.begin() + static_cast<std::ptrdiff_t>(begin),
                                    texts.begin() + static_cast<std::ptrdiff_t>(end));
      auto vectors = co_await embedder.embed(std::move(part));
      if (vectors.ok() && vectors->size() == end - begin) {
        for (std::size_t i = begin; i < end; ++i) answers.vectors[i] = std::move((*vectors)[i - begin]);
        refusal.reset();
        break;
      }
      if (vectors.ok()) co_return make_err(RagError::internal("the embedder answered a short batch"));
      if (vectors.error().code != kEmbeddingRefusedCode || !vectors.error().permanent) {
        co_return make_err(std::move(vectors).error());
      }
      refusal = std::move(vectors).error();
    }
    if (!refusal) continue;
    if (end - begin == 1) {
      answers.refusals[begin] = refusal->reason.empty() ? refusal->message : refusal->reason;
      continue;
    }
    const std::size_t middle = begin + (end - begin) / 2;
    parts.emplace_back(middle, end);
    parts.emplace_back(begin, middle);
  }
  co_return answers;
}

}  // namespace ombrix::knowledge
