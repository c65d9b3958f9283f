/*
 * Tests the engine supervisor by running real child processes: one test uses the actual sidecar
 * binary, the others use small shell scripts the fixture writes to a temporary folder. A request
 * goes out as one JSON line on the child's stdin, and the answer is matched to its caller by
 * request id. The manual clock drives restart back-off and budget, while request timeouts and
 * polling loops run in real time. Log events are collected through a replaced event sink, because
 * several outcomes differ only in the message they log.
 */
#include "spreadsheet_host/engine_supervisor.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/event_log.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/tests/sheets_test_support.h"

namespace ombrix::spreadsheet_host {
namespace {

using namespace std::chrono_literals;
using test::TempRoot;

// The id of the request on the line read into $line.
constexpr std::string_view kReadId =
    R"sh(id=$(printf '%s' "$line" | sed -n 's/.*"requestId":"\([^"]*\)".*/\1/p'))sh";

// Engines are locals of each test body, so they are destroyed before TearDown runs and before the
// folder, clock and event list they depend on go away.
class EngineSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lock lets events arrive from a thread other than the test's own, as when requests run
    // through std::async.
    previous_sink_ = set_event_sink([this](const InternalEvent& event) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(event.message);
    });
  }
  // The sink captures this fixture, so it has to be swapped out before the fixture is destroyed;
  // otherwise a later event would write into freed memory.
  void TearDown() override { set_event_sink(previous_sink_); }

