/*
 * Turns enable, disable, status and configuration commands into calls on one tunnel manager, made
 * on first need once settings are registered and a client is found. A start goes from enable or
 * the restore thread to the manager, which calls back for a check and for the launch
 * configuration; its events pass through one listener thread to the outlets. operation_lock_
 * orders starts and configuration changes, creation_lock_ guards settings, client path and
 * manager, and mode_lock_ guards the active mode. disable and shutdown do not take
 * operation_lock_, which lets them stop a start in progress.
 */
#include "core/core_messages.h"
#include "tunnel/tunnel_service.h"

#include <nlohmann/json.hpp>

#include "core/blake3.h"
#include "core/utf8.h"
#include "tunnel/client_process.h"
#include "tunnel/tunnel_messages.h"
#include "url/url.h"

namespace ombrix::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// One slot per generation, so a new credential can be stored beside the one in use: generation 3
// gives named-credential-v3.
std::string named_account(std::int64_t generation) { return "named-credential-v" + std::to_string(generation); }
std::string secret_account(std::int64_t generation) { return "secret-gen-" + std::to_string(generation); }

// Mixed in before the salt, so a digest of this secret can never stand for
// a digest made for another purpose over the same bytes. 23 bytes.
constexpr std::string_view kSecretContextLabel = "ombrix-tunnel-secret-v1";
static_assert(kSecretContextLabel.size() == 23);

// Zeros every byte the text ever held before it is released.
void wipe_secret(std::string& text) {
  // Growing to the capacity first brings the bytes beyond the current length within reach of the
  // loop, and the volatile pointer keeps the compiler from dropping writes to a text that is not
  // read again.
  text.resize(text.capacity());
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

std::optional<std::string> url_host(const std::string& text) {
  auto parsed = url::parse_url(text);
  if (!parsed || !parsed->host) return std::nullopt;
  return *parsed->host;
}

}  // namespace

// --- vocabulary -----------------------------------------------------------

std::string_view end_code_name(std::uint8_t code) {
  // A code is its position here: 3 gives UrlTimeout, 8 gives Cancelled, and 9 or more gives
  // Unknown.
  static constexpr std::string_view names[] = {"ArmingRejected", "SpawnFailed", "UrlMissing",
                                               "UrlTimeout", "ChildExited", "OriginInstallVetoed",
                                               "ReconnectBudgetExhausted", "SpawnStormCircuitOpen", "Cancelled"};
  return code < std::size(names) ? names[code] : "Unknown";
}

ErrorEnvelope tunnel_error_envelope(const TunnelError& error) {
  switch (error.kind) {
    case TunnelErrorKind::NamedConfigMissing:
      return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(TunnelMessageKey::named_tunnel_config_not_ready),
                                 user_message(TunnelMessageKey::finish_named_tunnel_config));
    case TunnelErrorKind::PersistedModeUnreadable:
      return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(TunnelMessageKey::tunnel_mode_unreadable), user_message(TunnelMessageKey::restart_then_enable_remote_access));
    case TunnelErrorKind::PreferenceWriteFailed:
      return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(TunnelMessageKey::tunnel_mode_save_failed),
                                 user_message(TunnelMessageKey::tunnel_mode_unchanged_retry));
    case TunnelErrorKind::ManagerUnavailable:
      return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(TunnelMessageKey::tunnel_component_unavailable),
                                 user_message(TunnelMessageKey::restart_or_reinstall_app));
    // A missing part of the system, which the user can put in place, is
    // not the program's fault: the code says a part it needs is not there.
    case TunnelErrorKind::ClientMissing: {
      // For a program folder of /opt/app the message names /opt/app/binaries/cloudflared and then
      // /opt/app/cloudflared. unavailable() fills the folder in when it makes this error.
      const std::filesystem::path& folder = error.program_folder;
      return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(TunnelMessageKey::tunnel_component_unavailable),
                                 user_message_with(TunnelMessageKey::tunnel_client_missing,
                                                   {(folder / "binaries" / "cloudflared").string(),
                                                    (folder / "cloudflared").string()}));
    }
    case TunnelErrorKind::CredentialStoreMissing:
      return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady,
                                 user_message(TunnelMessageKey::named_tunnel_credential_not_read_no_store),
                                 user_message(CoreMessageKey::start_credential_store_then_retry));
    case TunnelErrorKind::IngressUnavailable:
      return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(TunnelMessageKey::ingress_port_unavailable),
                                 user_message(TunnelMessageKey::free_port_and_restart));
    case TunnelErrorKind::Start:
      break;
  }
  return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(TunnelMessageKey::tunnel_connection_failed), user_message(TunnelMessageKey::local_mcp_unaffected_retry_later));
}

