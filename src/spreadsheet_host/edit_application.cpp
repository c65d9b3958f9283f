#include "spreadsheet_host/edit_application.h"

#include "core/utf8.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"
#include "wire_records/result_writing.h"
#include "wire_records/workbook_records.h"
#include "spreadsheet_host/edit_operations.h"
#include "spreadsheet_host/engine_errors.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/workbook_error.h"

namespace ombrix::spreadsheet_host {
namespace {

ErrorEnvelope version_changed() {
  return ErrorEnvelope::make(StableErrorCode::WorkbookWriteConflict, user_message(SpreadsheetHostMessageKey::workbook_version_changed), user_message(SpreadsheetHostMessageKey::reread_and_retry));
}

// What a batch holds once the lease is granted; the failure clean-up frees
// the lease, drops every pending change and tells a stop cycle that awaits
// this operation that it ended rolled back.
struct LeasedBatch {
  const EditApplication& app;
  const BriskoSheetsEditsApplyInput& input;
  const CheckedBatch& batch;
  const EngineSessionEntry& session;
  const std::string& sheet_id;
  const WriteLease& lease;
  std::int64_t current_version;

  ErrorEnvelope fail(ErrorEnvelope error) const {
    (void)app.host.coordinator().try_release_write_lease(lease.lease_id);
    app.host.changes().clear_pending_entries();
    app.host.coordinator().finish_stop_cycle(input.workbook_id, batch.operation_id, true);
    return error;
  }
};

Result<EditsApplyResult, ErrorEnvelope> apply_under_lease(const LeasedBatch& leased) {
  const auto& [app, input, batch, session, sheet_id, lease, current] = leased;
  auto engine_ops = translate_operations_to_engine_ops(batch.operations);
  if (!engine_ops) {
    (void)app.host.coordinator().try_release_write_lease(lease.lease_id);
    return make_err(std::move(engine_ops).error());
  }
  if (auto checked = app.host.coordinator().check_write_lease(lease.lease_id, input.workbook_id, batch.operation_id);
      !checked) {
    // A lease that failed its check is of no use to anyone; left held, it
    // would keep every later writer of the workbook out.
    (void)app.host.coordinator().try_release_write_lease(lease.lease_id);
    return make_err(workbook_error_to_user_error(checked.error()));
  }

  // Readers wait until the batch's version is recorded or the batch taken
  // back, so none sees its cells under the version before it.
  const auto content_hold = app.host.content_gates().hold_for_write(input.workbook_id);
  auto answer = app.sessions.engine().request(SidecarMethod::EngineApply, {{"atomic", true},
                                                                           {"operations", std::move(engine_ops).value()},
                                                                           {"sessionId", session.session_id},
                                                                           {"sheetId", sheet_id}});
  if (!answer) {
    ErrorEnvelope error = engine_error_to_user_error(app.sessions.registry(), session, answer.error(),
                                                     user_message(SpreadsheetHostMessageKey::apply_edits_label), batch.origins);
    // Nothing was applied on a session closed under the batch, so there is
    // nothing to take back and no stop cycle to end: the lease is freed and
    // the batch goes again on the session open now.
    if (app.sessions.closed_under_request(input.workbook_id, session, error)) {
      (void)app.host.coordinator().try_release_write_lease(lease.lease_id);
      return make_err(std::move(error));
    }
    return make_err(leased.fail(std::move(error)));
  }
  auto applied = from_json_value<EngineApplyResult>(answer->result);
  if (!applied)
    return make_err(leased.fail(ErrorEnvelope::make(StableErrorCode::InvalidArgument,
                                                    user_message(SpreadsheetHostMessageKey::engine_edit_result_unreadable), user_message(SpreadsheetHostMessageKey::retry_batch))));
  app.sessions.registry().remember_flags(session.session_id, UndoRedoFlags{applied->can_undo, applied->can_redo});

  const std::int64_t next_version = current + 1;
  const OperationMeta meta{batch.operation_id, input.workbook_id, batch.expected_workbook_version,
                           static_cast<std::int64_t>(batch.operations.size()), WriteSource::User};
  if (auto committed = app.host.check_edit_target(meta); !committed) {
    (void)app.sessions.undo_if_journal_pushed(session, applied->journal_pushed);
    return make_err(leased.fail(std::move(committed).error()));
  }
  app.host.set_cached_version(input.workbook_id, next_version);
  app.host.changes().add_pending(
      collect_operation_ranges(input.workbook_id, sheet_id, batch.operations, WriteSource::User));
  (void)app.host.coordinator().release_write_lease(lease.lease_id);
  app.host.coordinator().finish_stop_cycle(input.workbook_id, batch.operation_id, false);
  return EditsApplyResult{input.workbook_id, input.operation_id, next_version, true, std::nullopt, std::nullopt};
}

// One attempt: the workbook's session, the version check, the lease and
// the batch applied under it. A session found closed once the lease is held
// frees the lease and answers as the engine not knowing the session, which
// again_while_replaced recognises by `used`.
Result<EditsApplyResult, ErrorEnvelope> apply_on_session(const EditApplication& app,
                                                         const BriskoSheetsEditsApplyInput& input,
                                                         const CheckedBatch& batch,
                                                         std::optional<EngineSessionEntry>& used) {
  auto session = app.sessions.ensure_engine_session(input.workbook_id);
  if (!session) return make_err(std::move(session).error());
  used = session.value();
  const std::int64_t current = app.host.cached_version_or_load(input.workbook_id);
  if (input.expected_workbook_version != current) return make_err(version_changed());
  auto sheet_id = check_default_sheet_only(session->sheets, input.sheet_id, user_message(SpreadsheetHostMessageKey::apply_edits_label));
  if (!sheet_id) return make_err(std::move(sheet_id).error());

  auto lease = app.host.coordinator().acquire_write_lease(
      WriteRequest{input.workbook_id, batch.operation_id, std::nullopt, static_cast<std::uint64_t>(current), false},
      app.lease_wait);
  if (!lease) return make_err(workbook_error_to_user_error(lease.error()));
  // Two batches based on one version may both pass the first comparison;
  // only the first to hold the lease may go on.
  if (app.host.cached_version(input.workbook_id) != current) {
    (void)app.host.coordinator().try_release_write_lease(lease->lease_id);
    return make_err(version_changed());
  }
  // From here the session holds edits no stored version has, so it is never
  // let go to make room in the engine; one let go or replaced already is not
  // written to.
  if (!app.sessions.claim_for_edit(input.workbook_id, *session)) {
    (void)app.host.coordinator().try_release_write_lease(lease->lease_id);
    return make_err(engine_unavailable_envelope());
  }
  return apply_under_lease(LeasedBatch{app, input, batch, *session, *sheet_id, *lease, current});
}

}  // namespace

Result<EditsApplyResult, ErrorEnvelope> apply_workbook_edits(const EditApplication& app,
                                                             const BriskoSheetsEditsApplyInput& input) {
  if (auto checked = precheck_edit_batch(app.host, app.sessions, input); !checked)
    return make_err(std::move(checked).error());
  const std::string journal_key = edit_journal_key(input.workbook_id, input.operation_id);
  if (auto known = app.journal.lookup(journal_key, input.operations)) return std::move(*known);

  auto batch = check_editor_batch(input);
  if (!batch) return make_err(std::move(batch).error());
  if (auto writable = app.host.require_writable_workbook(input.workbook_id); !writable)
    return make_err(std::move(writable).error());
  // An AI write stores its version and closes the session it stored from
  // while holding the lease this batch waits for; the batch then goes again
  // on the session opened on that version (again_while_replaced).
  auto result = app.sessions.again_while_replaced(
      input.workbook_id, [&](std::optional<EngineSessionEntry>& used) -> Result<EditsApplyResult, ErrorEnvelope> {
        return apply_on_session(app, input, *batch, used);
      });
  if (!result) return result;
  app.host.changes().publish_content_update(input.operation_id, WriteSource::User);
  if (auto flags = app.sessions.registry().flags_of_workbook(input.workbook_id, app.sessions.engine().generation())) {
    result->can_undo = flags->can_undo;
    result->can_redo = flags->can_redo;
  }
  if (app.emit)
    app.emit(kSheetsContentUpdatedEvent,
             result_json_text(SheetsContentUpdated{input.workbook_id, input.operation_id, result->workbook_version}));
  app.journal.record(journal_key, input.operations, *result);
  return result;
}

Result<CheckedBatch, ErrorEnvelope> check_editor_batch(const BriskoSheetsEditsApplyInput& input) {
  const auto& operations = input.operations.operations();
  if (!operations) return make_err(unreadable_payload());
  if (auto counted = check_operation_counts(*operations); !counted) return make_err(std::move(counted).error());
  return CheckedBatch{std::string(trim_unicode_white_space(input.operation_id)), *operations, input.sheet_id,
                      input.expected_workbook_version, WriteSource::User, origins_of(*operations)};
}

}  // namespace ombrix::spreadsheet_host
