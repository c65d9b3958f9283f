#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "platform/credentials/credential_store.h"
#include "platform/credentials/in_memory_credential_store.h"

namespace ombrix::platform {
namespace {

// The same behaviour is asked of every store, real or not.
void expect_slot_behaviour(CredentialStore& store) {
  const std::string service = "ombrix-test.credentials";
  ASSERT_TRUE(store.remove(service, "acct").ok());

  auto missing = store.read(service, "acct");
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());

  // Bytes are returned exactly: trailing newline, spaces, non-ASCII text.
  const std::string secret = "tok en\xE4\xB8\xAD\n";
  ASSERT_TRUE(store.write(service, "acct", secret).ok());
  ASSERT_TRUE(store.write(service, "acct-2", "other").ok());
  auto read = store.read(service, "acct");
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, secret);

  // A write replaces the slot rather than adding a second entry.
  ASSERT_TRUE(store.write(service, "acct", "replaced").ok());
  EXPECT_EQ(*store.read(service, "acct").value(), "replaced");

  // Slots of other services with the same account are distinct.
  ASSERT_TRUE(store.write("ombrix-test.elsewhere", "acct", "foreign").ok());
  EXPECT_EQ(*store.read(service, "acct").value(), "replaced");

  ASSERT_TRUE(store.remove(service, "acct").ok());
  EXPECT_FALSE(store.read(service, "acct").value().has_value());
  EXPECT_EQ(*store.read(service, "acct-2").value(), "other");
  EXPECT_EQ(*store.read("ombrix-test.elsewhere", "acct").value(), "foreign");
  // Removing an empty slot is not an error.
  EXPECT_TRUE(store.remove(service, "acct").ok());
  ASSERT_TRUE(store.remove(service, "acct-2").ok());
  ASSERT_TRUE(store.remove("ombrix-test.elsewhere", "acct").ok());
}

TEST(InMemoryCredentialStore, KeepsSlotsApart) {
  InMemoryCredentialStore store;
  expect_slot_behaviour(store);
  EXPECT_EQ(store.entry_count(), 0u);
}

TEST(InMemoryCredentialStore, UnavailableFailsEveryOperation) {
  InMemoryCredentialStore store;
  ASSERT_TRUE(store.write("s", "a", "x").ok());
  store.set_unavailable(true);
  auto read = store.read("s", "a");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, CredentialStoreErrorKind::unavailable);
  EXPECT_FALSE(store.write("s", "a", "y").ok());
  EXPECT_FALSE(store.remove("s", "a").ok());
  store.set_unavailable(false);
  EXPECT_EQ(*store.read("s", "a").value(), "x");
}

// The Secret Service cases run in a child of this program started inside a
// private session bus, so they neither need nor touch the user's keyring.
// Answers the child's output; a filter that ran nothing must not pass.
std::string run_child_cases(const std::string& filter, const std::string& bus_setup) {
  const std::string command = "OMBRIX_CREDENTIAL_CHILD=1 timeout 60 dbus-run-session -- sh -c '" +
                              bus_setup + " exec /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_also_run_disabled_tests --gtest_filter=" + filter +
                              "' 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  pclose(pipe);
  return output;
}

constexpr std::string_view child_passed = "[  PASSED  ] 1 test.";

TEST(SecretServiceStore, StoresSlotsInARealKeyring) {
  // The daemon creates and unlocks a login keyring (the default collection)
  // from the password on its input, inside a data folder of the test's own.
  // It may return before it owns the Secret Service name; a child asking
  // then would make the bus start a second, locked daemon that can only
  // fail by prompting, so the child waits until the name has its owner.
  std::string data_home = (std::filesystem::temp_directory_path() / "ombrix-keyring-XXXXXX").string();
  ASSERT_NE(mkdtemp(data_home.data()), nullptr);
  const std::string keyring =
      "export XDG_DATA_HOME=" + data_home +
      "; printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1;"
      " for i in $(seq 200); do dbus-send --session --print-reply --dest=org.freedesktop.DBus"
      " /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets"
      " 2>/dev/null | grep -q true && break; sleep 0.05; done;";
  const std::string output = run_child_cases("SecretServiceChild.DISABLED_RealKeyring", keyring);
  EXPECT_NE(output.find(child_passed), std::string::npos) << output;
  std::filesystem::remove_all(data_home);
}

TEST(SecretServiceStore, NoServiceOnTheBusIsUnavailable) {
  // A bus with no Secret Service, and with activation unable to start one.
  const std::string output = run_child_cases("SecretServiceChild.DISABLED_NoService",
                                             "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
  EXPECT_NE(output.find(child_passed), std::string::npos) << output;
}

TEST(SecretServiceChild, DISABLED_RealKeyring) {
  ASSERT_NE(std::getenv("OMBRIX_CREDENTIAL_CHILD"), nullptr);
  auto store = open_secret_service_store();
  ASSERT_TRUE(store.ok()) << store.error().message;
  expect_slot_behaviour(**store);
}

TEST(SecretServiceChild, DISABLED_NoService) {
  ASSERT_NE(std::getenv("OMBRIX_CREDENTIAL_CHILD"), nullptr);
  auto store = open_secret_service_store();
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind, CredentialStoreErrorKind::unavailable);
}

}  // namespace
}  // namespace ombrix::platform
