/*
 * Defines the reading specs of the workbook registry inputs. Each one binds camelCase JSON keys to
 * snake_case members, and the string literals here are the wire names, so changing one changes
 * what callers must send. A spec is built once, on the first call, and later calls return the same
 * object.
 */
#include "wire_records/workbook_inputs.h"

namespace ombrix {

const RecordSpec<WorkbookCreateInput>& WorkbookCreateInput::record_spec() {
  using R = WorkbookCreateInput;
  static const RecordSpec<R> spec{"WorkbookCreateInput",
                                  {required_field<&R::display_name>("displayName")}};
  return spec;
}

const RecordSpec<WorkbookOpenInput>& WorkbookOpenInput::record_spec() {
  using R = WorkbookOpenInput;
  static const RecordSpec<R> spec{"WorkbookOpenInput",
                                  {required_field<&R::workbook_id>("workbookId")}};
  return spec;
}

const RecordSpec<WorkbookRenameInput>& WorkbookRenameInput::record_spec() {
  using R = WorkbookRenameInput;
  static const RecordSpec<R> spec{"WorkbookRenameInput",
                                  {required_field<&R::workbook_id>("workbookId"),
                                   required_field<&R::display_name>("displayName")}};
  return spec;
}

const RecordSpec<WorkbookDeletePrepareInput>& WorkbookDeletePrepareInput::record_spec() {
  using R = WorkbookDeletePrepareInput;
  static const RecordSpec<R> spec{"WorkbookDeletePrepareInput",
                                  {required_field<&R::workbook_id>("workbookId")}};
  return spec;
}

const RecordSpec<WorkbookDeleteInput>& WorkbookDeleteInput::record_spec() {
  using R = WorkbookDeleteInput;
  // The `confirmationHandle` key has the same spelling as in the result written for
  // WorkbookDeletePrepareResult, so a caller can send the handle back under the name it arrived
  // with.
  static const RecordSpec<R> spec{"WorkbookDeleteInput",
                                  {required_field<&R::workbook_id>("workbookId"),
                                   required_field<&R::confirmation_handle>("confirmationHandle")}};
  return spec;
}

}  // namespace ombrix
