#pragma once
// What the read-only browser viewer asks of a workbook's engine session: the
// style scan of one sheet, the layout of every sheet in the viewer's fixed
// window of 1000 rows by 26 columns, and the reading of a range request's
// parameters.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "wire_records/engine_records.h"
#include "wire_records/spreadsheet_ops.h"
#include "spreadsheet_host/engine_sessions.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;

// One engine_style_scan of the sheet.
Result<EngineStyleScanResult, ErrorEnvelope> request_style_scan(EngineSessions& sessions,
                                                                const EngineSessionEntry& session,
                                                                std::string_view sheet_id);

struct ViewerLayout {
  std::int64_t workbook_version = 0;
  // {"columnCount", "dimensions", "id", "name", "rowCount"} per sheet, in
  // the session's order.
  std::vector<nlohmann::json> sheets;
};

// Nothing for a workbook without an engine session to show (no file): then
// nothing is scanned and no version read. The first failed scan fails the
// whole layout.
Result<std::optional<ViewerLayout>, ErrorEnvelope> viewer_style_scan(SheetsHost& host, EngineSessions& sessions,
                                                                     std::string_view workbook_id);

// A viewer "read_range" request's parameters; absent or unreadable ones are
// refused before any engine work.
Result<ReadRangePayload, ErrorEnvelope> read_range_payload_from_value(const std::optional<nlohmann::json>& params);

}  // namespace ombrix::spreadsheet_host