std::string tunnel_error_debug_text(const TunnelError& error) {
  // Indexed by the kind's numeric value, so a new TunnelErrorKind needs its name at the same
  // position.
  static constexpr std::string_view names[] = {"NamedConfigMissing", "PersistedModeUnreadable",
                                               "PreferenceWriteFailed", "ManagerUnavailable",
                                               "IngressUnavailable", "Start", "ClientMissing",
                                               "CredentialStoreMissing"};
  std::string text(names[static_cast<std::size_t>(error.kind)]);
  if (error.kind == TunnelErrorKind::Start) text += "(" + std::string(end_code_name(error.end_code)) + ")";
  return text;
}

// Rebuilds the origin from the parsed host alone, so path, query and fragment are dropped, not
// refused. The first rule that fails gives the text: an http address with a port is refused for
// its scheme.
Result<std::string, std::string> parse_tunnel_public_origin(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed) return make_err(std::string("unparseable tunnel url"));
  if (parsed->scheme != "https") return make_err(std::string("tunnel origin must be https"));
  if (!parsed->host) return make_err(std::string("tunnel origin missing host"));
  if (parsed->host->empty()) return make_err(std::string("tunnel origin empty host"));
  if (!parsed->username.empty() || !parsed->password.empty())
    return make_err(std::string("tunnel origin must not carry credentials"));
  // The parser reports no port for :443, the https default, so that spelling passes and :8443 does
  // not.
  if (parsed->port) return make_err(std::string("tunnel origin must not carry an explicit port"));
  return "https://" + *parsed->host;
}

