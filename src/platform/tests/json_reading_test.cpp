// JSON from the command socket and the CLI is read by the same rules as
// every other JSON from outside: "-0" is a float, nothing may follow the
// value, not even after a NUL byte.

#include <gtest/gtest.h>

#include <sstream>

#include "channel_test_support.h"

namespace ombrix::platform::testing {
namespace {

// "kind" answers the kind of number its payload holds under "v".
bool number_kind(const std::string& command, nlohmann::json payload, CallContext, CommandResponder responder) {
  if (command != "kind") return false;
  const nlohmann::json& v = payload["v"];
  const char* kind = v.is_number_float() ? "\"float\"" : v.is_number_unsigned() ? "\"unsigned\"" : "\"other\"";
  return responder.resolve(kind), true;
}

using JsonReading = ChannelFixture;

TEST_F(JsonReading, TheSocketReadsNumbersByTheRecordRules) {
  start_channel(number_kind);
  CommandSocketClient client = connect();
  const std::pair<const char*, const char*> cases[] = {
      {"-0", "float"}, {"0", "unsigned"}, {"18446744073709551615", "unsigned"},
      {"18446744073709551616", "float"}, {"1.0", "float"},
  };
  for (const auto& [number, kind] : cases) {
    ASSERT_TRUE(client.send_line(std::string(R"({"type":"invoke","id":1,"command":"kind","payload":{"v":)") +
                                 number + "}}"));
    EXPECT_EQ(next_message(client)["value"], kind) << number;
  }
}

TEST_F(JsonReading, TheSocketRefusesAnythingAfterTheValue) {
  start_channel(number_kind);
  CommandSocketClient client = connect();
  const std::string invoke = R"({"type":"invoke","id":1,"command":"kind","payload":{"v":1}})";
  for (const std::string& line : {invoke + std::string(1, '\0') + "garbage", invoke + std::string(1, '\0'),
                                  invoke + " {}"}) {
    ASSERT_TRUE(client.send_line(line));
    EXPECT_EQ(next_message(client)["type"], "error");
  }
}

TEST_F(JsonReading, TheCliSendsThePayloadByTheSameRules) {
  start_channel(number_kind);
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_invoke_cli({"kind", R"({"v":-0})"}, CliStreams{in, out, err, false}), kCliExitOk) << err.str();
  EXPECT_EQ(out.str(), "\"float\"\n");
}

}  // namespace
}  // namespace ombrix::platform::testing
