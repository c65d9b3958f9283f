#pragma once
// One writer at a time per workbook: each workbook's single write lease is
// handed to queued writers in arrival order, each waiting at most its own
// time limit, and the user's AI-write stop refuses, cancels and takes back
// AI writes. In memory only, for the life of the process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/random.h"
#include "core/result.h"
#include "wire_records/sheet_states.h"
#include "spreadsheet_host/workbook_error.h"

namespace ombrix::spreadsheet_host {

struct WriteRequest {
  std::string workbook_id;
  std::string operation_id;
  std::optional<std::string> holder_id;  // the attached session it belongs to
  std::uint64_t base_version = 0;
  bool ai = false;
};

struct WriteLease {
  std::string lease_id;  // a fresh version-4 UUID per grant
  std::string workbook_id;
  std::string operation_id;
  std::uint64_t base_version = 0;
  bool ai = false;

  bool operator==(const WriteLease&) const = default;
};

// "stopping", "stopped", "stopped-with-rollback", "restricted" (wire_text).
using StopPhase = AiWriteStopPhase;

struct StopCycleReport {
  std::string cycle_id;
  std::uint64_t cutoff_seq = 0;
  std::uint64_t cancelled_count = 0;
  bool paused = false;
  StopPhase phase = StopPhase::Stopped;

  bool operator==(const StopCycleReport&) const = default;
};

class WriteLeaseGuard;

// A shared handle: copies refer to the same books.
class Coordinator {
 public:
  // `random` draws the lease and cycle ids; it must outlive every copy.
  explicit Coordinator(RandomSource& random = os_random_source());

  // Grants the workbook's lease at once when it is free and nobody queues,
  // else queues the request and blocks up to `limit` for its turn. Busy when
  // the limit runs out (together with every queued request of the same
  // operation id); AiWritePaused, Cancelled (a stop) or Invalid otherwise.
  Result<WriteLease, WorkbookError> acquire_write_lease(const WriteRequest& request,
                                                        std::chrono::milliseconds limit) const;
  Result<WriteLeaseGuard, WorkbookError> acquire_write_lease_guard(
      const WriteRequest& request, std::chrono::milliseconds limit) const;

  // Marks the lease in use right before its edits go to the engine; a lease
  // can be checked once.
  Result<WriteLease, WorkbookError> check_write_lease(std::string_view lease_id,
                                                      std::string_view workbook_id,
                                                      std::string_view operation_id) const;
  // Frees the lease (by id alone) and hands it to the next waiter still
  // waiting. Invalid "write lease is missing" when no book holds it.
  Result<WriteLease, WorkbookError> release_write_lease(std::string_view lease_id) const;
  bool try_release_write_lease(std::string_view lease_id) const;

  // Withdraws the holder's queued requests and frees its lease unless in use.
  bool cancel_holder(std::string_view workbook_id, std::string_view holder_id) const;

  Result<StopCycleReport, WorkbookError> pause_ai_writes(std::string_view workbook_id) const;
  // Whether AI writes were paused before the call.
  bool resume_ai_writes(std::string_view workbook_id) const;
  // Ends a "stopping" cycle that awaits `operation_id`.
  void finish_stop_cycle(std::string_view workbook_id, std::string_view operation_id,
                         bool rolled_back) const;
  // After a write's version is stored: frees its lease (as
  // try_release_write_lease) and ends a "stopping" cycle that awaits it, as
  // not rolled back.
  void finish_stored_write(std::string_view lease_id, std::string_view workbook_id,
                           std::string_view operation_id) const;

  // The queries create no book and change nothing.
  std::optional<StopCycleReport> stop_cycle_report(std::string_view workbook_id) const;
  bool is_restricted(std::string_view workbook_id) const;
  bool is_ai_write_paused(std::string_view workbook_id) const;
  bool is_ai_write_active(std::string_view workbook_id) const;
  bool any_write_in_flight() const;
  // How many writers wait for the workbook's lease: lets a caller see a
  // writer's arrival without guessing at timing.
  std::size_t queued_requests(std::string_view workbook_id) const;

  // Shutdown: from now on every acquire, and the check of a lease not yet in
  // use, is refused with Closed, and queued writers are answered Closed, so
  // no write can begin after the drain has started waiting for the writes in
  // flight.
  void close_for_writes() const;

  struct Books;

 private:
  std::shared_ptr<Books> books_;
};

// Releases its lease exactly once: on release() from any thread, or when
// destroyed.
class WriteLeaseGuard {
 public:
  WriteLeaseGuard(WriteLease lease, Coordinator coordinator);
  WriteLeaseGuard(WriteLeaseGuard&& other) noexcept;
  WriteLeaseGuard& operator=(WriteLeaseGuard&&) = delete;
  WriteLeaseGuard(const WriteLeaseGuard&) = delete;
  WriteLeaseGuard& operator=(const WriteLeaseGuard&) = delete;
  ~WriteLeaseGuard();

  const WriteLease& lease() const { return lease_; }
  void release();

 private:
  WriteLease lease_;
  Coordinator coordinator_;
  std::atomic<bool> released_{false};
};

}  // namespace ombrix::spreadsheet_host
