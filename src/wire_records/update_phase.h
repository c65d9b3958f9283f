#pragma once
// Where the update check and install stand, as the update status result
// writes it. It sits with the records, below the updater that sets it.

#include <cstdint>

#include "core/wire_text.h"

namespace ombrix {

enum class UpdatePhase : std::uint8_t {
  Idle, Checking, UpToDate, Available, Coordinating, Downloading, Installing, Failed, Unsupported
};

OMBRIX_WIRE_TEXTS(UpdatePhase, "idle", "checking", "up_to_date", "available", "coordinating",
                  "downloading", "installing", "failed", "unsupported");

}  // namespace ombrix
