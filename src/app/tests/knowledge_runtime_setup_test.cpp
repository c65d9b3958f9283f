/*
 * Checks the wiring between a knowledge runtime and the desktop shell: a forwarding task turns new
 * preparation records into shell events, and a port answers queries about each model kind. The
 * fixture's listener stores what the shell emits in a list guarded by a mutex, and the tests poll
 * its length before going on. Closing the runtime's progress is what lets the forwarding task end.
 */
#include "app/knowledge_runtime_setup.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "test_support/io_runner.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

namespace rt = knowledge::runtime;

struct Forwarding : ::testing::Test {
  test_support::IoRunner io{2};
  test_support::TempDir dir;
  platform::Shell shell;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  // Declared last, so this reference is released before the shell, the directory and the runner
  // behind the executor are destroyed.
  std::shared_ptr<KnowledgeRuntime> runtime;

  void SetUp() override {
    shell.listen([this](std::string_view event, std::string_view payload) {
      std::lock_guard guard(mutex);
      // The arguments are views, so the pair keeps its own string copies for reading after the
      // callback returns.
      events.emplace_back(event, payload);
    });
    rt::RuntimeEnvironment environment;
    environment.executor = io.executor();
    runtime = KnowledgeRuntime::create(dir.path() / "knowledge", std::move(environment));
  }
  std::size_t count() {
    std::lock_guard guard(mutex);
    return events.size();
  }
  // Gives up silently after five seconds; a missing event shows only in the caller's later
  // assertions.
  void wait_for(std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count() < n && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

TEST_F(Forwarding, EveryNewRecordBecomesOneEventAndTheCurrentOneIsNotRepeated) {
  auto forwarding = spawn_task(io.executor(), forward_model_prep_progress(shell, runtime));
  // Give the forwarder time to subscribe; the record current then is not sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count(), 0u);

  runtime->set_kind_status(rt::bare_preparation_record(rt::ModelKind::Rerank, "failed", 7, "download_failed"));
  wait_for(1);
  runtime->set_kind_status(rt::loaded_preparation_record(rt::ModelKind::Embedding, 11));
  wait_for(2);
  runtime->close_progress();
  EXPECT_TRUE(forwarding.wait_blocking(std::chrono::seconds(5)));

  // Taken only after the task has ended, since the listener needs this mutex to record an event.
  // It is not recursive, so count() and wait_for() must not be called from here on.
  std::lock_guard guard(mutex);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "knowledge-model-prep-progress");
  EXPECT_EQ(events[0].second,
            R"({"preparation":{"capability":"rerank","status":"failed","totalBytes":7,"errorTag":"download_failed"}})");
  EXPECT_EQ(events[1].second, R"({"preparation":{"capability":"embedding","status":"loaded","totalBytes":11}})");
}

TEST_F(Forwarding, TheModelPortMapsKindsAndRecords) {
  auto port = model_preparation_port(runtime);
  runtime->set_kind_status(rt::loaded_preparation_record(rt::ModelKind::Rerank, 5));
  const ModelPreparationView view = port->kind_status(knowledge::ModelKind::Rerank);
  EXPECT_EQ(view.capability, "rerank");
  EXPECT_EQ(view.status, "loaded");
  // A loaded model is not prepared again and no job starts.
  EXPECT_EQ(port->start_kind(knowledge::ModelKind::Rerank, std::nullopt).status, "loaded");
  EXPECT_FALSE(port->is_kind_busy(knowledge::ModelKind::Rerank));
  EXPECT_FALSE(port->cancel_kind(knowledge::ModelKind::Embedding));
  // No status was set for this kind here, so this is the stage a new runtime reports.
  EXPECT_EQ(port->kind_status(knowledge::ModelKind::Embedding).verify_stage, std::optional<std::string>("recheck"));
}

}  // namespace
}  // namespace ombrix::app
