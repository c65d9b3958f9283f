#pragma once
// The process-wide owner of the runtime: its state machine, the fixed listen
// addresses, the data paths, the last failure, the shutdown signal, the
// listeners' task handles and every service registered at set-up and start.
// Everything but a few atomic flags sits behind one mutex, the owner lock,
// which is held in synchronous sections, one of them across the database
// write of the AI-connection switch. The runtime state is also published as
// an atomic snapshot each time the lock is released, so the I/O threads
// ("/health", the "/mcp" gate) read it without ever waiting for the lock.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/cancellation.h"
#include "core/error_envelope.h"
#include "core/result.h"
#include "core/runtime_state.h"
#include "oauth/origin_source.h"
#include "platform/task.h"

namespace ombrix::diagnostics {
class DiagnosticsStore;
struct StoredDiagnosticRow;
}

namespace ombrix::domain {
class DatabaseHandle;
}  // namespace ombrix::domain

namespace ombrix::documents {
class DocumentStore;
}

namespace ombrix::spreadsheet_host {
class SheetsHost;
class EngineSessions;
}

namespace ombrix::viewer {
class BrowserSessionRegistry;
struct WorkbookChangeNotice;
}

namespace ombrix::tunnel {
class TunnelService;
}

namespace ombrix::knowledge {
class KnowledgeService;
}

namespace ombrix::knowledge::runtime {
class KnowledgeRuntime;
}

namespace ombrix::mcp {
struct McpHub;
}

namespace ombrix::client_tokens {
class TokenManager;
}

