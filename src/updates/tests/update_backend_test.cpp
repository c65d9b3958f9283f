/*
 * Drives the update backend against a scripted HTTPS server, from reading a manifest through
 * downloading a package to handing it to an installer. The backend remembers the release that
 * check found and the package that download verified, so tests call check, download and install in
 * that order or leave out a step on purpose. The fixture gives each test its own server, recording
 * installer, hook counter and abort flag, while the signing key is shared. The last tests leave
 * the backend out and cover two number helpers and the command installer, run with a real shell
 * and with a scripted spawner.
 */
#include "updates/update_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <variant>

#include "core/event_log.h"
#include "platform/scripted_process.h"
#include "test_support/debian_package.h"
#include "test_support/https_update_server.h"
#include "test_support/temp_dir.h"
#include "updates/package_installer.h"

namespace ombrix::updates {
namespace {

using test_support::HttpsUpdateServer;
using test_support::MinisignKey;
using test_support::ScriptedHttpsReply;
using test_support::TestPki;

// The release every test publishes as 0.2.0, a package that says so itself.
const std::string kPackage = test_support::build_debian_package("0.2.0");

// Keeps what it was handed instead of running anything.
class RecordingInstaller final : public PackageInstaller {
 public:
  Status<std::string> install(const std::string& version, const std::string& package) override {
    // The call is recorded before the scripted failure, so a test can tell an installer that
    // failed from one that was never reached.
    installed.emplace_back(version, package);
    if (fail) return make_err(std::string("installer failed"));
    return Unit{};
  }
  std::vector<std::pair<std::string, std::string>> installed;
  bool fail = false;
};

struct BackendFixture : ::testing::Test {
  // Created on first use and kept for the whole test process, so signatures made in different
  // tests belong to the same key.
  const MinisignKey& key() {
    static const MinisignKey shared;
    return shared;
  }

  UpdaterSettings settings(std::string endpoint_path = "/latest.json") {
    UpdaterSettings s;
    s.endpoint = {server.origin() + endpoint_path, "127.0.0.1"};
    s.public_key = key().public_key();
    s.ca_file = TestPki::shared().ca_file().string();
    s.current_version = "0.1.9";
    s.max_package_bytes = 100000;
    return s;
  }

  // Each call builds a backend with no cached release or package. The hook captures the fixture,
  // so a backend must not outlive its test; the installer is shared by all backends of one test.
  std::shared_ptr<ShellUpdateBackend> backend(UpdaterSettings s) {
    return std::make_shared<ShellUpdateBackend>(std::move(s), [this] { ++hook_calls; }, installer);
  }
  std::shared_ptr<ShellUpdateBackend> backend() { return backend(settings()); }

