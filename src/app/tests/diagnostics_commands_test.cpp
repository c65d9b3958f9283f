// The log, export and system-information commands through the dispatcher,
// with the real diagnostics database and scripted save dialogs.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/command_dispatch.h"
#include "app/diagnostics_setup.h"
#include "app/runtime_owner.h"
#include "domain/storage_layout.h"
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "diagnostics/diagnostics_store.h"
#include "logging/tests/planted_secrets.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Save dialogs that stay open until the test answers them.
class HeldDialogs final : public platform::DialogService {
 public:
  void open_file(platform::OpenFileDialog, std::function<void(platform::PickedPaths)> done) override { done({}); }
  void save_file(platform::SaveFileDialog, std::function<void(std::optional<fs::path>)> done) override {
    {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(done));
    }
    changed_.notify_all();
  }
  void confirm(platform::ConfirmDialog, std::function<void(platform::Confirmation)> done) override {
    done(platform::Confirmation::cancelled);
  }

  bool wait_for_open(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_.size() >= count; });
  }
  void cancel_all() {
    std::vector<std::function<void(std::optional<fs::path>)>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& done : held) done(std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void(std::optional<fs::path>)>> held_;
};

// Whether `text` holds any recognisable piece of a planted secret.
std::optional<std::string> leaked_secret(const std::string& text) {
  for (const planted::Planted& secret : planted::secrets()) {
    std::size_t at = 0;
    const std::string& value = secret.text;
    while (at <= value.size()) {
      const std::size_t end = value.find_first_of("\r\n", at);
      const std::string piece = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (piece.size() >= 8 && text.find(piece) != std::string::npos) return secret.label;
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return std::nullopt;
}

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

class DiagnosticsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const domain::StorageLayout layout = domain::StorageLayout::under(root_.path());
    fs::create_directories(layout.domain_dir);
    fs::create_directories(domain::runtime_log_folder(root_.path()));
    store_ = open_diagnostics_store(layout.diagnostics_db);
    ASSERT_FALSE(store_->is_disabled());
    owner_->with_fields([&](RuntimeOwner::Fields& f) {
      f.state = RuntimeState::Ready;
      f.data_root = root_.path();
      f.diagnostics = store_;
    });
    shell_.manage(owner_);
  }

  platform::CommandAnswer call(const std::string& command, nlohmann::json payload = nlohmann::json::object()) {
    std::promise<platform::CommandAnswer> answer;
    platform::CallContext context;
    context.dialogs = dialogs_;
    platform::invoke_command(dispatcher_.get(), command, std::move(payload), context,
                             [&](platform::CommandAnswer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }

  void record_and_settle(diagnostics::DiagnosticRow row) {
    const auto before = store_->counters().persisted;
    ASSERT_EQ(store_->record(std::move(row)), diagnostics::DiagnosticRecordOutcome::Queued);
    for (int i = 0; i < 5000 && store_->counters().persisted == before; ++i) std::this_thread::sleep_for(1ms);
  }

  test_support::TempDir root_;
  test_support::TempDir out_;
  platform::Shell shell_{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  std::shared_ptr<RuntimeOwner> owner_ = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  CommandPools command_pools;
  std::shared_ptr<CommandDispatcher> dispatcher_ = std::make_shared<CommandDispatcher>(shell_, command_pools);
  std::shared_ptr<platform::ScriptedDialogService> dialogs_ = std::make_shared<platform::ScriptedDialogService>();
  std::shared_ptr<diagnostics::DiagnosticsStore> store_;
};

TEST_F(DiagnosticsCommands, LogListAndLogExportReadTheStore) {
  diagnostics::DiagnosticRow call_row{"read_range", "ok", 12, "req-7", "kind=tool_call_completed", std::nullopt};
  record_and_settle(call_row);
  record_and_settle({"connection", "ok", 0, std::nullopt, "kind=connection_initialized", std::nullopt});

  auto listed = call("log_list");
  ASSERT_TRUE(listed.ok);
  const auto events = nlohmann::json::parse(listed.json).at("events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("eventType"), "connection_initialized");
  EXPECT_EQ(events[1].at("toolName"), "read_range");
  EXPECT_EQ(events[1].at("requestId"), "req-7");
  EXPECT_EQ(events[1].at("durationMs"), 12);
  EXPECT_EQ(events[1].at("status"), "成功");
  EXPECT_EQ(owner_->storage_health_report().recent_events.size(), 2u);

  dialogs_->script_save(out_.path() / "diag.txt");
  auto exported = call("log_export", {{"input", {{"keyword", "READ"}}}});
  ASSERT_TRUE(exported.ok) << exported.json;
  EXPECT_EQ(nlohmann::json::parse(exported.json).at("entryCount"), 1);
  const std::string text = read_file(out_.path() / "diag.txt");
  EXPECT_TRUE(text.starts_with("已脱敏，不含敏感信息\n"));
  EXPECT_NE(text.find(" · 调用完成 · read_range · 成功 · req-7\n"), std::string::npos);

  auto malformed = call("log_export", {{"input", {{"sinceMs", 1.5}}}});
  EXPECT_FALSE(malformed.ok);
  EXPECT_TRUE(nlohmann::json::parse(malformed.json).is_string());

  // The drain gives the store up; the activity list is then empty.
  owner_->release_engine_sessions();
  EXPECT_EQ(owner_->diagnostics_store(), nullptr);
  EXPECT_EQ(call("log_list").json, R"({"events":[]})");
  auto no_store = call("log_export", {{"input", nlohmann::json::object()}});
  EXPECT_FALSE(no_store.ok);
  EXPECT_EQ(nlohmann::json::parse(no_store.json).at("message"), "诊断日志库不可用");
}

TEST_F(DiagnosticsCommands, RuntimeLogCommandsReadTheLogFolder) {
  const fs::path logs = domain::runtime_log_folder(root_.path());
  std::ofstream(logs / "runtime.log")
      << R"({"timestamp_ms":1000,"level":"info","target":"ombrix_runtime_safe","event_code":"app_startup_begin"})"
      << "\n{}\n";

  for (const nlohmann::json& payload :
       {nlohmann::json::object(), nlohmann::json{{"input", nullptr}}, nlohmann::json{{"input", {{"levels", {"info"}}}}}}) {
    auto listed = call("runtime_log_list", payload);
    ASSERT_TRUE(listed.ok) << listed.json;
    EXPECT_EQ(listed.json,
              R"({"records":[{"timestamp":"1970-01-01T00:00:01.000Z","timestampMs":1000,"level":"info",)"
              R"("target":"ombrix_runtime_safe","eventCode":"app_startup_begin"}],"corruptLines":1,"scannedFiles":1})");
  }
  auto refused = call("runtime_log_list", {{"input", {{"limit", 0}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(nlohmann::json::parse(refused.json).at("errorCode"), "INVALID_ARGUMENT");

  // The export requires its input record.
  EXPECT_FALSE(call("runtime_log_export").ok);
  dialogs_->script_save(out_.path() / "runtime.txt");
  auto exported = call("runtime_log_export", {{"input", nlohmann::json::object()}});
  ASSERT_TRUE(exported.ok) << exported.json;
  EXPECT_EQ(read_file(out_.path() / "runtime.txt"),
            "已脱敏，不含敏感信息\n"
            "1970-01-01T00:00:01.000Z · info · app_startup_begin · ombrix_runtime_safe\n");

  owner_->with_fields([](RuntimeOwner::Fields& f) { f.state = RuntimeState::Starting; });
  auto not_ready = call("runtime_log_export", {{"input", nlohmann::json::object()}});
  EXPECT_FALSE(not_ready.ok);
  EXPECT_EQ(nlohmann::json::parse(not_ready.json).at("errorCode"), "RUNTIME_NOT_READY");
}

TEST_F(DiagnosticsCommands, PlantedSecretsReachNeitherTheListNorEitherExport) {
  for (const planted::Planted& secret : planted::secrets()) {
    store_->record({secret.text, "ok", 1, std::nullopt, "kind=tool_call_completed", std::nullopt});
    store_->record({"read_range", "error", 1, secret.text, "kind=tool_call_completed", secret.text});
  }
  for (const planted::Planted& text : planted::harmless()) {
    record_and_settle({text.text, "ok", 1, "3f2b8c1e-9d4a-4e6b-8f0c-2a1b3c4d5e6f", "kind=tool_call_completed", std::nullopt});
  }
  auto listed = call("log_list");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(leaked_secret(listed.json), std::nullopt);

  dialogs_->script_save(out_.path() / "diag.txt");
  ASSERT_TRUE(call("log_export", {{"input", nlohmann::json::object()}}).ok);
  const std::string diagnostics = read_file(out_.path() / "diag.txt");
  EXPECT_EQ(leaked_secret(diagnostics), std::nullopt);
  for (const planted::Planted& text : planted::harmless()) {
    EXPECT_NE(diagnostics.find(" · " + text.text + " · "), std::string::npos) << text.label;
  }

  // Lines placed in the runtime log by hand carry secrets in every field.
  const fs::path logs = domain::runtime_log_folder(root_.path());
  {
    std::ofstream out(logs / "runtime.log");
    std::int64_t ms = 1000;
    for (const planted::Planted& secret : planted::secrets()) {
      for (const char* field : {"message", "error_code", "target", "event_code"}) {
        nlohmann::json line{{"timestamp_ms", ms++}, {"level", "info"}, {"target", "ombrix_runtime_safe"},
                            {"event_code", "runtime_state_ready"}};
        line[field] = secret.text;
        out << line.dump() << "\n";
      }
    }
    out << R"({"timestamp_ms":1,"level":"info","target":"ombrix_runtime_safe","event_code":"app_startup_begin"})"
        << "\n";
  }
  dialogs_->script_save(out_.path() / "runtime.txt");
  auto exported = call("runtime_log_export", {{"input", nlohmann::json::object()}});
  ASSERT_TRUE(exported.ok) << exported.json;
  const std::string runtime = read_file(out_.path() / "runtime.txt");
  EXPECT_EQ(leaked_secret(runtime), std::nullopt);
  EXPECT_NE(runtime.find("app_startup_begin"), std::string::npos);
}

TEST_F(DiagnosticsCommands, ControlCharactersCannotForgeExportLines) {
  const std::string forged = "x\n2024-01-01T00:00:00.000Z \xC2\xB7 \xE8\xB0\x83\xE7\x94\xA8\xE5\xAE\x8C\xE6\x88\x90 \xC2\xB7 FORGED_LINE";
  record_and_settle({forged, "ok", 1, std::nullopt, "kind=tool_call_completed", std::nullopt});
  record_and_settle({"red\x1b[31m\xE2\x80\xAEtxt.exe", "ok\xC2\x85", 1, "id\r", "kind=tool_call_completed", std::nullopt});
  dialogs_->script_save(out_.path() / "diag.txt");
  ASSERT_TRUE(call("log_export", {{"input", nlohmann::json::object()}}).ok);
  const std::string diagnostics = read_file(out_.path() / "diag.txt");
  EXPECT_EQ(line_count(diagnostics), 3u) << diagnostics;  // the note and one line per row
  EXPECT_NE(diagnostics.find(" · x\\u{a}2024-01-01T00:00:00.000Z"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find(" · red\\u{1b}[31m\\u{202e}txt.exe · ok\\u{85} · id\\u{d}\n"), std::string::npos)
      << diagnostics;

  std::ofstream(domain::runtime_log_folder(root_.path()) / "runtime.log")
      << R"({"timestamp_ms":1000,"level":"info","target":"t\u001b]0;x\u0007","event_code":"e\u2028f","message":"kind=a\n2024 \u00b7 forged"})"
      << "\n";
  dialogs_->script_save(out_.path() / "runtime.txt");
  ASSERT_TRUE(call("runtime_log_export", {{"input", nlohmann::json::object()}}).ok);
  EXPECT_EQ(read_file(out_.path() / "runtime.txt"),
            "已脱敏，不含敏感信息\n"
            "1970-01-01T00:00:01.000Z · info · e\\u{2028}f · t\\u{1b}]0;x\\u{7} · kind=a\\u{a}2024 · forged\n");
}

TEST_F(DiagnosticsCommands, ARelativeSavePathIsRefusedAsAFailedWrite) {
  record_and_settle({"read_range", "ok", 1, std::nullopt, "kind=tool_call_completed", std::nullopt});
  std::ofstream(domain::runtime_log_folder(root_.path()) / "runtime.log")
      << R"({"timestamp_ms":1000,"level":"info","target":"t","event_code":"e"})" << "\n";
  // Against this process's folder such a path would name a real place.
  const fs::path previous = fs::current_path();
  fs::create_directories(out_.path() / "sub");
  fs::current_path(out_.path());
  struct Restore {
    fs::path folder;
    ~Restore() { fs::current_path(folder); }
  } restore{previous};
  for (const char* relative : {"diag.txt", "sub/diag.txt"}) {
    dialogs_->script_save(fs::path(relative));
    auto diagnostics = call("log_export", {{"input", nlohmann::json::object()}});
    ASSERT_FALSE(diagnostics.ok) << relative;
    EXPECT_EQ(nlohmann::json::parse(diagnostics.json).at("message"), "未能写出诊断日志文件");
    dialogs_->script_save(fs::path(relative));
    auto runtime = call("runtime_log_export", {{"input", nlohmann::json::object()}});
    ASSERT_FALSE(runtime.ok) << relative;
    EXPECT_EQ(nlohmann::json::parse(runtime.json).at("message"), "未能写出运行时日志文件");
  }
  EXPECT_TRUE(fs::is_empty(out_.path() / "sub"));
}

// Commands run on a pool of four threads. Four exports waiting for their
// dialogs must leave it free for every other command.
TEST_F(DiagnosticsCommands, OpenSaveDialogsLeaveTheCommandPoolFree) {
  auto held = std::make_shared<HeldDialogs>();
  boost::asio::thread_pool command_pool(4);
  std::vector<std::future<platform::CommandAnswer>> exports;
  for (int i = 0; i < 4; ++i) {
    auto answer = std::make_shared<std::promise<platform::CommandAnswer>>();
    exports.push_back(answer->get_future());
    boost::asio::post(command_pool, [this, held, answer, i] {
      platform::CallContext context;
      context.dialogs = held;
      platform::invoke_command(dispatcher_.get(), i % 2 == 0 ? "log_export" : "runtime_log_export",
                               {{"input", nlohmann::json::object()}}, context,
                               [answer](platform::CommandAnswer a) { answer->set_value(std::move(a)); });
    });
  }
  ASSERT_TRUE(held->wait_for_open(4, 10s));

  auto status = std::make_shared<std::promise<platform::CommandAnswer>>();
  auto status_answer = status->get_future();
  boost::asio::post(command_pool, [this, status] {
    platform::invoke_command(dispatcher_.get(), "runtime_status", nlohmann::json::object(), {},
                             [status](platform::CommandAnswer a) { status->set_value(std::move(a)); });
  });
  const bool answered = status_answer.wait_for(2s) == std::future_status::ready;
  held->cancel_all();  // lets a blocked pool go, whatever happened
  ASSERT_TRUE(answered) << "runtime_status waited for the dialogs";
  EXPECT_TRUE(status_answer.get().ok);
  for (auto& exported : exports) {
    ASSERT_EQ(exported.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(exported.get().json, R"({"exported":false})");
  }
  command_pool.join();
}

TEST_F(DiagnosticsCommands, CollectSystemInfoAnswersSnakeCaseKeys) {
  auto answer = call("collect_system_info", {{"input", 42}});
  ASSERT_TRUE(answer.ok);
  const auto info = nlohmann::json::parse(answer.json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  // nlohmann sorts keys; the text keeps the record's order.
  EXPECT_TRUE(answer.json.starts_with(R"({"gpu_brand":)"));
  EXPECT_NE(answer.json.find(R"(,"storage_free_formatted":)"), std::string::npos);
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_GT(info.at("cpu_cores").get<std::uint64_t>(), 0u);
  EXPECT_GT(info.at("storage_total_bytes").get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace ombrix::app