namespace ombrix::app {

inline constexpr const char* kFixedBindAddress = "127.0.0.1:17688";
inline constexpr const char* kFixedTunnelIngressAddress = "127.0.0.1:17689";
inline constexpr const char* kProductVersion = "0.1.9";

enum class RuntimeFailureReason : std::uint8_t {
  NonLoopbackBind,
  BindUnavailable,
  DomainMigrationFailed,
  UnrecognisedSchema,
  ServeTaskExited,
  StartInternalError,
};

// The error record a failure reason leaves in the status.
ErrorEnvelope runtime_failure_envelope(RuntimeFailureReason reason);

// A store that takes part in the shutdown drain.
class DrainParticipant {
 public:
  virtual ~DrainParticipant() = default;
  // Closes the store's write gate; returns at once.
  virtual void close_for_drain() = 0;
  // Blocks until no write the store had begun is still running. No limit.
  virtual void wait_drained() = 0;
};

struct RuntimeStatus {
  RuntimeState state = RuntimeState::Starting;
  bool ai_connection_enabled = false;
  std::string bind_address = kFixedBindAddress;
  std::optional<ErrorEnvelope> last_error;
};

// Compact JSON text of the runtime status result.
std::string write_runtime_status(const RuntimeStatus& status);

// One stored diagnostic record as the diagnostics store hands it over.
struct StoredDiagnosticRecord {
  std::string tool_name;
  std::string status;
  std::optional<std::string> request_id;
  std::optional<std::string> message;
  std::optional<std::string> error_code;
  std::int64_t timestamp_ms = 0;
  std::int64_t duration_ms = 0;
};

// The record of a row as the diagnostics store reads it back.
StoredDiagnosticRecord to_stored_diagnostic_record(const diagnostics::StoredDiagnosticRow& row);

enum class WorkbookStoreReachability : std::uint8_t { No = 0, Yes = 1, Unknown = 2 };

struct StorageHealthReport {
  std::optional<std::filesystem::path> data_root;
  bool ai_connection_enabled = false;
  WorkbookStoreReachability workbook_store = WorkbookStoreReachability::Unknown;
  std::optional<std::uint8_t> sheets_host_state;
  // The newest diagnostic records, newest first (none without a store).
  std::vector<StoredDiagnosticRecord> recent_events;
};

// True for 127.0.0.0/8 and ::1 only.
bool is_loopback(const boost::asio::ip::tcp::endpoint& endpoint);
// Parses "host:port" of the fixed addresses.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(const std::string& text);

class RuntimeOwner : public std::enable_shared_from_this<RuntimeOwner> {
 public:
  // The fields behind the owner lock.
  struct Fields {
    RuntimeState state = RuntimeState::Starting;
    std::optional<ErrorEnvelope> last_error;
    std::optional<std::filesystem::path> data_root;
    std::optional<std::filesystem::path> domain_db_path;
    // The handle of "domain.sqlite" that its subsystems take their
    // connections from; placed by the first set-up step that needs it (see
    // app/domain_database.h).
    std::shared_ptr<domain::DatabaseHandle> domain_database;
    boost::asio::ip::tcp::endpoint bind_addr;
    std::optional<boost::asio::ip::tcp::endpoint> ingress_addr;
    // Where the listeners are actually bound (tests bind port 0).
    std::optional<boost::asio::ip::tcp::endpoint> local_listen_endpoint;
    std::optional<boost::asio::ip::tcp::endpoint> tunnel_listen_endpoint;
    CancellationToken shutdown;
    std::vector<std::shared_ptr<DrainParticipant>> drain_participants;
    std::optional<TaskHandle> serve_watcher;
    std::optional<TaskHandle> local_serve;  // aborted through this handle
    std::optional<TaskHandle> tunnel_serve;
    // The process's one client-token manager, placed at process start.
    std::shared_ptr<client_tokens::TokenManager> token_manager;
    // The one workbook host, placed at set-up; its registry is installed by
    // the runtime start.
    std::shared_ptr<spreadsheet_host::SheetsHost> sheets_host;
    // The workbooks' engine sessions, placed at set-up beside the host.
    std::shared_ptr<spreadsheet_host::EngineSessions> engine_sessions;
    // Sends one event to the desktop front end (set-up installs the shell's
    // emitter); the spreadsheet tools tell it of the changes they store.
    std::function<void(std::string_view event, std::string_view payload_json)> front_end_events;
    // The browser viewer's sessions, built by the runtime start.
    std::shared_ptr<viewer::BrowserSessionRegistry> browser_sessions;
    // The MCP registry and audit sink, published by the runtime start.
    std::shared_ptr<mcp::McpHub> mcp_service;
    // Set by the runtime start; taken out at the end of the drain.
    std::shared_ptr<diagnostics::DiagnosticsStore> diagnostics;
    // The document store, built at set-up after its quarantine recovery.
    std::shared_ptr<documents::DocumentStore> documents;
    // The tunnel's report of its public origin: the tunnel off until the
    // tunnel puts its own view in. Read by both ingress routers and the
    // authorisation server.
    std::shared_ptr<oauth::SwappableOriginSource> tunnel_origin = std::make_shared<oauth::SwappableOriginSource>();
    // What the tunnel calls when its public origin changes.
    std::shared_ptr<oauth::OriginChangeHook> oauth_origin_hook = std::make_shared<oauth::OriginChangeHook>();
    // The remote-access tunnel, placed at set-up; its database is registered
    // by the runtime start.
    std::shared_ptr<tunnel::TunnelService> tunnel;
    // The authorisation server, built by the runtime start; dropped at the
    // end of the drain.
    std::shared_ptr<oauth::OAuthService> oauth_service;
    // The knowledge service, registered by the runtime start once the
    // governed library has opened and the knowledge tools are on the hub;
    // absent, every knowledge command answers that the knowledge base is
    // not ready.
    std::shared_ptr<knowledge::KnowledgeService> knowledge_service;
    // The knowledge runtime of set-up; the runtime start builds the
    // knowledge service over it, and without one there is none.
    std::shared_ptr<knowledge::runtime::KnowledgeRuntime> knowledge_runtime;
    // Set by the set-up that starts the knowledge start task: the runtime
    // start then waits for the library to load before it serves.
    bool knowledge_loads_at_start = false;
    // The knowledge start task, placed by the set-up that spawns it. It
    // hands the journal's pending work to the engine on the library's
    // threads; stop() waits for its end, since the runtime threads it
    // answers to go soon after.
    std::optional<TaskHandle> knowledge_start;
  };

