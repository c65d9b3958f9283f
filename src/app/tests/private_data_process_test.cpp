// The data folder through the real program started under a permissive
// umask: after a session that touched the domain database, diagnostics,
// logs, workbooks, client tokens and the knowledge base, no entry in it is
// open to group or others, and the temporaries a killed save left behind are
// gone.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/invoke_cli.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::test_support::kOmbrixProgram;
using ombrix::test_support::OmbrixProcess;
using ombrix::test_support::run_command_line;

using ombrix::test_support::invoke_input;

void write_file(const fs::path& path, const std::string& bytes, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// Every entry below `root` (links left out) whose mode lets group or others in.
std::vector<std::string> open_entries(const fs::path& root) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    if ((info.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
      found.push_back(it->path().lexically_relative(root).string() + " " + mode);
    }
  }
  return found;
}

TEST(PrivateDataProcess, NothingInTheDataFolderIsOpenToOthersAfterASession) {
  const mode_t previous_umask = ::umask(022);
  const fs::path stale_workbook_temp = fs::path("integrations/sheets/brisko/wb-old/.xlsx-killed.tmp.xlsx");
  const fs::path stale_atomic_temp = fs::path("integrations/docs/brisko/doc-old/state.json.tmp-0123456789abcdef");
  const fs::path old_file = fs::path("knowledge/old-notes.json");
  // Swept after the start serves.
  const fs::path old_staged_copy = fs::path("knowledge/staging/0b7e6d1c-5f2a-4c4e-9d1a-3f0e2b7c9a11");
  OmbrixProcess app(std::nullopt, [&](const fs::path& root) {
    // What an earlier version and a save killed mid-way left behind.
    write_file(root / stale_workbook_temp, "partial", fs::perms(0644));
    write_file(root / stale_atomic_temp, "partial", fs::perms(0644));
    write_file(root / old_file, "{}", fs::perms(0644));
    write_file(root / old_staged_copy, "an earlier import", fs::perms(0644));
    fs::permissions(root / old_staged_copy.parent_path(), fs::perms(0755));
    fs::permissions(root / "knowledge", fs::perms(0755));
  });
  ::umask(previous_umask);
  ASSERT_TRUE(app.ready()) << app.skip_reason();

  EXPECT_TRUE(invoke_input("ai_connection_enable", {{"enabled", true}}).is_object());
  EXPECT_TRUE(invoke_input("workbook_create", {{"displayName", "预算"}}).contains("workbook"));
  EXPECT_TRUE(invoke_input("client_token_create", {{"displayName", "Local"}}).contains("plaintextToken"));
  const fs::path note = app.home() / "note.txt";
  std::ofstream(note) << "private notes\n";
  const json added = invoke_input("knowledge_add_files", json::object(), "--pick '" + note.string() + "'");
  EXPECT_EQ(added["files"][0]["accepted"], true) << added;
  // The import runs on; give it a moment to create its folders and stores.
  for (int i = 0; i < 100 && !fs::exists(app.data_root() / "knowledge"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  EXPECT_FALSE(fs::exists(app.data_root() / stale_workbook_temp));
  EXPECT_FALSE(fs::exists(app.data_root() / stale_atomic_temp));
  EXPECT_TRUE(fs::exists(app.data_root() / old_file)) << "only temporaries of saves are removed";
  EXPECT_TRUE(fs::exists(app.data_root() / "domain" / "logs" / "runtime.log"));
  EXPECT_EQ(open_entries(app.data_root()), std::vector<std::string>{});
}

}  // namespace
