/*
 * Runs the update commands against scripted fakes and compares the status they leave with the
 * expected one. Each command is a coroutine working on a shared UpdateState and an UpdateWorkers
 * that holds the time limits. The state keeps the offer between commands, so a test that needs one
 * first runs a check that finds it. The dividing point is the coordinator's preparation: a package
 * refused before it reports its own error kind, while a failure after it has begun asks for a
 * restart.
 */
#include "updates/update_commands.h"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "wire_records/result_writing.h"
#include "update_fakes.h"

namespace ombrix::updates {
namespace {

using namespace std::chrono_literals;
using testing::run_to_end;
using testing::ScriptedBackend;
using testing::ScriptedCoordinator;

const std::string kUrl = "https://updates.tolv.com/pkg/ombrix.deb";
const UpdateOffer kOffer{"0.2.0", kUrl, true};

// Limits that a loaded machine never reaches, and a short one for the one
// wait that a test means to expire (the fakes then block until aborted).
constexpr auto kGenerous = std::chrono::seconds(60);
// Has to stay well below the one second for which ScriptedCoordinator hangs, or the preparation
// would end before its limit.
constexpr auto kExpiring = 100ms;
UpdateTimeLimits generous_limits() { return {kGenerous, kGenerous, kGenerous, kGenerous}; }

struct Commands : ::testing::Test {
  // Declared before workers, which takes its executor from the pool while the fixture is being
  // built.
  boost::asio::thread_pool threads{2};
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::shared_ptr<ScriptedCoordinator> coordinator = std::make_shared<ScriptedCoordinator>();
  std::shared_ptr<UpdateWorkers> workers = std::make_shared<UpdateWorkers>(threads.get_executor(), generous_limits());
  std::shared_ptr<UpdateState> state = make_state(true);