  static nlohmann::json manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return {{"version", version},
            {"pub_date", "2026-12-01T08:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  }

  // Serves the manifest and the package it points to. Several tests call this first and then
  // replace one of the two routes to bring in a single fault.
  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    server.route("/latest.json", ScriptedHttpsReply::ok(manifest(version, server.origin() + "/pkg.deb", signature).dump()));
    server.route("/pkg.deb", ScriptedHttpsReply::ok(package));
  }

  // Returns the reported percentages and writes the result through `outcome`. Callers preset that
  // to an error, usually one that differs from the expected error, so an untouched result does not
  // pass as the right one.
  std::vector<std::uint8_t> download(ShellUpdateBackend& b, const UpdateOffer& offer,
                                     Result<std::string, UpdateErrorKind>* outcome) {
    std::vector<std::uint8_t> progress;
    *outcome = b.download(offer, [&](std::uint8_t p) { progress.push_back(p); }, abort);
    return progress;
  }

  HttpsUpdateServer server;
  std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>();
  int hook_calls = 0;
  // Handed to check as well as download, so a test that wants to abort only the download must set
  // it after the check.
  std::atomic<bool> abort{false};
};

TEST_F(BackendFixture, CheckTurnsANewerSignedReleaseIntoAnOfferAndExpandsTheEndpoint) {
  publish("v0.2.0", kPackage, key().sign(kPackage));
  // The route is registered without the query, while the recorded target below includes it. The
  // signature "s" is no valid one, yet the check still makes an offer: signatures are verified at
  // download.
  server.route("/update/linux/x86_64",
               ScriptedHttpsReply::ok(manifest("v0.2.0", server.origin() + "/pkg.deb", "s").dump()));
  // One placeholder has its braces percent-encoded and the others have them plain; both spellings
  // must expand.
  auto b = backend(settings("/update/%7B%7Btarget%7D%7D/{{arch}}?v={{current_version}}"));
  auto outcome = b->check(abort);
  ASSERT_TRUE(std::holds_alternative<UpdateOffer>(outcome));
  const auto& offer = std::get<UpdateOffer>(outcome);
  // The manifest's leading "v" is dropped: "v0.2.0" is offered as "0.2.0".
  EXPECT_EQ(offer, (UpdateOffer{"0.2.0", server.origin() + "/pkg.deb", true}));
  EXPECT_TRUE(b->has_cached_release());
  // A check asks for the manifest alone; the package is not requested yet.
  ASSERT_EQ(server.targets().size(), 1u);
  EXPECT_EQ(server.targets()[0], "/update/linux/x86_64?v=0.1.9");
  EXPECT_NE(server.heads()[0].find("Accept: application/json"), std::string::npos);
}

TEST_F(BackendFixture, CheckSendsBuildMetadataOfTheCurrentVersionPercentEncoded) {
  auto s = settings("/latest.json?v={{current_version}}");
  // A plain "+" in a query is commonly read as a space, so "1.0.0+7" has to be sent as
  // "1.0.0%2B7".
  s.current_version = "1.0.0+7";
  server.route("/latest.json", ScriptedHttpsReply::status_only(204, "No Content"));
  EXPECT_EQ(backend(s)->check(abort), CheckOutcome(NoNewerRelease{}));
  EXPECT_EQ(server.targets().at(0), "/latest.json?v=1.0.0%2B7");
}

TEST_F(BackendFixture, CheckOutcomesForReplyAndManifestFaults) {
  const std::string pkg = server.origin() + "/pkg.deb";
  struct Case {
    const char* name;
    ScriptedHttpsReply reply;
    CheckOutcome outcome;
  };
  // Three groups of results: nothing newer, a reply or manifest that cannot be used (Network), and
  // a package URL that leaves HTTPS or the trusted host (UntrustedSource). The beta counts as
  // older because a pre-release sorts before its release, so 0.1.9-beta is below the running
  // 0.1.9. The date is refused for its month 13.
  const Case cases[] = {
      {"204", ScriptedHttpsReply::status_only(204, "No Content"), NoNewerRelease{}},
      {"same version", ScriptedHttpsReply::ok(manifest("0.1.9", pkg, "s").dump()), NoNewerRelease{}},
      {"pre-release of the same version", ScriptedHttpsReply::ok(manifest("0.1.9-beta", pkg, "s").dump()),
       NoNewerRelease{}},
      {"404", ScriptedHttpsReply::status_only(404, "Not Found"), UpdateErrorKind::Network},
      {"500", ScriptedHttpsReply::status_only(500, "Internal Server Error"), UpdateErrorKind::Network},
      {"not JSON", ScriptedHttpsReply::ok("<html>"), UpdateErrorKind::Network},
      {"bad pub_date", ScriptedHttpsReply::ok(R"({"version":"0.2.0","pub_date":"2026-13-01T00:00:00Z","url":")" +
                                              pkg + R"(","signature":"s"})"),
       UpdateErrorKind::Network},
      {"flat without signature", ScriptedHttpsReply::ok(R"({"version":"0.2.0","url":")" + pkg + R"("})"),
       UpdateErrorKind::Network},
      {"no entry for this platform",
       ScriptedHttpsReply::ok(nlohmann::json{{"version", "0.2.0"},
                                             {"platforms", {{"windows-x86_64", {{"url", pkg}, {"signature", "s"}}}}}}
                                  .dump()),
       UpdateErrorKind::Network},
      {"package on another host", ScriptedHttpsReply::ok(manifest("0.2.0", "https://localhost/pkg.deb", "s").dump()),
       UpdateErrorKind::UntrustedSource},
      {"package over http",
       ScriptedHttpsReply::ok(manifest("0.2.0", "http://127.0.0.1/pkg.deb", "s").dump()),
       UpdateErrorKind::UntrustedSource},
      {"manifest larger than allowed", ScriptedHttpsReply::ok(std::string(2 * 1024 * 1024, ' ')),
       UpdateErrorKind::Network},
  };
  for (const auto& c : cases) {
    // A new backend for each case, so that the empty cache checked below is the result of this
    // case and not of an earlier one.
    auto b = backend();
    server.route("/latest.json", c.reply);
    EXPECT_EQ(b->check(abort), c.outcome) << c.name;
    EXPECT_FALSE(b->has_cached_release()) << c.name;
  }
}

TEST_F(BackendFixture, RedirectsAreFollowedOnlyToHttpsOnTheTrustedHost) {
  publish("0.2.0", kPackage, "s");
  server.route("/moved.json", ScriptedHttpsReply::redirect(server.origin() + "/latest.json"));
  // The signature "s" does not matter here, since following the redirect to an offer is all that
  // is tested.
  EXPECT_TRUE(std::holds_alternative<UpdateOffer>(backend(settings("/moved.json"))->check(abort)));

  // The first target keeps HTTPS but changes the host, the second keeps the host but drops HTTPS.
  // Each breaks one condition, so neither check can stand in for the other.
  for (const std::string& target : {"https://localhost:" + std::to_string(server.port()) + "/latest.json",
                                   "http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json"}) {
    server.route("/away.json", ScriptedHttpsReply::redirect(target));
    // The difference of one below is the request for /away.json itself.
    const auto before = server.targets().size();
    EXPECT_EQ(backend(settings("/away.json"))->check(abort), CheckOutcome(UpdateErrorKind::Network)) << target;
    // The refused target is never requested.
    EXPECT_EQ(server.targets().size(), before + 1) << target;
  }

  // The backend reports only Network, so fetch is called directly to see the kind and the message.
  // The route still holds the loop's last target, which is why the message names the http address.
  UpdateHttpSettings http{"t/1", "127.0.0.1", TestPki::shared().ca_file().string()};
  auto fetched = fetch(http, FetchRequest{server.origin() + "/away.json", "*/*", 1000, {}}, abort);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind, FetchErrorKind::Redirect);
  EXPECT_TRUE(fetched.error().message.starts_with("cross-host redirect blocked: http://127.0.0.1:"))
      << fetched.error().message;
}

