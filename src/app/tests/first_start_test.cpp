// The first start of a data root: what a crash at any instant leaves, and
// who may read what it creates.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/diagnostics_setup.h"
#include "domain/domain_db.h"
#include "domain/storage_layout.h"
#include "domain/tests/domain_db_test_support.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::test::domain_chain;
using test_support::TempDir;

bool folder_has_entries(const fs::path& folder) {
  std::error_code ec;
  return fs::directory_iterator(folder, ec) != fs::directory_iterator();
}

// Forks a first start on `root`, waits until its first file appears, lets it
// run `delay` longer and kills it.
void kill_first_start_after(const fs::path& root, std::chrono::microseconds delay) {
  const fs::path domain = domain::StorageLayout::under(root).domain_dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(domain::run_domain_migrations(root) ? 0 : 1);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!folder_has_entries(domain) && std::chrono::steady_clock::now() < give_up) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(FirstStart, AKillAtAnyInstantLeavesNoDatabaseOrACompleteOne) {
  const std::vector<std::chrono::microseconds> delays = {0us, 300us, 1ms, 3ms, 8ms, 20ms, 50ms, 120ms};
  const auto total = static_cast<std::uint32_t>(domain_chain().size());
  for (const auto delay : delays) {
    SCOPED_TRACE("killed " + std::to_string(delay.count()) + " us after the first file appeared");
    TempDir root;
    kill_first_start_after(root.path(), delay);
    const fs::path db = domain::StorageLayout::under(root.path()).domain_db;
    if (fs::exists(db)) {
      auto found = domain::preflight_database(db, domain_chain());
      ASSERT_TRUE(found);
      EXPECT_EQ(found->kind, domain::PreflightOutcome::Kind::Accepted);
      EXPECT_EQ(found->history_len, total);
    }
    // And the next start succeeds, with nothing of the killed one left over.
    auto restarted = domain::run_domain_migrations(root.path());
    ASSERT_TRUE(restarted) << domain::domain_db_error_name(restarted.error());
    EXPECT_EQ(restarted->history_len, total);
    for (const auto& entry : fs::directory_iterator(domain::StorageLayout::under(root.path()).domain_dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".building-"), std::string::npos) << entry.path();
    }
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

TEST(FirstStart, TheDataRootAndEverythingItCreatesArePrivate) {
  const mode_t previous_umask = ::umask(022);
  TempDir home;
  const fs::path root = home.path() / "com.tolv.ombrix";
  // The runtime log, opened before the start, may already have made folders
  // open to everyone.
  fs::create_directories(root / "domain" / "logs");
  fs::permissions(root, fs::perms(0755));
  fs::permissions(root / "domain", fs::perms(0755));
  const domain::StorageLayout layout = domain::StorageLayout::under(root);
  ASSERT_TRUE(domain::run_domain_migrations(root));
  ASSERT_TRUE(diagnostics::open_diagnostics_database(layout.diagnostics_db));
  ::umask(previous_umask);

  for (const fs::path& folder : {root, layout.domain_dir, domain::runtime_log_folder(root), root / "integrations",
                                 layout.spreadsheet_snapshots_dir, layout.docs_store_dir}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(layout.domain_db), 0600u);
  EXPECT_EQ(mode_of(layout.diagnostics_db), 0600u);
}

}  // namespace
}  // namespace ombrix::app
