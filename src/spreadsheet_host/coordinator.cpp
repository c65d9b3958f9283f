/*
 * Queues writers per workbook and grants one lease at a time. One mutex guards all the books,
 * while a queued writer waits on its own reply slot, which others fill holding that mutex; the
 * lock order is books, then slot. A write acquires its lease, checks it, which marks it in use,
 * and releases it, and the release passes the lease to the next waiter. A stop cancels AI writes
 * that are queued or not yet started, and waits in the stopping phase for one in use until
 * finish_stop_cycle names its operation.
 */
#include "spreadsheet_host/coordinator.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace ombrix::spreadsheet_host {

namespace {

// The bound is per book. When 64 are listed the oldest is dropped, and a later check of that
// operation is judged by the active lease alone, so it answers Busy or invalid instead of
// Cancelled.
constexpr std::size_t kMaxCancelledOperations = 64;
constexpr std::string_view kLeaseMissing = "write lease is missing";
constexpr std::string_view kLeaseMismatch = "write lease does not match the workbook or operation";

using LeaseResult = Result<WriteLease, WorkbookError>;

// Where a queued writer receives its one answer. The writer waits on it
// holding no coordinator lock; whoever answers holds the coordinator lock.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<LeaseResult> reply;
  bool reader_gone = false;

  // Puts `result` unless the writer has stopped reading; whether it did.
  bool put(LeaseResult result) {
    {
      std::lock_guard lock(mutex);
      // The first answer stands. Whoever answers a waiter also takes it off the queue under the
      // coordinator lock, so one slot is not answered twice.
      if (reader_gone || reply) return false;
      reply.emplace(std::move(result));
    }
    ready.notify_one();
    return true;
  }

  std::optional<LeaseResult> take() {
    std::lock_guard lock(mutex);
    std::optional<LeaseResult> taken = std::move(reply);
    // Moving out of an optional leaves it engaged, so without the reset a second take would return
    // an emptied lease.
    reply.reset();
    return taken;
  }
};

struct Waiter {
  std::shared_ptr<ReplySlot> slot;
  std::string operation_id;
  std::optional<std::string> holder_id;
  std::uint64_t base_version = 0;
  // Arrival number within the book; a request granted at once uses one up too.
  std::uint64_t seq = 0;
  bool ai = false;
};

struct ActiveLease {
  WriteLease lease;
  std::optional<std::string> holder_id;
  // Set by check_write_lease and never cleared on the same lease. It keeps cancel_holder and
  // pause_ai_writes from taking back a lease whose edits may already be on their way.
  bool in_use = false;
};

struct StopCycle {
  std::string cycle_id;
  // Set only while the phase is Stopping.
  std::optional<std::string> awaited_operation_id;
  std::uint64_t cutoff_seq = 0;
  std::uint64_t cancelled_count = 0;
  StopPhase phase = StopPhase::Stopped;
};

struct Book {
  std::deque<Waiter> queue;
  // Operations whose granted lease a pause took back, oldest first. Requests cancelled in the
  // queue are not listed, as their slot already tells them.
  std::deque<std::string> cancelled_operations;
  std::optional<ActiveLease> active;
  std::optional<StopCycle> stop_cycle;
  std::uint64_t last_seq = 0;
  bool restricted = false;
  bool ai_writes_paused = false;
};

WorkbookError error(WorkbookErrorKind kind) { return WorkbookError::of(kind); }

// Lets lookups by a workbook id's view find its book without a copy of the
// id: every listed workbook is looked up on every listing.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

}  // namespace

struct Coordinator::Books {
  explicit Books(RandomSource& source) : random(source) {}

  std::mutex mutex;
  RandomSource& random;  // drawn from under `mutex` only
  // Acquire, pause and resume add books and nothing erases them, so a reference to a book stays
  // good while the mutex is held, even if the map grows.
  std::unordered_map<std::string, Book, IdHash, std::equal_to<>> books;
  bool closed = false;

  Book* find(std::string_view workbook_id) {
    auto found = books.find(workbook_id);
    return found == books.end() ? nullptr : &found->second;
  }

  WriteLease new_lease(std::string_view workbook_id, std::string_view operation_id,
                       std::uint64_t base_version, bool ai) {
    return WriteLease{uuid_v4(random), std::string(workbook_id), std::string(operation_id),
                      base_version, ai};
  }

