#pragma once
// Telling texts the embedder refuses from a provider at fault, and finding,
// in a call it refused, the leaves it refuses. Both the worker that embeds
// the waiting leaves and the index rebuild ask these; neither keeps anything.
//
// Coroutines of any executor; `embedder` outlives the call.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/cancellation.h"
#include "core/result.h"
#include "ports/embedder.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

// Whether the provider embeds a neutral text now: only then is a refusal of
// other texts theirs. Fills `fault` with why when it refuses that one too
// (for a refusal for good, the reason that names `model`); an outage is the
// error.
boost::asio::awaitable<Result<bool, RagError>> embedder_answers_other_texts(const Embedder& embedder,
                                                                           std::string_view model,
                                                                           std::string& fault);

// After a refusal of the whole call: the leaves embedded apart, halving the
// refused parts, each single leaf tried a few times; a leaf refused every
// time gets no vector and its reason in `refusals`. An outage on the way, or
// `stop` cancelled, is the error (nothing is kept of this try).
struct LeafAnswers {
  EmbeddingVectors vectors;           // by leaf; empty where refused
  std::vector<std::string> refusals;  // by leaf; empty where embedded
};
boost::asio::awaitable<Result<LeafAnswers, RagError>> embed_leaves_apart(const Embedder& embedder,
                                                                         const std::vector<std::string>& texts,
                                                                         const CancellationToken& stop);

}  // namespace ombrix::knowledge