// A loop on the trusted host ends after five hops, with the sixth redirect
// never followed; a chain of five still arrives.
TEST_F(BackendFixture, RedirectChainsEndAfterFiveHops) {
  publish("0.2.0", kPackage, "s");
  server.route("/loop.json", ScriptedHttpsReply::redirect(server.origin() + "/loop.json"));
  const auto before = server.targets().size();
  UpdateHttpSettings http{"t/1", "127.0.0.1", TestPki::shared().ca_file().string()};
  auto looped = fetch(http, FetchRequest{server.origin() + "/loop.json", "*/*", 1000, {}}, abort);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, FetchErrorKind::Redirect);
  EXPECT_TRUE(looped.error().message.starts_with("too many redirects")) << looped.error().message;
  // One request for the starting URL plus five followed redirects makes six. The sixth reply is a
  // redirect as well, and it ends the fetch.
  EXPECT_EQ(server.targets().size(), before + 1 + kMaxRedirectHops);
  EXPECT_EQ(backend(settings("/loop.json"))->check(abort), CheckOutcome(UpdateErrorKind::Network));

  // Builds /hop1.json to /hop5.json, the last pointing to the manifest. That is exactly five
  // redirects, the longest chain that still succeeds.
  for (int hop = 1; hop <= kMaxRedirectHops; ++hop) {
    const std::string next = hop == kMaxRedirectHops ? "/latest.json" : "/hop" + std::to_string(hop + 1) + ".json";
    server.route("/hop" + std::to_string(hop) + ".json", ScriptedHttpsReply::redirect(server.origin() + next));
  }
  EXPECT_TRUE(std::holds_alternative<UpdateOffer>(backend(settings("/hop1.json"))->check(abort)));
}

