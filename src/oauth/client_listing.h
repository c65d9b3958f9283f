#pragma once
// The preregistered clients as the desktop's preregistration list shows
// them, each with its own live pending callbacks. Works on copies the store
// handed out; takes no lock.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oauth/store_types.h"

namespace ombrix::oauth {

struct PendingCallbackView {
  std::string request_id;
  std::string client_id;
  std::string redirect_uri;
  std::string expires_at;  // RFC 3339, UTC, milliseconds
  // Another site than the client's approved callbacks, which the consent
  // page warns of (callback_host_is_foreign).
  bool foreign_host = false;

  bool operator==(const PendingCallbackView&) const = default;
};

struct PreregisteredClientView {
  std::string client_id;
  std::string source_client_id;  // "" when none
  std::string client_name;
  std::string state;  // none reads "pending_callback"
  bool has_credential = false;
  std::vector<std::string> redirect_uris;
  std::vector<PendingCallbackView> pending_callbacks;

  bool operator==(const PreregisteredClientView&) const = default;
};

struct PendingCursor {
  std::span<const PendingCallback> entries;
  std::size_t position = 0;
};
struct ClientCursor {
  std::span<const RegisteredClient> clients;
  std::size_t position = 0;
};

// The next entry of `client_id` at or after the cursor.
std::optional<PendingCallbackView> next_pending_callback(PendingCursor& cursor, std::string_view client_id);
// The next preregistered client, with every pending callback of its own.
std::optional<PreregisteredClientView> next_preregistered_client(ClientCursor& cursor,
                                                                 std::span<const PendingCallback> pending);

}  // namespace ombrix::oauth