  // Uses the fakes that the members point to at the time of the call, so a test that replaces
  // backend or coordinator has to make a new state afterwards.
  std::shared_ptr<UpdateState> make_state(bool supported) {
    auto s = std::make_shared<UpdateState>("updates.tolv.com", "0.1.9", backend, supported);
    s->set_coordinator(coordinator);
    return s;
  }
  UpdateStatus check() { return run_to_end(app_update_check(state, workers)); }
  Result<UpdateStatus, ErrorEnvelope> install(std::string intent) {
    return run_to_end(app_update_install(state, workers, std::move(intent)));
  }
  // Shortens one stage by replacing workers. It starts from the generous limits again, so a second
  // call undoes the first. The state is left alone and keeps an offer found earlier.
  void limit(std::chrono::steady_clock::duration UpdateTimeLimits::*stage) {
    UpdateTimeLimits limits = generous_limits();
    limits.*stage = kExpiring;
    workers = std::make_shared<UpdateWorkers>(threads.get_executor(), limits);
  }
  // A failing ASSERT_EQ leaves only this helper; the calling test goes on with the failure
  // recorded.
  void offer_update() {
    backend->check_outcome = kOffer;
    ASSERT_EQ(check().phase, UpdatePhase::Available);
  }
};

TEST_F(Commands, AnInstallationPreparesDownloadsWithProgressThenHandsOver) {
  offer_update();
  std::vector<UpdateStatus> seen;
  // Three progress steps, one during_prepare and one during_install give the five entries expected
  // in seen. The vector has no lock, so the hooks rely on the stages running one after another.
  backend->progress_steps = {0, 40, 100};
  backend->during_download = [&](std::uint8_t) { seen.push_back(state->current_update_status()); };
  coordinator->during_prepare = [&] { seen.push_back(state->current_update_status()); };
  backend->during_install = [&] {
    EXPECT_TRUE(coordinator->drain_complete.load());
    seen.push_back(state->current_update_status());
  };
  auto status = install("install");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, UpdatePhase::Installing);
  EXPECT_FALSE(status->last_error);
  EXPECT_EQ(backend->installs.load(), 1);
  EXPECT_EQ(backend->downloaded, std::vector<UpdateOffer>{kOffer});
  // The package is verified before the desktop is prepared.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].phase, UpdatePhase::Downloading);
  EXPECT_EQ(seen[1].download_percent, 40);
  EXPECT_EQ(seen[2].download_percent, 100);
  EXPECT_EQ(seen[3].phase, UpdatePhase::Coordinating);
  EXPECT_EQ(seen[4].phase, UpdatePhase::Installing);
}

TEST_F(Commands, OnlyTheTwoIntentsAreAcceptedAndARefusalTouchesNothing) {
  offer_update();
  const std::string before = result_json_text(state->current_update_status());
  // Intents match exactly: other capitals, a trailing space or newline, an unknown word and empty
  // text are each refused.
  for (const char* intent : {"Install", "install ", "dismiss\n", "later", ""}) {
    auto answer = install(intent);
    ASSERT_FALSE(answer) << intent;
    EXPECT_EQ(answer.error(), invalid_update_intent_envelope()) << intent;
    EXPECT_EQ(result_json_text(state->current_update_status()), before) << intent;
  }
  EXPECT_FALSE(coordinator->started.load());
}

TEST_F(Commands, DismissWorksWithoutAnOfferAndOnUnsupportedPlatforms) {
  EXPECT_FALSE(install("dismiss")->dismissed_version);
  offer_update();
  EXPECT_EQ(install("dismiss")->dismissed_version, "0.2.0");
  state = make_state(false);
  EXPECT_EQ(install("dismiss")->phase, UpdatePhase::Unsupported);
}

// With no offer to go back to, the phase is Failed; a refused package leaves it Available.
TEST_F(Commands, InstallWithoutAnOfferFailsBeforeAnythingIsStopped) {
  auto status = install("install");
  EXPECT_EQ(status->phase, UpdatePhase::Failed);
  EXPECT_EQ(status->last_error, no_pending_update_envelope());
  EXPECT_FALSE(coordinator->started.load());
}

// A package refused or too slow to arrive is refused before anything is
// stopped: the runtime keeps serving and the failure names its kind.
TEST_F(Commands, ARefusedPackageStopsNothing) {
  struct Case {
    const char* name;
    std::function<void(ScriptedBackend&)> script;
    UpdateErrorKind kind;
  };
  const Case cases[] = {
      {"download refused", [](ScriptedBackend& b) { b.download_failure = UpdateErrorKind::SignatureInvalid; },
       UpdateErrorKind::SignatureInvalid},
      {"not the announced version", [](ScriptedBackend& b) { b.download_failure = UpdateErrorKind::ManifestInvalid; },
       UpdateErrorKind::ManifestInvalid},
      {"download too slow", [this](ScriptedBackend& b) {
         // Once aborted, the fake returns the version as if the download had worked, so the
         // expected Timeout has to come from the limit.
         b.download_hangs = true;
         limit(&UpdateTimeLimits::download);
       }, UpdateErrorKind::Timeout},
  };
  for (const auto& c : cases) {
    // Nothing may carry over between cases: the fakes keep counts and the state keeps its offer.
    // The fakes come first because make_state uses them, and the script runs last because limit()
    // replaces the workers made here.
    backend = std::make_shared<ScriptedBackend>();
    coordinator = std::make_shared<ScriptedCoordinator>();
    state = make_state(true);
    workers = std::make_shared<UpdateWorkers>(threads.get_executor(), generous_limits());
    offer_update();
    c.script(*backend);
    auto status = install("install");
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->phase, UpdatePhase::Available) << c.name;
    EXPECT_EQ(status->last_error, update_error_envelope(c.kind)) << c.name;
    EXPECT_FALSE(coordinator->started.load()) << c.name;
    EXPECT_EQ(backend->installs.load(), 0) << c.name;
  }
}

