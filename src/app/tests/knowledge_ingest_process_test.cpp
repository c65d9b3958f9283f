// A long import through the real program, over the generated local model:
// the user can leave at any moment, by the exit command or by killing the
// program, and the program is gone within seconds with its inference
// worker; at the next start the import goes on from where it stopped,
// keeping the windows it had embedded, shows its progress in the document
// listing, and finishes. Killed again and again shortly after each start, it
// still gains at every start and ends as an import never interrupted. An
// office or PDF file's conversion is not paid again at the next start.

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/installed_model_program.h"
#include "knowledge/ingest/convert/builtin_converter.h"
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

// Adds the gauges CSV and waits until two windows of its leaves are
// stored, so that the import is under way with work to keep.
void import_gauges_until_midway(const OmbrixProcess& app, Progress& before) {
  const fs::path csv = app.home() / "gauges.csv";
  write_csv(csv, kCsvRows);
  const auto added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + csv.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;
  before = wait_progress(512);
  ASSERT_GE(before.written, 512) << "the import showed no progress";
  ASSERT_GT(before.total, before.written + 512) << "the file is too small to leave the import midway";
}

enum class Leave { ExitCommand, Kill };

void leave_during_import_and_resume(Leave how) {
  InstalledModelHubSettings settings;
  OmbrixProcess app = with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_engine_ready());

  Progress before;
  ASSERT_NO_FATAL_FAILURE(import_gauges_until_midway(app, before));
  EXPECT_EQ(before.resumed, 0);
  const auto worker = inference_worker_of(app.pid());
  ASSERT_TRUE(worker) << "no inference worker runs under the program";
  const Progress stopped = wait_progress(before.written + 1);

  const auto left = Clock::now();
  if (how == Leave::ExitCommand) {
    EXPECT_EQ(invoke_answered("desktop_request_exit").text, "null\n");
    EXPECT_EQ(app.wait_exit(), 0);
    // Ten times what an exit takes here under the sanitizers; one that
    // waited for the import would take as long as the rest of the import.
    EXPECT_LT(Clock::now() - left, 10s) << "the program took too long to exit while importing";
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

// A CSV of one word per line that no other line holds, as an export of
// codes or names is: the statistics count a new term for every line.
// Lines are padded with a note to `width` bytes.
void write_unique_word_csv(const fs::path& path, std::size_t rows, std::size_t width) {
  std::ofstream out(path, std::ios::binary);
  out << "code,site,note\n";
  const std::string note = "reading of the north gauge at the harbour wall by the morning shift";
  for (std::size_t row = 0; row < rows; ++row) {
    std::string line = "q";
    for (std::size_t rest = row; rest > 0; rest /= 26) line += static_cast<char>('a' + rest % 26);
    line += "," + std::to_string(row % 31) + ",";
    if (line.size() + 1 < width) line += note.substr(0, width - line.size() - 1);
    out << line << '\n';
  }
}

// The knowledge stores' files under the program's data folder.
fs::path store_file(const fs::path& data_root, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(data_root)) {
    if (entry.path().filename() == name) return entry.path();
  }
  return {};
}