  // Gives a freed lease to the first waiter still waiting.
  void hand_over(std::string_view workbook_id, Book& book) {
    if (book.active) return;
    if (book.restricted) {
      for (Waiter& waiter : book.queue) waiter.slot->put(make_err(error(WorkbookErrorKind::Restricted)));
      book.queue.clear();
      return;
    }
    while (!book.queue.empty()) {
      Waiter waiter = std::move(book.queue.front());
      book.queue.pop_front();
      WriteLease lease = new_lease(workbook_id, waiter.operation_id, waiter.base_version, waiter.ai);
      // The slot gets a copy and the book keeps the original, recorded only once the slot has
      // accepted it. If the slot refuses, this lease is dropped and the next waiter is tried, so
      // the book never records a grant that nobody was told of.
      if (waiter.slot->put(lease)) {
        book.active = ActiveLease{std::move(lease), std::move(waiter.holder_id), false};
        return;
      }
    }
  }

  // Takes the active lease out and hands the book over.
  WriteLease take_active(const std::string& workbook_id, Book& book) {
    // The caller must have seen an active lease. It is moved out before the reset destroys it, and
    // the reset must precede hand_over, which does nothing while a lease is active.
    WriteLease lease = std::move(book.active->lease);
    book.active.reset();
    hand_over(workbook_id, book);
    return lease;
  }

  StopCycleReport report(const Book& book) const {
    // Needs a stop cycle to be present. The paused flag comes from the book as it stands now, so
    // after a resume the same cycle is reported with paused false.
    const StopCycle& cycle = *book.stop_cycle;
    return StopCycleReport{cycle.cycle_id, cycle.cutoff_seq, cycle.cancelled_count,
                           book.ai_writes_paused, cycle.phase};
  }
};

Coordinator::Coordinator(RandomSource& random) : books_(std::make_shared<Books>(random)) {}

Result<WriteLease, WorkbookError> Coordinator::acquire_write_lease(
    const WriteRequest& request, std::chrono::milliseconds limit) const {
  if (request.workbook_id.empty()) return make_err(WorkbookError::invalid("workbook id is empty"));
  if (request.operation_id.empty()) return make_err(WorkbookError::invalid("operation id is empty"));

  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(books_->mutex);
    if (books_->closed) return make_err(error(WorkbookErrorKind::Closed));
    Book& book = books_->books[request.workbook_id];
    if (book.restricted) return make_err(error(WorkbookErrorKind::Restricted));
    if (book.ai_writes_paused && request.ai) return make_err(error(WorkbookErrorKind::AiWritePaused));
    // Refused at the maximum, because the next number would wrap to 0 and break the comparison
    // with a stop's cutoff.
    if (book.last_seq == std::numeric_limits<std::uint64_t>::max()) {
      return make_err(error(WorkbookErrorKind::Busy));
    }
    const std::uint64_t seq = ++book.last_seq;
    // The queue must be empty too, so that a newcomer cannot pass writers already waiting.
    if (!book.active && book.queue.empty()) {
      WriteLease lease = books_->new_lease(request.workbook_id, request.operation_id,
                                           request.base_version, request.ai);
      book.active = ActiveLease{lease, request.holder_id, false};
      return lease;
    }
    book.queue.push_back(
        Waiter{slot, request.operation_id, request.holder_id, request.base_version, seq, request.ai});
  }

  {
    std::unique_lock lock(slot->mutex);
    // The coordinator lock is free during this wait, so others can release or cancel. The
    // predicate also catches an answer put before the wait began.
    slot->ready.wait_for(lock, limit, [&] { return slot->reply.has_value(); });
  }
  if (auto reply = slot->take()) return std::move(*reply);

  // Out of time. A grant that raced with the limit is returned, never left
  // on a book that nobody holds.
  std::lock_guard lock(books_->mutex);
  {
    std::lock_guard slot_lock(slot->mutex);
    slot->reader_gone = true;
    // An answer can still arrive between take() and the coordinator lock. With a limit of 50 ms, a
    // release at 51 ms may fill the slot, and the writer then gets its lease a little late instead
    // of Busy.
    if (slot->reply) return std::move(*slot->reply);
  }
  Book* book = books_->find(request.workbook_id);
  if (book != nullptr) {
    const auto removed = std::erase_if(
        book->queue, [&](const Waiter& waiter) { return waiter.operation_id == request.operation_id; });
    if (removed > 0) return make_err(error(WorkbookErrorKind::Busy));
  }
  return make_err(error(WorkbookErrorKind::Busy));
}

Result<WriteLeaseGuard, WorkbookError> Coordinator::acquire_write_lease_guard(
    const WriteRequest& request, std::chrono::milliseconds limit) const {
  auto lease = acquire_write_lease(request, limit);
  if (!lease) return make_err(std::move(lease).error());
  // The guard holds its own copy of the handle, which keeps the books alive even if this
  // coordinator object goes first.
  return WriteLeaseGuard(std::move(lease).value(), *this);
}

