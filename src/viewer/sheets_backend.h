#pragma once
// The viewer's requests of workbook sessions, answered by the sheets host
// and the workbook's engine session. The viewer only reads: the one thing it
// changes is the host's in-memory bookkeeping (holders, cached versions).

#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/sheets_host.h"
#include "viewer/socket.h"

namespace ombrix::viewer {

class SheetsViewerBackend final : public ViewerBackend {
 public:
  // Both must outlive the backend.
  SheetsViewerBackend(spreadsheet_host::SheetsHost& host, spreadsheet_host::EngineSessions& sessions) : host_(host), sessions_(sessions) {}

  Result<HandlerOutcome, ErrorEnvelope> answer(const std::string& workbook_id, const ViewerRequest& request,
                                               const std::string& holder_id) override;
  void release_holder(const std::string& workbook_id, const std::string& holder_id) override;

 private:
  Result<HandlerOutcome, ErrorEnvelope> sheet_layout(const std::string& workbook_id, bool attach);
  Result<HandlerOutcome, ErrorEnvelope> read_range(const std::string& workbook_id, const ViewerRequest& request);

  spreadsheet_host::SheetsHost& host_;
  spreadsheet_host::EngineSessions& sessions_;
};

}  // namespace ombrix::viewer
