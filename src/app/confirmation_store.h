#pragma once
// One-time confirmation handles of the two-step deletes: a prepare command
// issues a handle valid for 60 seconds, the delete command consumes it.

#include <chrono>
#include <cstdint>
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

  const Clock& clock_;
  RandomSource& random_;
  std::mutex mutex_;
  // Used and expired entries stay: the refusals "already used" and "expired"
  // need them. Handles are random UUIDs, so the map's keys are not chosen by
  // anyone who could aim at its hashing.
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace ombrix::app