TEST_F(BackendFixture, AServerOutsideTheTrustAnchorsIsANetworkFailure) {
  publish("0.2.0", kPackage, "s");
  auto s = settings();
  s.ca_file.reset();  // the system's anchors do not know the test CA
  EXPECT_EQ(backend(s)->check(abort), CheckOutcome(UpdateErrorKind::Network));
}

// The check's own limits end it against a server that never answers, before
// any caller's time limit would.
TEST_F(BackendFixture, ACheckAgainstAServerThatNeverAnswersTimesOut) {
  test_support::SilentListener silent;
  ScriptedHttpsReply no_reply = ScriptedHttpsReply::ok("{}");
  // The second endpoint is the usual HTTPS server with a reply that stalls from the start, so the
  // time limit is tested there as well as against the silent listener.
  no_reply.stall_after = 0;
  server.route("/quiet.json", no_reply);
  for (const std::string& endpoint : {silent.origin() + "/latest.json", server.origin() + "/quiet.json"}) {
    auto s = settings();
    s.endpoint = {endpoint, "127.0.0.1"};
    s.check_timeouts = http_client::Timeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(600));
    const auto started = std::chrono::steady_clock::now();
    auto b = backend(s);
    EXPECT_EQ(b->check(abort), CheckOutcome(UpdateErrorKind::Timeout)) << endpoint;
    // Three seconds is far above the limits of 300 and 600 milliseconds, which leaves room for a
    // slow machine but still catches a check that ignores them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << endpoint;
    EXPECT_FALSE(b->has_cached_release()) << endpoint;
  }
}

TEST_F(BackendFixture, ADownloadWhoseServerStopsSendingTimesOutAndDropsTheRelease) {
  publish("0.2.0", kPackage, key().sign(kPackage));
  ScriptedHttpsReply stalled = ScriptedHttpsReply::ok(kPackage);
  // Makes sure that half the package is a real partial body, so the stall falls in the middle of
  // the transfer.
  ASSERT_GT(kPackage.size(), 1000u);
  stalled.stall_after = kPackage.size() / 2;
  server.route("/pkg.deb", stalled);
  auto s = settings();
  // The test must end in under five seconds, so neither the five-second nor the sixty-second limit
  // can be what stops it. That leaves the third, one second, as the limit for a stalled transfer.
  s.download_timeouts =
      http_client::Timeouts(std::chrono::seconds(5), std::chrono::seconds(60), std::chrono::seconds(1));
  auto b = backend(s);
  const auto offer = std::get<UpdateOffer>(b->check(abort));
  const auto started = std::chrono::steady_clock::now();
  Result<std::string, UpdateErrorKind> outcome = make_err(UpdateErrorKind::Network);
  download(*b, offer, &outcome);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), UpdateErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The half-received body must not be kept as a package, and another attempt needs a new check.
  EXPECT_FALSE(b->has_cached_release() || b->has_package());
}

TEST_F(BackendFixture, DownloadVerifiesThePackageAndKeepsTheReleaseForInstall) {
  for (bool legacy : {false, true}) {
    publish("0.2.0", kPackage, key().sign(kPackage, legacy));
    auto b = backend();
    const auto offer = std::get<UpdateOffer>(b->check(abort));
    Result<std::string, UpdateErrorKind> outcome = make_err(UpdateErrorKind::Network);
    const auto progress = download(*b, offer, &outcome);
    ASSERT_TRUE(outcome) << legacy;
    EXPECT_EQ(*outcome, "0.2.0");
    ASSERT_FALSE(progress.empty());
    // Sorted allows repeats, so the same percentage may be reported more than once, but it must
    // not go back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(b->has_cached_release() && b->has_package());
    // A second download replaces the package and keeps the release.
    download(*b, offer, &outcome);
    EXPECT_TRUE(outcome);
    EXPECT_TRUE(b->install());
    EXPECT_EQ(hook_calls, 1);
    ASSERT_FALSE(installer->installed.empty());
    // The installer belongs to the fixture and collects entries from both rounds, so only the
    // latest is compared.
    EXPECT_EQ(installer->installed.back(), std::make_pair(std::string("0.2.0"), kPackage));
    // A successful install uses up both the release and the package, so a second install would
    // need a new check and download.
    EXPECT_FALSE(b->has_cached_release() || b->has_package());
    // The counter also outlives the round and has to start again from zero for the legacy
    // signature.
    hook_calls = 0;
  }
}

