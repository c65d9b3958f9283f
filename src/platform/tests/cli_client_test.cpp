#include "platform/cli_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>

#include "channel_test_support.h"

namespace ombrix::platform::testing {
namespace {

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

CliRun run_invoke(const std::vector<std::string>& args, std::string input = "", bool interactive = false) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  CliRun run;
  run.exit_code = run_invoke_cli(args, CliStreams{in, out, err, interactive});
  run.out = out.str();
  run.err = err.str();
  return run;
}

// A command that opens one dialog of the kind named by the payload and
// answers with what the dialog returned.
bool dialog_command(const std::string& command, nlohmann::json payload, CallContext context,
                    CommandResponder responder) {
  if (command != "ask") return echo_or_fail(command, std::move(payload), std::move(context), std::move(responder));
  const std::string kind = payload.value("kind", "");
  nlohmann::json answer;
  if (kind == "open") {
    answer = nlohmann::json::array();
    for (const auto& path : open_file_and_wait(*context.dialogs,
                                               OpenFileDialog{"打开 CSV", {{"CSV", {"csv"}}},
                                                              payload.value("multiple", false), false})) {
      answer.push_back(path.string());
    }
  } else if (kind == "save") {
    auto path = save_file_and_wait(*context.dialogs, SaveFileDialog{"导出 CSV", {}, "a.csv"});
    answer = path ? nlohmann::json(path->string()) : nlohmann::json();
  } else {
    switch (confirm_and_wait(*context.dialogs, ConfirmDialog{"移除", "确定？"})) {
      case Confirmation::yes: answer = "yes"; break;
      case Confirmation::no: answer = "no"; break;
      case Confirmation::cancelled: answer = "cancelled"; break;
    }
  }
  return responder.resolve(answer.dump()), true;
}

using CliTest = ChannelFixture;

TEST_F(CliTest, InvokePrintsTheResultOrTheRejection) {
  start_channel(echo_or_fail);
  auto ok = run_invoke({"echo", R"({"input":{"workbookId":"w1"}})"});
  EXPECT_EQ(ok.exit_code, kCliExitOk) << ok.err;
  EXPECT_EQ(ok.out, "{\"input\":{\"workbookId\":\"w1\"}}\n");
  EXPECT_EQ(ok.err, "");

  auto no_payload = run_invoke({"echo"});
  EXPECT_EQ(no_payload.out, "{}\n");

  auto rejected = run_invoke({"fail", R"({"errorCode":"INVALID_ARGUMENT","message":"已取消导入"})"});
  EXPECT_EQ(rejected.exit_code, kCliExitRejected);
  EXPECT_EQ(rejected.out, "");
  EXPECT_EQ(rejected.err, "{\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"已取消导入\"}\n");

  auto unknown = run_invoke({"tunnel_secret_copy"});
  EXPECT_EQ(unknown.exit_code, kCliExitRejected);
  EXPECT_EQ(unknown.err, "\"command tunnel_secret_copy not found\"\n");
}

TEST_F(CliTest, ResultTextIsPrintedExactlyAsTheApplicationWroteIt) {
  // Key order and number forms survive: the text is not parsed and rewritten.
  start_channel([](const std::string&, nlohmann::json, CallContext, CommandResponder responder) {
    return responder.resolve(R"({"z":1.0,"a":[1e16,"é"]})"), true;
  });
  auto run = run_invoke({"anything"});
  EXPECT_EQ(run.out, "{\"z\":1.0,\"a\":[1e16,\"é\"]}\n");
}

TEST_F(CliTest, BadArgumentsAndNoApplicationExitWithTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {},
           {"echo", "not json"},
           {"echo", "[1]"},
           {"echo", "{}", "extra"},
           {"echo", "--pick"},
           {"echo", "--yes", "--no"},
           {"echo", "--bogus"},
       }) {
    auto run = run_invoke(args);
    EXPECT_EQ(run.exit_code, kCliExitUnavailable) << ::testing::PrintToString(args);
    EXPECT_NE(run.err.find("usage: ombrix invoke"), std::string::npos);
  }
  // Nothing listens on the socket yet.
  auto run = run_invoke({"echo"});
  EXPECT_EQ(run.exit_code, kCliExitUnavailable);
  EXPECT_NE(run.err.find("not running"), std::string::npos) << run.err;
}

