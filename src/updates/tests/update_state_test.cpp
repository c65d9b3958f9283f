/*
 * Drives an UpdateState by hand through check, offer, dismissal, download and install calls and
 * compares the status it then reports. The state is given a scripted backend, but offers, failures
 * and the check time are passed in directly, with no request made through it. Where a test needs a
 * store or a coordinator it attaches a fake and keeps a pointer to it, so it can read the recorded
 * writes or flip the coordinator's started flag midway. The last test covers the text form of the
 * check time on its own.
 */
#include "updates/update_state.h"

#include <gtest/gtest.h>

#include "wire_records/result_writing.h"
#include "update_fakes.h"

namespace ombrix::updates {
namespace {

using testing::RecordingStore;
using testing::ScriptedBackend;
using testing::ScriptedCoordinator;

// A fixed instant, so that the expected check-time text 2023-11-14T22:13:20+00:00 can be written
// out literally.
const auto kCheckTime = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
// Its host equals the trusted host given in new_state, so offers that use it get past the source
// test and are decided by their version or signature flag.
const std::string kUrl = "https://updates.tolv.com/pkg/ombrix.deb";

// Each call builds a state with a backend of its own, so nothing carries over between tests or
// table rows. The default current version, 1.2.3, is the one the offers below are measured
// against.
std::shared_ptr<UpdateState> new_state(std::string current = "1.2.3", bool supported = true) {
  return std::make_shared<UpdateState>("updates.tolv.com", std::move(current), std::make_shared<ScriptedBackend>(),
                                       supported);
}

// Going through the JSON writer also pins the field names, their order and the omission of absent
// fields.
std::string status_json(const UpdateState& state) { return result_json_text(state.current_update_status()); }

TEST(UpdateState, AFreshStateShowsOnlyWhatItKnows) {
  EXPECT_EQ(status_json(*new_state()), R"({"platformSupported":true,"phase":"idle","currentVersion":"1.2.3"})");
  auto unsupported = new_state("1.2.3", false);
  EXPECT_EQ(status_json(*unsupported),
            R"({"platformSupported":false,"phase":"unsupported","currentVersion":"1.2.3"})");
}

// The rows also fix the order of the tests: the unparsable version "junk" from another host gets
// the source message, so the source is judged before the version.
TEST(UpdateState, EvaluatesEveryOfferItselfBeforeRecordingIt) {
  struct Case {
    const char* name;
    UpdateOffer offer;
    // A silent check hides a failure: offer 1.3 ends Idle without an error when silent, but Failed
    // with a message when not.
    bool silent;
    UpdatePhase phase;
    // Set just in the rows that end Available; the pre-release text must come through whole.
    std::optional<std::string> available;
    std::optional<std::string> error_message;
  };
  const Case cases[] = {
      {"newer", {"1.2.4", kUrl, true}, false, UpdatePhase::Available, "1.2.4", std::nullopt},
      {"newer pre-release keeps its text", {"1.2.4-rc.1", kUrl, true}, false, UpdatePhase::Available, "1.2.4-rc.1",
       std::nullopt},
      {"same version", {"1.2.3", kUrl, true}, false, UpdatePhase::UpToDate, std::nullopt, std::nullopt},
      {"pre-release of the current version", {"1.2.3-rc.1", kUrl, true}, true, UpdatePhase::UpToDate, std::nullopt,
       std::nullopt},
      {"older", {"1.1.9", kUrl, true}, false, UpdatePhase::UpToDate, std::nullopt, std::nullopt},
      {"letter before the major", {"v1.3.0", kUrl, true}, false, UpdatePhase::Failed, std::nullopt, "更新清单无效"},
      {"two parts", {"1.3", kUrl, true}, false, UpdatePhase::Failed, std::nullopt, "更新清单无效"},
      {"four parts", {"1.3.0.1", kUrl, true}, false, UpdatePhase::Failed, std::nullopt, "更新清单无效"},
      {"unreadable, silent", {"1.3", kUrl, true}, true, UpdatePhase::Idle, std::nullopt, std::nullopt},
      {"another host, version not examined", {"junk", "https://cdn.tolv.com/p", true}, false, UpdatePhase::Failed,
       std::nullopt, "更新来源不受信任"},
      {"plain http", {"1.3.0", "http://updates.tolv.com/p", true}, false, UpdatePhase::Failed, std::nullopt,
       "更新来源不受信任"},
      {"unsigned", {"1.3.0", kUrl, false}, false, UpdatePhase::Failed, std::nullopt, "更新签名无效"},
  };
  for (const auto& c : cases) {
    auto state = new_state();
    // Same order and same silent flag as run_update_check uses: the check is opened first, then
    // its offer is applied.
    state->begin_check(c.silent);
    state->apply_update_offer(c.offer, c.silent, kCheckTime);
    const auto status = state->current_update_status();
    EXPECT_EQ(status.phase, c.phase) << c.name;
    EXPECT_EQ(status.available_version, c.available) << c.name;
    // A status without an error maps to nullopt, so an unexpected error fails the row just as a
    // missing one does.
    EXPECT_EQ(status.last_error ? std::optional(status.last_error->message) : std::nullopt, c.error_message)
        << c.name;
    // The check time is recorded whatever the outcome, refused offers and silent failures
    // included.
    EXPECT_EQ(status.last_checked_at, "2023-11-14T22:13:20+00:00") << c.name;
    // An accepted offer is the one kind that may stay pending for a later install.
    EXPECT_EQ(state->pending_offer().has_value(), c.phase == UpdatePhase::Available) << c.name;
  }
}

TEST(UpdateState, ADifferentOfferClearsTheDismissedVersionInMemoryAndInTheStore) {
  auto store = std::make_shared<RecordingStore>();
  // Must be set before init_update_state, which reads the stored dismissal into the status.
  store->stored = "1.3.0";
  auto state = new_state();
  state->init_update_state(store);
  EXPECT_EQ(state->current_update_status().dismissed_version, "1.3.0");

  // Offering the dismissed version again keeps the dismissal and causes no write.
  state->apply_update_offer({"1.3.0", kUrl, true}, false, kCheckTime);
  EXPECT_EQ(state->current_update_status().dismissed_version, "1.3.0");
  EXPECT_TRUE(store->writes.empty());

  state->apply_update_offer({"1.4.0", kUrl, true}, false, kCheckTime);
  EXPECT_FALSE(state->current_update_status().dismissed_version);
  // Exactly one write, of nullopt: the stored dismissal is erased, not replaced by 1.4.0.
  EXPECT_EQ(store->writes, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST(UpdateState, DismissingStoresTheAvailableVersionAndNothingWithoutOne) {
  auto store = std::make_shared<RecordingStore>();
  auto state = new_state();
  state->init_update_state(store);
  // With no available version there is nothing to dismiss, so the call just returns the current
  // status.
  EXPECT_EQ(result_json_text(state->dismiss_update()), status_json(*state));
  EXPECT_TRUE(store->writes.empty());

  state->apply_update_offer({"1.4.0-beta", kUrl, true}, false, kCheckTime);
  const auto status = state->dismiss_update();
  EXPECT_EQ(status.dismissed_version, "1.4.0-beta");
  // A dismissal does not withdraw the offer; the phase stays Available.
  EXPECT_EQ(status.phase, UpdatePhase::Available);
  EXPECT_EQ(store->writes, (std::vector<std::optional<std::string>>{"1.4.0-beta"}));
}

TEST(UpdateState, AFailedCheckForgetsTheOfferButKeepsTheVersionShown) {
  auto state = new_state();
  state->apply_update_offer({"1.4.0", kUrl, true}, false, kCheckTime);
  state->fail_check(UpdateErrorKind::Network, false, kCheckTime);
  EXPECT_EQ(state->current_update_status().available_version, "1.4.0");
  // The shown version and the pending offer are kept apart: 1.4.0 is still displayed, yet no offer
  // is left to install. The refused call itself records the error tested below.
  EXPECT_FALSE(state->begin_install());
  const auto status = state->current_update_status();
  EXPECT_EQ(status.phase, UpdatePhase::Failed);
  EXPECT_EQ(status.last_error->message, "没有可安装的更新");
  EXPECT_EQ(status.last_error->next_step, "请先检查更新");
}

TEST(UpdateState, InstallFailuresAskForARestartOnceThePreparationBegan) {
  auto coordinator = std::make_shared<ScriptedCoordinator>();
  auto state = new_state();
  state->set_coordinator(coordinator);
  state->apply_update_offer({"1.4.0", kUrl, true}, false, kCheckTime);
  ASSERT_TRUE(state->begin_install());
  state->begin_download();
  // The percent is 0 as soon as the download begins, before any progress report.
  EXPECT_EQ(state->current_update_status().download_percent, 0);
  state->record_download_progress(42);
  state->fail_install_step(UpdateErrorKind::SignatureInvalid);
  auto status = state->current_update_status();
  EXPECT_EQ(status.phase, UpdatePhase::Available);
  // The 42 recorded above must go away with the failed step, or a stale percent would stay on
  // show.
  EXPECT_FALSE(status.download_percent);
  EXPECT_EQ(status.last_error->message, "更新签名无效");

  // The state shares this coordinator, so the flag set here changes how the next failures are
  // reported: their own message gives way to the restart advice.
  coordinator->started = true;
  // Kinds are built from their numeric values 0 to 6; a kind numbered above that would go untested
  // here.
  for (int kind = 0; kind <= 6; ++kind) {
    state->fail_install_step(static_cast<UpdateErrorKind>(kind));
    status = state->current_update_status();
    EXPECT_EQ(status.last_error->message, "更新未完成，工作已保存");
    EXPECT_EQ(status.last_error->next_step, "请重启应用后再次检查更新");
    EXPECT_EQ(status.available_version, "1.4.0");
  }
}

// The fraction grows in groups of three digits, with leading zeros, until nothing is lost: none,
// then 3, 6 or 9 digits. 42 microseconds need six, giving .000042.
TEST(CheckTimeText, UsesTheShortestExactFraction) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1'700'000'000));
  EXPECT_EQ(check_time_text(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(check_time_text(base + milliseconds(42)), "2023-11-14T22:13:20.042+00:00");
  EXPECT_EQ(check_time_text(base + microseconds(42)), "2023-11-14T22:13:20.000042+00:00");
  EXPECT_EQ(check_time_text(base + nanoseconds(42)), "2023-11-14T22:13:20.000000042+00:00");
}

}  // namespace
}  // namespace ombrix::updates