Result<WriteLease, WorkbookError> Coordinator::check_write_lease(std::string_view lease_id,
                                                                 std::string_view workbook_id,
                                                                 std::string_view operation_id) const {
  std::lock_guard lock(books_->mutex);
  Book* book = books_->find(workbook_id);
  if (book == nullptr) return make_err(WorkbookError::invalid(kLeaseMissing));
  // Looked up before the active lease: after a take-back the book may be free or already belong to
  // the next writer, and the stopped one would otherwise be told of a mismatch or Busy.
  if (std::find(book->cancelled_operations.begin(), book->cancelled_operations.end(), operation_id) !=
      book->cancelled_operations.end()) {
    return make_err(error(WorkbookErrorKind::Cancelled));
  }
  if (!book->active) return make_err(WorkbookError::invalid(kLeaseMismatch));
  ActiveLease& active = *book->active;
  if (active.lease.lease_id != lease_id) return make_err(error(WorkbookErrorKind::Busy));
  if (active.lease.operation_id != operation_id) return make_err(WorkbookError::invalid(kLeaseMismatch));
  if (active.in_use) return make_err(error(WorkbookErrorKind::Busy));
  if (books_->closed) return make_err(error(WorkbookErrorKind::Closed));
  active.in_use = true;
  return active.lease;
}

Result<WriteLease, WorkbookError> Coordinator::release_write_lease(std::string_view lease_id) const {
  std::lock_guard lock(books_->mutex);
  // The id alone does not name a workbook, so the books are searched until one holds it.
  for (auto& [workbook_id, book] : books_->books) {
    if (book.active && book.active->lease.lease_id == lease_id) {
      return books_->take_active(workbook_id, book);
    }
  }
  return make_err(WorkbookError::invalid(kLeaseMissing));
}

bool Coordinator::try_release_write_lease(std::string_view lease_id) const {
  // A lease already freed, for instance by finish_stored_write before its guard is destroyed,
  // gives false and changes nothing.
  return release_write_lease(lease_id).ok();
}

bool Coordinator::cancel_holder(std::string_view workbook_id, std::string_view holder_id) const {
  std::lock_guard lock(books_->mutex);
  Book* book = books_->find(workbook_id);
  if (book == nullptr) return false;
  // The queue is cleared of this holder before its lease is freed; in the other order hand_over
  // could grant the lease to another request of the same holder. Waiters without a holder never
  // match, not even an empty id.
  const auto withdrawn = std::erase_if(book->queue, [&](const Waiter& waiter) {
    if (waiter.holder_id != holder_id) return false;
    waiter.slot->put(make_err(WorkbookError::invalid("write request was cancelled")));
    return true;
  });
  bool released = false;
  if (book->active && book->active->holder_id == holder_id && !book->active->in_use) {
    books_->take_active(std::string(workbook_id), *book);
    released = true;
  }
  return withdrawn > 0 || released;
}

Result<StopCycleReport, WorkbookError> Coordinator::pause_ai_writes(std::string_view workbook_id) const {
  if (workbook_id.empty()) return make_err(WorkbookError::invalid("workbook id is empty"));
  std::lock_guard lock(books_->mutex);
  const std::string id(workbook_id);
  Book& book = books_->books[id];
  // Pausing again while paused returns the running cycle, with its id and counts unchanged. After
  // a resume a new cycle is made.
  if (book.ai_writes_paused && book.stop_cycle) return books_->report(book);

  // Say AI lease 4 is granted but unchecked, and AI 5, user 6 and AI 7 are queued. The cutoff is
  // 7, requests 5 and 7 are cancelled, lease 4 is taken back and goes to 6, and the count is 3.
  // The queue is purged first so that the freed lease cannot go to an AI waiter.
  const std::uint64_t cutoff = book.last_seq;
  book.ai_writes_paused = true;
  std::uint64_t cancelled = 0;
  std::erase_if(book.queue, [&](const Waiter& waiter) {
    if (!waiter.ai || waiter.seq > cutoff) return false;
    waiter.slot->put(make_err(error(WorkbookErrorKind::Cancelled)));
    ++cancelled;
    return true;
  });

  std::optional<std::string> awaited;
  if (book.active && book.active->lease.ai) {
    if (book.active->in_use) {
      awaited = book.active->lease.operation_id;
    } else {
      // An AI lease whose write has not started is taken back; its writer's
      // check then answers Cancelled.
      if (book.cancelled_operations.size() == kMaxCancelledOperations) {
        book.cancelled_operations.pop_front();
      }
      // Read before take_active, which may already have put the next writer's lease in its place.
      book.cancelled_operations.push_back(book.active->lease.operation_id);
      books_->take_active(id, book);
      ++cancelled;
    }
  }
  const StopPhase phase = awaited ? StopPhase::Stopping : StopPhase::Stopped;
  book.stop_cycle = StopCycle{uuid_v4(books_->random), std::move(awaited), cutoff, cancelled, phase};
  return books_->report(book);
}