TEST_F(BackendFixture, EveryBadPackageIsRefusedAndDropsTheRelease) {
  MinisignKey other;
  std::string altered = kPackage;
  altered[100] = 'y';
  struct Case {
    const char* name;
    ScriptedHttpsReply reply;
    std::string signature;
  };
  // The 100001-byte package carries a correct signature, so only the size limit can refuse it. In
  // the last case the body is small and validly signed, and the declared length of 5000000 alone
  // is the reason. All of these are reported as SignatureInvalid, even the 404.
  const Case cases[] = {
      {"altered by one byte", ScriptedHttpsReply::ok(altered), key().sign(kPackage)},
      {"signed with another key", ScriptedHttpsReply::ok(kPackage), other.sign(kPackage)},
      {"signature not base64", ScriptedHttpsReply::ok(kPackage), "not base64"},
      {"404", ScriptedHttpsReply::status_only(404, "Not Found"), key().sign(kPackage)},
      {"larger than allowed", ScriptedHttpsReply::ok(std::string(100001, 'x')), key().sign(std::string(100001, 'x'))},
      {"declared larger than allowed", [] {
         auto r = ScriptedHttpsReply::ok(kPackage);
         r.content_length = "5000000";
         return r;
       }(), key().sign(kPackage)},
  };
  for (const auto& c : cases) {
    // A verified package from before stays in place.
    publish("0.2.0", kPackage, key().sign(kPackage));
    // The first download has to succeed, because the checks below tell the dropped release apart
    // from the package that was already verified.
    auto b = backend();
    Result<std::string, UpdateErrorKind> outcome = make_err(UpdateErrorKind::Network);
    download(*b, std::get<UpdateOffer>(b->check(abort)), &outcome);
    ASSERT_TRUE(outcome) << c.name;

    server.route("/latest.json", ScriptedHttpsReply::ok(manifest("0.2.0", server.origin() + "/bad.deb", c.signature).dump()));
    server.route("/bad.deb", c.reply);
    // This second check replaces the cached release with the one pointing to /bad.deb; the package
    // from the first download is not touched by it.
    const auto offer = std::get<UpdateOffer>(b->check(abort));
    download(*b, offer, &outcome);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), UpdateErrorKind::SignatureInvalid) << c.name;
    EXPECT_FALSE(b->has_cached_release()) << c.name;
    EXPECT_TRUE(b->has_package()) << c.name;
    // The failure dropped the cached release, so the same offer is no longer enough and the
    // download ends with PrepareFailed instead of trying again.
    download(*b, offer, &outcome);
    EXPECT_EQ(outcome.error(), UpdateErrorKind::PrepareFailed) << c.name;
  }
}

TEST_F(BackendFixture, ADownloadRefusedByItsServerIsLoggedWithTheStatusAndReason) {
  std::vector<std::string> logged;
  std::mutex logged_mutex;
  const EventSink previous = set_event_sink([&](const InternalEvent& event) {
    // The sink may be called from a thread other than the test's, so the list is guarded.
    std::lock_guard lock(logged_mutex);
    logged.push_back(event.message);
  });
  server.route("/latest.json", ScriptedHttpsReply::ok(manifest("0.2.0", server.origin() + "/gone.deb",
                                                                key().sign(kPackage)).dump()));
  server.route("/gone.deb", ScriptedHttpsReply::status_only(404, "Not Found"));
  auto b = backend();
  Result<std::string, UpdateErrorKind> outcome = make_err(UpdateErrorKind::Network);
  download(*b, std::get<UpdateOffer>(b->check(abort)), &outcome);
  // Restored before the first ASSERT, which returns from the test on failure. The sink refers to
  // local variables and must not stay installed after they are gone.
  set_event_sink(previous);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), UpdateErrorKind::SignatureInvalid);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Download request failed with status: 404 Not Found"), logged.end());
}

