// The worker and its supervisor against real ONNX Runtime sessions over tiny
// generated graphs, and against stand-in workers that hang, babble or die.

#include <gtest/gtest.h>

#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "inference/inference_worker.h"
#include "inference/tests/inference_test_support.h"
#include "test_support/temp_dir.h"

namespace ombrix::inference {
namespace {

using test::make_model;
using test::ModelSpec;
using test::worker_options;
using Kind = WorkerError::Kind;

Int64Tensor tensor(std::vector<std::int64_t> dims, std::vector<std::int64_t> data) {
  return Int64Tensor{std::move(dims), std::move(data)};
}

// Two rows: ids 1 2 3 and 4 5 (padded), as the tokenizer would pad them.
std::vector<std::pair<std::string, Int64Tensor>> two_rows(bool with_types) {
  std::vector<std::pair<std::string, Int64Tensor>> feeds = {
      {"input_ids", tensor({2, 3}, {1, 2, 3, 4, 5, 0})},
      {"attention_mask", tensor({2, 3}, {1, 1, 1, 1, 1, 0})}};
  if (with_types) feeds.emplace_back("token_type_ids", tensor({2, 3}, {0, 1, 1, 0, 0, 0}));
  return feeds;
}

class InferenceWorkerTest : public ::testing::Test {
 protected:
  std::filesystem::path model(const ModelSpec& spec, const std::string& name = "model.onnx") {
    const auto path = dir_.path() / name;
    make_model(path, spec);
    return path;
  }
  // A stand-in worker: a shell script run in place of node.
  WorkerOptions script_worker(const std::string& body) {
    const auto path = dir_.path() / ("fake" + std::to_string(++fakes_) + ".sh");
    std::ofstream(path) << body;
    WorkerOptions options = worker_options();
    options.node = "/bin/sh";
    options.script = path;
    options.required_module.reset();
    return options;
  }
  test_support::TempDir dir_;
  int fakes_ = 0;
};

TEST_F(InferenceWorkerTest, RunsGraphsWithAndWithoutExternalWeights) {
  InferenceWorker worker(worker_options());

  auto signature = worker.load(model({.dim = 8, .token_types = true}), 1);
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_EQ(signature->inputs, (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
  EXPECT_EQ(signature->outputs, (std::vector<std::string>{"dense_vecs", "sparse_vecs", "colbert_vecs"}));
  auto out = worker.run(two_rows(true), {"dense_vecs", "colbert_vecs"});
  ASSERT_TRUE(out.ok()) << out.error().message;
  const auto& dense = out->at("dense_vecs");
  EXPECT_EQ(dense.dims, (std::vector<std::int64_t>{2, 8}));
  // Column 0 sums the unmasked ids, column 1 counts them, column 2 sums the types.
  EXPECT_EQ(std::vector<float>(dense.data.begin(), dense.data.begin() + 3), (std::vector<float>{6, 3, 2}));
  EXPECT_EQ(std::vector<float>(dense.data.begin() + 8, dense.data.begin() + 11), (std::vector<float>{9, 2, 0}));
  EXPECT_EQ(out->at("colbert_vecs").dims, (std::vector<std::int64_t>{2, 3, 8}));

  const auto external = model({.kind = "rerank", .external_data = "model.onnx.data"}, "rerank.onnx");
  ASSERT_TRUE(std::filesystem::exists(dir_.path() / "model.onnx.data"));
  signature = worker.load(external, 0);
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_FALSE(signature->has_input("token_type_ids"));
  out = worker.run(two_rows(false), {"logits"});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->at("logits").data, (std::vector<float>{6, 9}));
}

// CPU milliseconds a process and all its threads have used so far.
double cpu_ms_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 11; ++i) fields >> field;  // state .. cmajflt
  long long user = 0;
  long long system = 0;
  fields >> user >> system;
  return 1000.0 * static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The worker runs beside the application's indexing and search: once a run
// has answered, its thread pool must leave the cores alone. ONNX Runtime's
// threads otherwise spin on after every run, each on a core of its own.
TEST_F(InferenceWorkerTest, AnIdleWorkerLeavesTheCoresFree) {
  InferenceWorker worker(worker_options());
  ASSERT_TRUE(worker.load(model({}), 4).ok());
  std::vector<std::int64_t> ids(8 * 256, 5);
  std::vector<std::int64_t> mask(8 * 256, 1);
  const std::vector<std::pair<std::string, Int64Tensor>> feeds = {{"input_ids", tensor({8, 256}, ids)},
                                                                  {"attention_mask", tensor({8, 256}, mask)}};
  const auto pid = worker.pid();
  ASSERT_TRUE(pid);
  double idle_ms = 0;
  for (int round = 0; round < 3; ++round) {
    auto out = worker.run(feeds, {"dense_vecs"});
    ASSERT_TRUE(out.ok()) << out.error().message;
    const double before = cpu_ms_of(*pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    idle_ms += cpu_ms_of(*pid) - before;
  }
  // Spinning pool threads burn about a tenth of a second after each run.
  EXPECT_LT(idle_ms, 60.0) << "CPU milliseconds used by an idle worker over 3 pauses of 300 ms";
}

TEST_F(InferenceWorkerTest, RefusalsLeaveTheWorkerAndItsModelUsable) {
  InferenceWorker worker(worker_options());
  EXPECT_EQ(worker.run(two_rows(false), {"logits"}).error().kind, Kind::Refused);  // nothing loaded yet

  ASSERT_TRUE(worker.load(model({.kind = "rerank"}), 1).ok());
  const auto pid = worker.pid();

  std::ofstream(dir_.path() / "corrupt.onnx") << "not a graph";
  auto refused = worker.load(dir_.path() / "corrupt.onnx", 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::Refused);
  EXPECT_EQ(worker.load(dir_.path() / "absent.onnx", 1).error().kind, Kind::Refused);

  const struct {
    const char* name;
    std::vector<std::pair<std::string, Int64Tensor>> feeds;
    std::vector<std::string> outputs;
  } cases[] = {
      {"missing input", {{"input_ids", tensor({1, 1}, {1})}}, {"logits"}},
      {"unknown output", two_rows(false), {"dense_vecs"}},
      {"cells and dims disagree", {{"input_ids", tensor({2, 2}, {1})}, {"attention_mask", tensor({2, 2}, {1})}}, {"logits"}},
      {"id outside the table", {{"input_ids", tensor({1, 1}, {1000})}, {"attention_mask", tensor({1, 1}, {1})}}, {"logits"}},
  };
  for (const auto& c : cases) {
    auto out = worker.run(c.feeds, c.outputs);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().kind, Kind::Refused) << c.name << ": " << out.error().message;
  }
  // Still the same process, still the first model.
  EXPECT_EQ(worker.pid(), pid);
  auto out = worker.run(two_rows(false), {"logits"});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->at("logits").data, (std::vector<float>{6, 9}));
}

TEST_F(InferenceWorkerTest, AKilledWorkerIsReplacedWithItsModelReloaded) {
  InferenceWorker worker(worker_options());
  ASSERT_TRUE(worker.load(model({.kind = "rerank"}), 1).ok());
  ASSERT_TRUE(worker.run(two_rows(false), {"logits"}).ok());

  for (int round = 0; round < 2; ++round) {
    const auto pid = worker.pid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // Let it die before the next call so the call sees a dead worker.
    while (::kill(*pid, 0) == 0 && ::waitpid(*pid, nullptr, WNOHANG) == 0) std::this_thread::yield();
    auto out = worker.run(two_rows(false), {"logits"});
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->at("logits").data, (std::vector<float>{6, 9}));
    EXPECT_NE(worker.pid(), pid);
  }
}

