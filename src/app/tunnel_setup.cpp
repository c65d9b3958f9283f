#include "app/tunnel_setup.h"

#include "app/settings_row.h"
#include "app/tray_tooltip.h"
#include "core/core_messages.h"
#include "core/event_log.h"
#include "diagnostics/diagnostics_store.h"
#include "oauth/origin_source.h"
#include "platform/credentials/credential_store.h"
#include "tunnel/tunnel_messages.h"
#include "wire_records/access_inputs.h"
#include "wire_records/command_args.h"
#include "tunnel/tunnel_service.h"

namespace ombrix::app {

std::atomic<bool> TUNNEL_INGRESS_AVAILABLE{false};

namespace {

using tunnel::TunnelService;

// The settings row through connections leased for each read and write.
class SettingsRowTunnelSettings final : public tunnel::TunnelSettings {
 public:
  explicit SettingsRowTunnelSettings(std::shared_ptr<domain::DatabaseHandle> database)
      : database_(std::move(database)) {}

  Result<TunnelMode, std::string> read_mode() override { return named_error(read_tunnel_mode(*database_)); }
  bool write_mode(TunnelMode mode) override {
    return in_transaction([&](sqlite::Connection& c) { return write_tunnel_mode(c, mode).ok(); });
  }
  Result<bool, std::string> read_enabled() override { return named_error(read_tunnel_enabled(*database_)); }
  bool write_enabled(bool enabled) override {
    return in_transaction([&](sqlite::Connection& c) { return write_tunnel_enabled(c, enabled).ok(); });
  }
  Result<std::optional<std::string>, std::string> read_named_hostname() override {
    return named_error(read_tunnel_named_hostname(*database_));
  }
  Result<std::optional<std::int64_t>, std::string> read_named_credential_version() override {
    return named_error(read_tunnel_named_credential_version(*database_));
  }
  bool write_named_config(const std::optional<std::string>& hostname,
                          std::optional<std::int64_t> version) override {
    return in_transaction([&](sqlite::Connection& c) { return write_tunnel_named_config(c, hostname, version).ok(); });
  }
  Result<std::optional<tunnel::TunnelSecretRecord>, std::string> read_secret_record() override {
    auto record = read_tunnel_secret_record(*database_);
    if (!record) return make_err(std::string(domain::domain_db_error_name(record.error())));
    if (!*record) return std::optional<tunnel::TunnelSecretRecord>();
    return std::optional<tunnel::TunnelSecretRecord>(
        tunnel::TunnelSecretRecord{(*record)->digest, (*record)->salt, (*record)->version, (*record)->generation});
  }

 private:
  template <typename T>
  static Result<T, std::string> named_error(Result<T, domain::DomainDbError> read) {
    if (!read) return make_err(std::string(domain::domain_db_error_name(read.error())));
    return std::move(read).value();
  }

  template <typename Write>
  bool in_transaction(Write&& write) {
    auto lease = database_->acquire();
    if (!lease) return false;
    sqlite::Connection& connection = lease->connection();
    if (!connection.exec("BEGIN IMMEDIATE")) return false;
    if (write(connection) && connection.exec("COMMIT")) return true;
    (void)connection.exec("ROLLBACK");
    return false;
  }

  std::shared_ptr<domain::DatabaseHandle> database_;
};

// The manager's snapshot as the ingress gate and the authorisation server
// read it.
class ManagerOriginSource final : public oauth::TunnelOriginSource {
 public:
  explicit ManagerOriginSource(std::weak_ptr<tunnel::TunnelManager> manager) : manager_(std::move(manager)) {}
  std::optional<oauth::OriginSnapshot> current_origin() const override {
    auto manager = manager_.lock();
    if (!manager) return oauth::OriginSnapshot{};
    const tunnel::TunnelSnapshot snapshot = manager->snapshot();
    return oauth::OriginSnapshot{snapshot.url, snapshot.state};
  }