  // A stand-in engine: `body` runs as a POSIX shell script; it writes every
  // line it reads to "input.log" when it uses the `log_line` helper.
  std::filesystem::path engine_script(std::string_view body) {
    // The path is fixed, so a second call in the same test overwrites the earlier script.
    const auto path = root_.path() / "engine.sh";
    std::ofstream out(path);
    out << "#!/bin/sh\nlog_line() { printf '%s\\n' \"$line\" >> '" << input_log().string() << "'; }\n"
        << body << "\n";
    // Closing flushes the buffered text, so the script is complete on disk before anything runs
    // it.
    out.close();
    ::chmod(path.c_str(), 0700);
    return path;
  }
  std::filesystem::path input_log() const { return root_.path() / "input.log"; }
  // Yields an empty string while the log does not exist yet, which lets a test poll it before the
  // engine has read its first line.
  std::string logged_input() const {
    std::ifstream in(input_log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Compares whole messages, not fragments, against everything received since SetUp; nothing
  // clears the list between engines of one test.
  bool logged(std::string_view message) {
    std::lock_guard lock(events_mutex_);
    return std::find(events_.begin(), events_.end(), message) != events_.end();
  }

  // The options hold a pointer to the fixture's clock, so advancing it moves the back-off of an
  // engine already built. One timeout serves every method.
  EngineSupervisorOptions options_for(std::filesystem::path executable,
                                      std::chrono::milliseconds timeout = 60s) {
    EngineSupervisorOptions options;
    options.executable = std::move(executable);
    options.clock = &clock_;
    options.timeout_for = [timeout](SidecarMethod) { return timeout; };
    return options;
  }

  // An engine that answers every request with its own id as the result.
  std::string echo_body() const {
    // Echoing the id as the result lets a test see which request an answer belongs to.
    return "while IFS= read -r line; do " + std::string(kReadId) +
           "; printf '{\"version\":1,\"requestId\":\"%s\",\"ok\":true,\"result\":\"%s\"}\\n' \"$id\" \"$id\"; "
           "done";
  }

  TempRoot root_;
  // Start value in milliseconds; the back-off test computes absolute times from it.
  ManualClock clock_{1'000'000};
  EventSink previous_sink_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(EngineSupervisorTest, RealEngineOpensReadsAndClosesABlankWorkbook) {
  const auto workbook = root_.path() / "blank.xlsx";
  // The temporary stream closes at the end of this statement, so the package is fully written
  // before the engine opens it.
  std::ofstream(workbook, std::ios::binary) << blank_workbook_package();
  EngineSupervisor engine(options_for(OMBRIX_SIDECAR_PATH));
  // Constructing the supervisor starts no process; the first request does, and raises the
  // generation to 1.
  EXPECT_EQ(engine.generation(), 0u);

  auto opened = engine.request(SidecarMethod::EngineOpen, {{"locale", "zh"}, {"path", workbook.string()}});
  ASSERT_TRUE(opened.ok()) << opened.error().debug_text();
  EXPECT_EQ(opened.value().generation, 1u);
  EXPECT_EQ(engine.generation(), 1u);
  const auto session_id = opened.value().result.at("sessionId").get<std::string>();
  EXPECT_EQ(opened.value().result.at("sheets").at(0).at("name"), "Sheet1");

  auto read = engine.request(SidecarMethod::EngineRead,
                             {{"sessionId", session_id},
                              {"sheetId", opened.value().result.at("sheets").at(0).at("id")},
                              {"range", {{"startRow", 0}, {"startColumn", 0}, {"endRow", 1}, {"endColumn", 1}}}});
  ASSERT_TRUE(read.ok()) << read.error().debug_text();
  EXPECT_TRUE(read.value().result.contains("cells"));

  EXPECT_TRUE(engine.request(SidecarMethod::EngineClose, {{"sessionId", session_id}}).ok());
  auto stale = engine.request(SidecarMethod::EngineRead,
                              {{"sessionId", session_id}, {"sheetId", "x"}, {"range", nlohmann::json::object()}});
  ASSERT_FALSE(stale.ok());
  // The Engine kind shows that the refusal was the engine's own answer about the closed session,
  // not a failure of the process or a timeout.
  EXPECT_EQ(stale.error().kind, SidecarError::Kind::Engine);
  EXPECT_EQ(engine.generation(), 1u);  // the same process served every request
}

TEST_F(EngineSupervisorTest, AnswersInAnyOrderReachTheirOwnRequests) {
  // Reads two requests, then answers the second first, after lines the host
  // must pass over: garbage, an unknown id, blanks and a padded answer.
  const std::string body = R"(IFS= read -r line; )" + std::string(kReadId) + R"(; first=$id
IFS= read -r line; )" + std::string(kReadId) + R"(; second=$id
printf 'garbage\n{"version":1,"ok":true}\n{"version":1,"requestId":"nobody","ok":true}\n   \n'
printf '  {"version":1,"requestId":"%s","ok":true,"result":"second"}  \n' "$second"
printf '{"version":1,"requestId":"%s","ok":true,"result":"first"}\n' "$first"
printf '{"version":1,"requestId":"%s","ok":true,"result":"again"}\n' "$first"
sleep 30)";
  // The script's final sleep keeps stdout open, so the end of the process cannot interfere with
  // the answers under test.
  EngineSupervisor engine(options_for(engine_script(body)));
  auto first = std::async(std::launch::async, [&] { return engine.request(SidecarMethod::EngineRead, nullptr); });
  auto second = std::async(std::launch::async, [&] { return engine.request(SidecarMethod::EngineRead, nullptr); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  // Either thread may get its line in first, so the results are compared as a set: both must
  // arrive, once each, and "again" for the already answered id must not appear.
  std::set<std::string> results{a.value().result.get<std::string>(), b.value().result.get<std::string>()};
  EXPECT_EQ(results, (std::set<std::string>{"first", "second"}));
}

TEST_F(EngineSupervisorTest, TimeoutSendsOneCancelLineAndDropsTheLateAnswer) {
  const std::string body = "while IFS= read -r line; do log_line; done";
  EngineSupervisor engine(options_for(engine_script(body), 300ms));
  auto timed_out = engine.request(SidecarMethod::EngineRead, {{"sessionId", "S"}});
  ASSERT_FALSE(timed_out.ok());
  ASSERT_EQ(timed_out.error().kind, SidecarError::Kind::Timeout);
  const std::string id = timed_out.error().request_id;
  EXPECT_TRUE(id.starts_with("rq-"));
  EXPECT_TRUE(logged("sidecar request timed out"));

  // Both lines reached the engine before the answer was given up on.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The script logs lines at its own pace after the request has returned, so the cancel line is
  // polled for, up to 20 seconds.
  while (logged_input().find("rq-cancel-") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const auto input = logged_input();
  // The match needs the parameters at the top level of the line, directly after the command, so it
  // pins the key order as well.
  EXPECT_NE(input.find(R"("command":"engine_read","sessionId":"S")"), std::string::npos) << input;
  EXPECT_NE(input.find(R"("command":"cancel","targetRequestId":")" + id + "\""), std::string::npos) << input;
}

TEST_F(EngineSupervisorTest, EngineDeathFailsWaitingRequestsAtOnce) {
  struct Case {
    std::string name;
    std::string body;
  };
  // The last two scripts sleep after writing, so their stdout is still open and the failure must
  // come from the bytes themselves.
  const Case cases[] = {
      {"exit", "IFS= read -r line; exit 3"},
      {"invalid UTF-8", R"(IFS= read -r line; printf '\377\376\n'; sleep 30)"},
      {"over-long line", R"(IFS= read -r line; head -c 5000 /dev/zero | tr '\0' 'x'; sleep 30)"},
  };
  for (const auto& c : cases) {
    auto options = options_for(engine_script(c.body), 120s);
    // The third case sends 5000 bytes with no newline, which passes this limit before a line is
    // ever complete.
    options.max_answer_line_bytes = 4096;
    EngineSupervisor engine(std::move(options));
    const auto started = std::chrono::steady_clock::now();
    auto outcome = engine.request(SidecarMethod::EngineOpen, nullptr);
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error(), SidecarError::crashed()) << c.name;
    // The request timeout is 120 s, so finishing within 60 s proves the death itself ended the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << c.name;
    EXPECT_TRUE(logged("sidecar stdout closed; marking crashed")) << c.name;
  }
}

TEST_F(EngineSupervisorTest, AnOrderlyShutdownIsNotLoggedAsACrash) {
  {
    EngineSupervisor engine(options_for(engine_script(echo_body())));
    ASSERT_TRUE(engine.request(SidecarMethod::EngineOpen, nullptr).ok());
    engine.shutdown();
  }
  // The stop message may be logged after shutdown returns, so it is awaited before the absence of
  // the crash message is checked.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!logged("sidecar stopped") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logged("sidecar stopped"));
  EXPECT_FALSE(logged("sidecar stdout closed; marking crashed"));
}

TEST_F(EngineSupervisorTest, RestartsWaitForTheBackOffAndStopAtTheBudget) {
  // Each process dies on its first request.
  EngineSupervisor engine(options_for(engine_script("IFS= read -r line; exit 1")));
  // This first start happens at clock 1'000'000, the time from which the later steps count.
  EXPECT_EQ(engine.request(SidecarMethod::EngineRead, nullptr).error(), SidecarError::crashed());
  EXPECT_EQ(engine.generation(), 1u);

  // One start so far: 0.5 s from that start.
  EXPECT_EQ(engine.request(SidecarMethod::EngineRead, nullptr).error(), SidecarError::unavailable());
  EXPECT_TRUE(logged("sidecar restart backoff; engine unavailable"));
  clock_.advance(499);
  EXPECT_EQ(engine.request(SidecarMethod::EngineRead, nullptr).error(), SidecarError::unavailable());
  clock_.advance(1);
  EXPECT_EQ(engine.request(SidecarMethod::EngineRead, nullptr).error(), SidecarError::crashed());
  // The two refused requests started no process, so the generation rose by one only.
  EXPECT_EQ(engine.generation(), 2u);

  // Two starts: 1 s.
  clock_.advance(999);
  EXPECT_EQ(engine.request(SidecarMethod::EngineRead, nullptr).error(), SidecarError::unavailable());
  clock_.advance(1);
  EXPECT_EQ(engine.request(SidecarMethod::EngineRead, nullptr).error(), SidecarError::crashed());
  EXPECT_EQ(engine.generation(), 3u);

  // Three starts within five minutes: none more until the first is 300 s old.
  clock_.advance(10'000);
  // Ten seconds is well past the earlier waits of 0.5 s and 1 s, and the logged message confirms
  // that the budget refuses here, not the back-off.
  EXPECT_EQ(engine.request(SidecarMethod::EngineRead, nullptr).error(), SidecarError::unavailable());
  EXPECT_TRUE(logged("sidecar restart budget exhausted; engine unavailable"));
  clock_.set(1'000'000 + 299'999);
  EXPECT_EQ(engine.request(SidecarMethod::EngineRead, nullptr).error(), SidecarError::unavailable());
  // The starts were at 1'000'000, 1'000'500 and 1'001'500. At 1'300'000 the first is exactly 300 s
  // old and stops counting, which leaves two and allows a fourth.
  clock_.set(1'000'000 + 300'000);
  EXPECT_EQ(engine.request(SidecarMethod::EngineRead, nullptr).error(), SidecarError::crashed());
  EXPECT_EQ(engine.generation(), 4u);
}

TEST_F(EngineSupervisorTest, ARunningEngineIsReusedAcrossRequests) {
  EngineSupervisor engine(options_for(engine_script(echo_body())));
  for (int i = 0; i < 5; ++i) {
    auto answer = engine.request(SidecarMethod::EngineRead, {{"n", i}});
    ASSERT_TRUE(answer.ok()) << answer.error().debug_text();
    EXPECT_TRUE(answer.value().result.get<std::string>().starts_with("rq-"));
    EXPECT_EQ(answer.value().generation, 1u);
  }
}

TEST_F(EngineSupervisorTest, RequestsThatNeverReachTheEngine) {
  const auto script = engine_script(echo_body());
  {
    EngineSupervisor engine(options_for(script));
    // Parameters must be an object or null; an array is refused before anything is sent.
    auto refused = engine.request(SidecarMethod::EngineOpen, nlohmann::json::array({1}));
    EXPECT_EQ(refused.error(), SidecarError::invalid_request("serialize"));
  }
  {
    EngineSupervisor engine(options_for(root_.path() / "missing"));
    EXPECT_EQ(engine.request(SidecarMethod::EngineRead, nullptr).error(), SidecarError::unavailable());
    EXPECT_TRUE(logged("sidecar binary not found; engine unavailable"));
    EXPECT_EQ(engine.generation(), 0u);
  }
  {
    EngineSupervisor engine(options_for(script));
    ASSERT_TRUE(engine.request(SidecarMethod::EngineRead, nullptr).ok());
    engine.shutdown();
    // Shutdown is final: a later request does not start a new process, so the generation stays at
    // 1.
    EXPECT_EQ(engine.request(SidecarMethod::EngineRead, nullptr).error(), SidecarError::unavailable());
    EXPECT_EQ(engine.generation(), 1u);
  }
  {
    // The program gone from disk makes the engine unavailable, running or not.
    EngineSupervisor engine(options_for(script));
    ASSERT_TRUE(engine.request(SidecarMethod::EngineRead, nullptr).ok());
    // All blocks share this script, so the one that deletes it has to come last.
    std::filesystem::remove(script);
    EXPECT_EQ(engine.request(SidecarMethod::EngineRead, nullptr).error(), SidecarError::unavailable());
  }
}

TEST_F(EngineSupervisorTest, ABatchThatKilledTheEngineCannotSpendTheBudgetAgain) {
  // Dies on a batch that names "poison"; answers everything else.
  const std::string body = "while IFS= read -r line; do case \"$line\" in *poison*) exit 1;; esac; " +
                           std::string(kReadId) +
                           "; printf '{\"version\":1,\"requestId\":\"%s\",\"ok\":true,\"result\":1}\\n' \"$id\"; done";
  EngineSupervisor engine(options_for(engine_script(body)));
  const nlohmann::json poison = {{"operations", {"poison"}}, {"sessionId", "s-1"}, {"sheetId", "1"}};
  EXPECT_EQ(engine.request(SidecarMethod::EngineApply, poison).error(), SidecarError::crashed());
  // Clears the 0.5 s back-off, so the refusal below can only come from the remembered batch.
  clock_.advance(500);

  // Sent again on the session of the restarted engine, it never reaches it.
  nlohmann::json again = poison;
  // Only the session id differs, so the batch must be recognised without it, since a restarted
  // engine hands out new sessions.
  again["sessionId"] = "s-2";
  EXPECT_EQ(engine.request(SidecarMethod::EngineApply, again).error(),
            SidecarError::invalid_request("engine_crashed_on_request"));
  EXPECT_TRUE(logged("sidecar request refused; it was waiting when the engine died"));
  EXPECT_EQ(engine.generation(), 1u);
  // Every other request, of any workbook, still has its engine.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(engine.request(SidecarMethod::EngineApply, {{"operations", {i}}, {"sessionId", "s-3"}}).ok());
    EXPECT_TRUE(engine.request(SidecarMethod::EngineRead, {{"sessionId", "s-3"}}).ok());
  }
  // One restart, at 1'000'500, served all eight requests.
  EXPECT_EQ(engine.generation(), 2u);

  // A read waiting through a death is never held against a later read.
  EXPECT_EQ(engine.request(SidecarMethod::EngineRead, {{"poison", true}}).error(), SidecarError::crashed());
  // One second after the second start, so a third is allowed. Getting crashed again, not
  // invalid_request, shows that the repeated read did reach an engine.
  clock_.advance(1000);
  EXPECT_EQ(engine.request(SidecarMethod::EngineRead, {{"poison", true}}).error(), SidecarError::crashed());

  // Five minutes on, the batch is tried again.
  clock_.advance(300'000);
  // The clock is now at 1'301'500, so all three starts are at least 300 s old and the budget is
  // free again too.
  EXPECT_EQ(engine.request(SidecarMethod::EngineApply, again).error(), SidecarError::crashed());
}

TEST_F(EngineSupervisorTest, TearDownReplacesTheEngineAndFailsWhatWaits) {
  EngineSupervisor engine(options_for(engine_script("while IFS= read -r line; do :; done")));
  auto waiting = std::async(std::launch::async, [&] { return engine.request(SidecarMethod::EngineRead, nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (engine.generation() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The generation can rise before the request is registered as waiting; this pause gives it time
  // to get there.
  std::this_thread::sleep_for(100ms);
  engine.tear_down();
  // The script never answers, so without the tear-down this would end as a timeout after 60 s, not
  // as crashed.
  EXPECT_EQ(waiting.get().error(), SidecarError::crashed());
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