TEST_F(Commands, FailuresAfterThePreparationBeganAskForARestart) {
  struct Case {
    const char* name;
    std::function<void(ScriptedBackend&, ScriptedCoordinator&)> script;
    // Expected calls of install(): 1 where the preparation succeeds and the installation itself
    // fails, otherwise 0.
    int installs;
  };
  const Case cases[] = {
      {"install failed", [](ScriptedBackend& b, ScriptedCoordinator&) { b.install_failure = UpdateErrorKind::PrepareFailed; }, 1},
      {"preparation cancelled", [](ScriptedBackend&, ScriptedCoordinator& c) { c.failure = UpdateErrorKind::Cancelled; }, 0},
      {"preparation too slow", [this](ScriptedBackend&, ScriptedCoordinator& c) {
         c.hangs = true;
         limit(&UpdateTimeLimits::coordination);
       }, 0},
  };
  for (const auto& c : cases) {
    backend = std::make_shared<ScriptedBackend>();
    coordinator = std::make_shared<ScriptedCoordinator>();
    state = make_state(true);
    workers = std::make_shared<UpdateWorkers>(threads.get_executor(), generous_limits());
    offer_update();
    c.script(*backend, *coordinator);
    auto status = install("install");
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->phase, UpdatePhase::Available) << c.name;
    // The scripted kind is not passed on: PrepareFailed, Cancelled and a timeout all end in the
    // same restart envelope.
    EXPECT_EQ(status->last_error, update_restart_envelope()) << c.name;
    EXPECT_FALSE(status->download_percent) << c.name;
    EXPECT_EQ(backend->installs.load(), c.installs) << c.name;
  }
}

TEST_F(Commands, AnOfferTakenAwayDuringThePreparationStillAsksForARestart) {
  offer_update();
  // A check finishing while the desktop is being prepared finds nothing newer.
  coordinator->during_prepare = [&] {
    // The download is already done when this hook removes the offer. The phase then ends as Failed
    // instead of Available, yet the error is still the restart one and the package is not
    // installed.
    state->finish_check_no_update(false, std::chrono::system_clock::now());
  };
  auto status = install("install");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->phase, UpdatePhase::Failed);
  EXPECT_EQ(status->last_error, update_restart_envelope());
  EXPECT_EQ(backend->downloaded, std::vector<UpdateOffer>{kOffer});
  EXPECT_EQ(backend->installs.load(), 0);
}

TEST_F(Commands, ChecksThatFailOrHangAreShownOnlyWhenAsked) {
  backend->check_outcome = UpdateErrorKind::Network;
  auto status = check();
  EXPECT_EQ(status.phase, UpdatePhase::Failed);
  EXPECT_EQ(status.last_error->message, "无法检查更新");
  EXPECT_EQ(status.last_error->next_step, "请确认网络后重试");

  backend->check_hangs = true;
  limit(&UpdateTimeLimits::check);
  status = check();
  EXPECT_EQ(status.phase, UpdatePhase::Failed);
  EXPECT_EQ(status.last_error, update_error_envelope(UpdateErrorKind::Timeout));

  backend->check_hangs = false;
  // check_outcome is still Network, so the start-up check fails too. The new state drops the
  // Failed phase left by the checks above, so Idle and the missing error show that this failure
  // stays quiet.
  state = make_state(true);
  run_to_end(run_startup_update_check(state, workers));
  status = state->current_update_status();
  EXPECT_EQ(status.phase, UpdatePhase::Idle);
  EXPECT_FALSE(status.last_error);
  EXPECT_TRUE(status.last_checked_at);
  // Only one start-up check per process.
  const int checks = backend->checks.load();
  // The counter includes the earlier checks, so it is compared with its own previous value.
  run_to_end(run_startup_update_check(state, workers));
  EXPECT_EQ(backend->checks.load(), checks);
}

TEST_F(Commands, AnUnsupportedPlatformNeverChecksOrInstalls) {
  state = make_state(false);
  // An offer is ready, so the zero count below is due to the platform and not to a lack of
  // updates.
  backend->check_outcome = kOffer;
  EXPECT_EQ(check().phase, UpdatePhase::Unsupported);
  EXPECT_EQ(install("install")->phase, UpdatePhase::Unsupported);
  run_to_end(run_startup_update_check(state, workers));
  EXPECT_EQ(backend->checks.load(), 0);
  EXPECT_FALSE(coordinator->started.load());
}

}  // namespace
}  // namespace ombrix::updates
