/*
 * Builds display views from spans of stored records, one per call, by moving a cursor the caller
 * owns. The caller repeats the call until it returns nothing. The client step runs the callback
 * step over the full pending span for its client, so the work grows with clients times callbacks.
 */
#include "oauth/client_listing.h"

#include "core/time_text.h"
#include "oauth/authorize_request.h"

namespace ombrix::oauth {

std::optional<PendingCallbackView> next_pending_callback(PendingCursor& cursor, std::string_view client_id) {
  while (cursor.position < cursor.entries.size()) {
    // The position moves on before the test, so a skipped entry is not read again and the next
    // call resumes behind a returned one.
    const PendingCallback& entry = cursor.entries[cursor.position++];
    if (entry.client_id != client_id) continue;
    return PendingCallbackView{entry.request_id, entry.client_id, entry.redirect_uri,
                               rfc3339_utc_millis(entry.expires_at_ms)};
  }
  return std::nullopt;
}

std::optional<PreregisteredClientView> next_preregistered_client(ClientCursor& cursor,
                                                                 std::span<const PendingCallback> pending) {
  while (cursor.position < cursor.clients.size()) {
    const RegisteredClient& client = cursor.clients[cursor.position++];
    if (client.kind != ClientKind::Preregistered) continue;
    PreregisteredClientView view;
    view.client_id = client.client_id;
    view.source_client_id = client.source_client_id.value_or("");
    view.client_name = client.display_name;
    view.state = preregistered_state_text(client.preregistered_state.value_or(PreregisteredState::PendingCallback));
    view.has_credential = client.has_secret;
    view.redirect_uris = client.redirect_uris;
    PendingCursor entries{pending, 0};
    while (auto callback = next_pending_callback(entries, client.client_id)) {
      // next_pending_callback has no redirect list and leaves this flag false, so it is set here,
      // before the move below.
      callback->foreign_host = callback_host_is_foreign(client.redirect_uris, callback->redirect_uri);
      view.pending_callbacks.push_back(std::move(*callback));
    }
    return view;
  }
  return std::nullopt;
}

}  // namespace ombrix::oauth
