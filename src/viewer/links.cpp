/*
 * Issues links that open a workbook or document in the viewer and redeems each at most once.
 * issue_browser_open_link draws 32 random bytes, stores their BLAKE3 digest with app, resource and
 * expiry in browser_nonces, and returns the bytes as hex. consume_browser_open_link turns the hex
 * back into bytes, finds the row by the same digest and marks it consumed within one transaction.
 * If no row qualifies, explain_refusal reads the table again to choose the message.
 */
#include "viewer/links.h"

#include <array>
#include <limits>
#include <vector>

#include "core/blake3.h"
#include "core/core_messages.h"
#include "core/hex.h"
#include "viewer/viewer_messages.h"

namespace ombrix::viewer {
namespace {

constexpr const char* kRelink = user_message(ViewerMessageKey::get_new_viewer_link);

// Stands for each database failure here, so the caller learns that a retry may help but not what
// failed.
ErrorEnvelope storage_refusal() {
  return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(ViewerMessageKey::cannot_handle_viewer_open), user_message(CoreMessageKey::retry_later));
}

ErrorEnvelope not_found(ViewerApp app) {
  if (app == ViewerApp::Sheets) {
    return ErrorEnvelope::make(StableErrorCode::WorkbookNotFound, user_message(ViewerMessageKey::workbook_missing_or_deleted),
                               user_message(ViewerMessageKey::confirm_workbook_local_then_new_link));
  }
  return ErrorEnvelope::make(StableErrorCode::DocumentNotFound, user_message(ViewerMessageKey::document_missing_or_deleted),
                             user_message(ViewerMessageKey::confirm_document_local_then_new_link));
}

// Also covers a malformed link and one issued for the other app, since the queries filter by app.
ErrorEnvelope invalid_or_used() {
  return ErrorEnvelope::make(StableErrorCode::Unauthorized, user_message(ViewerMessageKey::link_expired_or_used), kRelink);
}

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::vector<std::uint8_t> digest_blob(std::string_view bytes) {
  const Blake3Digest digest = blake3(bytes);
  return {digest.begin(), digest.end()};
}

// Clamps a sum that would pass the maximum, because signed overflow is undefined; a huge
// link_lifetime then gives the latest possible expiry.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// Whether the resource behind a link exists; nothing when the lookup failed.
std::optional<bool> resource_exists(sqlite::Connection& connection, ViewerApp app, const std::string& id) {
  const char* sql = app == ViewerApp::Sheets ? "SELECT 1 FROM workbooks WHERE id = ?1 LIMIT 1"
                                             : "SELECT 1 FROM documents WHERE id = ?1 LIMIT 1";
  auto statement = connection.prepare(sql);
  if (!statement.ok() || !statement->bind_text(1, id).ok()) return std::nullopt;
  auto row = statement->step();
  if (!row.ok()) return std::nullopt;
  // False means that the resource is missing, an empty result that the query failed; callers
  // answer the two with different errors.
  return *row;
}

// The 32 bytes of a canonical nonce (64 lower-case hex digits).
std::optional<std::array<std::uint8_t, 32>> decode_nonce(std::string_view nonce) {
  // Upper-case digits are refused below as well, so each nonce has just one accepted spelling.
  if (nonce.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = nonce[i];
    int nibble = 0;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // The first digit of a pair is shifted up when the second arrives: "a3" goes from 0x0A to
    // 0xA3.
    bytes[i / 2] = static_cast<std::uint8_t>((bytes[i / 2] << 4) | nibble);
  }
  return bytes;
}

// Why a link that could not be redeemed was refused.
ErrorEnvelope explain_refusal(sqlite::Connection& connection, bool canonical,
                              const std::vector<std::uint8_t>& digest, ViewerApp app, std::int64_t now) {
  // Leaves out the conditions on use and expiry that the look-up applies, to find out which of
  // them failed.
  auto statement = connection.prepare(
      "SELECT consumed_at, expires_at FROM browser_nonces WHERE nonce_digest = ?1 AND app = ?2");
  if (!statement.ok() || !statement->bind_blob(1, digest).ok() ||
      !statement->bind_text(2, viewer_app_text(app)).ok()) {
    return storage_refusal();
  }
  auto row = statement->step();
  if (!row.ok()) return storage_refusal();
  if (!canonical || !*row) return invalid_or_used();
  // Tested before expiry, so a link both used and expired is reported as used.
  if (statement->column_type(0) != sqlite::ColumnType::Null) {
    return ErrorEnvelope::make(StableErrorCode::Unauthorized, user_message(ViewerMessageKey::link_already_used), kRelink);
  }
  // Agrees with "expires_at > now" in the look-up: when now equals expires_at, the link has
  // expired.
  if (now < statement->column_int64(1)) return invalid_or_used();
  return ErrorEnvelope::make(StableErrorCode::Unauthorized, user_message(ViewerMessageKey::link_expired), kRelink);
}

}  // namespace

// These words are stored in the app column and compared in the queries, so changing one would
// leave existing rows unmatched.
std::string_view viewer_app_text(ViewerApp app) { return app == ViewerApp::Sheets ? "sheets" : "docs"; }