// The signature covers the bytes, not the version: a correctly signed
// package whose own control data names another version than the manifest,
// or one not newer than the running program, is refused before anything is
// installed. Each control archive compression dpkg-deb writes is read.
TEST_F(BackendFixture, APackageMustBeTheVersionTheManifestAnnounces) {
  struct Case {
    const char* name;
    std::string package;
    std::optional<UpdateErrorKind> refusal;
  };
  // Each package is signed over its own bytes, even the truncated one and the one that is no
  // package, so the signature passes and the refusal comes from the version check. 0.2.1 shows
  // that being newer than the running 0.1.9 is not enough: it must equal the announced 0.2.0. An
  // empty refusal means that the package is accepted.
  const Case cases[] = {
      {"rollback to 0.0.1", test_support::build_debian_package("0.0.1"), UpdateErrorKind::ManifestInvalid},
      {"the running version", test_support::build_debian_package("0.1.9"), UpdateErrorKind::ManifestInvalid},
      {"another newer version", test_support::build_debian_package("0.2.1"), UpdateErrorKind::ManifestInvalid},
      {"not a Debian package", std::string(5000, 'x'), UpdateErrorKind::ManifestInvalid},
      {"truncated package", kPackage.substr(0, 200), UpdateErrorKind::ManifestInvalid},
      {"xz control", kPackage, std::nullopt},
      {"gzip control", test_support::build_debian_package("0.2.0", 2000, "gzip"), std::nullopt},
      {"zstd control", test_support::build_debian_package("0.2.0", 2000, "zstd"), std::nullopt},
      {"plain control", test_support::build_debian_package("0.2.0", 2000, "none"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.2.0", c.package, key().sign(c.package));
    auto b = backend();
    Result<std::string, UpdateErrorKind> outcome = make_err(UpdateErrorKind::Network);
    download(*b, std::get<UpdateOffer>(b->check(abort)), &outcome);
    if (!c.refusal) {
      EXPECT_TRUE(outcome);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), *c.refusal);
    // Unlike a package whose signature fails after an earlier good download, nothing was verified
    // before here, so neither release nor package may be left.
    EXPECT_FALSE(b->has_cached_release() || b->has_package());
    EXPECT_EQ(b->install().error(), UpdateErrorKind::PrepareFailed);
    EXPECT_TRUE(installer->installed.empty());
  }
}

TEST_F(BackendFixture, DownloadAndInstallNeedWhatTheStepBeforeLeft) {
  publish("0.2.0", kPackage, key().sign(kPackage));
  auto b = backend();
  Result<std::string, UpdateErrorKind> outcome = make_err(UpdateErrorKind::Network);
  // An offer built by hand, with no check before it, is refused before anything is sent to the
  // server.
  download(*b, UpdateOffer{"0.2.0", server.origin() + "/pkg.deb", true}, &outcome);
  EXPECT_EQ(outcome.error(), UpdateErrorKind::PrepareFailed);
  EXPECT_TRUE(server.targets().empty());

  const auto offer = std::get<UpdateOffer>(b->check(abort));
  // The URL does not match the trusted host, so the offer is refused. The cached release survives
  // this, in contrast to a download that fails later.
  download(*b, UpdateOffer{"0.2.0", "https://localhost/pkg.deb", true}, &outcome);
  EXPECT_EQ(outcome.error(), UpdateErrorKind::UntrustedSource);
  EXPECT_TRUE(b->has_cached_release());

  // Install before any download: nothing is run and the release is gone.
  EXPECT_EQ(b->install().error(), UpdateErrorKind::PrepareFailed);
  EXPECT_FALSE(b->has_cached_release());
  EXPECT_EQ(hook_calls, 0);
  EXPECT_TRUE(installer->installed.empty());

  // The install attempt above dropped the release, so a new check is needed before downloading
  // again. The earlier offer can be reused because the manifest has not changed.
  installer->fail = true;
  (void)b->check(abort);
  download(*b, offer, &outcome);
  EXPECT_EQ(b->install().error(), UpdateErrorKind::PrepareFailed);
  // A failing installer also clears both, so install cannot simply be repeated with the same
  // package.
  EXPECT_FALSE(b->has_cached_release() || b->has_package());
}

TEST_F(BackendFixture, ADownloadAbortedByItsCallerLeavesNoReleaseBehind) {
  publish("0.2.0", kPackage, key().sign(kPackage));
  auto b = backend();
  const auto offer = std::get<UpdateOffer>(b->check(abort));
  // Set after the check, which reads the same flag and has to finish normally to give an offer.
  abort.store(true);
  Result<std::string, UpdateErrorKind> outcome = make_err(UpdateErrorKind::Network);
  download(*b, offer, &outcome);
  // An abort has no error kind of its own here; it is reported like a failed transfer.
  EXPECT_EQ(outcome.error(), UpdateErrorKind::SignatureInvalid);
  EXPECT_FALSE(b->has_cached_release() || b->has_package());
}

TEST_F(BackendFixture, ChunkedPackageWithoutLengthReportsNoProgressButVerifies) {
  publish("0.2.0", kPackage, key().sign(kPackage));
  auto chunked = ScriptedHttpsReply::ok(kPackage);
  // A chunked reply carries no Content-Length, so there is no total to work out a percentage from.
  // The progress callback must then stay silent and not report a guess.
  chunked.chunked = true;
  server.route("/pkg.deb", chunked);
  auto b = backend();
  Result<std::string, UpdateErrorKind> outcome = make_err(UpdateErrorKind::Network);
  const auto progress = download(*b, std::get<UpdateOffer>(b->check(abort)), &outcome);
  EXPECT_TRUE(outcome);
  EXPECT_TRUE(progress.empty());
}

TEST(DownloadPercent, RoundsDownCapsAndNeverOverflows) {
  EXPECT_EQ(download_percent(50, 200), 25);
  // 199 of 200 is 99.5 percent and rounds down, so 100 does not appear before the last byte.
  EXPECT_EQ(download_percent(199, 200), 99);
  // More bytes than announced would give 150, which is capped.
  EXPECT_EQ(download_percent(300, 200), 100);
  EXPECT_EQ(download_percent(UINT64_MAX, UINT64_MAX), 100);
  // Multiplying by 100 first would overflow 64 bits. Half of the odd maximum, rounded down, is
  // just under 50 percent, so the exact answer is 49.
  EXPECT_EQ(download_percent(UINT64_MAX / 2, UINT64_MAX), 49);
}

TEST(ReadContentLength, AcceptsDigitsWithOneOptionalPlus) {
  EXPECT_EQ(read_content_length("200"), 200u);
  EXPECT_EQ(read_content_length("+200"), 200u);
  // The last value is 2^64, one more than 64 bits can hold, and must be refused instead of
  // wrapping to 0. A second sign, a leading space and a trailing letter are refused as well.
  for (const char* bad : {"", "+", "++2", "-2", "2x", " 2", "18446744073709551616"}) {
    EXPECT_FALSE(read_content_length(bad)) << bad;
  }
}

TEST(CommandPackageInstaller, RunsTheCommandWithAPrivateCopyOfThePackage) {
  test_support::TempDir dir;
  const auto script = dir.path() / "fake-installer";
  const auto copy = dir.path() / "installed";
  // The script notes the mode of its first argument and copies the file, because the original is
  // gone once install returns and could not be examined then.
  test_support::write_whole_file(script, "#!/bin/sh\nstat -c %a \"$1\" > \"" + (dir.path() / "mode").string() +
                                             "\"\ncp \"$1\" \"" + copy.string() + "\"\nexit ${FAKE_EXIT:-0}\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  int ended = 0;
  // The package path is appended after the script's name, so the script sees it as $1.
  CommandPackageInstaller installer({"/bin/sh", script.string()}, ".deb", [&] { ++ended; });
  EXPECT_TRUE(installer.install("0.2.0", kPackage));
  EXPECT_EQ(test_support::read_whole_file(copy), kPackage);
  EXPECT_EQ(test_support::read_whole_file(dir.path() / "mode"), "600\n");
  EXPECT_EQ(ended, 1);

  // With sh -c, the word after the script text becomes $0, so the package path is again $1. The
  // shell starts properly and exits with 3, whereas the next installer cannot be started at all.
  CommandPackageInstaller failing({"/bin/sh", "-c", "exit 3", "installer"}, ".deb", [&] { ++ended; });
  EXPECT_FALSE(failing.install("0.2.0", kPackage));
  CommandPackageInstaller missing({"/nonexistent/installer"}, ".deb", [&] { ++ended; });
  EXPECT_FALSE(missing.install("0.2.0", kPackage));
  // Still one from the successful run: neither failure may call the hook.
  EXPECT_EQ(ended, 1);
}

// How the installer's run ended decides what the update reports; the
// package it was handed exists, private, only while it runs.
TEST(CommandPackageInstaller, ReportsEachWayTheInstallerRunEnds) {
  struct Case {
    std::string name;
    // Either the way the child ended or the reason it could not be started.
    std::variant<platform::ExitStatus, platform::SpawnError> run;
    std::string expected_error;  // empty: success
  };
  // The spawn error's own message is shorter than the text expected for it, which shows that a
  // Start failure is described from its error number. The killed case has no exit code, only a
  // signal.
  const Case cases[] = {
      {"succeeds", platform::ExitStatus{0, 0}, ""},
      {"fails", platform::ExitStatus{3, 0}, "the installer exited with status 3"},
      {"killed", platform::ExitStatus{std::nullopt, SIGKILL}, "the installer was ended by a signal"},
      {"missing", platform::SpawnError{platform::SpawnError::Kind::Start, "start pkexec: No such file", ENOENT},
       "cannot start the installer: No such file or directory"},
  };
  for (const auto& c : cases) {
    platform::ScriptedProcessSpawner spawner;
    std::filesystem::path handed;
    std::string seen_mode;
    if (auto* exit = std::get_if<platform::ExitStatus>(&c.run)) {
      // The callback looks at the package during the scripted run, since the file is removed
      // before install returns.
      spawner.script({"", "", *exit, [&](const platform::SpawnOptions& options) {
                        handed = options.argv.back();
                        seen_mode = std::to_string(static_cast<unsigned>(std::filesystem::status(handed).permissions()));
                        EXPECT_EQ(test_support::read_whole_file(handed), kPackage) << c.name;
                      }});
    } else {
      spawner.script_failure(std::get<platform::SpawnError>(c.run));
    }
    int ended = 0;
    CommandPackageInstaller installer({"pkexec", "apt-get", "install", "-y"}, ".deb", [&] { ++ended; }, spawner);
    auto installed = installer.install("0.2.0", kPackage);
    EXPECT_EQ(installed.ok() ? "" : installed.error(), c.expected_error) << c.name;
    // The hook must run exactly once on success and not at all otherwise.
    EXPECT_EQ(ended, c.expected_error.empty() ? 1 : 0) << c.name;

    ASSERT_EQ(spawner.spawned().size(), 1u) << c.name;
    const std::vector<platform::SpawnOptions> spawned = spawner.spawned();
    const platform::SpawnOptions& options = spawned[0];
    // The last argument is left out because the folder's name is random; its file name is compared
    // separately.
    EXPECT_EQ(std::vector<std::string>(options.argv.begin(), options.argv.end() - 1),
              (std::vector<std::string>{"pkexec", "apt-get", "install", "-y"}));
    EXPECT_EQ(std::filesystem::path(options.argv.back()).filename(), "ombrix-0.2.0.deb") << c.name;
    // The installer runs as if started from here: nothing of ours is reset.
    EXPECT_TRUE(options.search_path && !options.own_process_group && !options.reset_signals &&
                !options.close_other_fds && !options.parent_death_signal && !options.environment)
        << c.name;
    EXPECT_EQ(options.stdout_stream, platform::ChildStream::inherit) << c.name;
    // Stays empty when the spawn was scripted to fail, as the callback did not run and there is no
    // path to examine.
    if (!handed.empty()) {
      // Both sides are the permission bits written as a decimal number: owner read and write,
      // octal 600, is "384".
      EXPECT_EQ(seen_mode, std::to_string(static_cast<unsigned>(std::filesystem::perms::owner_read |
                                                                std::filesystem::perms::owner_write)));
      // Checks the parent folder and not just the file, so an empty folder left behind would fail
      // too.
      EXPECT_FALSE(std::filesystem::exists(handed.parent_path())) << c.name << ": the private folder stays";
    }
  }
}

}  // namespace
}  // namespace ombrix::updates
