#pragma once
// The application's one entry to the remote-access tunnel: it creates the
// manager on first need, starts and stops tunnels for the commands and the
// restore at start, keeps the named tunnel's host name and credential, and
// turns the manager's events into front-end events, diagnostics rows, the
// tray tooltip and the authorisation server's origin notice.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error_envelope.h"
#include "core/result.h"
#include "core/thread_group.h"
#include "platform/credentials/credential_store.h"
#include "tunnel/manager.h"
#include "tunnel/tunnel_state.h"

namespace ombrix::tunnel {

inline constexpr std::string_view kCredentialService = "ombrix-os.tunnel";

// The settings row as the tunnel sees it. Reads fail with the name of the
// failure kind; writes answer whether they committed.
// The stored half of the remote-access secret; the secret itself lives in
// the credential store slot "secret-gen-<generation>".
struct TunnelSecretRecord {
  std::vector<std::uint8_t> digest;
  std::vector<std::uint8_t> salt;
  std::int64_t version = 0;
  std::int64_t generation = 0;
};

// BLAKE3 over the secret context label, the salt and the secret, compared
// with the 32-byte digest in constant time.
bool verify_tunnel_secret(const TunnelSecretRecord& record, std::string_view secret);

class TunnelSettings {
 public:
  virtual ~TunnelSettings() = default;
  virtual Result<TunnelMode, std::string> read_mode() = 0;
  virtual bool write_mode(TunnelMode mode) = 0;
  virtual Result<bool, std::string> read_enabled() = 0;
  virtual bool write_enabled(bool enabled) = 0;
  virtual Result<std::optional<std::string>, std::string> read_named_hostname() = 0;
  virtual Result<std::optional<std::int64_t>, std::string> read_named_credential_version() = 0;
  // Host name, mode ("named" with a host name, "quick" without) and the
  // credential generation in one committed write.
  virtual bool write_named_config(const std::optional<std::string>& hostname,
                                  std::optional<std::int64_t> credential_version) = 0;
  // The remote-access secret's record: nothing when none is stored, an
  // error for a partial or out-of-range one.
  virtual Result<std::optional<TunnelSecretRecord>, std::string> read_secret_record() {
    return std::optional<TunnelSecretRecord>();
  }
};

// What the tunnel tells the rest of the application.
struct TunnelOutlets {
  std::function<void(std::string_view event, std::string_view payload_json)> emit;
  // message: "kind=... host=..."
  std::function<void(const std::string& message)> record_diagnostic;
  std::function<void()> origin_changed;
  std::function<void(bool on)> tray;
  std::function<void(std::string_view level, std::string_view message, std::string_view field,
                     std::string_view value)>
      log;
  // Once, when the manager comes to be: where its status views go.
  std::function<void(const std::shared_ptr<TunnelManager>&)> manager_created;
};

struct TunnelServiceOptions {
  // Absent until the runtime registers its database (restore_on_startup).
  std::shared_ptr<TunnelSettings> settings;
  // Absent when the credential store could not be opened.
  std::shared_ptr<platform::CredentialStore> credentials;
  std::optional<std::filesystem::path> client_path;
  // The running program: while the client is missing, each enable looks
  // for it beside this again (resolve_client_path), so a client put there
  // after the start is found without a restart.
  std::filesystem::path program;
  std::filesystem::path token_folder;
  std::shared_ptr<TunnelSpawner> spawner;
  TunnelManagerConfig config;
  TunnelOutlets outlets;
};

enum class TunnelErrorKind {
  NamedConfigMissing, PersistedModeUnreadable, PreferenceWriteFailed, ManagerUnavailable, IngressUnavailable, Start,
  ClientMissing,
  CredentialStoreMissing  // the named mode was asked for and no credential store is reachable
};
struct TunnelError {
  TunnelErrorKind kind;
  std::uint8_t end_code = 0;  // for Start
  // For ClientMissing: the folder of the program, where the client is looked for.
  std::filesystem::path program_folder{};
};
ErrorEnvelope tunnel_error_envelope(const TunnelError& error);
std::string tunnel_error_debug_text(const TunnelError& error);
std::string_view end_code_name(std::uint8_t code);

// "https://" + host of an https URL without credentials or an explicit port.
Result<std::string, std::string> parse_tunnel_public_origin(std::string_view url);
bool validate_named_hostname(std::string_view hostname);

struct TunnelStatusResult {
  TunnelState state = TunnelState::Off;
  TunnelMode mode = TunnelMode::Quick;
  std::optional<std::string> url;
};
std::string write_tunnel_status(const TunnelStatusResult& status);

enum class NamedSaveOutcome { saved, invalid, store_unavailable, state_unreadable };

class TunnelService : public std::enable_shared_from_this<TunnelService> {
 public:
  static std::shared_ptr<TunnelService> create(TunnelServiceOptions options);
  ~TunnelService();
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;

  // The manager, created on first call; nothing without a client.
  std::shared_ptr<TunnelManager> controller();
  Result<TunnelState, TunnelError> enable(std::optional<TunnelMode> mode, bool ingress_bound);
  TunnelState disable();
  TunnelStatusResult status();
  // Registers the settings (the first registration wins), then restores a
  // tunnel left on, in the background; never waits for the tunnel.
  void restore_on_startup(std::shared_ptr<TunnelSettings> settings, bool ingress_bound);
  // Stops a running tunnel (application exit) and waits, at most
  // kill_grace + 3 s, for the background work to end; leaves the settings
  // alone. Background work is refused from then on.
  void shutdown();
  // Runs `work` (a command that waits on the tunnel, up to its readiness
  // limit) on a thread the service owns, never on a shared pool. False, and
  // `work` is dropped unrun, after shutdown.
  bool run_in_background(std::function<void()> work);

  Result<std::string, ErrorEnvelope> named_configure(const std::string& hostname, const std::string& credential);
  Result<TunnelMode, ErrorEnvelope> named_clear();
  NamedSaveOutcome save_named_config(const std::string& hostname, const std::string& credential);
  bool named_config_complete();
  Result<LaunchConfig, std::string> load_launch_config();

  TunnelMode active_mode() const;

  // The public URL for a freshly issued client token: only when the stored
  // remote-access secret verifies against the credential store and the
  // tunnel is ready. Never fails; any failure gives nothing.
  std::optional<std::string> load_verified_tunnel_secret();

 private:
  explicit TunnelService(TunnelServiceOptions options) : options_(std::move(options)) {}
  void set_active_mode(TunnelMode mode);
  void listen(std::shared_ptr<TunnelEventReceiver> events);
  void handle_event(const TunnelManagerEvent& event);
  void restore_task();
  std::shared_ptr<TunnelSettings> settings() const;
  // Why there is no manager: the client is missing, or nothing is set up yet.
  TunnelError unavailable() const;

  TunnelServiceOptions options_;
  mutable std::shared_mutex mode_lock_;
  TunnelMode active_mode_ = TunnelMode::Quick;
  std::mutex operation_lock_;
  mutable std::mutex creation_lock_;
  std::shared_ptr<TunnelManager> manager_;
  std::shared_ptr<TunnelEventReceiver> events_;
  // The listener's and the restore's work use the service: joined, never
  // timed.
  ThreadGroup listener_;
  std::mutex restore_lock_;
  bool restore_started_ = false;  // guarded by restore_lock_
  ThreadGroup restore_;
  ThreadGroup background_;
};

}  // namespace ombrix::tunnel
