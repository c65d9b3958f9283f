/*
 * Keeps the browser sessions of the viewer and pushes workbook changes to their open connections.
 * A session is created with a secret, authenticated by that secret's digest, and holds a count of
 * connections and a list of outboxes. Each workbook update goes into a merge bucket; a timed flush
 * or a differing update empties the bucket into one change frame, which is queued on the outbox of
 * every matching listener. sessions_mutex_ and merge_mutex_ guard the two maps and are not held
 * together here; keep it so, or fix one order for both.
 */
#include "viewer/session_registry.h"

#include <algorithm>
#include <array>

#include "core/base64.h"
#include "core/json_writer.h"
#include "core/random.h"
#include "viewer/protocol.h"
#include "viewer/viewer_messages.h"

namespace ombrix::viewer {
namespace {

using Clock = std::chrono::steady_clock;

// Unknown, expired and wrongly authenticated sessions all get this one answer, so a caller cannot
// tell which case it hit.
ErrorEnvelope session_refusal() {
  return ErrorEnvelope::make(StableErrorCode::Unauthorized, user_message(ViewerMessageKey::viewer_session_expired),
                             user_message(ViewerMessageKey::get_new_viewer_link));
}

// Rewrites standard base64 into the URL alphabet without padding, so the text fits a cookie value
// unescaped. 32 bytes encode to 44 characters with one '=', which leaves 43.
std::string base64url_unpadded(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Compares every byte, so the time taken says nothing about where a guess
// went wrong.
bool digests_equal(const Blake3Digest& a, const Blake3Digest& b) {
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

// Callers read the clock before they take the lock, so another thread may have stored a later time
// by then; that counts as 0. Fractions are cut off: 1799.9 seconds give 1799.
std::int64_t whole_seconds_since(Clock::time_point then, Clock::time_point now) {
  if (now <= then) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace

ViewerOutbox::ViewerOutbox(std::uint64_t connection_id, CancellationToken slow_consumer)
    : connection_id_(connection_id), slow_consumer_(std::move(slow_consumer)) {}

// Reserves the frame's bytes in queued_bytes_ first and queues the frame second. A refusal also
// cancels slow_consumer_, and from then on the first test turns away each further frame, so a
// connection that has missed one frame gets no later ones.
bool ViewerOutbox::try_send(std::string frame) {
  const std::size_t n = frame.size();
  if (n > kOutboxBytes || slow_consumer_.is_cancelled()) {
    slow_consumer_.cancel();
    return false;
  }
  std::size_t current = queued_bytes_.load();
  // A failed exchange reloads current, so the limit is tested again against the fresh count. With
  // 100 bytes free and two senders of 60 each, one reserves its bytes and the other then sees 40
  // free and is refused.
  while (true) {
    if (current + n > kOutboxBytes) {
      slow_consumer_.cancel();
      return false;
    }
    if (queued_bytes_.compare_exchange_weak(current, current + n)) break;
  }
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (frames_.size() >= kOutboxFrames || receiver_closed_) {
      // The frame was not queued, so no frame_written call will follow for it and the reservation
      // has to be returned here.
      queued_bytes_.fetch_sub(n);
      slow_consumer_.cancel();
      return false;
    }
    frames_.push_back(std::move(frame));
    waker = waker_;
  }
  // Called on a copy after mutex_ is released, so a waker may call take() directly without locking
  // mutex_ twice.
  if (waker) waker();
  return true;
}

// Does not lower queued_bytes_: a frame that is taken but still being written counts towards the
// byte limit until frame_written is called.
std::optional<std::string> ViewerOutbox::take() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

// Call once per taken frame with that frame's full size. Too small a number shrinks the outbox for
// good, and too large a one wraps the unsigned count, after which sends are refused.
void ViewerOutbox::frame_written(std::size_t bytes) { queued_bytes_.fetch_sub(bytes); }

void ViewerOutbox::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

// Later sends are refused, and push_change drops the outbox on its next pass. A try_send that has
// already copied the waker may still call it after this returns, so what the waker captures has to
// stay valid for that call.
void ViewerOutbox::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  waker_ = nullptr;
}

bool ViewerOutbox::receiver_closed() const {
  std::lock_guard lock(mutex_);
  return receiver_closed_;
}

ViewerConnectionGrant::ViewerConnectionGrant(std::weak_ptr<BrowserSessionRegistry> registry,
                                             std::string public_session_id, CancellationToken closed,
                                             std::uint64_t connection_id)
    : registry_(std::move(registry)),
      public_session_id_(std::move(public_session_id)),
      closed_(std::move(closed)),
      connection_id_(connection_id) {}

// The registry is held weakly, so a grant does not keep it alive and may outlive it; then there is
// no count left to lower. The release takes sessions_mutex_, so a grant must not be destroyed
// while that lock is held.
ViewerConnectionGrant::~ViewerConnectionGrant() {
  if (auto registry = registry_.lock()) registry->release_connection(public_session_id_, connection_id_);
}

std::unique_ptr<PoolPermit> PermitPool::try_acquire() {
  std::size_t current = in_use_->load();
  while (current < size_) {
    // A failed exchange reloads current and the loop compares it with size_ again, so racing
    // callers cannot push the count past size_.
    if (in_use_->compare_exchange_weak(current, current + 1)) return std::make_unique<PoolPermit>(in_use_);
  }
  return nullptr;
}

// The three timings are copied out of config because set_live_timing can replace them later;
// config_ keeps the starting values.
BrowserSessionRegistry::BrowserSessionRegistry(RegistryServices services, BrowserSessionConfig config)
    : services_(std::move(services)),
      config_(config),
      ping_interval_now_(config.ping_interval),
      pong_timeout_now_(config.pong_timeout),
      upgrade_timeout_now_(config.upgrade_timeout),
      connection_permits_(config.max_connections) {
  // The other methods call the clock without testing it, so it must be set from here on.
  if (!services_.clock) services_.clock = [] { return Clock::now(); };
}

// The registry has to be owned by a shared_ptr: open_connection and schedule_flush use
// weak_from_this, which would otherwise yield an empty pointer, and then grants would release
// nothing and timed flushes would do nothing.
std::shared_ptr<BrowserSessionRegistry> BrowserSessionRegistry::create(RegistryServices services,
                                                                       BrowserSessionConfig config) {
  return std::make_shared<BrowserSessionRegistry>(std::move(services), config);
}

std::chrono::milliseconds BrowserSessionRegistry::ping_interval() const {
  std::lock_guard lock(timing_mutex_);
  return ping_interval_now_;
}
std::chrono::milliseconds BrowserSessionRegistry::pong_timeout() const {
  std::lock_guard lock(timing_mutex_);
  return pong_timeout_now_;
}
std::chrono::milliseconds BrowserSessionRegistry::upgrade_timeout() const {
  std::lock_guard lock(timing_mutex_);
  return upgrade_timeout_now_;
}
void BrowserSessionRegistry::set_live_timing(std::chrono::milliseconds ping, std::chrono::milliseconds pong,
                                             std::chrono::milliseconds upgrade) {
  // One lock covers all three writes, but each getter locks separately, so a reader that calls two
  // getters can still see one old and one new value.
  std::lock_guard lock(timing_mutex_);
  ping_interval_now_ = ping;
  pong_timeout_now_ = pong;
  upgrade_timeout_now_ = upgrade;
}

// The secret is the encoded text of 32 random bytes. The session stores just the digest of that
// text, and the text itself goes back to the caller, so it cannot be read from the registry again.
CreatedSession BrowserSessionRegistry::create_session(const SessionBinding& binding) {
  std::array<std::uint8_t, 32> raw{};
  os_random_source().fill(raw);
  std::string secret = base64url_unpadded(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  std::fill(raw.begin(), raw.end(), std::uint8_t{0});
  std::string id = uuid_v4();
  const auto now = services_.clock();
  // The digest is taken over the encoded text, not the raw bytes, because authenticate_session
  // hashes the text as presented. Both times start equal, so the idle limit and the total limit
  // run from the same moment.
  Session session{binding, {}, now, now, CancellationToken(), blake3(secret), 0};
  std::optional<Session> replaced;
  {
    std::lock_guard lock(sessions_mutex_);
    auto found = sessions_.find(id);
    if (found != sessions_.end()) replaced = std::move(found->second);
    sessions_.insert_or_assign(id, std::move(session));
  }
  // A session displaced by an equal id must still tell its connections to close. This waits until
  // the lock is released, so whatever reacts to the token can take sessions_mutex_.
  if (replaced) replaced->closed.cancel();
  return {std::move(id), binding.resource_id, binding.app, std::move(secret)};
}

// The caller must hold sessions_mutex_. A session ends after 1800 idle seconds (1799 still passes)
// or 7200 seconds after creation, however busy it is.
bool BrowserSessionRegistry::expired_locked(const Session& session, Clock::time_point now) const {
  return whole_seconds_since(session.last_seen, now) > 1799 || whole_seconds_since(session.created_at, now) >= 7200;
}

bool BrowserSessionRegistry::is_session_expired(const std::string& public_session_id) const {
  const auto now = services_.clock();
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(public_session_id);
  // An id that is not in the map counts as expired.
  return found == sessions_.end() || expired_locked(found->second, now);
}

void BrowserSessionRegistry::remove_if_expired(const std::string& public_session_id) {
  if (is_session_expired(public_session_id)) remove_session(public_session_id);
}

// Does not renew last_seen; touch_session does that. The presented secret is hashed before the
// lock is taken, to keep the locked part short.
Result<SessionBinding, ErrorEnvelope> BrowserSessionRegistry::authenticate_session(
    const std::string& public_session_id, std::string_view secret) {
  remove_if_expired(public_session_id);
  const Blake3Digest presented = blake3(secret);
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(public_session_id);
  if (found == sessions_.end() || !digests_equal(found->second.secret_digest, presented)) {
    return make_err(session_refusal());
  }
  return found->second.binding;
}

// Returns true when the session is gone or expired and false when it was renewed. An expired
// session is left in the map for a later removal.
bool BrowserSessionRegistry::touch_session(const std::string& public_session_id) {
  const auto now = services_.clock();
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(public_session_id);
  if (found == sessions_.end() || expired_locked(found->second, now)) return true;
  found->second.last_seen = now;
  return false;
}

std::optional<SessionBinding> BrowserSessionRegistry::session_binding(const std::string& public_session_id) {
  remove_if_expired(public_session_id);
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(public_session_id);
  if (found == sessions_.end()) return std::nullopt;
  return found->second.binding;
}

// The session is moved out under the lock, while its token is cancelled and its outboxes are let
// go after it. Of two racing calls one finds the entry and the other returns false, so the token
// is cancelled by one of them. Do not call this with sessions_mutex_ held.
bool BrowserSessionRegistry::remove_session(const std::string& public_session_id) {
  std::optional<Session> removed;
  {
    std::lock_guard lock(sessions_mutex_);
    auto found = sessions_.find(public_session_id);
    if (found == sessions_.end()) return false;
    removed = std::move(found->second);
    sessions_.erase(found);
  }
  removed->closed.cancel();
  return true;
}

std::size_t BrowserSessionRegistry::sweep_expired_sessions() {
  const auto now = services_.clock();
  // Ids are collected first because remove_session takes the same lock and erases from the map
  // this loop walks.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_) {
      if (expired_locked(session, now)) ids.push_back(id);
    }
  }
  for (const auto& id : ids) remove_session(id);
  return ids.size();
}

void BrowserSessionRegistry::close_sessions_for_resource(ViewerApp app, const std::string& resource_id) {
  // Only Sheets changes are ever put in buckets. Dropping the bucket means that a flush still on
  // its way finds nothing to push.
  if (app == ViewerApp::Sheets) {
    std::lock_guard lock(merge_mutex_);
    merge_buckets_.erase(resource_id);
  }
  std::vector<std::string> ids;
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_) {
      if (session.binding.app == app && session.binding.resource_id == resource_id) ids.push_back(id);
    }
  }
  for (const auto& id : ids) remove_session(id);
}