std::optional<ViewerApp> viewer_app_from_text(std::string_view text) {
  if (text == "sheets") return ViewerApp::Sheets;
  if (text == "docs") return ViewerApp::Docs;
  return std::nullopt;
}

Result<IssuedBrowserLink, ErrorEnvelope> issue_browser_open_link(const BrowserNonceStore& store, ViewerApp app,
                                                                 const std::string& resource_id) {
  if (is_blank(resource_id)) {
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(ViewerMessageKey::missing_resource_id), user_message(ViewerMessageKey::give_resource_to_open)));
  }
  std::array<std::uint8_t, 32> raw{};
  store.random->fill(raw);
  // The digest covers the 32 raw bytes, not their hex form, so redeeming has to decode before it
  // hashes.
  const std::string_view raw_text(reinterpret_cast<const char*>(raw.data()), raw.size());
  const auto digest = digest_blob(raw_text);
  const std::int64_t expires_at =
      saturating_add(store.wall_clock(), static_cast<std::int64_t>(store.link_lifetime.count()));

  auto connection = store.open_database();
  if (!connection) return make_err(storage_refusal());
  // Checked before the insert, so a missing resource leaves no row behind. It can still vanish
  // later, which is why redeeming checks again.
  const auto exists = resource_exists(*connection, app, resource_id);
  if (!exists) return make_err(storage_refusal());
  if (!*exists) return make_err(not_found(app));
  auto insert = connection->prepare(
      "INSERT INTO browser_nonces (nonce_digest, app, resource_id, expires_at, consumed_at) "
      "VALUES (?1, ?2, ?3, ?4, NULL)");
  if (!insert.ok() || !insert->bind_blob(1, digest).ok() || !insert->bind_text(2, viewer_app_text(app)).ok() ||
      !insert->bind_text(3, resource_id).ok() || !insert->bind_int64(4, expires_at).ok() || !insert->run().ok()) {
    return make_err(storage_refusal());
  }
  // The table holds only the digest, so this return value is the one chance to pass the nonce on.
  return IssuedBrowserLink{lower_hex(raw), resource_id, expires_at, app};
}

Result<ConsumedBrowserLink, ErrorEnvelope> consume_browser_open_link(const BrowserNonceStore& store,
                                                                     std::string_view nonce, ViewerApp app) {
  const auto decoded = decode_nonce(nonce);
  // A malformed nonce is hashed as it stands so that the look-up still runs; it is refused further
  // down in any case.
  const auto digest =
      decoded ? digest_blob(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()))
              : digest_blob(nonce);
  // Read once, so the look-up, the update and the refusal message judge expiry by the same moment.
  const std::int64_t now = store.wall_clock();

  auto connection = store.open_database();
  if (!connection) return make_err(storage_refusal());
  // Immediate: the look-up is followed by a write, and a read transaction
  // cannot take the write lock once another connection has committed (a
  // workbook being written meanwhile), which waiting would not cure.
  auto transaction = sqlite::Transaction::begin(*connection, sqlite::TransactionMode::Immediate);
  if (!transaction.ok()) return make_err(storage_refusal());

  // Keeps its own copy, as the look-up statement ends with the block, before the update is
  // prepared.
  std::optional<std::string> resource_id;
  {
    auto lookup = connection->prepare(
        "SELECT resource_id FROM browser_nonces WHERE nonce_digest = ?1 AND app = ?2 "
        "AND consumed_at IS NULL AND expires_at > ?3");
    if (!lookup.ok() || !lookup->bind_blob(1, digest).ok() || !lookup->bind_text(2, viewer_app_text(app)).ok() ||
        !lookup->bind_int64(3, now).ok()) {
      return make_err(storage_refusal());
    }
    auto row = lookup->step();
    if (!row.ok()) return make_err(storage_refusal());
    if (*row) resource_id = lookup->column_text(0);
  }
  // Both tests count: text consisting of the 32 raw bytes would match the stored digest, yet it is
  // not canonical and must not redeem the link.
  if (!decoded || !resource_id) return make_err(explain_refusal(*connection, decoded.has_value(), digest, app, now));

  const auto exists = resource_exists(*connection, app, *resource_id);
  if (!exists) return make_err(storage_refusal());
  // The row is still unchanged here, so a missing resource does not use up the link.
  if (!*exists) return make_err(not_found(app));
  auto update = connection->prepare(
      "UPDATE browser_nonces SET consumed_at = ?1 WHERE nonce_digest = ?2 AND app = ?3 "
      "AND consumed_at IS NULL AND expires_at > ?1");
  if (!update.ok() || !update->bind_int64(1, now).ok() || !update->bind_blob(2, digest).ok() ||
      !update->bind_text(3, viewer_app_text(app)).ok() || !update->run().ok()) {
    return make_err(storage_refusal());
  }
  // The update repeats the look-up's conditions, so any count but 1 means that this call did not
  // redeem the link.
  if (connection->changes() != 1) return make_err(invalid_or_used());
  // Success is reported only after the commit, or the caller could open a link that the table
  // still shows as unused.
  if (!transaction->commit().ok()) return make_err(storage_refusal());
  return ConsumedBrowserLink{*resource_id, app};
}

}  // namespace ombrix::viewer