bool validate_named_hostname(std::string_view hostname) {
  if (hostname.empty() || hostname.size() > 253) return false;
  for (char c : hostname) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-';
    if (!allowed) return false;
  }
  std::size_t start = 0;
  for (;;) {
    // For "a.b." the labels are a, b and then one starting at 4, the end of the text, where substr
    // gives an empty view, so the trailing dot is refused. When no further dot follows, the label
    // runs to the end and is the last one checked.
    const std::size_t dot = hostname.find('.', start);
    const std::string_view label = hostname.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string write_tunnel_status(const TunnelStatusResult& status) {
  nlohmann::ordered_json out;
  out["state"] = wire_text(status.state);
  out["mode"] = wire_text(status.mode);
  if (status.url) out["url"] = *status.url;
  return out.dump();
}

// --- service --------------------------------------------------------------

std::shared_ptr<TunnelService> TunnelService::create(TunnelServiceOptions options) {
  // The hooks made in controller() need weak_from_this(), which works when a shared_ptr owns the
  // object.
  return std::shared_ptr<TunnelService>(new TunnelService(std::move(options)));
}

TunnelService::~TunnelService() {
  {
    // The restore thread uses this object and may be inside a start, so it is joined before the
    // rest is taken down.
    std::lock_guard lock(restore_lock_);
    restore_.join();
  }
  shutdown();
  // listen() leaves its loop once the receiver is closed; without this the join below could wait
  // for ever.
  if (events_) events_->close();
  listener_.join();
}

// The mode has a lock of its own because the start hooks and the listener read it while enable
// holds operation_lock_ through the start.
TunnelMode TunnelService::active_mode() const {
  std::shared_lock lock(mode_lock_);
  return active_mode_;
}

void TunnelService::set_active_mode(TunnelMode mode) {
  std::unique_lock lock(mode_lock_);
  active_mode_ = mode;
}

std::shared_ptr<TunnelSettings> TunnelService::settings() const {
  std::lock_guard lock(creation_lock_);
  return options_.settings;
}

// Explains a null from controller(). The client is named as the cause when the settings are there
// and the program's path is known but no client was resolved; otherwise the general reason stands.
TunnelError TunnelService::unavailable() const {
  std::lock_guard lock(creation_lock_);
  if (options_.settings && !options_.client_path && !options_.program.empty())
    return TunnelError{TunnelErrorKind::ClientMissing, 0, options_.program.parent_path()};
  return TunnelError{TunnelErrorKind::ManagerUnavailable};
}

std::shared_ptr<TunnelManager> TunnelService::controller() {
  // Held for the whole creation, so threads that call at once get the same manager and the
  // listener starts once. options_.settings is read directly, as settings() takes this lock
  // itself.
  std::lock_guard lock(creation_lock_);
  if (manager_) return manager_;
  if (!options_.settings) return nullptr;
  // Looked up on each call until it is found, then kept in options_, so a client put in place
  // later is picked up without a restart.
  if (!options_.client_path && !options_.program.empty()) options_.client_path = resolve_client_path(options_.program);
  if (!options_.client_path) {
    if (options_.outlets.log) options_.outlets.log("warning", "bundled cloudflared binary not found; tunnel unavailable", "", "");
    return nullptr;
  }
  // Swept before this service's manager exists, so none of its own token files can be among them.
  const std::size_t swept = sweep_stale_token_files(options_.token_folder);
  if (swept > 0 && options_.outlets.log)
    options_.outlets.log("debug", "reclaimed stale tunnel token files", "count", std::to_string(swept));

  // The hooks hold the service weakly: the manager may outlive it briefly.
  std::weak_ptr<TunnelService> weak = weak_from_this();
  TunnelHooks hooks;
  // No value lets the start go on, a text refuses it. Quick needs nothing further; Named needs a
  // store and a complete configuration at the moment of asking.
  hooks.start_check = [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    if (!self) return std::string("tunnel service gone");
    if (self->active_mode() == TunnelMode::Quick) return std::nullopt;
    if (self->options_.credentials && self->named_config_complete()) return std::nullopt;
    return std::string("named tunnel credential unavailable");
  };
  hooks.origin_resolver = [](const std::string& url) -> std::optional<std::string> {
    auto origin = parse_tunnel_public_origin(url);
    if (!origin) return std::nullopt;
    return *origin;
  };
  hooks.teardown_hook = [] {};
  // Loads the configuration when asked rather than now, so a start takes the mode and credential
  // of that time.
  hooks.config_loader = [weak]() -> Result<LaunchConfig, std::string> {
    auto self = weak.lock();
    if (!self) return make_err(std::string("tunnel service gone"));
    return self->load_launch_config();
  };
  manager_ = TunnelManager::create(options_.spawner, std::move(hooks), *options_.client_path, options_.token_folder,
                                   options_.config);
  // Subscribed before manager_ is handed to anyone, so the first start's events reach the
  // listener.
  events_ = manager_->subscribe();
  // Captures this bare, not weakly: the destructor joins the thread before the members go.
  listener_.start([this, events = events_] { listen(events); });
  if (options_.outlets.manager_created) options_.outlets.manager_created(manager_);
  return manager_;
}

void TunnelService::listen(std::shared_ptr<TunnelEventReceiver> events) {
  for (;;) {
    auto received = events->receive(Clock::time_point::max());
    if (!received) continue;
    auto* event = std::get_if<TunnelManagerEvent>(&*received);
    if (!event) return;  // closed, or fell too far behind
    handle_event(*event);
  }
}

void TunnelService::handle_event(const TunnelManagerEvent& event) {
  // Taken when the event is handled, so it may be newer than the event. A state change is
  // therefore reported from the event itself, and the snapshot supplies the URL. manager_ is read
  // without creation_lock_ because it was set before this thread started and is not replaced.
  const TunnelSnapshot snapshot = manager_->snapshot();
  struct Emit {
    TunnelState state;
    std::optional<std::string> url;
    std::optional<std::string_view> reason;
  };
  std::optional<Emit> state_event;
  std::optional<std::string> url_event;
  std::optional<std::pair<std::string, std::optional<std::string>>> diagnostic;
  bool notify_origin = false;
  bool on = snapshot.state != TunnelState::Off;

  if (auto* changed = std::get_if<events::StateChanged>(&event)) {
    state_event = Emit{changed->to, changed->to == TunnelState::Off ? std::nullopt : snapshot.url, std::nullopt};
    if (changed->to == TunnelState::Ready) {
      diagnostic = {"tunnel_started", snapshot.url ? url_host(*snapshot.url) : std::nullopt};
      notify_origin = true;
    }
    on = changed->to != TunnelState::Off;
  } else if (auto* published = std::get_if<events::UrlPublished>(&event)) {
    url_event = published->url;
  } else if (auto* replaced = std::get_if<events::UrlReplaced>(&event)) {
    url_event = replaced->current;
    diagnostic = {"tunnel_reconnected", url_host(replaced->current)};
    notify_origin = true;
  } else if (auto* ended = std::get_if<events::Ended>(&event)) {
    std::optional<std::string_view> reason;
    // A cancellation gets no reason, as it comes from a stop; the spent reconnect budget has a
    // reason of its own, and any other code counts as start_failed.
    if (ended->reason == kReconnectBudgetExhausted) reason = "reconnect_exhausted";
    else if (ended->reason != kCancelled) reason = "start_failed";
    state_event = Emit{TunnelState::Off, std::nullopt, reason};
    on = false;
  } else if (std::holds_alternative<events::RestartScheduled>(event)) {
    state_event = Emit{TunnelState::Reconnecting, snapshot.url, std::nullopt};
    on = true;
  } else if (std::holds_alternative<events::StopCompleted>(event)) {
    state_event = Emit{TunnelState::Off, std::nullopt, std::nullopt};
    diagnostic = {"tunnel_stopped", std::nullopt};
    on = false;
  }

  // The order is fixed: state, URL, diagnostic, origin notice, tray. A change to Ready emits ready
  // with the URL, then records kind=tunnel_started with the host, then gives the origin notice. An
  // outlet left unset is skipped, and the tray is told on every event, changed or not.
  const auto& out = options_.outlets;
  if (out.emit && state_event) {
    nlohmann::ordered_json payload;
    payload["state"] = wire_text(state_event->state);
    payload["mode"] = wire_text(active_mode());
    if (state_event->url) payload["url"] = *state_event->url;
    if (state_event->reason) payload["reason"] = *state_event->reason;
    out.emit("tunnel-state-changed", payload.dump());
  }
  if (out.emit && url_event) {
    nlohmann::ordered_json payload;
    payload["url"] = *url_event;
    out.emit("tunnel-url-changed", payload.dump());
  }
  if (out.record_diagnostic && diagnostic) {
    std::string message = "kind=" + diagnostic->first;
    if (diagnostic->second) message += " host=" + *diagnostic->second;
    out.record_diagnostic(message);
  }
  if (out.origin_changed && notify_origin) out.origin_changed();
  if (out.tray) out.tray(on);
}

Result<TunnelState, TunnelError> TunnelService::enable(std::optional<TunnelMode> requested, bool ingress_bound) {
  if (!ingress_bound) return make_err(TunnelError{TunnelErrorKind::IngressUnavailable});
  auto manager = controller();
  if (!manager) return make_err(unavailable());
  const bool store_ready = options_.credentials != nullptr;
  {
    // Kept through the start, which can last up to the ready timeout: a second enable, a restore
    // or a configuration change waits, so the configuration cannot change between the check here
    // and the launch.
    std::lock_guard operation(operation_lock_);
    auto persisted = settings()->read_mode();
    if (!persisted) return make_err(TunnelError{TunnelErrorKind::PersistedModeUnreadable});
    const TunnelMode effective = requested.value_or(*persisted);
    // Without a store the named configuration can be neither read nor
    // completed, so the refusal names the store, not the configuration.
    if (effective == TunnelMode::Named && !store_ready)
      return make_err(TunnelError{TunnelErrorKind::CredentialStoreMissing});
    // This refusal and the one above come before the preference is written, so a request that
    // cannot start leaves the stored mode as it was.
    if (effective == TunnelMode::Named && !named_config_complete())
      return make_err(TunnelError{TunnelErrorKind::NamedConfigMissing});
    // Written when a mode was asked for and differs: Quick stored and Named asked writes once; no
    // mode asked, or the same one, writes nothing.
    if (requested && *requested != *persisted && !settings()->write_mode(*requested))
      return make_err(TunnelError{TunnelErrorKind::PreferenceWriteFailed});
    // A tunnel already running in the wanted mode is left up and the start below joins it; one in
    // the other mode is stopped first, because its client was launched for that mode.
    if (manager->is_active() && active_mode() != effective) manager->stop();
    // Set before the start, as start_check and the configuration loader read the active mode to
    // decide what is launched.
    set_active_mode(effective);
    const std::uint8_t outcome = start_tunnel(*manager);
    if (outcome != kOutcomeReady) return make_err(TunnelError{TunnelErrorKind::Start, outcome});
    // The tunnel is up by now, so a failed flag write is logged and not returned; what may be lost
    // is the restore at the next application start.
    if (!settings()->write_enabled(true) && options_.outlets.log)
      options_.outlets.log("warning", "tunnel_enabled flag write failed after a successful enable", "", "");
  }
  return status().state;
}

// Takes no operation_lock_: an enable waiting on its start holds it, and the stop is what ends
// that wait.
TunnelState TunnelService::disable() {
  auto manager = controller();
  if (!manager) return TunnelState::Off;
  manager->stop();
  bool cleared = false;
  // Up to three tries, ending at the first success. A flag left true would have the next
  // application start restore a tunnel that had been closed.
  for (int attempt = 0; attempt < 3 && !cleared; ++attempt) cleared = settings()->write_enabled(false);
  if (!cleared && options_.outlets.log)
    options_.outlets.log("warning",
                         "tunnel_enabled flag write failed after bounded retries; residual flag stays under the "
                         "gated restore path",
                         "", "");
  return TunnelState::Off;
}

TunnelStatusResult TunnelService::status() {
  TunnelStatusResult result;
  auto manager = controller();
  if (manager) {
    const TunnelSnapshot snapshot = manager->snapshot();
    result.state = snapshot.state;
    result.url = snapshot.url;
    // While the tunnel is up, the mode is the one it runs in; once off, it is the stored
    // preference, which a start without a requested mode would use. An unreadable preference reads
    // as quick.
    if (snapshot.state != TunnelState::Off) {
      result.mode = active_mode();
      return result;
    }
  }
  auto registered = settings();
  if (!registered) return result;
  auto persisted = registered->read_mode();
  result.mode = persisted && *persisted == TunnelMode::Named ? TunnelMode::Named : TunnelMode::Quick;
  return result;
}

void TunnelService::restore_on_startup(std::shared_ptr<TunnelSettings> registered, bool ingress_bound) {
  {
    std::lock_guard lock(creation_lock_);
    if (!options_.settings) options_.settings = std::move(registered);
  }
  auto manager = controller();
  if (!manager) return;
  const auto& log = options_.outlets.log;
  if (!ingress_bound) {
    if (log) log("warning", "tunnel ingress unavailable; restore stays Off (no 17688 fallback)", "", "");
    return;
  }
  auto enabled = settings()->read_enabled();
  if (!enabled) {
    if (log) log("warning", "tunnel_enabled read failed; treating as off", "kind", enabled.error());
    return;
  }
  if (!*enabled) return;
  // Checked here to refuse early; restore_task reads the mode again under operation_lock_, because
  // a command may change it in between.
  if (!settings()->read_mode()) {
    if (log) log("warning", "tunnel_mode read failed; restore stays Off (fail-closed)", "", "");
    return;
  }
  std::lock_guard lock(restore_lock_);
  if (restore_started_) return;  // one restore per process
  restore_started_ = true;
  restore_.start([this] { restore_task(); });
}

void TunnelService::restore_task() {
  auto manager = controller();
  const auto& log = options_.outlets.log;
  std::lock_guard operation(operation_lock_);
  const bool store_ready = options_.credentials != nullptr;
  auto mode = settings()->read_mode();
  if (!mode) {
    if (log) log("warning", "tunnel_mode read failed in lock; restore stays Off (fail-closed)", "", "");
    return;
  }
  if (*mode == TunnelMode::Named && !(store_ready && named_config_complete())) {
    if (log) log("warning", "named config/credential incomplete; restore stays Off (no silent Quick fallback)", "", "");
    return;
  }
  set_active_mode(*mode);
  const std::uint8_t outcome = start_tunnel(*manager);
  if (outcome != kOutcomeReady && log)
    log("warning", "tunnel restore rejected; state stays Off", "other",
        tunnel_error_debug_text(TunnelError{TunnelErrorKind::Start, outcome}));
}

void TunnelService::shutdown() {
  // Reads manager_ directly, since controller() could create a manager just to stop it.
  std::shared_ptr<TunnelManager> manager;
  {
    std::lock_guard lock(creation_lock_);
    manager = manager_;
  }
  // Closed before the stop, so no new background command can start the tunnel again afterwards.
  // The wait at the end is bounded: a kill_grace of 2 s gives the running commands at most 5 s.
  // The destructor calls this again after an explicit shutdown.
  background_.close();
  if (manager) manager->stop();
  // With the tunnel stopped, a command still waiting on a start ends at once.
  (void)background_.join_until(Clock::now() + options_.config.kill_grace + std::chrono::seconds(3));
}

bool TunnelService::run_in_background(std::function<void()> work) { return background_.start(std::move(work)); }

// --- remote-access secret -------------------------------------------------

bool verify_tunnel_secret(const TunnelSecretRecord& record, std::string_view secret) {
  // The loop below reads 32 bytes of the record, so another length is refused first.
  if (record.digest.size() != 32) return false;
  Blake3Hasher hasher;
  hasher.update(kSecretContextLabel);
  hasher.update(record.salt.data(), record.salt.size());
  hasher.update(secret);
  const Blake3Digest computed = hasher.finalize();
  // Gathers the differences of all 32 bytes without an early exit, so the time taken does not tell
  // how many leading bytes match. 0xA0 against 0xA1 leaves 1, and no later byte can clear it.
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < 32; ++i) difference |= static_cast<std::uint8_t>(computed[i] ^ record.digest[i]);
  return difference == 0;
}