std::size_t BrowserSessionRegistry::close_all_sessions() {
  {
    // Pending changes are discarded, not pushed, since the sessions that would get them are about
    // to go.
    std::lock_guard lock(merge_mutex_);
    merge_buckets_.clear();
  }
  std::vector<std::string> ids;
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& entry : sessions_) ids.push_back(entry.first);
  }
  for (const auto& id : ids) remove_session(id);
  return ids.size();
}

// Hands out one connection slot. The grant returns the slot when it is destroyed, so the caller
// has to keep it for as long as the socket is open.
Result<std::unique_ptr<ViewerConnectionGrant>, ErrorEnvelope> BrowserSessionRegistry::open_connection(
    const std::string& public_session_id) {
  remove_if_expired(public_session_id);
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(public_session_id);
  if (found == sessions_.end()) return make_err(session_refusal());
  // The count is read before it is raised: at 7 the eighth connection gets in, at 8 the ninth is
  // refused.
  if (found->second.connections > 7) {
    return make_err(ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(ViewerMessageKey::viewer_connections_at_limit),
                                        user_message(ViewerMessageKey::close_extra_tabs)));
  }
  ++found->second.connections;
  const std::uint64_t connection_id = next_connection_id_.fetch_add(1) + 1;
  return std::make_unique<ViewerConnectionGrant>(weak_from_this(), public_session_id, found->second.closed,
                                                 connection_id);
}

