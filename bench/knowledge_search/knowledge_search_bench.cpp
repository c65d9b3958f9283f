// The knowledge engine as the program builds it (RagEngineFactory over real
// stores), with an OpenAI-compatible embedding provider: a local HTTP
// server whose "model" hashes character 1- to 3-grams into a fixed number of
// signed buckets (no trained weights can be had here). On the CMRC 2018
// development set (each passage one document, each question's own passage
// the one relevant document):
// - nDCG@10 and Recall@10 of the engine's retrieval (the hybrid search with
//   its equal-weight reciprocal-rank fusion, auto-merge and the unconfigured
//   rerank fallback, as knowledge.search runs it), beside the full-text leg
//   alone and the dense leg alone, all three read from the same index in
//   one run, over the same candidate depth;
// - ingest throughput, passages per minute, every passage through the
//   engine's ingest (parse, three-level chunking, embedding over HTTP,
//   synced writes);
// - resident memory along the ingest (the allocator held to two arenas, as
//   the program holds it);
// - search latency p50/p95 with 1 and 8 concurrent clients.
//
// Usage: ombrix_bench_knowledge_search [CMRC_JSON] [PASSAGE_LIMIT]
// (BENCH_NO_ARENA_LIMIT=1 leaves glibc's default arenas, for comparison.)
//
//        ombrix_bench_knowledge_search --index KNOWLEDGE_ROOT [CMRC_JSON]
// reads an index the program built instead (the "knowledge" folder of a
// stopped program's data folder, its passages ingested under their ids as
// titles with a provider saved as model "hashed-ngram"): no ingest, no
// latency, only the three rankings of every question from that index
// (end_to_end_bench.mjs runs it after the program stops).

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/event_log.h"
#include "core/utf8.h"
#include "knowledge/engine/rag_engine_records.h"
#include "knowledge/store/tests/search_leg_support.h"
#include "knowledge/retrieval/hybrid_retrieval.h"
#include "knowledge/runtime/rag_config.h"
#include "knowledge/runtime/rag_engine_factory.h"
#include "knowledge/store/scope_filter.h"

namespace ombrix::knowledge {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDimension = 512;
constexpr std::size_t kTopK = 10;

// --- the stand-in embedding provider ------------------------------------------

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Character 1-, 2- and 3-grams (Unicode scalars, ASCII folded to lower
// case, white space dropped), each adding ±1 to one of kDimension buckets;
// the vector is then scaled to unit length.
std::vector<float> hashed_ngram_vector(std::string_view text) {
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    const auto scalar = decode_utf8_at(text, next);
    if (next == i) next = i + 1;
    if (scalar && !is_unicode_white_space(*scalar)) {
      std::string piece(text.substr(i, next - i));
      if (piece.size() == 1 && piece[0] >= 'A' && piece[0] <= 'Z') piece[0] = static_cast<char>(piece[0] - 'A' + 'a');
      chars.push_back(std::move(piece));
    }
    i = next;
  }
  std::vector<float> vector(kDimension, 0.0f);
  for (std::size_t n = 1; n <= 3; ++n) {
    for (std::size_t i = 0; i + n <= chars.size(); ++i) {
      std::string gram = std::to_string(n) + ":";
      for (std::size_t j = i; j < i + n; ++j) gram += chars[j];
      const std::uint64_t hash = fnv1a(gram);
      vector[hash % kDimension] += (hash >> 63) != 0 ? -1.0f : 1.0f;
    }
  }
  double norm = 0;
  for (float v : vector) norm += double(v) * v;
  if (norm > 0) {
    const float scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& v : vector) v *= scale;
  } else {
    vector[0] = 1.0f;
  }
  return vector;
}