std::optional<std::string> TunnelService::load_verified_tunnel_secret() {
  const TunnelStatusResult taken = status();
  auto registered = settings();
  if (!options_.credentials || !registered) return std::nullopt;
  auto record = registered->read_secret_record();
  if (!record || !*record) return std::nullopt;
  // The record's generation picks the slot: 4 reads secret-gen-4. An absent slot and a failed read
  // both give no URL.
  auto secret = options_.credentials->read(kCredentialService, secret_account((*record)->generation));
  if (!secret || !*secret) return std::nullopt;
  const bool verified = verify_tunnel_secret(**record, **secret);
  wipe_secret(**secret);
  if (!verified || taken.state != TunnelState::Ready || !taken.url) return std::nullopt;
  return taken.url;
}

// --- named configuration --------------------------------------------------

bool TunnelService::named_config_complete() {
  // Answers yes or no; load_launch_config repeats the checks with a reason for each. A value that
  // cannot be read counts as incomplete here.
  if (!options_.credentials) return false;
  auto hostname = settings()->read_named_hostname();
  if (!hostname || !*hostname || trim_unicode_white_space(**hostname).empty()) return false;
  auto version = settings()->read_named_credential_version();
  if (!version || !*version || **version <= 0) return false;
  auto credential = options_.credentials->read(kCredentialService, named_account(**version));
  return credential && *credential && !(*credential)->empty();
}