bool Coordinator::resume_ai_writes(std::string_view workbook_id) const {
  std::lock_guard lock(books_->mutex);
  Book& book = books_->books[std::string(workbook_id)];
  // The stop cycle is left in place, so one still stopping can be finished later. Cancelled
  // requests are not revived.
  return std::exchange(book.ai_writes_paused, false);
}

void Coordinator::finish_stored_write(std::string_view lease_id, std::string_view workbook_id,
                                      std::string_view operation_id) const {
  (void)try_release_write_lease(lease_id);
  // The two steps lock separately. In between, the next writer may already have the lease while an
  // awaiting cycle still says Stopping, so is_ai_write_active stays true throughout.
  finish_stop_cycle(workbook_id, operation_id, false);
}

void Coordinator::finish_stop_cycle(std::string_view workbook_id, std::string_view operation_id,
                                    bool rolled_back) const {
  std::lock_guard lock(books_->mutex);
  Book* book = books_->find(workbook_id);
  if (book == nullptr || !book->stop_cycle) return;
  StopCycle& cycle = *book->stop_cycle;
  // The end of a write the cycle does not await, such as a user's, changes nothing. Nor does a
  // second call for the same operation, so the first outcome stands.
  if (cycle.phase != StopPhase::Stopping || cycle.awaited_operation_id != operation_id) return;
  cycle.phase = rolled_back ? StopPhase::StoppedWithRollback : StopPhase::Stopped;
  cycle.awaited_operation_id.reset();
}

std::optional<StopCycleReport> Coordinator::stop_cycle_report(std::string_view workbook_id) const {
  std::lock_guard lock(books_->mutex);
  const Book* book = books_->find(workbook_id);
  if (book == nullptr || !book->stop_cycle) return std::nullopt;
  return books_->report(*book);
}

bool Coordinator::is_restricted(std::string_view workbook_id) const {
  std::lock_guard lock(books_->mutex);
  const Book* book = books_->find(workbook_id);
  return book != nullptr && book->restricted;
}

bool Coordinator::is_ai_write_paused(std::string_view workbook_id) const {
  std::lock_guard lock(books_->mutex);
  const Book* book = books_->find(workbook_id);
  return book != nullptr && book->ai_writes_paused;
}

bool Coordinator::is_ai_write_active(std::string_view workbook_id) const {
  std::lock_guard lock(books_->mutex);
  const Book* book = books_->find(workbook_id);
  if (book == nullptr) return false;
  const bool queued_ai =
      std::any_of(book->queue.begin(), book->queue.end(), [](const Waiter& waiter) { return waiter.ai; });
  // A stopping cycle counts even when the lease is already free, because its outcome has not been
  // reported yet.
  return queued_ai || (book->active && book->active->lease.ai) ||
         (book->stop_cycle && book->stop_cycle->phase == StopPhase::Stopping);
}

bool Coordinator::any_write_in_flight() const {
  std::lock_guard lock(books_->mutex);
  // A lease granted but not checked does not count; once close_for_writes has run, its check is
  // refused, so it cannot become a write in flight.
  return std::any_of(books_->books.begin(), books_->books.end(),
                     [](const auto& entry) { return entry.second.active && entry.second.active->in_use; });
}

std::size_t Coordinator::queued_requests(std::string_view workbook_id) const {
  std::lock_guard lock(books_->mutex);
  const Book* book = books_->find(workbook_id);
  return book == nullptr ? 0 : book->queue.size();
}

void Coordinator::close_for_writes() const {
  std::lock_guard lock(books_->mutex);
  // Active leases are left alone so that writes in use can finish. With the queues emptied and new
  // requests refused, their release grants nothing further.
  books_->closed = true;
  for (auto& [workbook_id, book] : books_->books) {
    for (Waiter& waiter : book.queue) waiter.slot->put(make_err(error(WorkbookErrorKind::Closed)));
    book.queue.clear();
  }
}

WriteLeaseGuard::WriteLeaseGuard(WriteLease lease, Coordinator coordinator)
    : lease_(std::move(lease)), coordinator_(std::move(coordinator)) {}

WriteLeaseGuard::WriteLeaseGuard(WriteLeaseGuard&& other) noexcept
    : lease_(other.lease_),
      coordinator_(other.coordinator_),
      released_(other.released_.exchange(true)) {}

WriteLeaseGuard::~WriteLeaseGuard() { release(); }

void WriteLeaseGuard::release() {
  // The atomic exchange lets just one of several concurrent callers go on to free the lease.
  if (released_.exchange(true)) return;
  (void)coordinator_.try_release_write_lease(lease_.lease_id);
}

}  // namespace ombrix::spreadsheet_host
