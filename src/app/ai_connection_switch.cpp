#include "app/ai_connection_switch.h"

#include "app/app_messages.h"
#include "app/settings_row.h"

namespace ombrix::app {

ErrorEnvelope ai_connection_refusal(const std::optional<ErrorEnvelope>& last_error) {
  if (last_error) return *last_error;
  return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(AppMessageKey::runtime_state_forbids_ai_connection),
                             user_message(AppMessageKey::wait_for_runtime_port_unchanged));
}

ErrorEnvelope ai_connection_write_failure() {
  return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(AppMessageKey::cannot_update_ai_connection_switch),
                             user_message(AppMessageKey::retry_local_data_unchanged));
}

std::optional<ErrorEnvelope> check_ai_connection_command(bool enable_command, bool enabled) {
  if (enable_command == enabled) return std::nullopt;
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(AppMessageKey::switch_value_differs_from_command),
                             user_message(AppMessageKey::enabled_must_match_command));
}

Result<AiConnectionResult, ErrorEnvelope> switch_ai_connection(AiConnectionOwnerSide& owner,
                                                               bool wanted, const Clock& clock,
                                                               const ConnectionOpener& open) {
  const auto path = owner.domain_db_path();
  if (!path) return make_err(ai_connection_refusal(owner.last_error()));
  auto connection = open(*path);
  if (!connection) return make_err(ai_connection_write_failure());
  auto tx = sqlite::Transaction::begin(*connection);
  if (!tx) return make_err(ai_connection_write_failure());
  // On every early return below the transaction rolls back as it leaves scope.
  if (!write_ai_connection_enabled(*connection, wanted, clock)) {
    return make_err(ai_connection_write_failure());
  }
  if (!owner.enter_state_for(wanted)) {
    tx->rollback();
    return make_err(ai_connection_refusal(owner.last_error()));
  }
  // A failed COMMIT is rolled back by commit() when still inside the
  // transaction; the state moved above must follow it back.
  if (!tx->commit()) {
    owner.restore_state();
    return make_err(ai_connection_write_failure());
  }
  owner.commit_flag(wanted);
  return AiConnectionResult{wanted, true};
}

}  // namespace ombrix::app