// Rows of one query, each row's columns joined, ids without their document
// prefix (the document id differs between two imports of one file).
std::vector<std::string> query_rows(const fs::path& file, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (file.empty() || sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
        std::string value(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        if (const auto colon = value.find(':'); column < 2 && colon != std::string::npos) value.erase(0, colon + 1);
        row += value + '\x1f';
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

long count_of(const fs::path& file, const std::string& sql) {
  const auto rows = query_rows(file, sql);
  return rows.empty() ? -1 : std::stol(rows.front());
}

// What one import stored: every chunk row and vector row, sorted, and the
// statistics' counts of the document.
struct StoredImport {
  std::vector<std::string> chunks;
  std::vector<std::string> vectors;
  std::vector<std::string> statistics;
};

StoredImport stored_import(const fs::path& data_root) {
  StoredImport stored;
  stored.chunks = query_rows(store_file(data_root, "rag.db"),
                             "SELECT chunk_id, parent_chunk_id, text, chunk_level FROM parent_chunks");
  stored.vectors = query_rows(store_file(data_root, "tables.sqlite"), "SELECT c0, c4, c2, c3, c5 FROM t1_rows");
  stored.statistics = query_rows(store_file(data_root, "bm25.kv"),
                                 "SELECT 'counts', slot, leaves, token_len FROM bm25_document_counts UNION ALL "
                                 "SELECT 'terms', slot, count(*), sum(leaves) FROM bm25_document_terms GROUP BY slot");
  for (auto* rows : {&stored.chunks, &stored.vectors}) std::sort(rows->begin(), rows->end());
  return stored;
}

// The first of two sorted row lists where they part, for the failure text.
std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const auto [left, right] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (left == a.end() && right == b.end()) return "none";
  return "'" + (left == a.end() ? std::string("(end)") : left->substr(0, 120)) + "' against '" +
         (right == b.end() ? std::string("(end)") : right->substr(0, 120)) + "'";
}

// How hard the import is hit: rows of the file, restarts, and the seconds
// from each start to its kill (counted from the spawn when given, else a
// share of how long an uninterrupted import takes to store its first
// leaves, counted from the engine's readiness). OMBRIX_KILLED_IMPORT
// ("rows,restarts,seconds,width") scales it for a measurement.
struct KillPlan {
  std::size_t rows = 24'000;
  std::size_t width = 0;
  int restarts = 5;
  std::optional<double> seconds;
};

KillPlan kill_plan() {
  KillPlan plan;
  if (const char* given = std::getenv("OMBRIX_KILLED_IMPORT")) {
    double seconds = 0;
    if (std::sscanf(given, "%zu,%d,%lf,%zu", &plan.rows, &plan.restarts, &seconds, &plan.width) >= 3) {
      plan.seconds = seconds;
    }
  }
  return plan;
}

// The import of `csv` to its end without a stop: what it stored, and the
// time from the add to its first stored leaves.
struct Uninterrupted {
  StoredImport stored;
  Clock::duration to_first_leaves{};
};

Uninterrupted import_uninterrupted(const std::string& csv_name, const KillPlan& plan) {
  Uninterrupted run;
  OmbrixProcess app = with_installed_model();
  if (!app.ready() || !wait_engine_ready()) {
    ADD_FAILURE() << "the program did not start: " << app.skip_reason();
    return run;
  }
  const fs::path csv = app.home() / csv_name;
  write_unique_word_csv(csv, plan.rows, plan.width);
  const auto added_at = Clock::now();
  const auto added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + csv.string() + "'");
  EXPECT_EQ(added.status, 0) << added.text;
  (void)wait_progress(1);
  run.to_first_leaves = Clock::now() - added_at;
  const Settled settled = follow_until_settled(std::chrono::seconds(600));
  EXPECT_EQ(settled.listed["documents"][0]["parseStatus"], "ready") << settled.listed;
  run.stored = stored_import(app.data_root());
  return run;
}

TEST(KnowledgeIngestProcess, ImportKilledShortlyAfterEveryStartGainsAtEachStartAndEndsAsAnUninterruptedOne) {
  InstalledModelHubSettings settings;
  const KillPlan plan = kill_plan();
  const std::string csv_name = "codes.csv";
  const Uninterrupted whole = import_uninterrupted(csv_name, plan);
  ASSERT_FALSE(whole.stored.vectors.empty());
  // Short of the file's first pass alone, which most of that time is.
  const auto share = std::chrono::duration_cast<Clock::duration>(whole.to_first_leaves * 35 / 100);
  std::printf("%zu rows: %zu chunks, %zu leaves; first leaves %.2f s after the add\n", plan.rows,
              whole.stored.chunks.size(), whole.stored.vectors.size(),
              std::chrono::duration<double>(whole.to_first_leaves).count());

  OmbrixProcess app = with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_engine_ready());
  const fs::path csv = app.home() / csv_name;
  write_unique_word_csv(csv, plan.rows, plan.width);
  auto started = Clock::now();
  const auto added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + csv.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;

  std::vector<long> stored_leaves;
  std::vector<long> parent_rows;
  long shown_below_stored = 0;
  for (int restart = 0; restart < plan.restarts; ++restart) {
    // Until the kill, every progress the listing shows counts at least the
    // leaves stored before this start.
    const long floor = stored_leaves.empty() ? 0 : stored_leaves.back();
    const auto kill_at = started + (plan.seconds ? std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(*plan.seconds))
                                                 : share);
    std::optional<Clock::duration> shown_after;
    bool ended = false;
    while (!ended && Clock::now() < kill_at) {
      const json listed = invoke_answered("knowledge_list_documents").value();
      if (auto now = listed_progress(listed)) {
        if (now->written < floor) ++shown_below_stored;
        if (!shown_after && now->written >= floor) shown_after = Clock::now() - started;
      }
      ended = listed.is_object() && listed["documents"].is_array() && listed["documents"].size() == 1 &&
              listed["documents"][0].value("parseStatus", "") != "pending";
      std::this_thread::sleep_for(50ms);
    }
    // Ended before its kill: further restarts have nothing to resume.
    if (ended) break;
    const pid_t program = app.pid();
    ::kill(program, SIGKILL);
    ASSERT_TRUE(wait_gone(program, 5s));
    stored_leaves.push_back(count_of(store_file(app.data_root(), "tables.sqlite"), "SELECT count(*) FROM t1_rows"));
    parent_rows.push_back(count_of(store_file(app.data_root(), "rag.db"),
                                   "SELECT count(*) FROM parent_chunks WHERE chunk_level < 3"));
    std::printf("start %d: %ld leaves stored, %ld parent rows; progress listed %s\n", restart + 1,
                stored_leaves.back(), parent_rows.back(),
                shown_after ? (std::to_string(std::chrono::duration<double>(*shown_after).count()) + " s in").c_str()
                            : "never");
    std::fflush(stdout);
    started = Clock::now();
    ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
    if (!plan.seconds) {
      // The share is of an import under way in a ready engine.
      ASSERT_TRUE(wait_engine_ready());
      started = Clock::now();
    }
  }
  const Settled settled = follow_until_settled(std::chrono::seconds(600));
  ASSERT_EQ(settled.listed["documents"].size(), 1u) << settled.listed;
  EXPECT_EQ(settled.listed["documents"][0]["parseStatus"], "ready") << settled.listed;

  // What a start stored never goes down; the first pass over the file
  // (its cut and counts) ends within four starts (or the import within
  // fewer), and from there every start gains on the one before until the
  // import is stored whole.
  const long all_leaves = static_cast<long>(whole.stored.vectors.size());
  if (stored_leaves.size() >= 4) {
    EXPECT_GT(stored_leaves[3], 0) << "four starts stored no leaves";
  }
  for (std::size_t start = 1; start < stored_leaves.size(); ++start) {
    EXPECT_GE(parent_rows[start], parent_rows[start - 1]) << "start " << start + 1 << " lost parent rows";
    EXPECT_GE(stored_leaves[start], stored_leaves[start - 1]) << "start " << start + 1 << " lost leaves";
    if (stored_leaves[start - 1] > 0 && stored_leaves[start - 1] < all_leaves) {
      EXPECT_GT(stored_leaves[start], stored_leaves[start - 1]) << "start " << start + 1 << " stored no leaves";
    }
  }
  EXPECT_EQ(shown_below_stored, 0) << "the listing showed fewer leaves than were stored";

  const StoredImport resumed = stored_import(app.data_root());
  EXPECT_EQ(resumed.chunks.size(), whole.stored.chunks.size());
  EXPECT_EQ(resumed.chunks, whole.stored.chunks) << first_difference(resumed.chunks, whole.stored.chunks);
  EXPECT_EQ(resumed.vectors.size(), whole.stored.vectors.size());
  EXPECT_EQ(resumed.vectors, whole.stored.vectors) << first_difference(resumed.vectors, whole.stored.vectors);
  EXPECT_EQ(resumed.statistics, whole.stored.statistics);
}

