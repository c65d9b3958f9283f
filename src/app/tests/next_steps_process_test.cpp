// Next steps the real program gives, followed as a user would follow them:
// each names a command of this build, and running that command as written
// gets past the refusal.

#include <gtest/gtest.h>

#include <string>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "test_support/http_client.h"
#include "test_support/ombrix_process.h"

namespace {

using ombrix::test_support::kOmbrixProgram;
using ombrix::test_support::OmbrixProcess;

// The `ombrix invoke …` command a next step names (the command's name and
// its JSON argument in single quotes, when it has one), with this build's
// program in place of the name on the PATH.
std::string named_command(const std::string& next_step) {
  const std::string lead = "ombrix invoke ";
  const auto start = next_step.find(lead);
  if (start == std::string::npos) return {};
  const auto name_end = next_step.find(' ', start + lead.size());
  auto end = name_end;
  if (name_end != std::string::npos && next_step.compare(name_end + 1, 1, "'") == 0) {
    end = next_step.find('\'', name_end + 2);
    if (end != std::string::npos) ++end;
  }
  const std::string text = next_step.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return kOmbrixProgram.string() + text.substr(std::string("ombrix").size());
}

TEST(NextStepsProcess, McpBeforeAiConnectionsAreOnNamesTheCommandThatSwitchesThemOn) {
  OmbrixProcess program;
  ASSERT_TRUE(program.ready()) << program.skip_reason();
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const auto refused = ombrix::test_support::http_request(17688, boost::beast::http::verb::post, "/mcp", call);
  ASSERT_EQ(refused.status, 503) << refused.body;
  const std::string next_step = nlohmann::json::parse(refused.body)["error"]["nextStep"].get<std::string>();
  EXPECT_EQ(next_step.find("等待"), std::string::npos) << "waiting never switches them on: " << next_step;
  const std::string command = named_command(next_step);
  ASSERT_NE(command.find(" invoke ai_connection_enable "), std::string::npos) << next_step;

  const auto ran = ombrix::test_support::run_command_line(command + " 2>&1");
  ASSERT_EQ(ran.status, 0) << command << ": " << ran.out;
  // Past the gate: what answers now is the client check.
  const auto past = ombrix::test_support::http_request(17688, boost::beast::http::verb::post, "/mcp", call);
  EXPECT_EQ(past.status, 401) << past.body;
}

}  // namespace