TEST_F(InferenceWorkerTest, HangsBabbleAndCrashesFailTheCallNotTheOwner) {
  const struct {
    const char* name;
    std::string script;
    std::size_t max_reply_bytes;
    Kind kind;
  } cases[] = {
      {"hangs", "exec sleep 60\n", 1024, Kind::Timeout},
      {"not JSON", "read line; echo 'hello'; sleep 60\n", 1024, Kind::Protocol},
      {"wrong id", "read line; echo '{\"id\":99,\"ok\":true}'; sleep 60\n", 1024, Kind::Protocol},
      {"endless line", "read line; head -c 100000 /dev/zero; sleep 60\n", 1024, Kind::Protocol},
      {"dies mid-call", "read line; kill -SEGV $$\n", 1024, Kind::Crashed},
      {"closes its input", "exec 0<&- 1>&-; sleep 60\n", 1024, Kind::Crashed},
  };
  for (const auto& c : cases) {
    auto options = script_worker(c.script);
    // Only the hang waits out its limit; the others must not be mistaken
    // for hangs on a busy machine.
    options.load_timeout = c.kind == Kind::Timeout ? std::chrono::milliseconds(300) : std::chrono::seconds(20);
    options.max_reply_bytes = c.max_reply_bytes;
    InferenceWorker worker(options);
    const auto started = std::chrono::steady_clock::now();
    auto loaded = worker.load("/nowhere.onnx", 1);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.name << ": " << loaded.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << c.name;
    EXPECT_FALSE(worker.pid().has_value()) << c.name << ": a failed worker is not kept";
  }
}