// The stored leaves show from the first listing a start answers, while the
// resumed import is still being picked up, not only once its write begins.
TEST(KnowledgeIngestProcess, TheFirstListingAfterAKillShowsTheLeavesTheImportStored) {
  InstalledModelHubSettings settings;
  OmbrixProcess app = with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_engine_ready());
  Progress before;
  ASSERT_NO_FATAL_FAILURE(import_gauges_until_midway(app, before));

  const pid_t program = app.pid();
  ::kill(program, SIGKILL);
  ASSERT_TRUE(wait_gone(program, 5s));
  const long stored = count_of(store_file(app.data_root(), "tables.sqlite"), "SELECT count(*) FROM t1_rows");
  ASSERT_GE(stored, 512);

  // The listing is asked from the spawn on, before the program is ready,
  // until the library answers it.
  const auto spawned = Clock::now();
  app.kill_and_spawn();
  json first;
  while (!(first.is_object() && first.contains("documents")) && Clock::now() - spawned < 60s) {
    first = invoke_answered("knowledge_list_documents").value();
  }
  const auto answered = Clock::now() - spawned;
  const json status = invoke_answered("runtime_status").value();
  const auto shown = listed_progress(first);
  ASSERT_TRUE(shown) << "the first listing after the start showed no progress: " << first;
  EXPECT_EQ(first["documents"][0]["parseStatus"], "pending") << first;
  EXPECT_GE(shown->written, stored) << first;
  EXPECT_GE(shown->resumed, stored) << first;
  EXPECT_EQ(shown->total, before.total) << first;
  std::printf("%ld leaves stored; the first listing, %.2f s after the spawn (runtime %s), showed %ld of %ld\n",
              stored, std::chrono::duration<double>(answered).count(), status.value("state", "?").c_str(),
              shown->written, shown->total);
}

