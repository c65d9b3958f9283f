#include "sheet_projections/sheet_projections.h"

#include "wire_records/sheet_states.h"

namespace ombrix::sheet_projections {

nlohmann::json filter_supported_cell_style(const nlohmann::json& style) {
  nlohmann::json kept = nlohmann::json::object();
  if (!style.is_object()) return kept;
  for (const char* key : {"bold", "italic"}) {
    const auto found = style.find(key);
    if (found != style.end() && found->is_boolean()) kept[key] = *found;
  }
  if (const auto align = style.find("horizontalAlign");
      align != style.end() && align->is_string()) {
    const auto& text = align->get_ref<const std::string&>();
    if (text == "left" || text == "center" || text == "right") kept["horizontalAlign"] = text;
  }
  // The font colour is drawn with the fill: white text on a dark fill
  // would otherwise show dark on dark.
  for (const char* key : {"backgroundColor", "textColor"}) {
    const auto color = style.find(key);
    if (color != style.end() && color->is_string() && !color->get_ref<const std::string&>().empty()) {
      kept[key] = *color;
    }
  }
  return kept;
}

McpWorkbookEntry workbook_entry_with_save_state(WorkbookSummary summary) {
  McpWorkbookEntry entry;
  entry.workbook_id = std::move(summary.workbook_id);
  entry.display_name = std::move(summary.display_name);
  entry.updated_at = std::move(summary.updated_at);
  entry.workbook_version = summary.workbook_version;
  if (summary.save_state) entry.save_state = std::string(wire_text(*summary.save_state));
  return entry;
}

}  // namespace ombrix::sheet_projections
