#include "ports/embedder.h"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace ombrix::knowledge {
namespace {

boost::asio::awaitable<void> embed_into(const Embedder* embedder, std::vector<std::string> texts,
                                        std::optional<Result<EmbeddingVectors, RagError>>* out) {
  auto vectors = co_await embedder->embed(std::move(texts));
  out->emplace(std::move(vectors));
}

}  // namespace

void ProviderHealth::record_answer() {
  std::lock_guard lock(mutex_);
  report_ = Report{Reach::Reachable, {}};
}

void ProviderHealth::record_failure(std::string failure) {
  std::lock_guard lock(mutex_);
  report_ = Report{Reach::Unreachable, std::move(failure)};
}

void ProviderHealth::record_refusal(std::string reason) {
  std::lock_guard lock(mutex_);
  report_ = Report{Reach::Refused, std::move(reason)};
}

ProviderHealth::Report ProviderHealth::report() const {
  std::lock_guard lock(mutex_);
  return report_;
}

boost::asio::awaitable<Status<RagError>> Embedder::check_consent() const { co_return Unit{}; }

Result<EmbeddingVectors, RagError> embed_blocking(const Embedder& embedder, std::vector<std::string> texts) {
  boost::asio::io_context context;
  std::optional<Result<EmbeddingVectors, RagError>> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, embed_into(&embedder, std::move(texts), &out),
                        [&failure](std::exception_ptr e) { failure = e; });
  context.run();
  if (failure || !out) return make_err(RagError::internal("embedding did not complete"));
  return std::move(*out);
}

}  // namespace ombrix::knowledge