// A long report made a file of `format` ("docx", "pdf") by LibreOffice:
// paragraphs of ordinary words, as a report's are. Nothing when LibreOffice
// is not there or fails.
std::optional<fs::path> office_report(const fs::path& folder, std::size_t paragraphs, const std::string& format) {
  const std::string words[] = {"the",     "harbour", "office", "records", "each",   "reading", "of",
                               "tide",    "gauge",   "at",     "dawn",    "while",  "supplier", "ledger",
                               "lists",   "payments", "approved", "after", "monthly", "review", "board"};
  const fs::path text = folder / "report.txt";
  {
    std::ofstream out(text, std::ios::binary);
    std::uint32_t seed = 7;
    for (std::size_t paragraph = 0; paragraph < paragraphs; ++paragraph) {
      out << "Entry " << paragraph << ":";
      for (int word = 0; word < 28; ++word) {
        seed = seed * 1103515245u + 12345u;
        out << ' ' << words[(seed >> 16) % std::size(words)];
      }
      out << ".\n\n";
    }
  }
  // Its own profile, so that no other LibreOffice on the machine holds it.
  const std::string command = "HOME='" + (folder / "office").string() +
                              "' soffice --headless --convert-to " + format + " --outdir '" + folder.string() +
                              "' '" + text.string() + "' >/dev/null 2>&1";
  const fs::path made = folder / ("report." + format);
  if (std::system(command.c_str()) != 0 || !fs::exists(made)) return std::nullopt;
  return made;
}

// Seconds one conversion of the file takes in this build, as the program's
// import runs it.
double conversion_seconds(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto converter = ombrix::knowledge::make_builtin_converter();
  const auto began = Clock::now();
  const auto parsed = ombrix::knowledge::extract_document_locally(*converter, bytes, file.filename().string(), "en");
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message);
  return seconds;
}

