// A long import through the real program, over the generated local model:
// the user can leave at any moment, by the exit command or by killing the
// program, and the program is gone within five seconds with its inference
// worker; at the next start the import goes on from where it stopped,
// keeping the windows it had embedded, shows its progress in the document
// listing, and finishes.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/tests/installed_model_program.h"
#include "knowledge/runtime/tests/real_model_support.h"
#include "test_support/invoke_cli.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
namespace rt = ombrix::knowledge::runtime;
using namespace std::chrono_literals;
using nlohmann::json;
using ombrix::test_support::invoke_answered;
using ombrix::test_support::OmbrixProcess;
using Clock = std::chrono::steady_clock;

using InstalledModelHubSettings = ombrix::test_support::InstalledModelHubSettings;
using ombrix::test_support::with_installed_model;

bool wait_engine_ready() { return ombrix::test_support::wait_engine_ready(1500); }

constexpr std::size_t kCsvRows = 12'000;

// A CSV of 100-character rows, as a spreadsheet export writes them.
void write_csv(const fs::path& path, std::size_t rows) {
  std::ofstream out(path, std::ios::binary);
  out << "id,region,note\n";
  for (std::size_t row = 0; row < rows; ++row) {
    std::string line = std::to_string(row) + ",north-" + std::to_string(row % 97) + ",";
    const std::string words = "tide gauge reading taken at dawn by the harbour office ";
    while (line.size() < 99) line += words[line.size() % words.size()];
    out << line << '\n';
  }
}

struct Progress {
  long written = -1;
  long total = -1;
  long resumed = -1;
};

// The import's progress as the document listing shows it; nothing once the
// document is no longer pending or while no import of it runs.
std::optional<Progress> listed_progress(const json& listed) {
  if (!listed.is_object() || !listed.contains("documents")) return std::nullopt;
  const json& documents = listed.at("documents");
  if (!documents.is_array() || documents.size() != 1 || !documents[0].contains("progress")) return std::nullopt;
  const json& progress = documents[0].at("progress");
  return Progress{progress.value("leavesWritten", -1L), progress.value("leavesTotal", -1L),
                  progress.value("leavesResumed", -1L)};
}

// The program's inference worker: its child running the worker script.
std::optional<pid_t> inference_worker_of(pid_t program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (command.find("inference_worker.mjs") == std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0 && std::stol(line.substr(5)) == program) return std::stoi(name);
    }
  }
  return std::nullopt;
}

// Gone, or a zombie nobody waits for any more.
bool process_gone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
  }
  return true;
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!process_gone(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits until the import has stored at least `leaves` leaves; the last
// progress seen.
Progress wait_progress(long leaves) {
  Progress seen;
  for (int i = 0; i < 3000; ++i) {
    if (auto now = listed_progress(invoke_answered("knowledge_list_documents").value())) seen = *now;
    if (seen.written >= leaves) break;
    std::this_thread::sleep_for(20ms);
  }
  return seen;
}

// Follows the document until it is no longer pending: its listing then, and
// the progress seen last and the most leaves seen kept from before.
struct Settled {
  json listed;
  Progress last;
  long most_resumed = -1;
};

Settled follow_until_settled(std::chrono::seconds limit) {
  Settled settled;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    settled.listed = invoke_answered("knowledge_list_documents").value();
    if (!settled.listed.is_object()) continue;
    const json& documents = settled.listed["documents"];
    if (documents.is_array() && documents.size() == 1 && documents[0].value("parseStatus", "") != "pending") break;
    if (auto now = listed_progress(settled.listed)) {
      settled.last = *now;
      settled.most_resumed = std::max(settled.most_resumed, now->resumed);
    }
    std::this_thread::sleep_for(20ms);
  }
  return settled;
}

enum class Leave { ExitCommand, Kill };

void leave_during_import_and_resume(Leave how) {
  InstalledModelHubSettings settings;
  OmbrixProcess app = with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_engine_ready());

  const fs::path csv = app.home() / "gauges.csv";
  write_csv(csv, kCsvRows);
  const auto added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + csv.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;

  // Two windows stored, so the import is under way with work to keep.
  const Progress before = wait_progress(512);
  ASSERT_GE(before.written, 512) << "the import showed no progress";
  ASSERT_GT(before.total, before.written + 512) << "the file is too small to leave the import midway";
  EXPECT_EQ(before.resumed, 0);
  const auto worker = inference_worker_of(app.pid());
  ASSERT_TRUE(worker) << "no inference worker runs under the program";
  const Progress stopped = wait_progress(before.written + 1);

  const auto left = Clock::now();
  if (how == Leave::ExitCommand) {
    EXPECT_EQ(invoke_answered("desktop_request_exit").text, "null\n");
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_LT(Clock::now() - left, 5s) << "the program took too long to exit while importing";
  } else {
    ::kill(app.pid(), SIGKILL);
  }
  EXPECT_TRUE(wait_gone(*worker, 5s)) << "the inference worker outlived the program";

  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  const Settled resumed = follow_until_settled(std::chrono::seconds(600));
  ASSERT_EQ(resumed.listed["documents"].size(), 1u) << resumed.listed;
  EXPECT_EQ(resumed.listed["documents"][0]["parseStatus"], "ready") << resumed.listed;

  // Every leaf shown stored before the program went is kept, not embedded
  // again; the rest is written now, to the same total.
  EXPECT_EQ(resumed.last.total, before.total);
  EXPECT_GE(resumed.most_resumed, stopped.written) << "the resumed import embedded stored windows again";
  EXPECT_LT(resumed.most_resumed, resumed.last.total);
}

TEST(KnowledgeIngestProcess, ExitCommandDuringImportEndsWithinFiveSecondsAndTheImportResumes) {
  leave_during_import_and_resume(Leave::ExitCommand);
}

TEST(KnowledgeIngestProcess, KilledDuringImportTakesItsWorkerAlongAndTheImportResumes) {
  leave_during_import_and_resume(Leave::Kill);
}

}  // namespace