void BrowserSessionRegistry::release_connection(const std::string& public_session_id, std::uint64_t connection_id) {
  std::vector<std::shared_ptr<ViewerOutbox>> dropped;
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(public_session_id);
  // Normal when the session was removed before its connections closed; its count and outboxes went
  // with it.
  if (found == sessions_.end()) return;
  Session& session = found->second;
  if (session.connections > 0) --session.connections;
  // Removes every match, since attach_listener adds an outbox per call and one connection may have
  // attached more than once.
  std::erase_if(session.listeners, [&](const std::shared_ptr<ViewerOutbox>& outbox) {
    return outbox->connection_id() == connection_id;
  });
}

std::optional<ListenerHandles> BrowserSessionRegistry::attach_listener(const std::string& public_session_id,
                                                                       const SessionBinding& binding,
                                                                       std::uint64_t connection_id) {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(public_session_id);
  // The binding must equal the stored one, so a caller cannot listen to a resource the session was
  // not opened for.
  if (found == sessions_.end() || !(found->second.binding == binding)) return std::nullopt;
  // Each outbox gets its own token, so one slow reader is cut off without closing the rest of the
  // session.
  auto outbox = std::make_shared<ViewerOutbox>(connection_id, CancellationToken());
  found->second.listeners.push_back(outbox);
  return ListenerHandles{found->second.closed, std::move(outbox)};
}

