#include "spreadsheet_host/session_export.h"

#include <filesystem>
#include <system_error>

#include "core/random.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/engine_errors.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/session_commands.h"
#include "spreadsheet_host/sheets_host.h"

namespace ombrix::spreadsheet_host {

namespace fs = std::filesystem;

namespace {

// One attempt on the workbook's session as it is now, `used` once known.
Result<std::string, ErrorEnvelope> export_current_session(SheetsHost& host, EngineSessions& sessions,
                                                          std::string_view workbook_id, FileSystem& files,
                                                          std::optional<EngineSessionEntry>& used) {
  auto session = ensure_session_for_command(host, sessions, workbook_id);
  if (!session) return make_err(std::move(session).error());
  used = session.value();
  // The engine builds an export only on the package the session was opened
  // on, which AI writes leave it on while they store newer versions.
  fs::path source = session.value().path;
  if (source.empty()) {
    auto authoritative = host.load_authoritative_xlsx(workbook_id);
    if (authoritative && *authoritative) {
      source = (*authoritative)->path;
    } else {
      auto blank = locate_blank_template(host, workbook_id);
      if (!blank) return make_err(std::move(blank).error());
      source = std::move(blank).value();
    }
  }
  std::error_code no_temp;
  const fs::path temp = fs::temp_directory_path(no_temp);
  if (no_temp) return make_err(engine_unavailable_envelope());
  const fs::path target = temp / ("ombrix-engine-export-" + uuid_v4() + ".xlsx");
  auto exported = sessions.export_session_archive(session.value(), source, target);
  if (!exported) {
    (void)files.remove_file(target);
    return make_err(std::move(exported).error());
  }
  auto bytes = files.read_file(target, kMaxWorkbookFileBytes);
  (void)files.remove_file(target);
  if (!bytes) return make_err(engine_unavailable_envelope());
  return std::move(bytes).value();
}

}  // namespace

Result<std::string, ErrorEnvelope> export_session_to_xlsx(SheetsHost& host, EngineSessions& sessions,
                                                          std::string_view workbook_id, FileSystem& files) {
  // A session closed under the export by an AI write is exported again as
  // the session opened on the version that write stored.
  return sessions.again_while_replaced(workbook_id, [&](std::optional<EngineSessionEntry>& used) {
    return export_current_session(host, sessions, workbook_id, files, used);
  });
}

}  // namespace ombrix::spreadsheet_host
