#pragma once
// Input records of the workbook registry commands. Every key is a required
// string; the readers do not trim or check names, ids or handles.

#include <string>

#include "wire_records/record_reader.h"

namespace ombrix {

// workbook_create: the display name of the new blank workbook.
struct WorkbookCreateInput {
  std::string display_name;

  static const RecordSpec<WorkbookCreateInput>& record_spec();
  bool operator==(const WorkbookCreateInput&) const = default;
};

// workbook_open.
struct WorkbookOpenInput {
  std::string workbook_id;

  static const RecordSpec<WorkbookOpenInput>& record_spec();
  bool operator==(const WorkbookOpenInput&) const = default;
};

// workbook_rename.
struct WorkbookRenameInput {
  std::string workbook_id;
  std::string display_name;

  static const RecordSpec<WorkbookRenameInput>& record_spec();
  bool operator==(const WorkbookRenameInput&) const = default;
};

// workbook_delete_prepare.
struct WorkbookDeletePrepareInput {
  std::string workbook_id;

  static const RecordSpec<WorkbookDeletePrepareInput>& record_spec();
  bool operator==(const WorkbookDeletePrepareInput&) const = default;
};

// workbook_delete: the workbook and the handle workbook_delete_prepare issued.
struct WorkbookDeleteInput {
  std::string workbook_id;
  std::string confirmation_handle;

  static const RecordSpec<WorkbookDeleteInput>& record_spec();
  bool operator==(const WorkbookDeleteInput&) const = default;
};

}  // namespace ombrix
