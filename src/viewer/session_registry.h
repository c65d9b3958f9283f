#pragma once
// The in-memory authority over browser viewer sessions: who holds which
// session (only a digest of its secret is kept), how many sockets each has,
// the outbound queue of every socket, and the origin check of socket
// upgrades. Sessions are never persisted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/blake3.h"
#include "core/cancellation.h"
#include "core/error_envelope.h"
#include "core/result.h"
#include "viewer/links.h"
#include "viewer/protocol.h"

namespace ombrix::viewer {

struct BrowserSessionConfig {
  std::size_t max_connections = 32;
  std::chrono::milliseconds ping_interval = std::chrono::seconds(15);
  std::chrono::milliseconds pong_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds change_window = std::chrono::milliseconds(50);
  std::chrono::milliseconds upgrade_timeout = std::chrono::seconds(5);
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct SessionBinding {
  std::string resource_id;
  ViewerApp app = ViewerApp::Sheets;
  bool operator==(const SessionBinding&) const = default;
};

inline constexpr std::size_t kOutboxFrames = 64;
inline constexpr std::size_t kOutboxBytes = 4 * 1024 * 1024;

// The outbound queue of one viewer socket. Producers never wait: a frame that
// does not fit marks the socket a slow consumer, which its loop then closes.
// Any thread may produce (try_send, close_receiver); only the socket's own
// loop takes frames and reports them written. The waker is called on the
// producing thread, outside the lock, and must not block.
class ViewerOutbox {
 public:
  ViewerOutbox(std::uint64_t connection_id, CancellationToken slow_consumer);
  bool try_send(std::string frame);
  // The next queued frame, for the socket's loop; the loop lowers the byte
  // count with frame_written once the frame is on the wire.
  std::optional<std::string> take();
  void frame_written(std::size_t bytes);
  // Called whenever a frame was queued.
  void set_waker(std::function<void()> waker);
  void close_receiver();
  bool receiver_closed() const;
  std::uint64_t connection_id() const { return connection_id_; }
  const CancellationToken& slow_consumer() const { return slow_consumer_; }
  std::size_t queued_bytes() const { return queued_bytes_.load(); }

 private:
  const std::uint64_t connection_id_;
  CancellationToken slow_consumer_;
  std::atomic<std::size_t> queued_bytes_{0};
  mutable std::mutex mutex_;
  std::deque<std::string> frames_;
  bool receiver_closed_ = false;
  std::function<void()> waker_;
};

class BrowserSessionRegistry;

// One granted socket slot of a session; releasing it (or dropping it) frees
// the slot and drops the socket's outbox from the session.
class ViewerConnectionGrant {
 public:
  ViewerConnectionGrant(std::weak_ptr<BrowserSessionRegistry> registry, std::string public_session_id,
                        CancellationToken closed, std::uint64_t connection_id);
  ~ViewerConnectionGrant();
  ViewerConnectionGrant(const ViewerConnectionGrant&) = delete;
  ViewerConnectionGrant& operator=(const ViewerConnectionGrant&) = delete;
  const std::string& public_session_id() const { return public_session_id_; }
  const CancellationToken& closed() const { return closed_; }
  std::uint64_t connection_id() const { return connection_id_; }

 private:
  std::weak_ptr<BrowserSessionRegistry> registry_;
  std::string public_session_id_;
  CancellationToken closed_;
  std::uint64_t connection_id_;
};

// A slot of a counting pool, returned when dropped.
class PoolPermit {
 public:
  explicit PoolPermit(std::shared_ptr<std::atomic<std::size_t>> in_use) : in_use_(std::move(in_use)) {}
  ~PoolPermit() { in_use_->fetch_sub(1); }
  PoolPermit(const PoolPermit&) = delete;
  PoolPermit& operator=(const PoolPermit&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> in_use_;
};

// A counting pool taken without waiting.
class PermitPool {
 public:
  explicit PermitPool(std::size_t size) : size_(size) {}
  std::unique_ptr<PoolPermit> try_acquire();

 private:
  std::size_t size_;
  std::shared_ptr<std::atomic<std::size_t>> in_use_ = std::make_shared<std::atomic<std::size_t>>(0);
};

struct CreatedSession {
  std::string public_session_id;
  std::string resource_id;
  ViewerApp app;
  std::string secret;
};

struct ListenerHandles {
  CancellationToken closed;
  std::shared_ptr<ViewerOutbox> outbox;
};

// One workbook change as the fan-out reads it.
struct WorkbookChangeNotice {
  std::string workbook_id;
  std::string sheet_id;
  std::string operation_id;
  std::string kind;
  std::string range_a1;  // the touched cells; empty when it cannot be written
};

// What the registry needs of its surroundings.
struct RegistryServices {
  BrowserNonceStore link_store;
  std::string local_origin;
  // The public origin the tunnel registered, if any; read on each use.
  std::function<std::optional<std::string>()> public_origin;
  // The cached content version of a workbook, if the sheets host holds one.
  std::function<std::optional<std::int64_t>(const std::string&)> cached_version;
  MonotonicClock clock;
  // Runs `task` after `delay`; empty when no timers can be started.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> schedule;
  // The AI-connection switch; links are issued only while it is on. Absent:
  // always on.
  std::shared_ptr<const std::atomic<bool>> ai_connection;
};

// Shared by the viewer's HTTP handlers, its socket loops, the workbook change
// fan-out and the timer that sweeps expired sessions: every member may be
// called from any of those threads. Separate locks guard the live timing,
// the sessions and the merge buckets; none is held while a viewer is
// written to or a scheduled task runs, and no member waits on a socket. The
// registry owns the sessions and their outboxes; a socket's loop holds its
// outbox through the shared pointer it was given.
class BrowserSessionRegistry : public std::enable_shared_from_this<BrowserSessionRegistry> {
 public:
  static std::shared_ptr<BrowserSessionRegistry> create(RegistryServices services, BrowserSessionConfig config = {});

