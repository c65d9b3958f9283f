/*
 * Holds the progress of update checks and installations and hands out snapshots of it. A check
 * goes from begin_check to a result, a failure or apply_update_offer, which vets the offer before
 * record_offer stores it; an installation can begin only from a stored offer. One mutex guards the
 * changing fields, while the store and the coordinator are called outside it. Their pointers are
 * replaced without the lock, so both must be set before other threads use the state.
 */
#include "updates/update_state.h"

#include <cstdio>
#include <ctime>

#include "updates/update_source.h"
#include "updates/versions.h"

namespace ombrix::updates {
namespace {

// Serves until set_coordinator is called. Since it never reports a started preparation, install
// failures keep the record of their own kind.
class ImmediateCoordinator final : public UpdateCoordinator {
 public:
  boost::asio::awaitable<std::optional<UpdateErrorKind>> prepare() override { co_return std::nullopt; }
  bool preparation_started() const override { return false; }
  void mark_drain_complete() override {}
};

// Until init_update_state supplies a store, a dismissal lives only in memory and ends with this
// object.
class NullDismissedVersionStore final : public DismissedVersionStore {
 public:
  std::optional<std::string> read_dismissed_version() override { return std::nullopt; }
  bool write_dismissed_version(const std::optional<std::string>&) override { return true; }
};

}  // namespace

std::string check_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // Rounds down rather than towards zero, so a time before 1970 keeps a positive fraction: -0.5 s
  // becomes second -1 plus 500,000,000 ns.
  auto seconds_part = floor<seconds>(since_epoch);
  const auto nanos = (since_epoch - seconds_part).count();
  const std::time_t whole = static_cast<std::time_t>(seconds_part.count());
  std::tm utc{};
  // Fills the caller's own buffer, unlike gmtime, whose shared result another thread could
  // overwrite.
  gmtime_r(&whole, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out = text;
  char fraction[32] = "";
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 250,000,000 ns gives ".250",
  // 250,500,000 gives ".250500", and a whole second gives no fraction.
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanos / 1'000'000));
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanos / 1'000));
  } else if (nanos != 0) {
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
  }
  return out + fraction + "+00:00";
}

UpdateState::UpdateState(std::string trusted_host, std::string current_version,
                         std::shared_ptr<UpdateBackend> backend, bool platform_supported)
    : trusted_host_(std::move(trusted_host)),
      current_version_(std::move(current_version)),
      backend_(std::move(backend)),
      platform_supported_(platform_supported),
      coordinator_(std::make_shared<ImmediateCoordinator>()),
      store_(std::make_shared<NullDismissedVersionStore>()) {
  // The support flag is not tested again below: begin_check replaces Unsupported with Checking, so
  // the caller must decide whether to check.
  fields_.phase = platform_supported_ ? UpdatePhase::Idle : UpdatePhase::Unsupported;
}

void UpdateState::set_coordinator(std::shared_ptr<UpdateCoordinator> coordinator) {
  coordinator_ = std::move(coordinator);
}

void UpdateState::init_update_state(std::shared_ptr<DismissedVersionStore> store) {
  store_ = std::move(store);
  // Read before the lock is taken, so a slow store does not hold up status queries.
  auto dismissed = store_->read_dismissed_version();
  std::lock_guard lock(mutex_);
  fields_.dismissed_version = std::move(dismissed);
}

UpdateStatus UpdateState::current_update_status() const {
  // All fields are copied under one lock, so a snapshot never mixes two steps.
  std::lock_guard lock(mutex_);
  return UpdateStatus{platform_supported_,          fields_.phase,           current_version_,
                      fields_.available_version,    fields_.last_checked_at, fields_.download_percent,
                      fields_.dismissed_version,    fields_.last_error};
}

void UpdateState::begin_check(bool silent) {
  std::lock_guard lock(mutex_);
  fields_.phase = UpdatePhase::Checking;
  if (!silent) fields_.last_error.reset();
}

void UpdateState::finish_check_no_update(bool silent, std::chrono::system_clock::time_point check_time) {
  const std::string checked_at = check_time_text(check_time);
  std::lock_guard lock(mutex_);
  fields_.phase = UpdatePhase::UpToDate;
  fields_.available_version.reset();
  // Without a pending offer begin_install refuses, so an offer from an earlier check cannot be
  // installed after this result.
  fields_.pending_offer.reset();
  fields_.last_checked_at = checked_at;
  if (!silent) fields_.last_error.reset();
}

void UpdateState::fail_check(UpdateErrorKind kind, bool silent, std::chrono::system_clock::time_point check_time) {
  const std::string checked_at = check_time_text(check_time);
  std::lock_guard lock(mutex_);
  // A silent failure returns to Idle without an error and leaves only the time of the check; the
  // offer is dropped either way.
  fields_.phase = silent ? UpdatePhase::Idle : UpdatePhase::Failed;
  fields_.last_checked_at = checked_at;
  fields_.pending_offer.reset();
  if (silent) {
    fields_.last_error.reset();
  } else {
    fields_.last_error = update_error_envelope(kind);
  }
}

