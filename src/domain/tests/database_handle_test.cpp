// The handle every subsystem takes its domain database connections from:
// one connection per holder at a time, reused only while it is sound, and
// the handle alive for as long as anything holds one of its connections.

#include "domain/database_handle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "domain/storage_layout.h"
#include "domain/tests/unopenable_paths.h"
#include "test_support/temp_dir.h"

namespace ombrix::domain {
namespace {

namespace fs = std::filesystem;

struct MigratedRoot {
  test_support::TempDir root;
  fs::path db;

  MigratedRoot() {
    EXPECT_TRUE(run_domain_migrations(root.path()));
    db = StorageLayout::under(root.path()).domain_db;
    auto connection = open_existing_connection(db);
    EXPECT_TRUE(connection && connection->exec("CREATE TABLE probe (owner TEXT NOT NULL)"));
  }
};

DatabaseHandle::Lease lease_of(DatabaseHandle& handle) {
  auto lease = handle.acquire();
  if (!lease) throw std::runtime_error("no connection: " + lease.error().message);
  return std::move(lease).value();
}

std::int64_t count_rows(sqlite::Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().message);
  auto row = statement->step();
  if (!row || !*row) throw std::runtime_error("no row for " + sql);
  return statement->column_int64(0);
}

TEST(DatabaseHandle, RefusesAnythingButAnExistingFileAndCreatesNothing) {
  const test::UnopenablePaths paths;
  for (const test::UnopenablePath& c : paths.cases()) {
    SCOPED_TRACE(c.what);
    auto handle = DatabaseHandle::at(c.path);
    auto lease = handle->acquire();
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), DomainDbError::Io);
    EXPECT_NE(lease.error().message.find(c.path.string()), std::string::npos) << lease.error().message;
  }
  paths.expect_nothing_created();
}

// Two users on two threads, both holding a connection at the same time
// (the diagnostics writer beside a query, the OAuth activity writer beside
// a token exchange): each has its own, and both write at once.
TEST(DatabaseHandle, UsersOnTwoThreadsHoldDistinctConnectionsAtOnce) {
  MigratedRoot fixture;
  auto handle = DatabaseHandle::at(fixture.db);
  std::latch both_hold(2);
  std::vector<const sqlite3*> seen(2, nullptr);
  std::vector<bool> wrote(2, false);
  std::vector<std::thread> users;
  for (int k = 0; k < 2; ++k) {
    users.emplace_back([&, k] {
      auto lease = handle->acquire();
      if (!lease) return;
      seen[k] = (*lease)->raw();
      both_hold.arrive_and_wait();  // neither lease ends before both exist
      auto insert = (*lease)->prepare("INSERT INTO probe (owner) VALUES (?1)");
      wrote[k] = insert && insert->bind_text(1, "user " + std::to_string(k)) && insert->run();
    });
  }
  for (auto& user : users) user.join();
  ASSERT_NE(seen[0], nullptr);
  ASSERT_NE(seen[1], nullptr);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_TRUE(wrote[0]);
  EXPECT_TRUE(wrote[1]);
  EXPECT_EQ(handle->idle_count(), 2u);

  // Both went back to the pool, and the next holder gets one of them.
  auto next = lease_of(*handle);
  EXPECT_TRUE(next->raw() == seen[0] || next->raw() == seen[1]);
  EXPECT_EQ(count_rows(*next, "SELECT count(*) FROM probe"), 2);
  EXPECT_EQ(count_rows(*next, "PRAGMA foreign_keys"), 1);
}

TEST(DatabaseHandle, ATransactionLeftOpenNeverReachesTheNextHolder) {
  MigratedRoot fixture;
  auto handle = DatabaseHandle::at(fixture.db);
  const sqlite3* first = nullptr;
  {
    auto lease = lease_of(*handle);
    first = lease->raw();
    ASSERT_TRUE(lease->exec("BEGIN IMMEDIATE; INSERT INTO probe (owner) VALUES ('abandoned')"));
  }
  auto again = lease_of(*handle);
  EXPECT_EQ(again->raw(), first);
  EXPECT_FALSE(again->in_transaction());
  EXPECT_EQ(count_rows(*again, "SELECT count(*) FROM probe"), 0);
  // The write lock went with the transaction: another connection writes.
  auto other = open_existing_connection(fixture.db);
  ASSERT_TRUE(other);
  other->set_busy_timeout(std::chrono::milliseconds(0));
  EXPECT_TRUE(other->exec("INSERT INTO probe (owner) VALUES ('other')"));
}

TEST(DatabaseHandle, ALeaseKeepsTheHandleAliveAfterItsLastHolder) {
  MigratedRoot fixture;
  auto handle = DatabaseHandle::at(fixture.db);
  std::weak_ptr<DatabaseHandle> watched = handle;
  std::optional<DatabaseHandle::Lease> lease(lease_of(*handle));
  handle.reset();
  ASSERT_FALSE(watched.expired());
  {
    // Still usable: the connection and its statement cache are the handle's.
    auto cached = lease->cached("SELECT count(*) FROM probe");
    ASSERT_TRUE(cached);
    auto row = cached->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(cached->column_int64(0), 0);
  }
  lease.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(DatabaseHandle, AFileRemovedOrReplacedIsNeverReachedThroughAPooledConnection) {
  MigratedRoot fixture;
  auto handle = DatabaseHandle::at(fixture.db);
  { auto lease = lease_of(*handle); }
  ASSERT_EQ(handle->idle_count(), 1u);

  // Removed: refused as if nothing had been opened before, nothing created.
  const fs::path kept = fixture.root.path() / "kept.sqlite";
  fs::rename(fixture.db, kept);
  auto refused = handle->acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DomainDbError::Io);
  EXPECT_FALSE(fs::exists(fixture.db));

  // Replaced by another file: the new file is read, not the one the idle
  // connection was opened on.
  fs::copy_file(kept, fixture.db);
  {
    auto connection = open_existing_connection(fixture.db);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec("INSERT INTO probe (owner) VALUES ('replacement')"));
  }
  auto fresh = lease_of(*handle);
  EXPECT_EQ(count_rows(*fresh, "SELECT count(*) FROM probe"), 1);
}

TEST(DatabaseHandle, ThePoolKeepsAFewIdleConnectionsAndNoDiscardedOne) {
  MigratedRoot fixture;
  auto handle = DatabaseHandle::at(fixture.db);
  {
    std::vector<DatabaseHandle::Lease> many;
    for (std::size_t i = 0; i < DatabaseHandle::kMaxIdle + 2; ++i) many.push_back(lease_of(*handle));
  }
  EXPECT_EQ(handle->idle_count(), DatabaseHandle::kMaxIdle);

  const sqlite3* discarded = nullptr;
  {
    std::vector<DatabaseHandle::Lease> all;
    for (std::size_t i = 0; i < DatabaseHandle::kMaxIdle; ++i) all.push_back(lease_of(*handle));
    EXPECT_EQ(handle->idle_count(), 0u);
    discarded = all.front()->raw();
    all.front().discard();
  }
  EXPECT_EQ(handle->idle_count(), DatabaseHandle::kMaxIdle - 1);
  std::vector<DatabaseHandle::Lease> again;
  for (std::size_t i = 0; i < DatabaseHandle::kMaxIdle - 1; ++i) {
    again.push_back(lease_of(*handle));
    EXPECT_NE(again.back()->raw(), discarded);
  }
}

}  // namespace
}  // namespace ombrix::domain
