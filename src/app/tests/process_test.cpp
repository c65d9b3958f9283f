// The real `ombrix` program on the fixed ports, driven by `ombrix invoke`.

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/http_client.h"
#include "test_support/ombrix_process.h"

namespace {

using ombrix::test_support::OmbrixProcess;

TEST(OmbrixProcessTest, ServesPausesResumesAndStopsInOrder) {
  OmbrixProcess ombrix;
  ASSERT_TRUE(ombrix.ready()) << ombrix.skip_reason();
  // The whole body is compared, so field order and spacing count too. A fresh start reports
  // ready-locked, the state that goes with a disabled AI connection.
  EXPECT_EQ(ombrix::test_support::http_get(17688, "/health").body,
            R"({"status":"ok","runtimeState":"ready-locked"})");
  EXPECT_EQ(ombrix::test_support::http_get(17689, "/health").status, 200);

  // The newline sits in an ordinary literal, since a raw string would keep the backslash and the n
  // as two characters; the compiler joins both pieces.
  EXPECT_EQ(OmbrixProcess::cli("invoke runtime_pause").out,
            R"({"state":"paused","aiConnectionEnabled":false,"bindAddress":"127.0.0.1:17688"})" "\n");
  // Pausing twice is refused with status 1 and leaves the runtime paused.
  EXPECT_EQ(OmbrixProcess::cli("invoke runtime_pause").status, 1);
  // Enabling is accepted while paused. The resume below then lands in ready, not ready-locked.
  EXPECT_EQ(OmbrixProcess::cli("invoke ai_connection_enable '{\"input\":{\"enabled\":true}}'").out,
            R"({"enabled":true,"persisted":true})" "\n");
  EXPECT_EQ(OmbrixProcess::cli("invoke runtime_resume").out,
            R"({"state":"ready","aiConnectionEnabled":true,"bindAddress":"127.0.0.1:17688"})" "\n");
  EXPECT_EQ(OmbrixProcess::cli("invoke onboarding_set_state '{\"input\":{\"state\":\"skipped\"}}'").out,
            R"({"state":"skipped"})" "\n");
  // The version is part of the exact match, so changing the product version means changing this
  // text.
  EXPECT_EQ(OmbrixProcess::cli("invoke settings_read").out,
            R"({"productVersion":"0.1.9","aiConnectionEnabled":true,"dataLocationLabel":"linux_xdg_data",)"
            R"("storageHealthy":true,"documentsStorageHealthy":true,"integrationState":"ready"})" "\n");
  EXPECT_EQ(OmbrixProcess::cli("invoke ai_connection_disable '{\"input\":{\"enabled\":false}}'").out,
            R"({"enabled":false,"persisted":true})" "\n");
  // Disabling locks the running program again, with no pause in between.
  EXPECT_EQ(OmbrixProcess::cli("invoke runtime_status").out,
            R"({"state":"ready-locked","aiConnectionEnabled":false,"bindAddress":"127.0.0.1:17688"})" "\n");
  EXPECT_EQ(OmbrixProcess::cli("invoke no_such_command").status, 1);

  // A second launch hands over to this one and ends at once.
  EXPECT_EQ(OmbrixProcess::cli("").status, 0);

  ::kill(ombrix.pid(), SIGINT);
  // The wait has to come before the port and log checks, which look at what the ended process left
  // behind.
  EXPECT_EQ(ombrix.wait_exit(), 0);
  EXPECT_TRUE(ombrix::test_support::loopback_port_free(17688));
  std::ifstream log(ombrix.data_root() / "domain" / "logs" / "runtime.log");
  std::string first_line;
  std::getline(log, first_line);
  EXPECT_NE(first_line.find(R"("event_code":"app_startup_begin")"), std::string::npos) << first_line;
}

TEST(OmbrixProcessTest, DesktopRequestExitEndsWithCodeZero) {
  OmbrixProcess ombrix;
  ASSERT_TRUE(ombrix.ready()) << ombrix.skip_reason();
  // The caller still gets its full reply, a JSON null, before the program ends.
  EXPECT_EQ(OmbrixProcess::cli("invoke desktop_request_exit").out, "null\n");
  EXPECT_EQ(ombrix.wait_exit(), 0);
}

}  // namespace