 private:
  std::weak_ptr<tunnel::TunnelManager> manager_;
};

EventLevel level_of(std::string_view level) {
  if (level == "warning") return EventLevel::Warn;
  if (level == "debug") return EventLevel::Debug;
  return EventLevel::Info;
}

std::shared_ptr<TunnelService> tunnel_service(const std::shared_ptr<RuntimeOwner>& owner) {
  return owner->with_fields([](const RuntimeOwner::Fields& f) { return f.tunnel; });
}

std::string state_result(TunnelState state) {
  nlohmann::ordered_json out;
  out["state"] = wire_text(state);
  return out.dump();
}

// Long tunnel work runs on a thread the tunnel service owns: a start waits
// up to the client's readiness limit and must not hold a shared pool, and the
// service's shutdown waits for it. Without a service the answer is at hand.
// Work the service refuses (it is shutting down) goes unanswered, which
// rejects the command.
void run_owned(const std::shared_ptr<TunnelService>& service, platform::CommandResponder& responder,
               std::function<void(platform::CommandResponder&)> body) {
  auto shared = std::make_shared<platform::CommandResponder>(std::move(responder));
  if (!service) return body(*shared);
  (void)service->run_in_background([shared, body = std::move(body)] { body(*shared); });
}

}  // namespace

void setup_tunnel(platform::Shell& shell, const std::shared_ptr<RuntimeOwner>& owner,
                  const std::filesystem::path& data_root) {
  tunnel::TunnelServiceOptions options;
  auto store = platform::open_secret_service_store();
  if (store) options.credentials = std::shared_ptr<platform::CredentialStore>(std::move(store).value());
  else log_event(EventLevel::Warn, "credential store unavailable", {{"error", store.error().message}});
  std::error_code unreadable;
  options.program = std::filesystem::read_symlink("/proc/self/exe", unreadable);
  options.client_path = tunnel::resolve_client_path(options.program);
  options.token_folder = data_root / "tunnel";
  options.spawner = std::make_shared<tunnel::ProcessTunnelSpawner>();
  std::weak_ptr<RuntimeOwner> weak_owner = owner;
  platform::Shell* shell_ptr = &shell;
  options.outlets.emit = [shell_ptr](std::string_view event, std::string_view payload) {
    shell_ptr->emit(event, payload);
  };
  options.outlets.tray = [shell_ptr](bool on) { update_tray_tooltip(*shell_ptr, on); };
  options.outlets.record_diagnostic = [weak_owner](const std::string& message) {
    auto owner = weak_owner.lock();
    if (!owner) return;
    auto store = owner->with_fields([](const RuntimeOwner::Fields& f) { return f.diagnostics; });
    if (!store) return;
    diagnostics::DiagnosticRow row;
    row.tool_name = "tunnel";
    row.status = "ok";
    row.message = message;
    (void)diagnostics::record_diagnostic_event(*store, std::move(row));
  };
  options.outlets.origin_changed = [weak_owner] {
    if (auto owner = weak_owner.lock())
      owner->with_fields([](const RuntimeOwner::Fields& f) { return f.oauth_origin_hook; })->notify_origin_changed();
  };
  options.outlets.log = [](std::string_view level, std::string_view message, std::string_view field,
                           std::string_view value) {
    std::vector<EventField> fields;
    if (!field.empty()) fields.push_back({std::string(field), std::string(value)});
    log_event(level_of(level), message, std::move(fields));
  };
  options.outlets.manager_created = [weak_owner](const std::shared_ptr<tunnel::TunnelManager>& manager) {
    if (auto owner = weak_owner.lock())
      owner->with_fields([](const RuntimeOwner::Fields& f) { return f.tunnel_origin; })
          ->replace(std::make_shared<ManagerOriginSource>(manager));
  };
  auto service = TunnelService::create(std::move(options));
  owner->with_fields([&](RuntimeOwner::Fields& f) { f.tunnel = service; });
}

void restore_tunnel_on_startup(const std::shared_ptr<RuntimeOwner>& owner,
                               std::shared_ptr<domain::DatabaseHandle> database, bool ingress_bound) {
  if (auto service = tunnel_service(owner))
    service->restore_on_startup(std::make_shared<SettingsRowTunnelSettings>(std::move(database)), ingress_bound);
}

void stop_tunnel(const std::shared_ptr<RuntimeOwner>& owner) {
  if (auto service = tunnel_service(owner)) service->shutdown();
}

std::optional<std::string> verified_tunnel_url(platform::Shell& shell) {
  auto owner = shell.try_state<RuntimeOwner>();
  auto service = owner ? tunnel_service(owner) : nullptr;
  if (!service) return std::nullopt;
  return service->load_verified_tunnel_secret();
}

void serve_tunnel_command(platform::Shell& shell, std::string_view command, const nlohmann::json& payload,
                          platform::CommandResponder& responder) {
  auto owner = shell.try_state<RuntimeOwner>();
  std::shared_ptr<TunnelService> service = owner ? tunnel_service(owner) : nullptr;
  if (command == "tunnel_status") {
    tunnel::TunnelStatusResult status;
    if (service) status = service->status();
    responder.resolve(tunnel::write_tunnel_status(status));
    return;
  }
  if (command == "tunnel_enable") {
    auto input = read_command_input<TunnelEnableInput>(command, CommandPayload::json(payload));
    if (!input) {
      responder.reject(input.error().rejection());
      return;
    }
    run_owned(service, responder, [service, requested = input->mode](platform::CommandResponder& answer) {
      if (!service) {
        answer.reject(command_rejection(tunnel::tunnel_error_envelope({tunnel::TunnelErrorKind::ManagerUnavailable})));
        return;
      }
      auto enabled = service->enable(requested, TUNNEL_INGRESS_AVAILABLE.load());
      if (!enabled) answer.reject(command_rejection(tunnel::tunnel_error_envelope(enabled.error())));
      else answer.resolve(state_result(*enabled));
    });
    return;
  }
  if (command == "tunnel_disable") {
    run_owned(service, responder, [service](platform::CommandResponder& answer) {
      answer.resolve(state_result(service ? service->disable() : TunnelState::Off));
    });
    return;
  }
  if (command == "tunnel_named_configure") {
    auto input = read_command_input<TunnelNamedConfigureInput>(command, CommandPayload::json(payload));
    if (!input) {
      responder.reject(input.error().rejection());
      return;
    }
    run_owned(service, responder, [service, hostname = std::move(input->hostname),
                             credential = std::move(input->credential)](platform::CommandResponder& answer) {
      if (!service) {
        answer.reject(command_rejection(ErrorEnvelope::make(StableErrorCode::InternalError, user_message(TunnelMessageKey::named_tunnel_state_unreadable),
                                                            user_message(CoreMessageKey::restart_app_and_retry))));
        return;
      }
      auto saved = service->named_configure(hostname, credential);
      if (!saved) {
        answer.reject(command_rejection(saved.error()));
        return;
      }
      nlohmann::ordered_json out;
      out["hostname"] = *saved;
      answer.resolve(out.dump());
    });
    return;
  }
  run_owned(service, responder, [service](platform::CommandResponder& answer) {
    if (!service) {
      answer.reject(command_rejection(
          ErrorEnvelope::make(StableErrorCode::InternalError, user_message(TunnelMessageKey::named_tunnel_state_unreadable), user_message(CoreMessageKey::restart_app_and_retry))));
      return;
    }
    auto cleared = service->named_clear();
    if (!cleared) {
      answer.reject(command_rejection(cleared.error()));
      return;
    }
    answer.resolve(R"({"mode":"quick"})");
  });
}

}  // namespace ombrix::app
