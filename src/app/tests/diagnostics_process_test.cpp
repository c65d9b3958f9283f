// The log commands end to end: the real `ombrix` program on the fixed
// ports, its own runtime log and diagnostics database, driven by
// `ombrix invoke` with the save dialog answered by --save-as.

#include <gtest/gtest.h>


#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "storage/sqlite.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ombrix::test_support::CliOutcome;
using ombrix::test_support::OmbrixProcess;

// Without a terminal the CLI cancels dialogs it has no answer for.
CliOutcome run_cli(const std::string& args) { return OmbrixProcess::cli(args + " </dev/null"); }

std::string shell_output(const std::string& command) {
  return ombrix::test_support::run_command_line(command).out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogCommandsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ombrix_.ready()) << ombrix_.skip_reason();
  }
  fs::path domain() const { return ombrix_.data_root() / "domain"; }
  fs::path home() const { return ombrix_.home(); }

  OmbrixProcess ombrix_;
};

TEST_F(LogCommandsProcess, ListsAndExportsTheRuntimeLogAndTheDiagnostics) {
  // The runtime log: the start's own lines, newest first.
  nlohmann::json listed;
  for (int i = 0; i < 100; ++i) {
    const CliOutcome outcome = run_cli("invoke runtime_log_list");
    ASSERT_EQ(outcome.status, 0);
    listed = nlohmann::json::parse(outcome.out);
    if (listed.at("records").size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(listed.at("records").size(), 2u) << listed.dump();
  EXPECT_EQ(listed["records"][0]["eventCode"], "runtime_state_ready");
  EXPECT_EQ(listed["records"][1]["eventCode"], "app_startup_begin");
  EXPECT_EQ(listed["scannedFiles"], 1);
  EXPECT_EQ(run_cli("invoke runtime_log_list '{\"input\":{\"limit\":0}}'").status, 1);

  const fs::path runtime_export = home() / "runtime.txt";
  const CliOutcome exported =
      run_cli("invoke runtime_log_export '{\"input\":{}}' --save-as '" + runtime_export.string() + "'");
  ASSERT_EQ(exported.status, 0) << exported.out;
  EXPECT_EQ(nlohmann::json::parse(exported.out).at("fileName"), "runtime.txt");
  const std::string runtime_text = read_file(runtime_export);
  EXPECT_TRUE(runtime_text.starts_with("已脱敏，不含敏感信息\n")) << runtime_text;
  EXPECT_NE(runtime_text.find(" · info · app_startup_begin · ombrix_runtime_safe\n"), std::string::npos);

  // The diagnostics database: rows as they might sit in it, one with a
  // secret logged by mistake.
  {
    auto connection =
        std::move(ombrix::sqlite::Connection::open(domain() / "diagnostics.sqlite", ombrix::sqlite::OpenMode::ReadWrite))
            .value();
    ASSERT_TRUE(connection.exec(
        "INSERT INTO diagnostic_logs (timestamp_ms, tool_name, status, duration_ms, request_id, message) VALUES "
        "(1706688309042, 'read_range', 'ok', 3, 'req-1', 'kind=tool_call_completed'),"
        "(1706688309043, 'read_range', 'ok', 3, 'Bearer abcdefghijklmnopqrstuvwxyz', 'kind=tool_call_completed')"));
  }
  const auto events = nlohmann::json::parse(run_cli("invoke log_list").out).at("events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("requestId"), "req-1");

  const fs::path diagnostics_export = home() / "diagnostics.txt";
  const CliOutcome diagnostics =
      run_cli("invoke log_export '{\"input\":{\"keyword\":\"read\"}}' --save-as '" + diagnostics_export.string() + "'");
  ASSERT_EQ(diagnostics.status, 0) << diagnostics.out;
  EXPECT_EQ(nlohmann::json::parse(diagnostics.out).at("entryCount"), 1);
  EXPECT_EQ(read_file(diagnostics_export),
            "已脱敏，不含敏感信息\n2024-01-31T08:05:09.042Z · 调用完成 · read_range · 成功 · req-1\n");

  // No --save-as and no terminal: the dialog answers cancelled.
  EXPECT_EQ(run_cli("invoke log_export '{\"input\":{}}'").out, "{\"exported\":false}\n");

  const auto info = nlohmann::json::parse(run_cli("invoke collect_system_info").out);
  EXPECT_EQ(info.at("cpu_cores").get<std::uint64_t>(), std::stoull(shell_output("nproc")));
}

}  // namespace