TEST_F(InferenceWorkerTest, RestartsStopWhenTheBudgetIsSpent) {
  auto options = script_worker("exit 1\n");
  options.max_restarts = 2;
  options.restart_window = std::chrono::minutes(1);
  InferenceWorker worker(options);
  std::vector<Kind> kinds;
  for (int i = 0; i < 5; ++i) kinds.push_back(worker.load("/nowhere.onnx", 1).error().kind);
  // The first start and two restarts fail as crashes; then the budget holds.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Crashed, Kind::Crashed, Kind::Crashed, Kind::RestartBudget,
                                      Kind::RestartBudget}));

  auto spawn_fails = worker_options();
  spawn_fails.node = "/nonexistent/node";
  InferenceWorker missing(spawn_fails);
  EXPECT_NE(missing.load("/nowhere.onnx", 1).error().kind, Kind::Refused);
}

// A program folder copied away from the source tree, a PATH without Node,
// a missing script: the load says what is missing and where it was looked
// for, starts nothing and spends none of the restart budget.
TEST_F(InferenceWorkerTest, AMissingPieceIsNamedWithWhereItWasLookedFor) {
  const auto copied = dir_.path() / "copied" / "bin";
  std::filesystem::create_directories(copied);
  std::filesystem::copy_file(test::worker_script(), copied / "inference_worker.mjs");
  struct Case {
    const char* name;
    WorkerOptions options;
    std::string message;
  };
  WorkerOptions without_module = worker_options();
  without_module.script = copied / "inference_worker.mjs";
  WorkerOptions without_node = worker_options();
  without_node.node = "ombrix-no-such-node";
  WorkerOptions without_script = worker_options();
  without_script.script = copied / "gone.mjs";
  const char* path = std::getenv("PATH");
  const Case cases[] = {
      {"module", without_module,
       "inference worker: the Node module onnxruntime-node was not found in a node_modules folder of " +
           copied.string() + " or of a folder above it (run scripts/setup in the source tree the program was built from)"},
      {"node", without_node,
       "inference worker: the program ombrix-no-such-node was not found on the PATH (" + std::string(path ? path : "") +
           ")"},
      {"script", without_script, "inference worker: its script " + (copied / "gone.mjs").string() + " is missing"},
  };
  for (const Case& c : cases) {
    WorkerOptions options = c.options;
    options.max_restarts = 1;
    InferenceWorker worker(options);
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto loaded = worker.load("/nowhere.onnx", 1);
      ASSERT_FALSE(loaded.ok()) << c.name;
      EXPECT_EQ(loaded.error().kind, Kind::Spawn) << c.name << ": " << loaded.error().message;
      EXPECT_EQ(loaded.error().message, c.message) << c.name;
    }
    EXPECT_FALSE(worker.pid().has_value()) << c.name;
  }
}

TEST_F(InferenceWorkerTest, ConcurrentCallsAreSerialisedAndGetTheirOwnAnswers) {
  InferenceWorker worker(worker_options());
  ASSERT_TRUE(worker.load(model({.kind = "rerank"}), 1).ok());
  std::vector<std::thread> threads;
  std::vector<float> answers(8, -1);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto out = worker.run({{"input_ids", tensor({1, 2}, {t, i})}, {"attention_mask", tensor({1, 2}, {1, 1})}},
                              {"logits"});
        if (!out.ok() || out->at("logits").data != std::vector<float>{static_cast<float>(t + i)}) return;
      }
      answers[static_cast<std::size_t>(t)] = 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers, std::vector<float>(8, 1));
}

}  // namespace
}  // namespace ombrix::inference

namespace ombrix::inference {
namespace {

// The copy the build puts beside the executables is the one a release
// build runs: it must find ONNX Runtime from there.
TEST(WorkerScriptPlacement, TheCopyBesideTheExecutablesRunsModels) {
  const std::filesystem::path beside = std::filesystem::path(OMBRIX_BINARY_DIR) / "bin" / "inference_worker.mjs";
  ASSERT_TRUE(std::filesystem::is_regular_file(beside));
  // A test program does not live in bin/, so it gets the source tree's copy.
  EXPECT_EQ(default_worker_script(), test::worker_script());
  test_support::TempDir dir;
  test::make_model(dir.path() / "model.onnx", {.kind = "rerank"});
  WorkerOptions options = test::worker_options();
  options.script = beside;
  InferenceWorker worker(options);
  auto signature = worker.load(dir.path() / "model.onnx", 1);
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  auto out = worker.run({{"input_ids", Int64Tensor{{1, 2}, {3, 4}}}, {"attention_mask", Int64Tensor{{1, 2}, {1, 1}}}},
                        {"logits"});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->at("logits").data, std::vector<float>{7});
}

}  // namespace
}  // namespace ombrix::inference