// POST /v1/embeddings on 127.0.0.1, keep-alive, one thread per connection.
class NgramEmbeddingServer {
 public:
  NgramEmbeddingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~NgramEmbeddingServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accept_thread_.join();
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& thread : connections_) thread.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::uint64_t texts() const { return texts_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return close(fd);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::string head = buffer.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t length = 0;
      if (auto at = head.find("content-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 15));
      }
      while (buffer.size() < head_end + 4 + length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return close(fd);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      const std::string body = buffer.substr(head_end + 4, length);
      buffer.erase(0, head_end + 4 + length);
      const std::string reply = answer(body);
      const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(reply.size()) + "\r\n\r\n" + reply;
      for (std::size_t sent = 0; sent < response.size();) {
        const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return close(fd);
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  std::string answer(const std::string& body) {
    const auto request = nlohmann::json::parse(body, nullptr, false);
    std::vector<std::string> inputs;
    if (request.is_object() && request.contains("input")) {
      const auto& input = request["input"];
      if (input.is_string()) inputs.push_back(input.get<std::string>());
      if (input.is_array()) {
        for (const auto& item : input) inputs.push_back(item.is_string() ? item.get<std::string>() : "");
      }
    }
    texts_ += inputs.size();
    nlohmann::json data = nlohmann::json::array();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", hashed_ngram_vector(inputs[i])}});
    }
    return nlohmann::json{{"object", "list"}, {"data", data}, {"model", "hashed-ngram"}}.dump();
  }

  void close(int fd) {
    ::close(fd);
    std::lock_guard lock(mutex_);
    open_.erase(fd);
  }

  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> texts_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> connections_;
};

class ConfirmingConsent final : public ConsentProvider {
 public:
  asio::awaitable<ConsentDecision> decision(ProviderIdentity) override { co_return ConsentDecision::Confirmed; }
};

template <typename T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> body) {
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  return std::move(*asio::co_spawn(executor, wrapped(std::move(body)), asio::use_future).get());
}

// --- the set and the measures -----------------------------------------------

struct Passage {
  std::string id;
  std::string text;
};
struct Question {
  std::string text;
  std::string passage_id;
};

void read_cmrc(const std::string& path, std::size_t limit, std::vector<Passage>& passages,
               std::vector<Question>& questions) {
  std::ifstream in(path);
  const auto data = nlohmann::json::parse(in);
  for (const auto& article : data.at("data")) {
    for (const auto& paragraph : article.at("paragraphs")) {
      if (passages.size() == limit) return;
      std::string id = paragraph.at("id").get<std::string>();
      passages.push_back({id, paragraph.at("context").get<std::string>()});
      for (const auto& qa : paragraph.at("qas")) questions.push_back({qa.at("question").get<std::string>(), id});
    }
  }
}

struct Measure {
  double ndcg = 0;
  double recall = 0;
  std::size_t count = 0;
  void add(const std::vector<std::string>& ranked, const std::string& relevant) {
    ++count;
    for (std::size_t i = 0; i < ranked.size() && i < kTopK; ++i) {
      if (ranked[i] != relevant) continue;
      ndcg += 1.0 / std::log2(static_cast<double>(i) + 2.0);
      recall += 1.0;
      return;
    }
  }
  double mean_ndcg() const { return count ? ndcg / count : 0; }
  double mean_recall() const { return count ? recall / count : 0; }
};

// The distinct documents of hits, in hit order, as the passage ids they
// were ingested under.
std::vector<std::string> ranked_documents(const std::vector<RetrievalHit>& hits) {
  std::vector<std::string> ranked;
  for (const auto& hit : hits) {
    // "DEV_12.txt" here, "DEV_12.md" or the like when the program staged
    // the passage under its title.
    std::string name = hit.filename.value_or("");
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    if (std::find(ranked.begin(), ranked.end(), name) == ranked.end()) ranked.push_back(std::move(name));
  }
  return ranked;
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long rss = -1;
  while (status >> key) {
    if (key == "VmRSS:") status >> rss;
  }
  return rss;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

// Quality: the three rankings of every question from the same index.
int report_quality(runtime::RagPublishedEngine& published, const asio::any_io_executor& executor,
                   const std::vector<Question>& questions) {
  VectorSearchAdapter search(*published.stores().vectors, *published.engine()->embedder());
  const RetrievalConfig retrieval = published.config().retrieval;
  auto retrieve = [&](const std::string& query) {
    RetrievalHandles handles{search, *published.stores().metadata, *published.reranker(), executor};
    return run_on(executor,
                  retrieve_hybrid(RetrievalRequest{query, kTopK, std::nullopt}, retrieval, handles));
  };
  const auto filter = build_scope_filter_expression(RetrievalFilter{});
  const std::size_t leg_depth = std::max<std::size_t>(retrieval.candidate_k_multiplier, 1) * kTopK * 2;
  Measure hybrid, full_text, dense;
  for (const auto& question : questions) {
    auto outcome = retrieve(question.text);
    hybrid.add(outcome.ok() ? ranked_documents(outcome->hits) : std::vector<std::string>{}, question.passage_id);
    auto vector = search.embed_query(question.text);
    if (!vector) {
      full_text.add({}, question.passage_id);
      dense.add({}, question.passage_id);
      continue;
    }
    auto legs = knowledge::testing::hybrid_legs(*published.stores().vectors, *vector, question.text, *filter, leg_depth);
    full_text.add(legs.fts ? ranked_documents(legs.fts->hits) : std::vector<std::string>{}, question.passage_id);
    dense.add(legs.dense ? ranked_documents(legs.dense->hits) : std::vector<std::string>{}, question.passage_id);
  }
  std::printf("quality over %zu questions (nDCG@10 / Recall@10):\n", questions.size());
  std::printf("  knowledge search (hybrid, RRF) %.4f / %.4f\n", hybrid.mean_ndcg(), hybrid.mean_recall());
  std::printf("  full-text leg alone            %.4f / %.4f\n", full_text.mean_ndcg(), full_text.mean_recall());
  std::printf("  dense leg alone                %.4f / %.4f\n", dense.mean_ndcg(), dense.mean_recall());
  return 0;
}

int run(int argc, char** argv) {
  if (!std::getenv("BENCH_NO_ARENA_LIMIT")) (void)::mallopt(M_ARENA_MAX, 2);
  std::optional<std::filesystem::path> existing_index;
  if (argc > 2 && std::string_view(argv[1]) == "--index") {
    existing_index = argv[2];
    argc -= 2;
    argv += 2;
  }
  const std::string path = argc > 1 ? argv[1]
                                    : std::string(OMBRIX_SOURCE_DIR) + "/../shared/corpus/cmrc2018/cmrc2018_dev.json";
  const std::size_t limit = argc > 2 ? std::stoul(argv[2]) : std::size_t(-1);
  std::vector<Passage> passages;
  std::vector<Question> questions;
  read_cmrc(path, limit, passages, questions);
  std::printf("set: %s, %zu passages, %zu questions\n", path.c_str(), passages.size(), questions.size());

  // Warnings of the engine (the unconfigured rerank fallback among them)
  // are counted, not printed.
  std::map<std::string, int> warnings;
  std::mutex warnings_mutex;
  set_event_sink([&](const InternalEvent& event) {
    if (event.level < EventLevel::Warn) return;
    std::lock_guard lock(warnings_mutex);
    ++warnings[event.message];
  });

  NgramEmbeddingServer provider;
  // The program's shape: runtime tasks apart, three library threads for
  // ingests and searches.
  asio::thread_pool runtime_pool(2);
  asio::thread_pool library(3);
  asio::thread_pool provider_requests(16);
  char folder_template[] = "/tmp/ombrix-knowledge-bench-XXXXXX";
  const std::filesystem::path root = existing_index ? *existing_index : std::filesystem::path(::mkdtemp(folder_template));

  runtime::RagEngineFactorySettings settings;
  settings.executor = library.get_executor();
  settings.blocking = runtime_pool.get_executor();
  settings.provider_requests = provider_requests.get_executor();
  settings.catalog = runtime::built_in_model_catalog();
  runtime::RagEngineFactory factory(settings);
  const auto no_env = [](std::string_view) { return std::optional<std::string>(); };
  runtime::RagConfig config =
      runtime::build_rag_config(runtime::PreparedModels{root / "no-model", std::nullopt}, {}, root, no_env);
  config.embedding.provider = EmbeddingProviderKind::Remote;
  config.embedding.base_url = provider.base_url();
  config.embedding.model = "hashed-ngram";
  config.embedding.dimension = kDimension;
  config.consent = std::make_shared<ConfirmingConsent>();
  auto built = factory.build_blocking(config, root);
  if (!built) {
    std::fprintf(stderr, "engine build failed: %s\n", built.error().c_str());
    return 1;
  }
  auto published = runtime::as_rag_engine(*built);

  if (existing_index) {
    const int status = report_quality(*published, library.get_executor(), questions);
    set_event_sink(nullptr);
    published.reset();
    built->reset();
    library.join();
    runtime_pool.join();
    return status;
  }

  // Ingest, one passage after another as the library hands them over.
  const auto ingest_start = Clock::now();
  std::size_t failed = 0;
  std::string memory = "resident kB after 0 passages: " + std::to_string(resident_kb());
  const std::size_t step = std::max<std::size_t>(passages.size() / 4, 1);
  for (std::size_t n = 0; n < passages.size(); ++n) {
    const auto& passage = passages[n];
    IngestRequest request;
    request.content = passage.text;
    request.filename = passage.id + ".txt";
    request.platform = "knowledge";
    request.source = "library";
    request.org_id = "local";
    request.user_id = "local";
    request.doc_id = passage.id;
    auto outcome = run_on(library.get_executor(), published->engine()->ingest_document(std::move(request)));
    if (!outcome.ok() || outcome->status != kIngestStatusCompleted) ++failed;
    if ((n + 1) % step == 0 || n + 1 == passages.size()) {
      memory += ", " + std::to_string(n + 1) + ": " + std::to_string(resident_kb());
    }
  }
  const double ingest_seconds = std::chrono::duration<double>(Clock::now() - ingest_start).count();
  std::printf("ingest: %zu passages in %.1f s = %.0f passages/min (%zu failed, %llu texts embedded)\n",
              passages.size(), ingest_seconds, 60.0 * static_cast<double>(passages.size()) / ingest_seconds, failed,
              static_cast<unsigned long long>(provider.texts()));
  std::printf("%s\n", memory.c_str());

  VectorSearchAdapter search(*published->stores().vectors, *published->engine()->embedder());
  const RetrievalConfig retrieval = published->config().retrieval;
  auto retrieve = [&](const std::string& query) {
    RetrievalHandles handles{search, *published->stores().metadata, *published->reranker(), library.get_executor()};
    return run_on(library.get_executor(),
                  retrieve_hybrid(RetrievalRequest{query, kTopK, std::nullopt}, retrieval, handles));
  };
  report_quality(*published, library.get_executor(), questions);

  // Latency of the whole retrieval with 1 and 8 clients at once.
  const std::size_t latency_queries = std::min<std::size_t>(questions.size(), 800);
  for (const std::size_t clients : {std::size_t{1}, std::size_t{8}}) {
    std::vector<double> millis(latency_queries);
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (std::size_t i; (i = next++) < latency_queries;) {
          const auto begin = Clock::now();
          (void)retrieve(questions[i].text);
          millis[i] = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("latency, %zu client(s): p50 %.1f ms, p95 %.1f ms, %.0f searches/s\n", clients,
                percentile(millis, 0.50), percentile(millis, 0.95), static_cast<double>(latency_queries) / seconds);
  }
  {
    std::lock_guard lock(warnings_mutex);
    for (const auto& [message, count] : warnings) std::printf("warning x%d: %s\n", count, message.c_str());
  }
  set_event_sink(nullptr);
  published.reset();
  built->reset();
  library.join();
  runtime_pool.join();
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace
}  // namespace ombrix::knowledge

int main(int argc, char** argv) { return ombrix::knowledge::run(argc, argv); }
