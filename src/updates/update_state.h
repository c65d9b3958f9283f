#pragma once
// The process-wide update state: which version runs, what the last check
// found, the dismissed version, the last failure and how far an
// installation has come. Every change is one transition made in one hold of
// the state's lock; the front end reads only the UpdateStatus snapshot.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error_envelope.h"
#include "wire_records/token_oauth_tunnel_update_records.h"
#include "updates/update_backend.h"
#include "updates/update_errors.h"

namespace ombrix::updates {

// Prepares the desktop before a package is downloaded: the runtime is
// drained and stopped so that no work is lost when the installer runs.
class UpdateCoordinator {
 public:
  virtual ~UpdateCoordinator() = default;
  // Absent on success, else the failure's kind (cancelled included).
  virtual boost::asio::awaitable<std::optional<UpdateErrorKind>> prepare() = 0;
  // True from the moment a preparation began in this process; from then on
  // the runtime is stopped and every installation failure asks for a restart.
  virtual bool preparation_started() const = 0;
  // Tells the before-exit hook that nothing is left to drain.
  virtual void mark_drain_complete() = 0;
};

// The persisted dismissed version. Called only with the state's lock released.
class DismissedVersionStore {
 public:
  virtual ~DismissedVersionStore() = default;
  // Absent when never dismissed or unreadable.
  virtual std::optional<std::string> read_dismissed_version() = 0;
  // Absent clears. False when nothing was written.
  virtual bool write_dismissed_version(const std::optional<std::string>& version) = 0;
};

// RFC 3339 in UTC with "+00:00": no fraction for whole seconds, else three,
// six or nine digits, the fewest that hold the time exactly.
std::string check_time_text(std::chrono::system_clock::time_point time);

// After set-up, any thread may call any member: the command threads, the
// start-up check and the download task. Each transition is one hold of the
// lock; the dismissed-version store is written after it is released, and
// no member waits on the network or the coordinator.
class UpdateState {
 public:
  // 600 seconds: the bound on the desktop preparation of an installation.
  static constexpr std::chrono::seconds kCoordinationTimeLimit{600};

  // A state with a coordinator that succeeds at once and a store that reads
  // absent and ignores writes; set-up replaces both.
  UpdateState(std::string trusted_host, std::string current_version, std::shared_ptr<UpdateBackend> backend,
              bool platform_supported);

  // Set-up only, before the state is shared.
  void set_coordinator(std::shared_ptr<UpdateCoordinator> coordinator);
  // Set-up only: attaches the store and loads the dismissed version.
  void init_update_state(std::shared_ptr<DismissedVersionStore> store);

  UpdateStatus current_update_status() const;

  void begin_check(bool silent);
  void finish_check_no_update(bool silent, std::chrono::system_clock::time_point check_time);
  void fail_check(UpdateErrorKind kind, bool silent, std::chrono::system_clock::time_point check_time);
  // Validates the offer itself (source, signature flag, versions) whatever
  // the backend checked, then records up to date, a failure or the offer.
  void apply_update_offer(const UpdateOffer& offer, bool silent, std::chrono::system_clock::time_point check_time);
  UpdateStatus dismiss_update();

  // False (and phase "failed") when no check left an offer to install.
  bool begin_install();
  std::optional<UpdateOffer> pending_offer() const;
  void begin_download();
  void record_download_progress(std::uint8_t percent);
  // The package is verified; the desktop is being prepared for the installer.
  void begin_preparation();
  void finish_download();
  void fail_install_step(UpdateErrorKind kind);
  // The offer vanished while the desktop was being prepared (a check ran in
  // between): the installation cannot go on, and once the preparation began
  // the user must be told to restart.
  void fail_install_without_offer();

  // Swaps the start-up check flag; true only for the first caller.
  bool take_startup_check() { return !startup_check_taken_.exchange(true); }

  const std::string& trusted_host() const { return trusted_host_; }
  const std::string& current_version() const { return current_version_; }
  bool platform_supported() const { return platform_supported_; }
  const std::shared_ptr<UpdateBackend>& backend() const { return backend_; }
  const std::shared_ptr<UpdateCoordinator>& coordinator() const { return coordinator_; }

 private:
  struct Fields {
    UpdatePhase phase = UpdatePhase::Idle;
    std::optional<std::string> available_version;
    std::optional<std::string> last_checked_at;
    std::optional<std::string> dismissed_version;
    std::optional<ErrorEnvelope> last_error;
    std::optional<UpdateOffer> pending_offer;
    std::optional<std::int32_t> download_percent;
  };

  void record_offer(const UpdateOffer& offer, std::chrono::system_clock::time_point check_time);

  const std::string trusted_host_;
  const std::string current_version_;
  const std::shared_ptr<UpdateBackend> backend_;
  const bool platform_supported_;
  std::shared_ptr<UpdateCoordinator> coordinator_;
  std::shared_ptr<DismissedVersionStore> store_;
  std::atomic<bool> startup_check_taken_{false};
  mutable std::mutex mutex_;
  Fields fields_;
};

}  // namespace ombrix::updates
