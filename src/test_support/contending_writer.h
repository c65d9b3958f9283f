#pragma once
// Another connection that keeps writing to a database file from its own
// thread, each write a short transaction that holds the write lock for a
// moment, as a second client of the same store does. A store under test runs
// its own writes beside it; a transaction that reads before it writes would
// fail at once with SQLITE_BUSY instead of waiting for the lock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "storage/sqlite.h"

namespace ombrix::test_support {

class ContendingWriter {
 public:
  // `write_sql` runs inside each transaction (for example an INSERT into a
  // scratch table it creates with `setup_sql`).
  ContendingWriter(std::filesystem::path database, std::string setup_sql, std::string write_sql)
      : database_(std::move(database)), write_sql_(std::move(write_sql)) {
    auto connection = sqlite::Connection::open(database_, sqlite::OpenMode::ReadWrite);
    if (!connection || !connection->exec(setup_sql)) failures_.fetch_add(1);
    thread_ = std::thread([this] { run(); });
  }
  ~ContendingWriter() { stop(); }
  ContendingWriter(const ContendingWriter&) = delete;
  ContendingWriter& operator=(const ContendingWriter&) = delete;

  // Stops and joins; the number of transactions committed.
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return committed_.load();
  }
  int failures() const { return failures_.load(); }
  int committed() const { return committed_.load(); }

 private:
  void run() {
    auto connection = sqlite::Connection::open(database_, sqlite::OpenMode::ReadWrite);
    if (!connection) {
      failures_.fetch_add(1);
      return;
    }
    while (!stop_.load()) {
      // The store under test writes back to back, so on a loaded machine this
      // connection's own busy wait can run out before it wins the lock. That
      // is this client losing a race, not a fault of the store: try again.
      if (auto began = connection->exec("BEGIN IMMEDIATE"); !began) {
        if (!began.error().is_busy()) failures_.fetch_add(1);
        continue;
      }
      const auto held_since = std::chrono::steady_clock::now();
      if (!connection->exec(write_sql_)) {
        failures_.fetch_add(1);
        if (connection->in_transaction()) (void)connection->exec("ROLLBACK");
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      if (connection->exec("COMMIT")) {
        committed_.fetch_add(1);
      } else {
        failures_.fetch_add(1);
        if (connection->in_transaction()) (void)connection->exec("ROLLBACK");
      }
      // A client writes again a moment later, and never holds the lock more
      // than half the time: SQLite's busy wait polls, and a writer that takes
      // the lock again at once (while a slow disk stretches every commit)
      // would starve every other connection past its timeout.
      const auto held = std::chrono::steady_clock::now() - held_since;
      std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(1), held));
    }
  }

  std::filesystem::path database_;
  std::string write_sql_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::atomic<int> committed_{0};
  std::thread thread_;
};

}  // namespace ombrix::test_support
