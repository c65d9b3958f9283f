#pragma once
// The states and origins of the authorisation server's clients and grants,
// as its stores keep them and the command records write them. They sit with the
// records, below the server that sets them.

#include <cstdint>

#include "core/wire_text.h"

namespace ombrix {

enum class OAuthClientState : std::uint8_t { PendingCallback, Active, Disabled };
// Who registered the client: shipped with the system or added by the user.
enum class OAuthClientSource : std::uint8_t { BuiltIn, User };
// How the client identifies itself: a client-metadata document address, or
// a preregistered client.
enum class OAuthClientKind : std::uint8_t { Cimd, Preregistered };
enum class OAuthGrantState : std::uint8_t { Active, Revoked };

OMBRIX_WIRE_TEXTS(OAuthClientState, "pending_callback", "active", "disabled");
OMBRIX_WIRE_TEXTS(OAuthClientSource, "built_in", "user");
OMBRIX_WIRE_TEXTS(OAuthClientKind, "cimd", "preregistered");
OMBRIX_WIRE_TEXTS(OAuthGrantState, "active", "revoked");

}  // namespace ombrix