TEST_F(CliTest, DialogsAreAnsweredFromTheOptions) {
  start_channel(dialog_command);
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::vector<std::string> args;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {{"ask", R"({"kind":"open"})", "--pick", "/data/a.csv"}, R"(["/data/a.csv"])"},
      // Relative paths mean the caller's folder, not the application's.
      {{"ask", R"({"kind":"open"})", "--pick=b.csv"}, "[\"" + cwd + "/b.csv\"]"},
      {{"ask", R"({"kind":"open","multiple":true})", "--pick", "/x/1.csv", "--pick", "/x/2.csv"},
       R"(["/x/1.csv","/x/2.csv"])"},
      {{"ask", R"({"kind":"open"})", "--save-as", "/x/ignored.csv"}, "[]"},
      {{"ask", R"({"kind":"save"})", "--save-as", "/out/a.csv"}, R"("/out/a.csv")"},
      {{"ask", R"({"kind":"save"})"}, "null"},
      {{"ask", R"({"kind":"confirm"})", "--yes"}, R"("yes")"},
      {{"ask", R"({"kind":"confirm"})", "--no"}, R"("no")"},
      {{"ask", R"({"kind":"confirm"})"}, R"("cancelled")"},
  };
  for (const auto& test : cases) {
    auto run = run_invoke(test.args);
    EXPECT_EQ(run.exit_code, kCliExitOk) << run.err;
    EXPECT_EQ(run.out, test.printed + "\n") << ::testing::PrintToString(test.args);
  }
}

TEST_F(CliTest, OnATerminalDialogsAskTheUser) {
  start_channel(dialog_command);
  struct Case {
    std::string payload;
    std::string typed;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"open"})", "/typed/a.csv\n", R"(["/typed/a.csv"])"},
      {R"({"kind":"open"})", "\n", "[]"},
      {R"({"kind":"open","multiple":true})", "/a\n/b\n\n", R"(["/a","/b"])"},
      {R"({"kind":"save"})", "/typed/out.csv\n", R"("/typed/out.csv")"},
      {R"({"kind":"confirm"})", "y\n", R"("yes")"},
      {R"({"kind":"confirm"})", "\n", R"("no")"},
      {R"({"kind":"confirm"})", "", R"("cancelled")"},
  };
  for (const auto& test : cases) {
    auto run = run_invoke({"ask", test.payload}, test.typed, true);
    EXPECT_EQ(run.exit_code, kCliExitOk) << run.err;
    EXPECT_EQ(run.out, test.printed + "\n") << test.payload << " typed " << test.typed;
  }
  auto prompt = run_invoke({"ask", R"({"kind":"save"})"}, "\n", true);
  EXPECT_NE(prompt.err.find("导出 CSV: save as [a.csv]"), std::string::npos) << prompt.err;
}

// An output stream buffer that another thread may watch while it fills.
class WatchedBuffer final : public std::streambuf {
 public:
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return text_.find(text) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    {
      std::lock_guard lock(mutex_);
      text_.append(data, static_cast<std::size_t>(size));
    }
    changed_.notify_all();
    return size;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

TEST_F(CliTest, EventsArePrintedOneLineEachUntilTheStreamEnds) {
  start_channel(echo_or_fail);
  std::istringstream in;
  WatchedBuffer printed;
  std::ostream out(&printed);
  std::ostringstream err;
  int exit_code = -1;
  std::thread events([&] { exit_code = run_events_cli({}, CliStreams{in, out, err, false}); });
  // Events before the subscription are not delivered: knock until one is.
  bool subscribed = false;
  for (int attempt = 0; attempt < 200 && !subscribed; ++attempt) {
    shell_->emit("warm-up", "0");
    subscribed = printed.wait_for("warm-up", 10ms);
  }
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(err.str(), "ombrix events: listening\n");
  shell_->emit("brisko-document-external-change",
               R"({"documentId":"d1","kind":"external_target_missing"})");
  const std::string expected =
      "{\"type\":\"event\",\"event\":\"brisko-document-external-change\",\"payload\":"
      "{\"documentId\":\"d1\",\"kind\":\"external_target_missing\"}}\n";
  EXPECT_TRUE(printed.wait_for(expected, 2s)) << printed.text();
  channel_.reset();
  events.join();
  EXPECT_EQ(exit_code, kCliExitRejected);
  EXPECT_NE(err.str().find("closed the event stream"), std::string::npos);
  // Every line printed is one whole event.
  std::istringstream lines(printed.text());
  for (std::string line; std::getline(lines, line);) {
    auto parsed = parse_json(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ((*parsed)["type"], "event");
  }
}

TEST(CliWithoutFolder, EventsExitWithTwoWhenNotRunning) {
  test_support::TempDir temp;
  ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_events_cli({}, CliStreams{in, out, err, false}), kCliExitUnavailable);
  EXPECT_NE(err.str().find("not running"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace ombrix::platform::testing
