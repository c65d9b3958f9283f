#pragma once
// The update backend: asks the update endpoint for its manifest, turns a
// newer signed release for this platform into an offer, downloads and
// verifies that release's package, and hands the verified package to the
// installer. The release found by the last check and the last verified
// package live only in memory, each behind its own lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "updates/update_errors.h"
#include "updates/update_http.h"
#include "updates/update_source.h"
#include "updates/versions.h"

namespace ombrix::updates {

// What a check found.
struct UpdateOffer {
  std::string version;       // canonical SemVer text
  std::string download_url;  // serialised URL
  bool signed_release = false;
  bool operator==(const UpdateOffer&) const = default;
};

struct NoNewerRelease {
  bool operator==(const NoNewerRelease&) const = default;
};

using CheckOutcome = std::variant<NoNewerRelease, UpdateOffer, UpdateErrorKind>;

// Called with a whole percent, 0 to 100, from the download's thread.
using DownloadProgress = std::function<void(std::uint8_t percent)>;

// The backend operations are blocking; each takes an abort flag that its
// caller sets when its time limit passes.
class UpdateBackend {
 public:
  virtual ~UpdateBackend() = default;
  virtual CheckOutcome check(const std::atomic<bool>& abort) = 0;
  // Success carries a copy of the offer's version.
  virtual Result<std::string, UpdateErrorKind> download(const UpdateOffer& offer, const DownloadProgress& progress,
                                                        const std::atomic<bool>& abort) = 0;
  virtual Status<UpdateErrorKind> install() = 0;
};

// Runs the verified package: called once per installation, after the
// before-exit hook has run. Success means the installer finished and the
// process is about to end.
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // The error text is for the trace only.
  virtual Status<std::string> install(const std::string& version, const std::string& package) = 0;
};

struct UpdaterSettings {
  FrozenUpdaterEndpoint endpoint;
  // Base64 text of the minisign public-key file that signs releases.
  std::string public_key;
  std::optional<std::string> ca_file;
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // "unknown" skips the platform key that names it.
  std::string installer_type = "deb";
  std::uint64_t max_manifest_bytes = 1024 * 1024;
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
  // Each request of a check (the manifest and its redirects). Within the
  // commands' own limits, so a silent server ends the check as timed out.
  http_client::Timeouts check_timeouts{std::chrono::seconds(10), std::chrono::seconds(15)};
  // Each request of a download: a generous total for a large package on a
  // slow line, and a stall limit for a server that stops sending.
  http_client::Timeouts download_timeouts{std::chrono::seconds(10), std::chrono::seconds(900),
                                          std::chrono::seconds(60)};
};

class ShellUpdateBackend final : public UpdateBackend {
 public:
  ShellUpdateBackend(UpdaterSettings settings, std::function<void()> before_exit_hook,
                     std::shared_ptr<PackageInstaller> installer);

  // No newer release, an offer (the release is then cached), or
  // prepare_failed, network, timeout (a request ran out of its limits) or
  // untrusted_source.
  CheckOutcome check(const std::atomic<bool>& abort) override;
  // Takes the cached release, fetches and verifies its package; on success
  // keeps the package and puts the release back. Every failure after the
  // release was taken drops the release: timeout when a request ran out of
  // its limits, signature_invalid for any other failure to fetch or verify,
  // or manifest_invalid for a signed package whose own version (its control
  // data) is not the manifest's or not newer than the running one.
  Result<std::string, UpdateErrorKind> download(const UpdateOffer& offer, const DownloadProgress& progress,
                                                const std::atomic<bool>& abort) override;
  // Runs the before-exit hook and the installer with the verified package;
  // both slots are empty afterwards whatever the outcome.
  Status<UpdateErrorKind> install() override;

  bool has_cached_release() const;
  bool has_package() const;

  struct PendingRelease {
    std::string version;
    std::string download_url;
    std::string signature;
  };

 private:
  UpdateHttpSettings http_settings() const;
  bool package_is_the_release(std::string_view package, const std::string& version) const;
  std::optional<std::string> expanded_endpoint(const SemVer& current) const;

  const UpdaterSettings settings_;
  const std::function<void()> before_exit_hook_;
  const std::shared_ptr<PackageInstaller> installer_;
  mutable std::mutex cache_mutex_;
  std::optional<PendingRelease> updater_cache_;
  mutable std::mutex bytes_mutex_;
  std::optional<std::string> updater_bytes_;
};

// The endpoint with its "{{current_version}}", "{{target}}", "{{arch}}" and
// "{{bundle_type}}" placeholders filled, literal or percent-encoded.
std::string expand_endpoint_placeholders(std::string text, const std::string& current_version,
                                         const std::string& target, const std::string& arch,
                                         const std::string& installer_type);

// The percent of `received` of `length`, rounded down and capped at 100.
std::uint8_t download_percent(std::uint64_t received, std::uint64_t length);

}  // namespace ombrix::updates
