// Benchmark of the knowledge vector store at several table sizes (rows of
// 1024 dimensions, ten rows per document). For each size a fresh process
// opens the store and reports:
//   - its first dense search (which loads the table into memory), against
//     an ordinary search plus a plain read of a matrix of the same size from
//     the page cache,
//   - the median dense k=10 search, against a bare exact scan over a plain
//     in-memory matrix written here (its own distance loop and top-k, on as
//     many threads as the store uses),
//   - resident memory, anonymous and file-backed apart, against the size of
//     the f32 matrix itself,
//   - the first search after appending one document's rows, against the
//     search that follows it.
//
//   bench_knowledge_store [sizes, comma-separated] [iterations]
//
// With --hybrid, instead: both legs (dense k=10 and full-text, from one
// snapshot, as hybrid retrieval asks the store) against the dense leg alone
// on 10,000 rows of synthetic text (the rows above) and on 10,000 rows of
// real text (the CMRC 2018 passages cut into leaves, copied under new ids,
// searched with the CMRC questions), the full-text leg scoring every
// matching row beside the bounded one that the store uses; then the same
// two searches from 8 clients at once (each taking turns between them).
//
//   bench_knowledge_store --hybrid [CMRC json] [iterations]
//
// With --bare, only the bare exact scan over ROWS random rows: its median
// k=10 time in milliseconds, alone on standard output (growth_bench.mjs
// takes it at its first and last batch, as the anchor of search growth).
//
//   bench_knowledge_store --bare ROWS [iterations]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/tests/search_leg_support.h"
#include "knowledge/table_sqlite/sqlite_table_store.h"

extern char** environ;

using namespace ombrix::knowledge;
using namespace ombrix::knowledge::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDim = 1024;
constexpr std::size_t kChunksPerDoc = 10;
constexpr std::size_t kK = 10;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string doc_id(std::size_t d) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%08zx-1b2c-4d3e-8f4a-%012zx", d * 2654435761u % 0xffffffffu, d);
  return buffer;
}

