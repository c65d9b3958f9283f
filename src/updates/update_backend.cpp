/*
 * Carries a release from the manifest to the installer through two slots, each guarded by its own
 * mutex. A check fills the release slot; a download takes that release, fetches and verifies its
 * package, then fills the package slot and refills the release slot; an install takes both. The
 * calls therefore need that order, and a download or install that finds a slot empty ends as
 * PrepareFailed.
 */
#include "updates/update_backend.h"

#include "core/event_log.h"
#include "core/json_parse.h"
#include "updates/deb_control.h"
#include "updates/minisign.h"
#include "updates/update_manifest.h"
#include "updates/versions.h"
#include "url/url.h"

namespace ombrix::updates {
namespace {

// The search resumes behind the inserted text, so a value that contains the pattern is not
// expanded again. `from` must not be empty: it would match at every position and the loop would
// not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Control bytes, DEL, "+" and every byte from 0x80 become %XX.
std::string percent_encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char so that bytes from 0x80 up stay positive; a signed char would fail the
  // range tests and give a negative index into kHex.
  for (unsigned char c : version) {
    // For example, 1.2.3+7 becomes 1.2.3%2B7, since a bare "+" in a query is commonly read as a
    // space.
    if (c < 0x20 || c == 0x7f || c == '+' || c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reading and emptying happen under one lock, so two callers cannot both get the same value.
template <typename T>
std::optional<T> take(std::mutex& mutex, std::optional<T>& slot) {
  std::lock_guard lock(mutex);
  std::optional<T> taken = std::move(slot);
  // A moved-from optional still counts as holding a value; the reset is what marks the slot empty.
  slot.reset();
  return taken;
}

template <typename T>
void put(std::mutex& mutex, std::optional<T>& slot, T value) {
  std::lock_guard lock(mutex);
  slot = std::move(value);
}

}  // namespace

std::string expand_endpoint_placeholders(std::string text, const std::string& current_version,
                                         const std::string& target, const std::string& arch,
                                         const std::string& installer_type) {
  // The version alone is escaped here; the other three values are inserted exactly as configured.
  const std::string version = percent_encode_version(current_version);
  const std::pair<std::string_view, const std::string*> values[] = {
      {"current_version", &version}, {"target", &target}, {"arch", &arch}, {"bundle_type", &installer_type}};
  // With target "linux", both %7B%7Btarget%7D%7D and {{target}} become linux. The match is exact,
  // so a name that is not in the table stays in the text.
  for (const auto& [name, value] : values) replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", *value);
  for (const auto& [name, value] : values) replace_all(text, "{{" + std::string(name) + "}}", *value);
  return text;
}

std::uint8_t download_percent(std::uint64_t received, std::uint64_t length) {
  // The product with 100 can exceed 64 bits, hence the wider type. 2 of 3 gives 66, and 5 of 4
  // gives 125, capped to 100. `length` must not be zero; download tests that before calling.
  __extension__ using Wide = unsigned __int128;
  const Wide percent = static_cast<Wide>(received) * 100 / length;
  return static_cast<std::uint8_t>(percent > 100 ? 100 : percent);
}

ShellUpdateBackend::ShellUpdateBackend(UpdaterSettings settings, std::function<void()> before_exit_hook,
                                       std::shared_ptr<PackageInstaller> installer)
    : settings_(std::move(settings)),
      before_exit_hook_(std::move(before_exit_hook)),
      installer_(std::move(installer)) {}

UpdateHttpSettings ShellUpdateBackend::http_settings() const {
  // Shared by check and download, so both identify themselves alike and use the same trusted host
  // and CA file.
  return {"ombrix-updater/" + settings_.current_version, settings_.endpoint.trusted_host, settings_.ca_file};
}

std::optional<std::string> ShellUpdateBackend::expanded_endpoint(const SemVer& current) const {
  // The endpoint is held parsed, so a placeholder in its path is already
  // percent-encoded while one in its query is still literal.
  auto parsed = url::parse_url(settings_.endpoint.endpoint);
  if (!parsed) return std::nullopt;
  const std::string expanded = expand_endpoint_placeholders(parsed->href(), current.text(), settings_.target,
                                                            settings_.arch, settings_.installer_type);
  // The filled-in values may leave text that is no longer a URL, so it is parsed again; a failure
  // here ends the check as Network.
  auto reparsed = url::parse_url(expanded);
  if (!reparsed) return std::nullopt;
  return reparsed->href();
}

CheckOutcome ShellUpdateBackend::check(const std::atomic<bool>& abort) {
  auto current = parse_semver(settings_.current_version);
  // Refused before any request is made: without a SemVer running version nothing can be compared,
  // without a key nothing verified, without an installer nothing installed.
  if (!current || settings_.public_key.empty() || !installer_) return UpdateErrorKind::PrepareFailed;
  auto endpoint = expanded_endpoint(*current);
  if (!endpoint) return UpdateErrorKind::Network;

  FetchRequest request{*endpoint, "application/json", settings_.max_manifest_bytes, {}};
  request.timeouts = settings_.check_timeouts;
  auto response = fetch(http_settings(), request, abort);
  // Timeout is singled out first, because the next test folds every other fetch failure and any
  // status outside 200 to 299 into Network.
  if (!response && response.error().kind == FetchErrorKind::Timeout) return UpdateErrorKind::Timeout;
  if (!response || response->status < 200 || response->status > 299) return UpdateErrorKind::Network;
  // A 204 has no body, so it must be answered before the JSON parse, which would turn it into a
  // Network error.
  if (response->status == 204) return NoNewerRelease{};
  auto document = parse_json(response->body);
  if (!document) return UpdateErrorKind::Network;
  auto manifest = read_update_manifest(*document);
  if (!manifest) return UpdateErrorKind::Network;
  // Tested before the platform entry is looked up, so a release that is not newer counts as no
  // update even if it lacks an entry for this platform.
  if (!version_is_newer(manifest->version, *current)) return NoNewerRelease{};
  auto entry = select_platform_entry(*manifest, settings_.target, settings_.arch, settings_.installer_type);
  if (!entry) return UpdateErrorKind::Network;
  // The package URL comes from the manifest, so it is held to the endpoint's trusted host before
  // the release is cached.
  if (!check_update_source(entry->url, settings_.endpoint.trusted_host)) return UpdateErrorKind::UntrustedSource;
  PendingRelease release{manifest->version.text(), entry->url, entry->signature};
  // Replaces a release cached by an earlier check; the early returns above leave that one in
  // place.
  put(cache_mutex_, updater_cache_, release);
  return UpdateOffer{release.version, release.download_url, true};
}

// A valid signature does not say which release a package is. If the manifest names 1.4.0 and the
// signed package says 1.3.0, this returns false.
bool ShellUpdateBackend::package_is_the_release(std::string_view package, const std::string& version) const {
  // Only Debian packages carry a version of their own to compare.
  if (settings_.installer_type != "deb") return true;
  auto own = deb_package_version(package);
  // Compared as text, so a package version of 1.4.0-1 does not match a manifest version of 1.4.0.
  if (!own || *own != version) return false;
  auto parsed = parse_semver(*own);
  auto current = parse_semver(settings_.current_version);
  return parsed && current && version_is_newer(*parsed, *current);
}

Result<std::string, UpdateErrorKind> ShellUpdateBackend::download(const UpdateOffer& offer,
                                                                  const DownloadProgress& progress,
                                                                  const std::atomic<bool>& abort) {
  // Runs before the release is taken, so an offer refused here does not use up the cached one.
  if (!check_update_source(offer.download_url, settings_.endpoint.trusted_host)) {
    return make_err(UpdateErrorKind::UntrustedSource);
  }
  auto release = take(cache_mutex_, updater_cache_);
  if (!release) return make_err(UpdateErrorKind::PrepareFailed);

  std::uint64_t received = 0;
  // The progress callback refers to locals of this call, so it must not outlive the fetch.
  FetchRequest request{release->download_url, "application/octet-stream", settings_.max_package_bytes,
                       [&](std::uint64_t chunk, std::optional<std::uint64_t> length) {
                         // Saturates instead of wrapping; a wrapped sum would make the reported
                         // percent drop back.
                         received = chunk > UINT64_MAX - received ? UINT64_MAX : received + chunk;
                         // Without a known, non-zero length no percent is reported, which also
                         // keeps download_percent from dividing by zero.
                         if (length && *length != 0 && progress) progress(download_percent(received, *length));
                       }};
  request.timeouts = settings_.download_timeouts;
  auto response = fetch(http_settings(), request, abort);
  // Whatever failed (network, status, signature) the release is dropped:
  // only a new check may offer it again.
  if (!response && response.error().kind == FetchErrorKind::Timeout) return make_err(UpdateErrorKind::Timeout);
  if (!response || response->status < 200 || response->status > 299) {
    if (response) {
      log_event(EventLevel::Warn, "Download request failed with status: " + std::to_string(response->status) +
                                         (response->reason.empty() ? "" : " " + response->reason));
    }
    return make_err(UpdateErrorKind::SignatureInvalid);
  }
  // The signature covers the whole body and is tested before the package's own data is read, so
  // the version lookup works on verified bytes.
  if (!verify_minisign(settings_.public_key, release->signature, response->body)) {
    return make_err(UpdateErrorKind::SignatureInvalid);
  }
  if (!package_is_the_release(response->body, release->version)) return make_err(UpdateErrorKind::ManifestInvalid);
  // The body is moved out here, after its last use. The two locks are taken one after the other,
  // never nested.
  put(bytes_mutex_, updater_bytes_, std::move(response->body));
  put(cache_mutex_, updater_cache_, *release);
  return offer.version;
}

Status<UpdateErrorKind> ShellUpdateBackend::install() {
  auto release = take(cache_mutex_, updater_cache_);
  auto package = take(bytes_mutex_, updater_bytes_);
  if (!release || !package || !installer_) return make_err(UpdateErrorKind::PrepareFailed);
  // Runs only when release, package and installer are all present, so a call refused above has not
  // triggered the exit work.
  if (before_exit_hook_) before_exit_hook_();
  if (!installer_->install(release->version, *package)) return make_err(UpdateErrorKind::PrepareFailed);
  return Unit{};
}

// The answer can be outdated as soon as the lock is released; to use the release, take it and test
// the result.
bool ShellUpdateBackend::has_cached_release() const {
  std::lock_guard lock(cache_mutex_);
  return updater_cache_.has_value();
}

bool ShellUpdateBackend::has_package() const {
  std::lock_guard lock(bytes_mutex_);
  return updater_bytes_.has_value();
}

}  // namespace ombrix::updates