  const BrowserNonceStore& link_store() const { return services_.link_store; }
  const BrowserSessionConfig& config() const { return config_; }
  std::chrono::milliseconds ping_interval() const;
  std::chrono::milliseconds pong_timeout() const;
  std::chrono::milliseconds upgrade_timeout() const;
  void set_live_timing(std::chrono::milliseconds ping, std::chrono::milliseconds pong,
                       std::chrono::milliseconds upgrade);

  CreatedSession create_session(const SessionBinding& binding);
  Result<SessionBinding, ErrorEnvelope> authenticate_session(const std::string& public_session_id,
                                                             std::string_view secret);
  bool touch_session(const std::string& public_session_id);
  std::optional<SessionBinding> session_binding(const std::string& public_session_id);
  bool is_session_expired(const std::string& public_session_id) const;
  bool remove_session(const std::string& public_session_id);
  std::size_t sweep_expired_sessions();
  void close_sessions_for_resource(ViewerApp app, const std::string& resource_id);
  std::size_t close_all_sessions();

  Result<std::unique_ptr<ViewerConnectionGrant>, ErrorEnvelope> open_connection(const std::string& public_session_id);
  void release_connection(const std::string& public_session_id, std::uint64_t connection_id);
  std::optional<ListenerHandles> attach_listener(const std::string& public_session_id, const SessionBinding& binding,
                                                 std::uint64_t connection_id);
  PermitPool& connection_permits() { return connection_permits_; }
  std::unique_ptr<PoolPermit> try_acquire_request_permit() { return request_permits_.try_acquire(); }

  bool origin_allowed(const std::optional<std::string>& ingress_origin,
                      const std::optional<std::string_view>& origin_header) const;
  std::optional<std::string> current_public_origin() const;
  bool ai_connection_enabled() const;
  // Counts one request for a browser link; the count so far.
  std::uint64_t count_link_request() { return link_requests_.fetch_add(1) + 1; }

  // Coalesces workbook changes per window and pushes them to the workbook's
  // viewers. Never waits on a viewer.
  void publish_workbook_update(const WorkbookChangeNotice& notice);
  void flush_merge_bucket(const std::string& resource_id, std::uint64_t generation);
  void push_change(const ViewerChange& change);

  std::chrono::steady_clock::time_point now() const { return services_.clock(); }

  explicit BrowserSessionRegistry(RegistryServices services, BrowserSessionConfig config);

 private:
  struct Session {
    SessionBinding binding;
    std::vector<std::shared_ptr<ViewerOutbox>> listeners;
    std::chrono::steady_clock::time_point created_at;
    std::chrono::steady_clock::time_point last_seen;
    CancellationToken closed;
    Blake3Digest secret_digest{};
    std::uint64_t connections = 0;
  };
  struct MergeBucket {
    ViewerChange change;
    std::chrono::steady_clock::time_point first_seen;
    std::uint64_t generation = 0;
  };

  bool expired_locked(const Session& session, std::chrono::steady_clock::time_point now) const;
  void remove_if_expired(const std::string& public_session_id);
  void schedule_flush(const std::string& resource_id, std::uint64_t generation);

  RegistryServices services_;
  BrowserSessionConfig config_;
  mutable std::mutex timing_mutex_;
  std::chrono::milliseconds ping_interval_now_;
  std::chrono::milliseconds pong_timeout_now_;
  std::chrono::milliseconds upgrade_timeout_now_;
  mutable std::mutex sessions_mutex_;
  std::unordered_map<std::string, Session> sessions_;
  std::atomic<std::uint64_t> next_connection_id_{0};
  PermitPool connection_permits_;
  PermitPool request_permits_{32};
  std::mutex merge_mutex_;
  std::unordered_map<std::string, MergeBucket> merge_buckets_;  // keyed by workbook id
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> link_requests_{0};
};

// "/{app}/session/{id}/".
std::string session_path(ViewerApp app, std::string_view public_session_id);
// The Set-Cookie value that binds a browser tab to its session.
std::string session_cookie(ViewerApp app, std::string_view public_session_id, std::string_view secret);
// "http://{address}/{app}/open?nonce={nonce}".
std::string format_browser_open_url(std::string_view socket_address, ViewerApp app, std::string_view nonce);

// Where the local listener serves viewers, whatever port a test bound.
inline constexpr const char* kViewerLocalAddress = "127.0.0.1:17688";

// What the AI tool that opens a workbook in the browser asks of the viewer:
// counts the request, refuses while the AI connection is off, issues a
// one-time Sheets link and answers its URL on the tunnel's public origin
// when one is registered, else on the local listener.
Result<std::string, ErrorEnvelope> issue_sheets_browser_url(BrowserSessionRegistry& registry,
                                                            const std::string& workbook_id);

}  // namespace ombrix::viewer