// The rows of documents [first, last), the same for every run.
std::vector<VectorRow> document_rows(std::size_t first, std::size_t last) {
  std::vector<VectorRow> rows;
  for (std::size_t d = first; d < last; ++d) {
    std::mt19937 rng(static_cast<unsigned>(d));
    std::normal_distribution<float> normal;
    for (std::size_t c = 0; c < kChunksPerDoc; ++c) {
      VectorRow row;
      row.chunk_id = doc_id(d) + ":l3-" + std::to_string(c) + "-0123456789ab";
      row.filename = "file" + std::to_string(d) + ".pdf";
      for (int t = 0; t < 60; ++t) row.text += "w" + std::to_string(rng() % 20000) + (t % 12 == 11 ? ". " : " ");
      row.chunk_level = 3;
      row.parent_chunk_id = doc_id(d) + ":l2-" + std::to_string(c / 2) + "-0123456789ab";
      row.dense_vector.resize(kDim);
      for (auto& x : row.dense_vector) x = normal(rng);
      row.platform = "web";
      row.source = "upload";
      row.tags = {"t" + std::to_string(d % 5)};
      row.org_id = "acme";
      row.user_id = "u" + std::to_string(d % 3);
      row.is_public = d % 4 == 0;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

struct Memory {
  double anon_mb = 0, file_mb = 0, peak_mb = 0;
};

Memory memory_now() {
  Memory memory;
  std::ifstream status("/proc/self/status");
  std::string key;
  double kb = 0;
  std::string unit;
  while (status >> key) {
    if (key == "RssAnon:" || key == "RssFile:" || key == "VmHWM:") {
      status >> kb >> unit;
      (key == "RssAnon:" ? memory.anon_mb : key == "RssFile:" ? memory.file_mb : memory.peak_mb) = kb / 1024.0;
    }
  }
  return memory;
}

// --- the bare scan -----------------------------------------------------------

struct Candidate {
  float distance;
  std::size_t row;
};

static_assert(kDim % 16 == 0);

typedef float Float8 __attribute__((vector_size(32)));

// Two eight-lane sums over the row, in AVX2 registers.
__attribute__((target("avx2"))) float bare_distance(const float* a, const float* b) {
  Float8 even = {}, odd = {};
  for (std::size_t i = 0; i < kDim; i += 16) {
    Float8 a0, a1, b0, b1;
    std::memcpy(&a0, a + i, sizeof a0);
    std::memcpy(&a1, a + i + 8, sizeof a1);
    std::memcpy(&b0, b + i, sizeof b0);
    std::memcpy(&b1, b + i + 8, sizeof b1);
    even += (a0 - b0) * (a0 - b0);
    odd += (a1 - b1) * (a1 - b1);
  }
  const Float8 sum = even + odd;
  float total = 0;
  for (int j = 0; j < 8; ++j) total += sum[j];
  return total;
}

std::vector<Candidate> bare_scan(const std::vector<float>& matrix, std::size_t rows, const float* query, std::size_t k,
                                 unsigned threads) {
  std::vector<std::vector<Candidate>> best(threads);
  auto worst_first = [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; };
  auto scan = [&](unsigned part) {
    auto& heap = best[part];
    for (std::size_t r = rows * part / threads; r < rows * (part + 1) / threads; ++r) {
      const Candidate candidate{bare_distance(matrix.data() + r * kDim, query), r};
      if (heap.size() < k) {
        heap.push_back(candidate);
        std::push_heap(heap.begin(), heap.end(), worst_first);
      } else if (candidate.distance < heap.front().distance) {
        std::pop_heap(heap.begin(), heap.end(), worst_first);
        heap.back() = candidate;
        std::push_heap(heap.begin(), heap.end(), worst_first);
      }
    }
  };
  std::vector<std::thread> workers;
  for (unsigned part = 1; part < threads; ++part) workers.emplace_back(scan, part);
  scan(0);
  for (auto& worker : workers) worker.join();
  std::vector<Candidate> merged;
  for (const auto& part : best) merged.insert(merged.end(), part.begin(), part.end());
  std::sort(merged.begin(), merged.end(), worst_first);
  merged.resize(std::min(k, merged.size()));
  return merged;
}

int measure_bare_scan(std::size_t rows, std::size_t iterations) {
  if (rows == 0 || iterations == 0) {
    std::fprintf(stderr, "--bare needs a positive number of rows and of iterations\n");
    return 2;
  }
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> matrix(rows * kDim);
  for (auto& x : matrix) x = normal(rng);
  std::vector<float> query(kDim);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<double> times;
  for (std::size_t i = 0; i <= iterations; ++i) {
    for (auto& x : query) x = normal(rng);
    const auto start = Clock::now();
    (void)bare_scan(matrix, rows, query.data(), kK, threads);
    if (i > 0) times.push_back(ms_since(start));  // the first one warms the threads and caches
  }
  std::printf("%.3f\n", median(times));
  return 0;
}

// --- one size, measured in a fresh process ----------------------------------

int measure(const std::filesystem::path& folder, std::size_t rows, std::size_t iterations) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> queries(iterations, std::vector<float>(kDim));
  for (auto& q : queries) {
    for (auto& x : q) x = normal(rng);
  }

  auto start = Clock::now();
  auto store = KnowledgeVectorStore::connect(folder, kVectorTableName, kDim, 60);
  if (!store) {
    std::fprintf(stderr, "connect failed: %s\n", store.error().message.c_str());
    return 1;
  }
  const double connect_ms = ms_since(start);
  auto first = dense_leg(**store, queries[0], "", kK);
  const double first_ms = ms_since(start);
  std::fprintf(stderr, "connect %.1f ms, first search %.1f ms\n", connect_ms, first_ms - connect_ms);
  if (!first || first->hits.size() != kK) {
    std::fprintf(stderr, "first search failed\n");
    return 1;
  }

  for (std::size_t i = 0; i < 3; ++i) (void)dense_leg(**store, queries[i], "", kK);
  const Memory searching = memory_now();

  // Appends one document at a time, as ingest does, each followed by two
  // searches: the first one after the write, and an ordinary one right after
  // it, so that both see the same load on the machine.
  constexpr std::size_t kAppends = 15;
  std::vector<double> after_append, ordinary;
  const std::size_t docs = rows / kChunksPerDoc;
  for (std::size_t a = 0; a < kAppends; ++a) {
    const auto document = document_rows(docs + a, docs + a + 1);
    if (auto inserted = (*store)->insert_rows(document); !inserted) {
      std::fprintf(stderr, "append failed: %s\n", inserted.error().message.c_str());
      return 1;
    }
    start = Clock::now();
    (void)dense_leg(**store, queries[a % iterations], "", kK);
    after_append.push_back(ms_since(start));
    start = Clock::now();
    (void)dense_leg(**store, queries[(a + 1) % iterations], "", kK);
    ordinary.push_back(ms_since(start));
  }
  const Memory appended = memory_now();

  // The bare scan, over a matrix of the same shape allocated only now so that
  // it is not counted in the store's memory above. The two searches take
  // turns, so that both see the same load on the machine.
  std::vector<float> matrix(rows * kDim);
  for (auto& x : matrix) x = normal(rng);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  (void)bare_scan(matrix, rows, queries[0].data(), kK, threads);
  std::vector<double> dense_times, bare_times;
  for (std::size_t i = 0; i < iterations; ++i) {
    start = Clock::now();
    (void)dense_leg(**store, queries[i], "", kK);
    dense_times.push_back(ms_since(start));
    start = Clock::now();
    (void)bare_scan(matrix, rows, queries[i].data(), kK, threads);
    bare_times.push_back(ms_since(start));
  }
  const double dense_ms = median(dense_times);
  const double bare_ms = median(bare_times);

  // A plain read of a matrix of the same size from the page cache: written
  // to a file of its own, then read back whole.
  const auto matrix_path = folder / "matrix.f32";
  {
    std::ofstream out(matrix_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(matrix.data()), static_cast<std::streamsize>(matrix.size() * sizeof(float)));
  }
  // Into memory the process has not touched yet, as a fresh process reading
  // its matrix would (the kernel clears each page on its first write).
  start = Clock::now();
  {
    std::unique_ptr<float[]> read_back(new float[rows * kDim]);
    std::ifstream in(matrix_path, std::ios::binary);
    in.read(reinterpret_cast<char*>(read_back.get()), static_cast<std::streamsize>(rows * kDim * sizeof(float)));
  }
  const double plain_read_ms = ms_since(start);
  std::filesystem::remove(matrix_path);

  const double matrix_mb = double(rows) * kDim * sizeof(float) / (1024.0 * 1024.0);
  std::printf("| %zu | %.2f | %.2f | %.2fx | %.0f | %.0f (%.2fx) | %.0f (%.2fx) | %.0f | %.2f / %.2f (%.2fx), max %.2f | %.0f | %.0f | %.2fx |\n",
              rows, dense_ms, bare_ms, dense_ms / bare_ms, matrix_mb, searching.anon_mb, searching.anon_mb / matrix_mb,
              appended.anon_mb, appended.anon_mb / matrix_mb, appended.file_mb, median(after_append), median(ordinary),
              median(after_append) / median(ordinary), *std::max_element(after_append.begin(), after_append.end()),
              first_ms, plain_read_ms, first_ms / (dense_ms + plain_read_ms));
  std::fflush(stdout);
  return 0;
}

// --- hybrid against dense ------------------------------------------------------

struct TextSet {
  std::string name;
  std::vector<VectorRow> rows;
  std::vector<std::string> queries;
};

// Leaves of about 80 characters, cut after a full stop.
std::vector<std::string> leaves_of(const std::string& passage) {
  static const std::string kStop = "。";
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < passage.size();) {
    const bool stop = passage.compare(i, kStop.size(), kStop) == 0;
    const std::size_t step = stop ? kStop.size() : 1;
    current += passage.substr(i, step);
    i += step;
    if (stop && current.size() >= 240) out.push_back(std::exchange(current, {}));
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

TextSet cmrc_rows(const std::string& path, std::size_t rows) {
  std::ifstream in(path);
  const auto data = nlohmann::json::parse(in);
  std::vector<std::string> leaves;
  TextSet set{"CMRC real text", {}, {}};
  for (const auto& article : data.at("data")) {
    for (const auto& paragraph : article.at("paragraphs")) {
      for (auto& leaf : leaves_of(paragraph.at("context").get<std::string>())) leaves.push_back(std::move(leaf));
      for (const auto& qa : paragraph.at("qas")) set.queries.push_back(qa.at("question").get<std::string>());
    }
  }
  // The synthetic rows' vectors and columns, with the real leaves as text.
  set.rows = document_rows(0, rows / kChunksPerDoc);
  for (std::size_t r = 0; r < set.rows.size(); ++r) set.rows[r].text = leaves[r % leaves.size()];
  return set;
}

TextSet synthetic_rows(std::size_t rows) {
  TextSet set{"synthetic text", document_rows(0, rows / kChunksPerDoc), {}};
  std::mt19937 rng(11);
  for (int q = 0; q < 400; ++q) {
    std::string text;
    for (int t = 0; t < 8; ++t) text += "w" + std::to_string(rng() % 20000) + " ";
    set.queries.push_back(text);
  }
  return set;
}

// Dense and hybrid searches from `clients` threads at once, each taking
// turns between the two; medians over every client's searches.
std::string measure_concurrent(const KnowledgeVectorStore& store, const TextSet& set, std::size_t clients,
                               std::size_t iterations) {
  const std::string filter = "(chunk_level == 3)";
  std::vector<std::vector<double>> dense_ms(clients), hybrid_ms(clients);
  std::vector<int> failed(clients, 0);
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(100 + c));
      std::normal_distribution<float> normal;
      for (std::size_t i = 0; i < iterations + 5; ++i) {
        const auto& text = set.queries[(i * 7 + c * 131) % set.queries.size()];
        std::vector<float> vector(kDim);
        for (auto& x : vector) x = normal(rng);
        auto start = Clock::now();
        auto dense = dense_leg(store, vector, filter, kK);
        const double dense_time = ms_since(start);
        start = Clock::now();
        auto legs = hybrid_legs(store, vector, text, filter, kK);
        const double hybrid_time = ms_since(start);
        if (!dense || !legs.dense || !legs.fts) failed[c] = 1;
        if (i < 5) continue;
        dense_ms[c].push_back(dense_time);
        hybrid_ms[c].push_back(hybrid_time);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<double> dense_all, hybrid_all;
  for (std::size_t c = 0; c < clients; ++c) {
    if (failed[c] != 0) return "| " + set.name + " | a leg failed |\n";
    dense_all.insert(dense_all.end(), dense_ms[c].begin(), dense_ms[c].end());
    hybrid_all.insert(hybrid_all.end(), hybrid_ms[c].begin(), hybrid_ms[c].end());
  }
  char line[256];
  std::snprintf(line, sizeof line, "| %s | %zu | %.2f | %.2f | %.2f |\n", set.name.c_str(), clients, median(dense_all),
                median(hybrid_all), median(hybrid_all) / median(dense_all));
  return line;
}

int measure_hybrid(const std::filesystem::path& folder, const TextSet& set, std::size_t iterations,
                   std::string& concurrent) {
  const std::string filter = "(chunk_level == 3)";
  auto bounded_connection = connect_table_store(folder);
  TableStoreOptions every_match_options;
  every_match_options.bounded_full_text = false;
  auto every_match_connection = connect_table_store(folder, every_match_options);
  if (!bounded_connection || !every_match_connection) return 1;
  auto bounded = KnowledgeVectorStore::connect_with(*bounded_connection, kVectorTableName, kDim, 60);
  auto every_match = KnowledgeVectorStore::connect_with(*every_match_connection, kVectorTableName, kDim, 60);
  if (!bounded || !every_match) return 1;
  for (std::size_t first = 0; first < set.rows.size(); first += 1000) {
    const std::vector<VectorRow> batch(set.rows.begin() + static_cast<std::ptrdiff_t>(first),
                                       set.rows.begin() + static_cast<std::ptrdiff_t>(std::min(first + 1000, set.rows.size())));
    if (auto inserted = (*bounded)->insert_rows(batch); !inserted) {
      std::fprintf(stderr, "insert failed: %s\n", inserted.error().message.c_str());
      return 1;
    }
  }
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<double> dense_ms, hybrid_ms, every_match_ms, fts_ms, fts_every_match_ms;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < iterations + 5; ++i) {
    const auto& text = set.queries[i * 7 % set.queries.size()];
    std::vector<float> vector(kDim);
    for (auto& x : vector) x = normal(rng);
    // Taking turns, so that every figure sees the same load.
    auto start = Clock::now();
    auto dense = dense_leg(**bounded, vector, filter, kK);
    const double dense_time = ms_since(start);
    start = Clock::now();
    auto legs = hybrid_legs(**bounded, vector, text, filter, kK);
    const double hybrid_time = ms_since(start);
    start = Clock::now();
    auto legs_every_match = hybrid_legs(**every_match, vector, text, filter, kK);
    const double every_match_time = ms_since(start);
    start = Clock::now();
    auto fts = fts_leg(**bounded, text, filter, kK);
    const double fts_time = ms_since(start);
    start = Clock::now();
    auto fts_every_match = fts_leg(**every_match, text, filter, kK);
    const double fts_every_match_time = ms_since(start);
    if (!dense || !legs.dense || !legs.fts || !legs_every_match.fts || !fts || !fts_every_match) {
      std::fprintf(stderr, "a leg failed\n");
      return 1;
    }
    std::vector<std::pair<std::string, float>> a, b;
    for (const auto& hit : fts->hits) a.emplace_back(hit.chunk_id, hit.score);
    for (const auto& hit : fts_every_match->hits) b.emplace_back(hit.chunk_id, hit.score);
    if (a != b) ++differing;
    if (i < 5) continue;  // warm-up
    dense_ms.push_back(dense_time);
    hybrid_ms.push_back(hybrid_time);
    every_match_ms.push_back(every_match_time);
    fts_ms.push_back(fts_time);
    fts_every_match_ms.push_back(fts_every_match_time);
  }
  const double dense = median(dense_ms);
  std::printf("| %s | %zu | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %zu |\n", set.name.c_str(), set.rows.size(),
              dense, median(hybrid_ms), median(hybrid_ms) / dense, median(every_match_ms),
              median(every_match_ms) / dense, median(fts_ms), median(fts_every_match_ms), differing);
  std::fflush(stdout);
  concurrent += measure_concurrent(**bounded, set, 8, iterations / 2);
  return 0;
}

int run_hybrid(const std::string& cmrc_path, std::size_t iterations) {
  constexpr std::size_t kRows = 10'000;
  const auto base = std::filesystem::temp_directory_path() / ("ombrix-bench-hybrid-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::printf("%zu rows of %zu dimensions; k=%zu; medians of %zu searches in ms; filter (chunk_level == 3)\n", kRows,
              kDim, kK, iterations);
  std::printf("| text | rows | dense | hybrid | hybrid/dense | hybrid, every match scored | that /dense "
              "| full-text leg | full-text leg, every match scored | answers that differ |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::string concurrent;
  int failed = measure_hybrid(base / "synthetic", synthetic_rows(kRows), iterations, concurrent);
  if (failed == 0) failed = measure_hybrid(base / "cmrc", cmrc_rows(cmrc_path, kRows), iterations, concurrent);
  std::printf("\nclients at once: medians of every client's searches in ms\n| text | clients | dense | hybrid | hybrid/dense |\n"
              "|---|---|---|---|---|\n%s",
              concurrent.c_str());
  std::filesystem::remove_all(base);
  return failed;
}

int run_fresh_process(const char* self, const std::filesystem::path& folder, std::size_t rows, std::size_t iterations) {
  const std::string rows_text = std::to_string(rows);
  const std::string iterations_text = std::to_string(iterations);
  const std::string folder_text = folder.string();
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--measure"), const_cast<char*>(folder_text.c_str()),
                  const_cast<char*>(rows_text.c_str()), const_cast<char*>(iterations_text.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::vector<std::size_t> parse_sizes(const char* text) {
  std::vector<std::size_t> sizes;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    sizes.push_back(std::strtoul(p, &end, 10) / kChunksPerDoc * kChunksPerDoc);
    p = *end == ',' ? end + 1 : end;
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--measure") == 0) {
    return measure(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
  }
  if (argc >= 3 && std::strcmp(argv[1], "--bare") == 0) {
    return measure_bare_scan(std::strtoul(argv[2], nullptr, 10), argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 30);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--hybrid") == 0) {
    std::string cmrc = std::string(OMBRIX_SOURCE_DIR) + "/../shared/corpus/cmrc2018/cmrc2018_dev.json";
    if (!std::filesystem::exists(cmrc)) cmrc = std::string(OMBRIX_SOURCE_DIR) + "/../../shared/corpus/cmrc2018/cmrc2018_dev.json";
    if (argc > 2) cmrc = argv[2];
    return run_hybrid(cmrc, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200);
  }
  const auto sizes = parse_sizes(argc > 1 ? argv[1] : "10000,100000,300000");
  const std::size_t iterations = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30;
  const auto base = std::filesystem::temp_directory_path() / ("ombrix-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);

  std::printf("rows of %zu dimensions, %zu per document; dense k=%zu; %zu searches per figure; times in ms, memory in MiB\n",
              kDim, kChunksPerDoc, kK, iterations);
  std::printf("| rows | dense | bare scan | dense/bare | f32 matrix | anon searching (/matrix) | anon after appends (/matrix) "
              "| file-backed | search after appending one document / the next search: medians (ratio), max | first search, fresh process "
              "| plain read of the matrix | first search / (dense + plain read) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  std::size_t stored = 0;
  for (const std::size_t rows : sizes) {
    // Each size grows the previous table; its measuring process then appends
    // a few documents to a copy, so the next size starts from `rows` again.
    const auto folder = base / "vectors";
    {
      auto store = KnowledgeVectorStore::connect(folder, kVectorTableName, kDim, 60);
      if (!store) {
        std::fprintf(stderr, "connect failed: %s\n", store.error().message.c_str());
        return 1;
      }
      constexpr std::size_t kBatchDocs = 1000;
      for (std::size_t d = stored / kChunksPerDoc; d < rows / kChunksPerDoc; d += kBatchDocs) {
        const auto batch = document_rows(d, std::min(d + kBatchDocs, rows / kChunksPerDoc));
        if (auto inserted = (*store)->insert_rows(batch); !inserted) {
          std::fprintf(stderr, "insert failed: %s\n", inserted.error().message.c_str());
          return 1;
        }
      }
      stored = rows;
    }
    const auto copy = base / ("copy-" + std::to_string(rows));
    std::filesystem::copy(folder, copy);
    const int measured = run_fresh_process(argv[0], copy, rows, iterations);
    std::filesystem::remove_all(copy);
    if (measured != 0) return measured;
  }
  std::filesystem::remove_all(base);
  return 0;
}
