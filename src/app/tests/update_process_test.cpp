// `ombrix invoke app_update_check` and `app_update_install` against a local
// HTTPS update server, with packages signed by the minisign tool and a fake
// installer that keeps what it is given.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support/debian_package.h"
#include "test_support/https_update_server.h"
#include "test_support/ombrix_process.h"
#include "test_support/temp_dir.h"

namespace {

using ombrix::test_support::HttpsUpdateServer;
using ombrix::test_support::MinisignKey;
using ombrix::test_support::OmbrixProcess;
using ombrix::test_support::ScriptedHttpsReply;
using ombrix::test_support::TempDir;
using ombrix::test_support::TestPki;
namespace fs = std::filesystem;

// A real package of the announced version; the program reads its control data.
const std::string kPackage = ombrix::test_support::build_debian_package("0.2.0", 300000);

// The payload is wrapped in plain single quotes with no escaping, so it must not hold a single
// quote itself. With stdin on /dev/null the command meets end of file at once instead of waiting
// for input. A non-zero exit gives an object holding only exitStatus, which callers can compare
// whole; after exit 0 the output must be JSON, or parse throws and the test fails.
nlohmann::json invoke(const std::string& command, const std::string& payload = "{}") {
  const auto outcome = OmbrixProcess::cli("invoke " + command + " '" + payload + "' </dev/null");
  if (outcome.status != 0) return nlohmann::json{{"exitStatus", outcome.status}};
  return nlohmann::json::parse(outcome.out);
}

// Gives each test its own folder, signing key and update server. Those members are built before
// the constructor body runs, so the body can write the server's origin and the public key into the
// config file. A test then starts OmbrixProcess on that file.
class UpdateProcess : public ::testing::Test {
 protected:
  UpdateProcess() {
    // The script copies its first argument to installed(). That file's absence therefore shows
    // that no package was installed, and its bytes show exactly which package was handed over.
    const fs::path script = dir_.path() / "fake-installer";
    ombrix::test_support::write_whole_file(
        script, "#!/bin/sh\ncp \"$1\" \"" + installed().string() + "\"\n");
    nlohmann::json config = {
        {"plugins",
         {{"updater",
           {{"endpoints", {server_.origin() + "/latest.json"}},
            {"pubkey", key_.public_key()},
            {"caFile", TestPki::shared().ca_file().string()},
            {"installerCommand", {"/bin/sh", script.string()}}}}}}};
    ombrix::test_support::write_whole_file(config_file(), config.dump());
  }

  fs::path installed() const { return dir_.path() / "installed.deb"; }
  fs::path config_file() const { return dir_.path() / "updater.json"; }

  // The manifest announces 0.2.0 with the signature of `signed_package`.
  void publish(const std::string& served_package, const std::string& signed_package = kPackage) {
    // The signature is made over signed_package while the URL serves served_package. Passing two
    // different packages gives a manifest that is well formed but whose signature does not fit the
    // download.
    const nlohmann::json manifest = {
        {"version", "0.2.0"},
        {"platforms",
         {{"linux-x86_64-deb", {{"url", server_.origin() + "/ombrix_0.2.0_amd64.deb"},
                                {"signature", key_.sign(signed_package)}}}}}};
    server_.route("/latest.json", ScriptedHttpsReply::ok(manifest.dump()));
    server_.route("/ombrix_0.2.0_amd64.deb", ScriptedHttpsReply::ok(served_package));
  }

  TempDir dir_;
  MinisignKey key_;
  HttpsUpdateServer server_;
};

TEST_F(UpdateProcess, RefusesACrossHostRedirectAndATamperedPackage) {
  // The target keeps the scheme, port and path and names the host localhost, so a refusal here
  // turns on the host alone.
  server_.route("/latest.json", ScriptedHttpsReply::redirect("https://localhost:" + std::to_string(server_.port()) +
                                                             "/latest.json"));
  // The invoke calls below are answered by this running program, so it is started before the first
  // of them and has to live until the last.
  OmbrixProcess ombrix(config_file());
  ASSERT_TRUE(ombrix.ready()) << ombrix.skip_reason();

  auto status = invoke("app_update_check");
  EXPECT_EQ(status["phase"], "failed") << status;
  EXPECT_EQ(status["lastError"]["message"], "无法检查更新") << status;
  // A failed check still counts as a check and leaves its time in the status.
  EXPECT_TRUE(status.contains("lastCheckedAt")) << status;

  std::string tampered = kPackage;
  // Changing one byte keeps the length the same, so only the signature can tell this package from
  // the real one. The check that follows still reports "available", because the mismatch does not
  // show until the install fetches the package.
  tampered[1000] = 'x';
  publish(tampered);
  status = invoke("app_update_check");
  EXPECT_EQ(status["phase"], "available") << status;
  EXPECT_EQ(status["availableVersion"], "0.2.0") << status;
  // A successful check clears the error left by the redirect.
  EXPECT_FALSE(status.contains("lastError")) << status;

  // The intent is matched by letter case: "Install" makes the command exit with 1, while "install"
  // below is accepted.
  EXPECT_EQ(invoke("app_update_install", R"({"input":{"intent":"Install"}})"), nlohmann::json({{"exitStatus", 1}}));
  // The package is refused before anything is stopped: the runtime serves on.
  status = invoke("app_update_install", R"({"input":{"intent":"install"}})");
  // The phase goes back to "available" rather than "failed", so the update can still be tried
  // again.
  EXPECT_EQ(status["phase"], "available") << status;
  EXPECT_EQ(status["lastError"]["message"], "更新签名无效") << status;
  EXPECT_EQ(status["lastError"]["nextStep"], "未安装该更新，应用可继续使用") << status;
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(invoke("runtime_status").value("state", "").starts_with("ready"));

  // A correctly signed older package announced as 0.2.0 is a rollback.
  const std::string older = ombrix::test_support::build_debian_package("0.0.1", 3000);
  // Given as both arguments, the older package matches its signature. The refusal then has to come
  // from comparing its own version, 0.0.1, with the announced 0.2.0, and it carries a different
  // message from the signature failure above.
  publish(older, older);
  ASSERT_EQ(invoke("app_update_check")["phase"], "available");
  status = invoke("app_update_install", R"({"input":{"intent":"install"}})");
  EXPECT_EQ(status["lastError"]["message"], "更新清单无效") << status;
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(invoke("runtime_status").value("state", "").starts_with("ready"));
}

TEST_F(UpdateProcess, InstallsAVerifiedPackageThroughTheInstallerAndExits) {
  publish(kPackage);
  OmbrixProcess ombrix(config_file());
  ASSERT_TRUE(ombrix.ready()) << ombrix.skip_reason();

  auto status = invoke("app_update_check");
  ASSERT_EQ(status["phase"], "available") << status;
  // Dismissing records the version but does not block it: the install request that follows still
  // goes through.
  EXPECT_EQ(invoke("app_update_install", R"({"input":{"intent":"dismiss"}})")["dismissedVersion"], "0.2.0");

  status = invoke("app_update_install", R"({"input":{"intent":"install"}})");
  // The answer races the exit that follows a successful installer.
  if (!status.contains("exitStatus")) {
    EXPECT_EQ(status["phase"], "installing") << status;
  }
  // Waiting for the exit comes before looking at the file, because the program exits only after
  // the installer has succeeded. By then the copy is complete and can be compared byte for byte.
  EXPECT_EQ(ombrix.wait_exit(), 0);
  ASSERT_TRUE(fs::exists(installed()));
  EXPECT_EQ(ombrix::test_support::read_whole_file(installed()), kPackage);
}

}  // namespace
