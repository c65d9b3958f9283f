#pragma once
// One-time confirmation handles of the two-step deletes: a prepare command
// issues a handle valid for 60 seconds, the delete command consumes it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "core/error_envelope.h"
#include "core/random.h"
#include "core/result.h"

namespace ombrix::app {

struct ConfirmationHandle {
  std::string confirmation_handle;
  std::uint64_t expires_in_secs = 60;
};

struct DocumentDeleteApproval {
  std::uint64_t approval_value = 0;
  bool discard_unsaved = false;
};

// Any command thread may issue or consume a handle at any time: one lock
// guards the entries, and of two consumers of one handle exactly one
// succeeds. The store owns its entries; the clock and the random source are
// borrowed and must outlive it.
class ConfirmationStore {
 public:
  explicit ConfirmationStore(const Clock& clock = system_clock(),
                             RandomSource& random = os_random_source());

  Result<ConfirmationHandle, ErrorEnvelope> issue_workbook_delete(const std::string& workbook_id);
  Status<ErrorEnvelope> consume_workbook_delete(const std::string& workbook_id, const std::string& handle);
  Result<ConfirmationHandle, ErrorEnvelope> issue_document_delete(const std::string& document_id,
                                                                  std::uint64_t approval_value,
                                                                  bool discard_unsaved);
  Result<DocumentDeleteApproval, ErrorEnvelope> consume_document_delete(const std::string& document_id,
                                                                        const std::string& handle);

  // Handles kept now, used and expired ones included: never more than
  // kKeptHandles, and none longer than kKeptAfterExpiry past its expiry.
  std::size_t kept_handles() const;

  static constexpr std::size_t kKeptHandles = 1024;
  static constexpr std::chrono::minutes kKeptAfterExpiry{10};

 private:
  static constexpr std::uint8_t kWorkbookOption = 2;
  struct Entry {
    std::string target_id;
    std::chrono::steady_clock::time_point expires_at;
    std::uint64_t approval_value = 0;
    std::uint8_t option = kWorkbookOption;  // 0/1: discardUnsaved of a document handle
    bool used = false;
  };

  ConfirmationHandle insert(const std::string& target_id, std::uint64_t approval_value, std::uint8_t option);
  // Drops the entries past their keeping, and the oldest while there is no
  // room for one more. With `mutex_` held.
  void forget_old_entries(std::chrono::steady_clock::time_point now);

  const Clock& clock_;
  RandomSource& random_;
  mutable std::mutex mutex_;
  // Used and expired entries stay for a while: the refusals "already used"
  // and "expired" need them. Every delete adds one, so they are dropped in
  // the order they were issued (which, with one lifetime for all, is the
  // order they expire in) once long expired or too many; a handle dropped
  // is refused as unknown. Handles are random UUIDs, so the map's keys are
  // not chosen by anyone who could aim at its hashing.
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> issue_order_;
};

}  // namespace ombrix::app