// Runs statements on a store file while the program is down.
void run_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* failure = nullptr;
  const int done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &failure);
  EXPECT_EQ(done, SQLITE_OK) << (failure == nullptr ? "" : failure);
  sqlite3_free(failure);
  sqlite3_close(db);
}

// Kills the program during its import and starts it again: the leaves
// stored at the kill, and the seconds from the start to the program's
// readiness and to the first leaves past those stored.
struct TimedRestart {
  long stored = 0;
  double ready = 0;
  double first_new_leaves = 0;
};

TimedRestart kill_and_time_restart(OmbrixProcess& app, const std::function<void()>& while_down = {}) {
  TimedRestart timed;
  const pid_t program = app.pid();
  ::kill(program, SIGKILL);
  EXPECT_TRUE(wait_gone(program, 5s));
  timed.stored = count_of(store_file(app.data_root(), "tables.sqlite"), "SELECT count(*) FROM t1_rows");
  if (while_down) while_down();
  const auto restarted = Clock::now();
  if (!app.kill_and_restart()) {
    ADD_FAILURE() << app.skip_reason();
    return timed;
  }
  timed.ready = std::chrono::duration<double>(Clock::now() - restarted).count();
  const Progress resumed = wait_progress(timed.stored + 1);
  timed.first_new_leaves = std::chrono::duration<double>(Clock::now() - restarted).count();
  EXPECT_GT(resumed.written, timed.stored) << "the restarted import stored no new leaves";
  EXPECT_GE(resumed.resumed, timed.stored) << "the restarted import embedded stored windows again";
  return timed;
}

// An import of a long DOCX killed once its first windows are stored: the
// next start reads the file's conversion back beside the stored text and
// goes on with its leaves. Measured against a start that has to convert the
// file again (its kept conversion removed while the program is down), it
// stores its first new leaves sooner by about what one conversion costs.
TEST(KnowledgeIngestProcess, AConvertedFileKilledDuringItsImportIsNotConvertedAgainAtTheNextStart) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "LibreOffice is not installed";
  InstalledModelHubSettings settings;
  OmbrixProcess app = with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_engine_ready());
  const auto docx = office_report(app.home(), 6'000, "pdf");
  ASSERT_TRUE(docx) << "LibreOffice made no PDF";
  const double converting = conversion_seconds(*docx);

  const auto added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + docx->string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;
  const Progress before = wait_progress(512);
  ASSERT_GE(before.written, 512) << "the import showed no progress";
  ASSERT_GT(before.total, before.written + 2048) << "the file is too small to leave the import midway";

  const TimedRestart reading_back = kill_and_time_restart(app);
  const fs::path rag_db = store_file(app.data_root(), "rag.db");
  const TimedRestart converting_again = kill_and_time_restart(
      app, [&] { run_sql(rag_db, "DELETE FROM document_conversions; DELETE FROM document_conversion_pieces;"); });
  std::printf("one conversion %.2f s; first new leaves %.2f s after a start that reads it back (ready %.2f s), "
              "%.2f s after one that converts again (ready %.2f s)\n",
              converting, reading_back.first_new_leaves, reading_back.ready, converting_again.first_new_leaves,
              converting_again.ready);
  // From readiness on: the start itself varies with the machine's load.
  EXPECT_GT((converting_again.first_new_leaves - converting_again.ready) -
                (reading_back.first_new_leaves - reading_back.ready),
            converting / 2)
      << "the start that found the conversion kept took as long as one that converted the file again";
}

TEST(KnowledgeIngestProcess, ExitCommandDuringImportEndsSoonAndTheImportResumes) {
  leave_during_import_and_resume(Leave::ExitCommand);
}

TEST(KnowledgeIngestProcess, KilledDuringImportTakesItsWorkerAlongAndTheImportResumes) {
  leave_during_import_and_resume(Leave::Kill);
}

}  // namespace
