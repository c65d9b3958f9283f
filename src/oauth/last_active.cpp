/*
 * Collects the newest activity time per grant in a map and writes the map to the database in
 * batches. Requests call note, while the thread in run calls write_now once per interval. A write
 * takes the whole map, and a failed write merges it back. Where both locks are needed,
 * write_mutex_ is taken before noted_mutex_.
 */
#include "oauth/last_active.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "core/event_log.h"

namespace ombrix::oauth {

namespace {

// Linux keeps 15 bytes of a thread name.
constexpr char kThreadName[] = "oauth-activity";

// A stored time only ever moves forward: a refresh writes its own time in
// its transaction, and an older noted time must not undo it.
constexpr std::string_view kTouchSql =
    "UPDATE oauth_grants SET last_active_ms = MAX(last_active_ms, ?1) WHERE grant_id = ?2";

using NotedTimes = std::map<std::string, std::int64_t, std::less<>>;

Status<sqlite::Error> write_times(sqlite::Connection& connection, const NotedTimes& times) {
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::Immediate);
  if (!transaction) return make_err(std::move(transaction).error());
  auto touch = connection.prepare(kTouchSql);
  if (!touch) return make_err(std::move(touch).error());
  for (const auto& [grant_id, at_ms] : times) {
    if (auto bound = touch->bind_int64(1, at_ms); !bound) return bound;
    if (auto bound = touch->bind_text(2, grant_id); !bound) return bound;
    // A grant that no longer exists matches no row, which SQL does not treat as an error, so the
    // remaining times still get written.
    if (auto ran = touch->run(); !ran) return ran;
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    touch->reset();
  }
  return transaction->commit();
}

}  // namespace

LastActiveWriter::LastActiveWriter(domain::DatabaseHandle::Lease connection, std::chrono::milliseconds interval)
    : lease_(std::move(connection)), connection_(lease_.connection()), interval_(interval) {
  try {
    // Started in the body, once every member that run uses has been initialised.
    thread_.start([this] { run(); });
  } catch (const std::system_error&) {
    log_event(EventLevel::Warn, "OAuth activity writer did not start; activity is written at shutdown",
              {{"kind", "oauth_activity_writer"}});
  }
}

LastActiveWriter::~LastActiveWriter() {
  {
    // The flag changes under the mutex the waiting thread holds while testing it; otherwise the
    // signal could fall between test and wait, and the join would last up to a full interval.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  // Joining first lets the last write below also pick up times that a failed pass of the thread
  // has put back.
  thread_.join();
  (void)write_now();
}

void LastActiveWriter::note(std::string_view grant_id, std::int64_t at_ms) {
  std::lock_guard lock(noted_mutex_);
  auto found = noted_.find(grant_id);
  if (found == noted_.end()) {
    noted_.emplace(std::string(grant_id), at_ms);
  } else if (found->second < at_ms) {
    found->second = at_ms;
  }
}

std::optional<std::int64_t> LastActiveWriter::noted(std::string_view grant_id) const {
  std::lock_guard lock(noted_mutex_);
  auto found = noted_.find(grant_id);
  if (found == noted_.end()) return std::nullopt;
  return found->second;
}

bool LastActiveWriter::write_now() {
  std::lock_guard write_lock(write_mutex_);
  NotedTimes taken;
  {
    std::lock_guard lock(noted_mutex_);
    // The swap keeps noted_mutex_ held only briefly, so note does not wait for the database.
    taken.swap(noted_);
  }
  if (taken.empty()) return true;
  auto written = write_times(connection_, taken);
  if (written) return true;
  // Kept for the next pass, under whatever was noted in the meantime.
  {
    std::lock_guard lock(noted_mutex_);
    for (auto& [grant_id, at_ms] : taken) {
      // The later time wins: with 5000 taken and 8000 noted during the write, 8000 stays; a grant
      // not noted again gets its 5000 back.
      auto [slot, inserted] = noted_.try_emplace(grant_id, at_ms);
      if (!inserted && slot->second < at_ms) slot->second = at_ms;
    }
  }
  log_event(EventLevel::Warn, "OAuth grant activity not written; kept for the next pass",
            {{"kind", "oauth_activity_write_failed"}, {"reason", written.error().message}});
  return false;
}

void LastActiveWriter::run() {
  ::pthread_setname_np(::pthread_self(), kThreadName);
  std::unique_lock lock(stop_mutex_);
  while (!stopping_) {
    stop_signal_.wait_for(lock, interval_, [&] { return stopping_; });
    if (stopping_) break;
    // Released during the write so that the destructor can set the flag meanwhile; the loop
    // condition then sees it without another wait.
    lock.unlock();
    (void)write_now();
    lock.lock();
  }
}

}  // namespace ombrix::oauth
