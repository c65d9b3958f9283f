#pragma once
// The last activity of grants. Every authenticated request notes it in
// memory; a thread of its own ("oauth-activity") writes what was noted to
// "oauth_grants" over a connection of its own, all grants in one
// transaction, once per interval and when the writer stops. A request never
// waits for the disk and the store's lock is never held across this write.
// What a crash can lose is the activity of the last interval, never a grant
// or a token: those are written where they are made.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/thread_group.h"
#include "domain/database_handle.h"
#include "storage/sqlite.h"

namespace ombrix::oauth {

// How late a noted activity may reach the disk. The grant listing reads the
// noted times, so only a crash shows the lag.
inline constexpr std::chrono::milliseconds kLastActiveWriteInterval{5000};

class LastActiveWriter {
 public:
  // Starts the thread over `connection`, a lease on the domain database
  // kept for the writer alone. A thread that cannot be started leaves a
  // writer that writes only on write_now and when it is destroyed.
  LastActiveWriter(domain::DatabaseHandle::Lease connection, std::chrono::milliseconds interval);
  // Writes what is still noted, then stops the thread.
  ~LastActiveWriter();
  LastActiveWriter(const LastActiveWriter&) = delete;
  LastActiveWriter& operator=(const LastActiveWriter&) = delete;

  // Notes that `grant_id` was active at `at_ms`; an earlier time than the
  // one noted changes nothing. Never touches the disk. Any thread.
  void note(std::string_view grant_id, std::int64_t at_ms);
  // The time noted for `grant_id` and not yet written, if any.
  std::optional<std::int64_t> noted(std::string_view grant_id) const;
  // Writes everything noted now, on the calling thread. A stored time is
  // never moved back. On failure the times stay noted for the next pass and
  // false is returned. Any thread; writes run one at a time.
  bool write_now();

 private:
  void run();

  mutable std::mutex noted_mutex_;  // held only to read or swap the map
  std::map<std::string, std::int64_t, std::less<>> noted_;
  std::mutex write_mutex_;  // held across a write
  domain::DatabaseHandle::Lease lease_;
  sqlite::Connection& connection_;  // the lease's
  std::chrono::milliseconds interval_;
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  ThreadGroup thread_;  // its work uses the members above: joined, never timed
};

}  // namespace ombrix::oauth
