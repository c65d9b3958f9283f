#pragma once
// The database half of switching AI access on and off.
//
// The runtime owner calls switch_ai_connection while it holds its owner lock,
// from the state check to the commit, so nothing can change the runtime
// state in between. The stored setting, the owner's flag and the runtime
// state either all change or, after any failure, are all as before.

#include <filesystem>
#include <functional>
#include <optional>

#include "core/clock.h"
#include "core/error_envelope.h"
#include "core/result.h"
#include "domain/domain_db.h"
#include "storage/sqlite.h"

namespace ombrix::app {

struct AiConnectionResult {
  bool enabled = false;    // the value now in force
  bool persisted = false;  // always true on success
  bool operator==(const AiConnectionResult&) const = default;
};

// What the runtime owner lends the switch. Every call is made inside
// switch_ai_connection, under the owner lock.
class AiConnectionOwnerSide {
 public:
  virtual ~AiConnectionOwnerSide() = default;
  // The domain database path recorded when runtime start left "starting";
  // absent before that, and after a start that failed earlier.
  virtual std::optional<std::filesystem::path> domain_db_path() const = 0;
  // The failure record written when the runtime failed, if any.
  virtual std::optional<ErrorEnvelope> last_error() const = 0;
  // Called once the setting is written but not yet committed. Returns false,
  // changing nothing, when `wanted` is not allowed in the current state
  // (switching on in "starting", "failed" or "stopping"). Otherwise
  // remembers the current state and moves it: on from "ready-locked" gives
  // "ready", off from "ready" gives "ready-locked", every other allowed case
  // keeps the state.
  virtual bool enter_state_for(bool wanted) = 0;
  // The commit failed after enter_state_for allowed the switch: put back the
  // state it remembered.
  virtual void restore_state() = 0;
  // The commit succeeded: set the AI-connection flag to `wanted` and log
  // "ai connection setting updated" with the wanted value and the state.
  virtual void commit_flag(bool wanted) = 0;
};

// Opens the domain database; a seam so tests can make a step fail.
using ConnectionOpener =
    std::function<Result<sqlite::Connection, domain::DomainDbError>(const std::filesystem::path&)>;

// Persists `wanted` in its own deferred transaction and keeps the owner in
// step. Refusals: without a recorded path (nothing is opened), or when the
// owner refuses the state change (the write is rolled back): a copy of the
// owner's last error, else RUNTIME_NOT_READY. Any failure to open, begin,
// write or commit: INTERNAL_ERROR "无法更新 AI 连接开关", with the write rolled
// back and, for a failed commit, the owner's state restored.
Result<AiConnectionResult, ErrorEnvelope> switch_ai_connection(
    AiConnectionOwnerSide& owner, bool wanted, const Clock& clock = system_clock(),
    const ConnectionOpener& open = ConnectionOpener(domain::open_existing_connection));

// The refusal when the runtime cannot take the switch: a copy of
// `last_error` when there is one, else RUNTIME_NOT_READY.
ErrorEnvelope ai_connection_refusal(const std::optional<ErrorEnvelope>& last_error);

// The failure of any database step of the switch.
ErrorEnvelope ai_connection_write_failure();

// The enable and disable commands each carry the flag they set; a flag that
// does not match its command is refused with INVALID_ARGUMENT.
std::optional<ErrorEnvelope> check_ai_connection_command(bool enable_command, bool enabled);

}  // namespace ombrix::app
