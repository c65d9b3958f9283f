// Embeddings per second of a generated 6-layer, 384-wide encoder run
// through the application's inference worker (C++ supervisor, JSON lines,
// Node worker) against the same model and batches run by a plain Node
// script, alternating, in the same run. The worker's overhead is the
// ratio's distance from 1.
//
// Usage: ombrix_bench_worker_overhead [THREADS [ROUNDS [BATCHES_PER_ROUND]]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inference/inference_worker.h"
#include "test_support/temp_dir.h"

namespace {

// Every call feeds tensors of 16 x 128 = 2048 values. Both sizes also go to the plain Node script
// as arguments, so a change here reaches both sides of the comparison.
constexpr int kBatch = 16;
constexpr int kSeq = 128;

// Returns what the command writes to standard output. A pipe that cannot be opened gives an empty
// string and the exit status is dropped, so the caller judges success by the text it finds.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

// Sorts its own copy, so the caller's vector keeps round order. Needs at least one value; 9 values
// give index 4, and an even count gives the upper of the two middle ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrix::inference;
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const int kIterations = argc > 3 ? std::atoi(argv[3]) : 10;
  ombrix::test_support::TempDir dir;
  const auto model = dir.path() / "encoder.onnx";
  const std::string source = OMBRIX_SOURCE_DIR;
  if (std::system(("/usr/bin/python3 '" + source + "/bench/inference_worker/make_encoder_model.py' --out '" +
                   model.string() + "'").c_str()) != 0) {
    std::fprintf(stderr, "model generation failed\n");
    return 1;
  }

  WorkerOptions options;
  options.script = source + "/src/inference/worker/inference_worker.mjs";
  InferenceWorker worker(options);
  auto signature = worker.load(model, static_cast<std::size_t>(threads));
  if (!signature.ok()) {
    std::fprintf(stderr, "load failed: %s\n", signature.error().message.c_str());
    return 1;
  }
  Int64Tensor ids{{kBatch, kSeq}, {}};
  // All ones, so no position is masked out and every row counts at its full length.
  Int64Tensor mask{{kBatch, kSeq}, std::vector<std::int64_t>(kBatch * kSeq, 1)};
  for (int r = 0; r < kBatch; ++r) {
    // Filled row by row to match the declared shape. Ids start at 1 and never reach 0; the last
    // cell is 15 * 31 + 127 * 7 + 1 = 1355.
    for (int c = 0; c < kSeq; ++c) ids.data.push_back((r * 31 + c * 7) % 7999 + 1);
  }
  const std::vector<std::pair<std::string, Int64Tensor>> feeds = {{"input_ids", ids}, {"attention_mask", mask}};
  // Runs before any clock starts, so first-call costs stay out of round 1.
  if (!worker.run(feeds, {"dense_vecs"}).ok()) return 1;  // warm-up

  const std::string node_command = "node '" + source + "/bench/inference_worker/pure_node_bench.mjs' '" +
                                   model.string() + "' " + std::to_string(threads) + " " + std::to_string(kBatch) +
                                   " " + std::to_string(kSeq) + " " + std::to_string(kIterations);
  std::vector<double> through_worker, plain_node, ratios;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kIterations; ++i) {
      auto out = worker.run(feeds, {"dense_vecs"});
      if (!out.ok()) {
        std::fprintf(stderr, "run failed: %s\n", out.error().message.c_str());
        return 1;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counts rows, not calls: 10 iterations of 16 rows in 2 seconds give 80 per second.
    through_worker.push_back(kBatch * kIterations / seconds);
    // Starts only after the worker's timed loop has ended, so the two sides do not compute at the
    // same time.
    const auto printed = run_command(node_command);
    const auto at = printed.find("embeddings_per_second ");
    if (at == std::string::npos) {
      std::fprintf(stderr, "node script failed: %s\n", printed.c_str());
      return 1;
    }
    // 22 is the length of the marker with its trailing space, which puts atof on the first digit.
    plain_node.push_back(std::atof(printed.c_str() + at + 22));
    // Pairs the two rates of one round, so slow drift of the machine largely cancels. The table
    // reports the median of these ratios, which can differ from the ratio of the two medians.
    ratios.push_back(through_worker.back() / plain_node.back());
    std::printf("round %d: worker %.1f/s, plain node %.1f/s, ratio %.3f\n", round + 1, through_worker.back(),
                plain_node.back(), ratios.back());
  }
  std::printf("\n| model | threads | batch x tokens | worker (median) | plain Node (median) | worker / plain (median) |\n");
  std::printf("|---|---|---|---|---|---|\n| 6 layers, hidden 384 | %d | %d x %d | %.1f emb/s | %.1f emb/s | %.3f |\n",
              threads, kBatch, kSeq, median(through_worker), median(plain_node), median(ratios));
  return 0;
}
