#pragma once
// The closed set of update failure kinds and the error records the front end
// is shown for them. The update component's own English texts never reach
// the user; only these records do.

#include <cstdint>
#include <string_view>

#include "core/error_envelope.h"

namespace ombrix::updates {

enum class UpdateErrorKind : std::uint8_t {
  Network = 0,
  Timeout = 1,
  ManifestInvalid = 2,
  SignatureInvalid = 3,
  UntrustedSource = 4,
  Cancelled = 5,
  PrepareFailed = 6,
};

std::string_view update_error_kind_name(UpdateErrorKind kind);

// dataAffected false, no requestId.
ErrorEnvelope update_error_envelope(UpdateErrorKind kind);

// An installation was requested while no check had found a release.
ErrorEnvelope no_pending_update_envelope();
// Any installation failure once the desktop preparation began: the runtime
// is stopped by then and only a restart brings it back.
ErrorEnvelope update_restart_envelope();
// The install command's intent was neither "install" nor "dismiss".
ErrorEnvelope invalid_update_intent_envelope();

}  // namespace ombrix::updates