void UpdateState::apply_update_offer(const UpdateOffer& offer, bool silent,
                                     std::chrono::system_clock::time_point check_time) {
  // Source, signature and version are checked in this order, and the first failure decides the
  // recorded kind. The mutex is not held here, because the methods called take it themselves.
  if (!check_update_source(offer.download_url, trusted_host_)) {
    return fail_check(UpdateErrorKind::UntrustedSource, silent, check_time);
  }
  if (!offer.signed_release) return fail_check(UpdateErrorKind::SignatureInvalid, silent, check_time);
  auto offered = read_version_triplet(offer.version);
  auto current = read_version_triplet(current_version_);
  if (!offered || !current) return fail_check(UpdateErrorKind::ManifestInvalid, silent, check_time);
  // An equal version is no update either: 1.4.0 offered to a running 1.4.0 ends as up to date.
  if (*offered <= *current) {
    // Passing false even for a silent check clears an earlier error, which a silent finish would
    // have kept.
    finish_check_no_update(false, check_time);
    return;
  }
  record_offer(offer, check_time);
}

void UpdateState::record_offer(const UpdateOffer& offer, std::chrono::system_clock::time_point check_time) {
  const std::string checked_at = check_time_text(check_time);
  bool clear_dismissed = false;
  {
    std::lock_guard lock(mutex_);
    fields_.phase = UpdatePhase::Available;
    fields_.available_version = offer.version;
    fields_.pending_offer = offer;
    fields_.last_checked_at = checked_at;
    fields_.last_error.reset();
    // A dismissal holds for one version only: after dismissing 1.4.0, an offer of 1.4.0 keeps it
    // and 1.5.0 clears it. The flag carries the decision out of the lock, so the store is written
    // without holding it.
    if (fields_.dismissed_version && *fields_.dismissed_version != offer.version) {
      fields_.dismissed_version.reset();
      clear_dismissed = true;
    }
  }
  // The store's answer does not matter: memory holds the cleared value.
  if (clear_dismissed) (void)store_->write_dismissed_version(std::nullopt);
}

UpdateStatus UpdateState::dismiss_update() {
  std::optional<std::string> dismissed;
  {
    std::lock_guard lock(mutex_);
    // With no version available nothing changes and nothing is written. The phase and the pending
    // offer stay as they are, so a dismissed update can still be installed.
    if (fields_.available_version) {
      fields_.dismissed_version = fields_.available_version;
      fields_.last_error.reset();
      dismissed = fields_.available_version;
    }
  }
  if (dismissed) (void)store_->write_dismissed_version(dismissed);
  return current_update_status();
}

bool UpdateState::begin_install() {
  std::lock_guard lock(mutex_);
  // The test and the phase change share one lock, so no check can remove the offer between them.
  // It may still go afterwards, which is why pending_offer returns an optional copy.
  if (!fields_.pending_offer) {
    fields_.phase = UpdatePhase::Failed;
    fields_.last_error = no_pending_update_envelope();
    return false;
  }
  fields_.phase = UpdatePhase::Coordinating;
  fields_.last_error.reset();
  return true;
}

std::optional<UpdateOffer> UpdateState::pending_offer() const {
  std::lock_guard lock(mutex_);
  return fields_.pending_offer;
}

void UpdateState::begin_download() {
  std::lock_guard lock(mutex_);
  fields_.phase = UpdatePhase::Downloading;
  // Zero marks a download that has begun; an absent value means there is no progress to show.
  fields_.download_percent = 0;
}

void UpdateState::record_download_progress(std::uint8_t percent) {
  std::lock_guard lock(mutex_);
  // Stored as given, without a range or phase test; the caller supplies a sensible percentage.
  fields_.download_percent = static_cast<std::int32_t>(percent);
}

void UpdateState::begin_preparation() {
  std::lock_guard lock(mutex_);
  fields_.phase = UpdatePhase::Coordinating;
  fields_.download_percent.reset();
}

void UpdateState::finish_download() {
  std::lock_guard lock(mutex_);
  fields_.phase = UpdatePhase::Installing;
}

void UpdateState::fail_install_step(UpdateErrorKind kind) {
  // The coordinator is asked before the lock is taken, so its code never runs under mutex_.
  ErrorEnvelope envelope =
      coordinator_->preparation_started() ? update_restart_envelope() : update_error_envelope(kind);
  std::lock_guard lock(mutex_);
  // Back to Available with the pending offer untouched, so begin_install can accept another
  // attempt.
  fields_.phase = UpdatePhase::Available;
  fields_.download_percent.reset();
  fields_.last_error = std::move(envelope);
}

void UpdateState::fail_install_without_offer() {
  ErrorEnvelope envelope =
      coordinator_->preparation_started() ? update_restart_envelope() : no_pending_update_envelope();
  std::lock_guard lock(mutex_);
  // Failed rather than Available, since no offer remains to retry.
  fields_.phase = UpdatePhase::Failed;
  fields_.download_percent.reset();
  fields_.last_error = std::move(envelope);
}

}  // namespace ombrix::updates