// Reads the settings and the store afresh and names the first thing missing, telling unreadable
// from absent in the settings. start_check made like checks, but the values could have changed
// since.
Result<LaunchConfig, std::string> TunnelService::load_launch_config() {
  if (active_mode() != TunnelMode::Named) return LaunchConfig{QuickLaunch{}};
  auto hostname = settings()->read_named_hostname();
  if (!hostname) return make_err(std::string("named hostname unreadable"));
  if (!*hostname) return make_err(std::string("named hostname missing"));
  if (trim_unicode_white_space(**hostname).empty()) return make_err(std::string("named hostname empty"));
  auto version = settings()->read_named_credential_version();
  if (!version) return make_err(std::string("named credential generation unreadable"));
  if (!*version || **version <= 0) return make_err(std::string("named credential generation missing"));
  if (!options_.credentials) return make_err(std::string("secure store unavailable"));
  auto credential = options_.credentials->read(kCredentialService, named_account(**version));
  if (!credential) return make_err(std::string("secure store unavailable"));
  if (!*credential) return make_err(std::string("named credential missing"));
  if ((*credential)->empty()) return make_err(std::string("named credential empty"));
  return LaunchConfig{NamedLaunch{**hostname, std::move(**credential)}};
}

// Writes the new slot first, then the settings that point to it, then removes the old slot, so the
// stored version keeps its credential throughout. From version 1: v2 is written, the version
// becomes 2, v1 is removed. If the settings write fails, v2 is removed and version 1 still stands.
// named_configure calls this with operation_lock_ held, so two saves in this service cannot pick
// the same number.
NamedSaveOutcome TunnelService::save_named_config(const std::string& hostname, const std::string& credential) {
  if (!validate_named_hostname(hostname) || credential.empty()) return NamedSaveOutcome::invalid;
  if (!options_.credentials) return NamedSaveOutcome::store_unavailable;
  auto stored = settings()->read_named_credential_version();
  if (!stored) return NamedSaveOutcome::state_unreadable;
  const std::int64_t old = stored->value_or(0);
  if (old == std::numeric_limits<std::int64_t>::max()) return NamedSaveOutcome::state_unreadable;
  const std::int64_t next = old + 1;
  if (!options_.credentials->write(kCredentialService, named_account(next), credential))
    return NamedSaveOutcome::store_unavailable;
  if (!settings()->write_named_config(hostname, next)) {
    (void)options_.credentials->remove(kCredentialService, named_account(next));
    return NamedSaveOutcome::state_unreadable;
  }
  // Version 0 means no earlier save. A failed removal is ignored, as the settings no longer point
  // to that slot.
  if (old >= 1) (void)options_.credentials->remove(kCredentialService, named_account(old));
  return NamedSaveOutcome::saved;
}

