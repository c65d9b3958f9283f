#pragma once
// Another connection that keeps writing to a database file from its own
// thread, each write a short transaction that holds the write lock for a
// moment, as a second client of the same store does. A store under test runs
// its own writes beside it; a transaction that reads before it writes would
// fail at once with SQLITE_BUSY instead of waiting for the lock.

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
      if (!connection->exec("BEGIN IMMEDIATE") || !connection->exec(write_sql_)) {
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
      // A client writes again a moment later; back to back it would starve
      // every other connection of the lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
