// The grants' last activity: noted in memory by every authenticated
// request, written later by the activity writer, and never lost on a clean
// close.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "oauth/tests/store_test_support.h"

namespace ombrix::oauth {
namespace {

using namespace std::chrono_literals;
using testing::MigratedCopy;

constexpr std::int64_t kT0 = 1'800'000'000'000;

std::shared_ptr<SqliteOAuthStore> open_store(const MigratedCopy& db, std::chrono::milliseconds interval) {
  auto opened = SqliteOAuthStore::open(domain::DatabaseHandle::at(db.path), {}, os_random_source(), interval);
  if (!opened) throw std::runtime_error("store did not open");
  return std::move(opened).value();
}

IssuedTokens authorise(SqliteOAuthStore& store, std::int64_t now) {
  auto code = store.issue_code(testing::code_record(now), now);
  if (!code) throw std::runtime_error("code not issued");
  auto issued = store.exchange_code(*code, testing::accept_code(), now);
  if (!issued) throw std::runtime_error("code not exchanged");
  return std::move(issued).value();
}

// Changes whenever another connection commits to the database file.
std::int64_t data_version(sqlite::Connection& observer) {
  auto statement = observer.prepare("PRAGMA data_version");
  if (!statement) throw std::runtime_error("no data_version");
  auto row = statement->step();
  if (!row || !*row) throw std::runtime_error("no data_version row");
  return statement->column_int64(0);
}

// The request path of an authorised call commits nothing: the database file
// is not written at all (so nothing is synced) however many requests come,
// while the listing already shows the newest activity. Writing it is the
// activity writer's job, and a store that closes cleanly writes it.
TEST(GrantActivity, AuthenticationWritesNothingAndTheActivityIsWrittenLater) {
  MigratedCopy db;
  auto store = open_store(db, std::chrono::hours(1));
  const IssuedTokens issued = authorise(*store, kT0);
  sqlite::Connection observer = db.open();
  const std::int64_t before = data_version(observer);

  for (std::int64_t i = 1; i <= 50; ++i) {
    auto grant = store->authenticate_access(issued.access_token, kT0 + i);
    ASSERT_TRUE(grant && *grant);
  }
  EXPECT_EQ(data_version(observer), before) << "an authenticated request committed to the domain database";
  EXPECT_EQ(db.scalar("SELECT last_active_ms FROM oauth_grants"), std::to_string(kT0));
  auto listed = store->list_grants(testing::kResource, std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().last_active_ms, kT0 + 50) << "the listing reads the noted activity";

  store->flush_activity();
  EXPECT_NE(data_version(observer), before);
  EXPECT_EQ(db.scalar("SELECT last_active_ms FROM oauth_grants"), std::to_string(kT0 + 50));

  // An older time noted after a newer one was written never moves it back,
  // and a clean close writes what is still noted.
  ASSERT_TRUE(store->authenticate_access(issued.access_token, kT0 + 10));
  store->flush_activity();
  EXPECT_EQ(db.scalar("SELECT last_active_ms FROM oauth_grants"), std::to_string(kT0 + 50));
  ASSERT_TRUE(store->authenticate_access(issued.access_token, kT0 + 70));
  store.reset();
  EXPECT_EQ(db.scalar("SELECT last_active_ms FROM oauth_grants"), std::to_string(kT0 + 70));
}

TEST(GrantActivity, TheWriterThreadWritesNotedActivityWithinItsInterval) {
  MigratedCopy db;
  auto store = open_store(db, 20ms);
  const IssuedTokens issued = authorise(*store, kT0);
  ASSERT_TRUE(store->authenticate_access(issued.access_token, kT0 + 7));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (db.scalar("SELECT last_active_ms FROM oauth_grants") != std::to_string(kT0 + 7) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(db.scalar("SELECT last_active_ms FROM oauth_grants"), std::to_string(kT0 + 7));
}

}  // namespace
}  // namespace ombrix::oauth