namespace {

ErrorEnvelope named_invalid() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(TunnelMessageKey::named_config_invalid),
                             user_message(TunnelMessageKey::fill_valid_domain_and_credential));
}
ErrorEnvelope named_running() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(TunnelMessageKey::named_config_locked_while_running),
                             user_message(TunnelMessageKey::stop_tunnel_before_named_config));
}
// No credential store is a missing part of the system: the same code and
// steps as every other path that needs the store.
ErrorEnvelope named_store(TunnelMessageKey message) {
  return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(message),
                             user_message(CoreMessageKey::start_credential_store_then_retry));
}
ErrorEnvelope named_state() {
  return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(TunnelMessageKey::named_tunnel_state_unreadable), user_message(CoreMessageKey::restart_app_and_retry));
}

}  // namespace

Result<std::string, ErrorEnvelope> TunnelService::named_configure(const std::string& hostname,
                                                                  const std::string& credential) {
  if (!validate_named_hostname(hostname) || credential.empty()) return make_err(named_invalid());
  std::lock_guard operation(operation_lock_);
  // Checked under operation_lock_, which enable and the restore hold for their starts, so neither
  // can bring the tunnel up while the configuration is being replaced.
  if (status().state != TunnelState::Off) return make_err(named_running());
  if (!settings()) return make_err(named_state());
  if (!options_.credentials) return make_err(named_store(TunnelMessageKey::named_tunnel_credential_not_saved_no_store));
  switch (save_named_config(hostname, credential)) {
    case NamedSaveOutcome::saved: return hostname;
    case NamedSaveOutcome::invalid: return make_err(named_invalid());
    case NamedSaveOutcome::store_unavailable:
      return make_err(named_store(TunnelMessageKey::named_tunnel_credential_not_saved_no_store));
    case NamedSaveOutcome::state_unreadable: break;
  }
  return make_err(named_state());
}

Result<TunnelMode, ErrorEnvelope> TunnelService::named_clear() {
  std::lock_guard operation(operation_lock_);
  if (status().state != TunnelState::Off) return make_err(named_running());
  if (!settings()) return make_err(named_state());
  if (!options_.credentials) return make_err(named_store(TunnelMessageKey::named_tunnel_credential_not_cleared_no_store));
  // Read before the write below erases it, since the slot names are built from it.
  auto stored = settings()->read_named_credential_version();
  if (!stored) return make_err(named_state());
  if (!settings()->write_named_config(std::nullopt, std::nullopt)) return make_err(named_state());
  const std::int64_t version = stored->value_or(0);
  // The slot after the stored one goes too, as a save whose settings write and cleanup both failed
  // may have left it. Version 2 removes v2 and v3; no stored version removes v1, where a first
  // save would have written.
  if (version > 0) {
    (void)options_.credentials->remove(kCredentialService, named_account(version));
    (void)options_.credentials->remove(kCredentialService, named_account(version + 1));
  } else {
    (void)options_.credentials->remove(kCredentialService, named_account(1));
  }
  return TunnelMode::Quick;
}

}  // namespace ombrix::tunnel