std::optional<std::string> BrowserSessionRegistry::current_public_origin() const {
  if (!services_.public_origin) return std::nullopt;
  return services_.public_origin();
}

bool BrowserSessionRegistry::ai_connection_enabled() const {
  // With no flag supplied the connection counts as enabled.
  return !services_.ai_connection || services_.ai_connection->load();
}

bool BrowserSessionRegistry::origin_allowed(const std::optional<std::string>& ingress_origin,
                                            const std::optional<std::string_view>& origin_header) const {
  if (!origin_header) return false;
  for (unsigned char c : *origin_header) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  // A given ingress origin replaces the local one; the public origin below is accepted in either
  // case. The match is exact, so a different letter case or a trailing slash is refused.
  const std::string& own = ingress_origin ? *ingress_origin : services_.local_origin;
  if (*origin_header == own) return true;
  const auto public_origin = current_public_origin();
  return public_origin && *origin_header == *public_origin;
}

// Changes to one workbook with the same sheet and version are merged into one frame. Say A1 and
// then B2 arrive at version 5: the bucket holds both ranges. If C3 then arrives at version 6, the
// version 5 frame goes out at once and C3 starts a new bucket.
void BrowserSessionRegistry::publish_workbook_update(const WorkbookChangeNotice& notice) {
  ViewerChange incoming;
  incoming.resource_id = notice.workbook_id;
  incoming.sheet_id = notice.sheet_id;
  incoming.operation_id = notice.operation_id;
  incoming.kind = notice.kind;
  incoming.dirty_ranges.push_back(notice.range_a1.empty() ? std::string("A1") : notice.range_a1);
  // Version 0 stands for no cached version.
  if (services_.cached_version) incoming.content_version = services_.cached_version(notice.workbook_id).value_or(0);
  const auto now = services_.clock();

  std::optional<ViewerChange> push_now;
  std::optional<std::uint64_t> scheduled;
  {
    std::lock_guard lock(merge_mutex_);
    auto found = merge_buckets_.find(notice.workbook_id);
    if (found != merge_buckets_.end()) {
      ViewerChange& pending = found->second.change;
      if (pending.app == incoming.app && pending.sheet_id == incoming.sheet_id &&
          pending.content_version == incoming.content_version) {
        for (const auto& range : incoming.dirty_ranges) {
          // Ranges are compared as text, so A1:B2 and B2 are both kept although they overlap.
          if (std::find(pending.dirty_ranges.begin(), pending.dirty_ranges.end(), range) ==
              pending.dirty_ranges.end()) {
            pending.dirty_ranges.push_back(range);
          }
        }
        // The newest operation names the merged frame. first_seen and generation stay as they
        // were, so steady edits do not prolong the wait and the flush already scheduled still fits
        // this bucket.
        pending.operation_id = incoming.operation_id;
        pending.kind = incoming.kind;
        return;
      }
      push_now = std::move(pending);
      merge_buckets_.erase(found);
    }
    // The number ties a scheduled flush to this one bucket; a flush meant for an earlier bucket of
    // the same workbook sees another number and does nothing.
    const std::uint64_t generation = generation_.fetch_add(1) + 1;
    merge_buckets_.emplace(notice.workbook_id, MergeBucket{std::move(incoming), now, generation});
    scheduled = generation;
  }
  // Goes before schedule_flush, which flushes at once when the window is zero; the other way
  // round, the newer change would be sent before the older one.
  if (push_now) push_change(*push_now);
  schedule_flush(notice.workbook_id, *scheduled);
}

