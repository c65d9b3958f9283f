#pragma once
// The reduced records that read-only consumers receive: the cell styles the
// browser viewer can render and the workbook entry of the MCP workbook
// tools.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wire_records/workbook_records.h"

namespace ombrix::sheet_projections {

// A new object with only "bold" and "italic" (when booleans),
// "horizontalAlign" (when exactly "left", "center" or "right"),
// "backgroundColor" and "textColor" (when non-empty texts) of `style`. Never fails; a
// value that is not an object gives an empty object.
nlohmann::json filter_supported_cell_style(const nlohmann::json& style);

struct McpWorkbookEntry {
  std::string workbook_id;
  std::string display_name;
  std::string updated_at;
  std::int64_t workbook_version = 0;
  std::optional<std::string> save_state;  // wire text, absent without one
  bool operator==(const McpWorkbookEntry&) const = default;
};

// The summary's texts move into the entry.
McpWorkbookEntry workbook_entry_with_save_state(WorkbookSummary summary);

}  // namespace ombrix::sheet_projections
