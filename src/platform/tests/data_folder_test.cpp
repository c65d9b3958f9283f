/*
 * Sets HOME and XDG_DATA_HOME to each pair in a table and checks the folder that user_data_root()
 * picks, or the reason that no_data_root_reason() gives when there is none.
 */
#include "platform/data_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ombrix::platform {
namespace {

// Sets a variable, or unsets it for nullptr.
void put(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

// Each case runs in its own process under CTest, so changing the environment
// here cannot leak into other tests.
TEST(DataFolder, AbsoluteXdgDataHomeThenAbsoluteHomeElseAReasonNamingTheVariable) {
  struct Case {
    const char* home;
    const char* xdg;
    const char* root;    // nullptr: none
    const char* reason;  // empty when there is a root
  };
  // A variable counts only as an absolute path: a relative or empty XDG_DATA_HOME falls through to
  // HOME, and "~" is taken literally as a relative path, not expanded. A relative HOME is quoted
  // in the reason, while an empty one reads the same as an unset one.
  const Case cases[] = {
      {"/home/someone", "/data/xdg", "/data/xdg/com.tolv.ombrix", ""},
      {"/home/someone", "relative/ignored", "/home/someone/.local/share/com.tolv.ombrix", ""},
      {"/home/someone", "", "/home/someone/.local/share/com.tolv.ombrix", ""},
      {"/home/someone", nullptr, "/home/someone/.local/share/com.tolv.ombrix", ""},
      {"relative/home", "/data/xdg", "/data/xdg/com.tolv.ombrix", ""},
      {"relative/home", nullptr, nullptr,
       "HOME is the relative path \"relative/home\" and XDG_DATA_HOME (an absolute path) is not set"},
      {"~", "relative/ignored", nullptr,
       "HOME is the relative path \"~\" and XDG_DATA_HOME (an absolute path) is not set"},
      {nullptr, "relative/ignored", nullptr, "neither XDG_DATA_HOME (an absolute path) nor HOME is set"},
      {"", nullptr, nullptr, "neither XDG_DATA_HOME (an absolute path) nor HOME is set"},
      {nullptr, nullptr, nullptr, "neither XDG_DATA_HOME (an absolute path) nor HOME is set"},
  };
  for (const Case& c : cases) {
    // Both variables are written in each round, so nothing from the case before is left in place.
    put("HOME", c.home);
    put("XDG_DATA_HOME", c.xdg);
    // Tells an unset variable from an empty one, which would look alike when printed.
    const std::string label = std::string("HOME=") + (c.home ? c.home : "(unset)") +
                              " XDG_DATA_HOME=" + (c.xdg ? c.xdg : "(unset)");
    if (c.root) {
      EXPECT_EQ(user_data_root(), std::filesystem::path(c.root)) << label;
    } else {
      EXPECT_EQ(user_data_root(), std::nullopt) << label;
    }
    EXPECT_EQ(no_data_root_reason(), c.reason) << label;
  }
}

}  // namespace
}  // namespace ombrix::platform