  static std::shared_ptr<RuntimeOwner> create(boost::asio::ip::tcp::endpoint bind_addr);

  void register_ingress_addr(boost::asio::ip::tcp::endpoint address);
  void register_drain_participant(std::shared_ptr<DrainParticipant> participant);
  // Replaces the registered knowledge runtime.
  void register_knowledge_runtime(std::shared_ptr<knowledge::runtime::KnowledgeRuntime> runtime);

  // Runs `body` with the owner lock held. `body` must not block or suspend.
  template <typename F>
  decltype(auto) with_fields(F&& body) {
    OwnerLock lock(*this);
    return std::forward<F>(body)(fields_);
  }
  template <typename F>
  decltype(auto) with_fields(F&& body) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(body)(fields_);
  }

  // The state as last published; never waits for the owner lock.
  RuntimeState current_state() const;
  bool is_ready() const;
  std::optional<std::filesystem::path> data_root() const;
  std::optional<std::filesystem::path> runtime_log_dir() const;
  std::optional<std::filesystem::path> domain_db_path() const;
  std::vector<std::shared_ptr<DrainParticipant>> drain_participants() const;
  // The diagnostics store the runtime start set, or null.
  std::shared_ptr<diagnostics::DiagnosticsStore> diagnostics_store() const;
  // Reads the newest diagnostic records (up to 500) outside the owner lock.
  StorageHealthReport storage_health_report() const;

  // The AI-connection flag shared with the MCP tool groups.
  const std::shared_ptr<std::atomic<bool>>& ai_connection_flag() const { return ai_connection_enabled_; }
  // Set once by the first runtime start; true when an earlier start had it.
  bool claim_start() { return start_requested_.exchange(true); }
  bool is_draining() const { return draining_.load(); }

  // State machine.
  void fail(RuntimeFailureReason reason);
  RuntimeStatus status() const;
  Result<RuntimeStatus, ErrorEnvelope> pause();
  Result<RuntimeStatus, ErrorEnvelope> resume();
  // Runtime start's final step: ready or ready-locked, unless a drain began.
  void publish_ready(bool ai_connection_enabled);

  // Persists the AI-connection switch and moves between "ready" and
  // "ready-locked", all under the owner lock; after any failure the stored
  // value, the flag and the state are as before. Result: {enabled, persisted}.
  Result<std::string, ErrorEnvelope> set_ai_connection_enabled(bool wanted);

  // Hands a workbook change to the browser viewers, if a registry runs;
  // never waits on a viewer.
  void publish_workbook_update_to_viewers(const viewer::WorkbookChangeNotice& notice);
  // End the viewer sessions of a deleted workbook or document.
  void close_viewer_sessions_for_workbook(const std::string& workbook_id);
  void close_viewer_sessions_for_document(const std::string& document_id);

  // Shutdown drain (blocking; safe to repeat).
  void begin_drain();
  void release_engine_sessions();
  // Stops the listeners: tunnel ingress within 2 s, local listener within
  // 5 s plus 2 s, then aborts; logs "product runtime stopped".
  boost::asio::awaitable<void> stop();

 private:
  // The owner lock; the state is published as it is released.
  class OwnerLock {
   public:
    explicit OwnerLock(RuntimeOwner& owner) : owner_(owner), lock_(owner.mutex_) {}
    ~OwnerLock() { owner_.published_state_.store(owner_.fields_.state); }
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;

   private:
    RuntimeOwner& owner_;
    std::lock_guard<std::mutex> lock_;
  };

  explicit RuntimeOwner(boost::asio::ip::tcp::endpoint bind_addr);
  RuntimeStatus status_locked() const;

  mutable std::mutex mutex_;
  Fields fields_;
  std::atomic<RuntimeState> published_state_{RuntimeState::Starting};
  std::shared_ptr<std::atomic<bool>> ai_connection_enabled_;
  std::atomic<bool> start_requested_{false};
  std::atomic<bool> draining_{false};
};

}  // namespace ombrix::app
