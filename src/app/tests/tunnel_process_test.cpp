// Remote access in the real program: a stand-in tunnel client beside a link
// of the `ombrix` program, switched on through `ombrix invoke`, answered for
// by the authorisation server at its public origin on 127.0.0.1:17689,
// gone once its owner is killed, brought back by the next start while it is
// left on, and stopped and kept off once switched off.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "test_support/event_tap.h"
#include "test_support/linked_program.h"
#include "test_support/ombrix_process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& command) {
  return ombrix::test_support::run_command_line(command + " 2>&1").out;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

using ombrix::test_support::LinkedProgram;

TEST(TunnelProcess, EnableRestoreAtStartAndDisableThroughTheProgram) {
  LinkedProgram linked("tunnel-process", "https://proc-test-7.trycloudflare.com");
  ASSERT_TRUE(linked.linked()) << "could not link the program";
  const ombrix::test_support::PortTurn turn;
  ASSERT_TRUE(turn.held()) << "no turn lock";
  for (int i = 0; i < 500 && !(ombrix::test_support::loopback_port_free(17688) &&
                               ombrix::test_support::loopback_port_free(17689));
       ++i)
    std::this_thread::sleep_for(20ms);

  ombrix::test_support::TempDir home;
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
  const fs::path updater = home.path() / "updater.json";
  std::ofstream(updater) << R"({"plugins":{"updater":{"endpoints":["https://127.0.0.1:9/latest.json"]}}})";
  ::setenv("OMBRIX_UPDATER_CONFIG", updater.c_str(), 1);
  // No session bus: the credential store is unavailable, which a quick
  // tunnel does not need.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);

  const std::string program = linked.program().string();
  // Starts the linked program on the test's data folder and waits until it
  // answers; -1 when it never does.
  const auto start_owner = [&program]() -> pid_t {
    const pid_t owner = ::fork();
    if (owner == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(125);
      if (!std::freopen("/dev/null", "w", stderr)) ::_exit(126);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (run(program + " invoke runtime_status").find("\"state\":\"ready") != std::string::npos) return owner;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    return -1;
  };
  const auto wait_gone = [](pid_t pid) {
    for (int i = 0; i < 250; ++i) {
      if (process_gone(pid)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  const auto status_once = [&](const std::string& expected) {
    std::string status;
    for (int i = 0; i < 500 && status != expected; ++i) {
      status = run(program + " invoke tunnel_status");
      if (status != expected) std::this_thread::sleep_for(20ms);
    }
    return status;
  };
  const std::string off = "{\"state\":\"off\",\"mode\":\"quick\"}\n";
  const std::string ready_status =
      "{\"state\":\"ready\",\"mode\":\"quick\",\"url\":\"https://proc-test-7.trycloudflare.com\"}\n";

  pid_t owner = start_owner();
  ASSERT_GT(owner, 0) << "ombrix did not become ready";
  {
    ombrix::test_support::EventTap events(home.path() / "events.jsonl");
    ASSERT_TRUE(events.listening());
    EXPECT_EQ(run(program + " invoke tunnel_status"), off);
    EXPECT_EQ(run(program + " invoke tunnel_enable '{\"input\":{\"mode\":\"quick\"}}'"), "{\"state\":\"ready\"}\n");
    EXPECT_EQ(run(program + " invoke tunnel_status"), ready_status);
    EXPECT_EQ(linked.read("args.log"), "tunnel --url http://127.0.0.1:17689 --no-autoupdate\n");
    const auto announced = events.wait_for([](const nlohmann::json& event) {
      return event.value("event", "") == "tunnel-state-changed" && event["payload"].value("state", "") == "ready";
    });
    ASSERT_TRUE(announced) << "no ready state event";
    EXPECT_EQ((*announced)["payload"].value("url", ""), "https://proc-test-7.trycloudflare.com");
  }

  const std::string discovery =
      run("curl -s -H 'Host: proc-test-7.trycloudflare.com' "
          "http://127.0.0.1:17689/.well-known/oauth-authorization-server");
  EXPECT_NE(discovery.find("\"issuer\":\"https://proc-test-7.trycloudflare.com\""), std::string::npos) << discovery;
  // The protected-resource document at both addresses MCP clients try, and
  // the one a refused /mcp names; discovery addresses not served answer JSON.
  const std::string host = "-H 'Host: proc-test-7.trycloudflare.com' http://127.0.0.1:17689";
  const std::string resource = run("curl -s " + host + "/.well-known/oauth-protected-resource");
  EXPECT_NE(resource.find("\"resource\":\"https://proc-test-7.trycloudflare.com/mcp\""), std::string::npos)
      << resource;
  EXPECT_EQ(run("curl -s " + host + "/.well-known/oauth-protected-resource/mcp"), resource);
  // AI connections on, so that /mcp gets past the runtime gate to the bearer check.
  run(program + " invoke ai_connection_enable '{\"input\":{\"enabled\":true}}'");
  const std::string challenge =
      run("curl -s -o /dev/null -D - -X POST -H 'Content-Type: application/json' -d '{}' " + host + "/mcp");
  const std::string named = "resource_metadata=\"https://proc-test-7.trycloudflare.com";
  const auto at = challenge.find(named);
  ASSERT_NE(at, std::string::npos) << challenge;
  const std::string path = challenge.substr(at + named.size(), challenge.find('"', at + named.size()) - at - named.size());
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + host + path), "200") << path;
  for (const char* probe : {"/.well-known/openid-configuration", "/.well-known/oauth-authorization-server/mcp"}) {
    EXPECT_EQ(run("curl -s -w ' %{http_code} %{content_type}' " + host + probe),
              "{\"error\":\"not_found\"} 404 application/json")
        << probe;
  }

  const pid_t client = std::stoi(linked.read("pids.log"));
  EXPECT_FALSE(process_gone(client));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(wait_gone(client)) << run("ps -o pid,pgid,stat,args -p " + std::to_string(client));

  // Left switched on, remote access comes back at the next start in the
  // same mode, through a new client.
  owner = start_owner();
  ASSERT_GT(owner, 0) << "ombrix did not come back";
  EXPECT_EQ(status_once(ready_status), ready_status);
  std::istringstream pids(linked.read("pids.log"));
  pid_t restored = -1;
  for (pid_t pid = 0; pids >> pid;) restored = pid;
  EXPECT_NE(restored, client);
  EXPECT_EQ(linked.read("args.log"), "tunnel --url http://127.0.0.1:17689 --no-autoupdate\n"
                                     "tunnel --url http://127.0.0.1:17689 --no-autoupdate\n");

  // Switched off, the client is stopped and the next start leaves it off.
  {
    ombrix::test_support::EventTap events(home.path() / "events-off.jsonl");
    ASSERT_TRUE(events.listening());
    EXPECT_EQ(run(program + " invoke tunnel_disable"), "{\"state\":\"off\"}\n");
    EXPECT_TRUE(wait_gone(restored));
    EXPECT_TRUE(events.wait_for([](const nlohmann::json& event) {
      return event.value("event", "") == "tunnel-state-changed" && event["payload"].value("state", "") == "off";
    })) << "no off state event";
  }
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  owner = start_owner();
  ASSERT_GT(owner, 0) << "ombrix did not come back";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(run(program + " invoke tunnel_status"), off);
  const std::string launches = linked.read("args.log");
  EXPECT_EQ(std::count(launches.begin(), launches.end(), '\n'), 2) << launches;
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
}

}  // namespace