void BrowserSessionRegistry::schedule_flush(const std::string& resource_id, std::uint64_t generation) {
  if (config_.change_window.count() == 0) {
    flush_merge_bucket(resource_id, generation);
    return;
  }
  if (!services_.schedule) return;
  // A weak pointer, so a waiting task does not keep the registry alive.
  std::weak_ptr<BrowserSessionRegistry> weak = weak_from_this();
  services_.schedule(config_.change_window, [weak, resource_id, generation] {
    if (auto registry = weak.lock()) registry->flush_merge_bucket(resource_id, generation);
  });
}

void BrowserSessionRegistry::flush_merge_bucket(const std::string& resource_id, std::uint64_t generation) {
  const auto now = services_.clock();
  std::optional<ViewerChange> change;
  {
    std::lock_guard lock(merge_mutex_);
    auto found = merge_buckets_.find(resource_id);
    if (found == merge_buckets_.end() || found->second.generation != generation) return;
    // The scheduler must not run the task before the window has passed on services_.clock: an
    // early call leaves the bucket in place and sets no new timer.
    if (config_.change_window.count() != 0 && now - found->second.first_seen < config_.change_window) return;
    change = std::move(found->second.change);
    merge_buckets_.erase(found);
  }
  push_change(*change);
}

// The frame is built once, before the lock, and copied to each listener. try_send may call a waker
// while sessions_mutex_ is held here, so a waker must not call registry methods that take that
// lock.
void BrowserSessionRegistry::push_change(const ViewerChange& change) {
  const std::string frame = write_change_frame(change);
  std::lock_guard lock(sessions_mutex_);
  for (auto& [id, session] : sessions_) {
    if (session.binding.app != change.app || session.binding.resource_id != change.resource_id) continue;
    std::erase_if(session.listeners,
                  [](const std::shared_ptr<ViewerOutbox>& outbox) { return outbox->receiver_closed(); });
    // The result can be ignored: an outbox that refuses the frame cancels its own token, and the
    // others are still served.
    for (const auto& outbox : session.listeners) outbox->try_send(frame);
  }
}

// Serves as the cookie path too. The closing slash keeps it to one session: for id abc it gives
// /sheets/session/abc/.
std::string session_path(ViewerApp app, std::string_view public_session_id) {
  return "/" + std::string(viewer_app_text(app)) + "/session/" + std::string(public_session_id) + "/";
}

// The id in the name keeps the cookies of several sessions in one browser apart. Max-Age equals
// the total lifetime in expired_locked, so change both together; the idle limit can end the
// session sooner.
std::string session_cookie(ViewerApp app, std::string_view public_session_id, std::string_view secret) {
  return "browser_session_" + std::string(public_session_id) + "=" + std::string(secret) +
         "; HttpOnly; SameSite=Strict; Path=" + session_path(app, public_session_id) + "; Max-Age=7200";
}

// The nonce is added without escaping, which holds for the 64 hex characters of an issued link.
std::string format_browser_open_url(std::string_view socket_address, ViewerApp app, std::string_view nonce) {
  return "http://" + std::string(socket_address) + "/" + std::string(viewer_app_text(app)) + "/open?nonce=" +
         std::string(nonce);
}

Result<std::string, ErrorEnvelope> issue_sheets_browser_url(BrowserSessionRegistry& registry,
                                                            const std::string& workbook_id) {
  // Counted before the checks, so refused requests are included.
  registry.count_link_request();
  if (!registry.ai_connection_enabled()) {
    return make_err(ErrorEnvelope::make(StableErrorCode::AiConnectionDisabled, user_message(ViewerMessageKey::ai_connection_off_no_viewer_links),
                                        user_message(ViewerMessageKey::enable_ai_connection_then_new_link)));
  }
  auto issued = issue_browser_open_link(registry.link_store(), ViewerApp::Sheets, workbook_id);
  if (!issued.ok()) return make_err(std::move(issued).error());
  // The path is appended directly, so the public origin must not end in a slash.
  if (auto base = registry.current_public_origin()) return *base + "/sheets/open?nonce=" + issued->nonce;
  return format_browser_open_url(kViewerLocalAddress, ViewerApp::Sheets, issued->nonce);
}

}  // namespace ombrix::viewer
