#include "app/change_events.h"

#include "app/viewer_setup.h"
#include "wire_records/document_records.h"
#include "wire_records/result_writing.h"
#include "wire_records/workbook_records.h"

namespace ombrix::app {

void emit_document_content_updated(platform::Shell& shell, const std::string& document_id,
                                   std::int64_t content_version) {
  shell.emit(kDocumentContentUpdatedEvent,
             result_json_text(DocumentContentUpdated{document_id, content_version}));
}

void emit_document_external_change(platform::Shell& shell, const std::string& document_id,
                                   DocumentChangeKind kind) {
  shell.emit(kDocumentExternalChangeEvent, result_json_text(DocumentExternalChange{document_id, kind}));
}

void emit_sheets_external_change(platform::Shell& shell, RuntimeOwner& owner, const spreadsheet_host::SheetsHost& host,
                                 const spreadsheet_host::SheetChangeEvent& change) {
  if (change.source == spreadsheet_host::write_source_name(spreadsheet_host::WriteSource::Mcp)) {
    SheetsExternalChange payload{change.workbook_id, host.cached_version(change.workbook_id).value_or(0),
                                 SheetsChangeKind::ExternalWrite, std::nullopt};
    if (!change.sheet_id.empty()) payload.sheet_id = change.sheet_id;
    shell.emit(kSheetsExternalChangeEvent, result_json_text(payload));
  }
  owner.publish_workbook_update_to_viewers(workbook_change_notice(change));
}

bool env_flag_is_true(std::string_view value) {
  if (value == "1") return true;
  if (value.size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    const char lowered = static_cast<char>(value[i] >= 'A' && value[i] <= 'Z' ? value[i] - 'A' + 'a' : value[i]);
    if (lowered != kTrue[i]) return false;
  }
  return true;
}

}  // namespace ombrix::app
