#include "sheet_projections/sheet_property_lists.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "grid/a1_reference.h"

namespace ombrix::sheet_projections {
namespace {

// A JSON number written as an integer without sign.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& object,
                                                  const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

std::optional<double> number_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::optional<std::string> corner_text(const nlohmann::json& area, const char* row_key,
                                       const char* column_key) {
  const auto row = non_negative_integer(area, row_key);
  const auto column = non_negative_integer(area, column_key);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (!row || !column || *row > kMax || *column > kMax) return std::nullopt;
  return grid::format_a1_cell(static_cast<std::uint32_t>(*row), static_cast<std::uint32_t>(*column));
}

}  // namespace

std::vector<BriskoSheetsRowProperty> collect_row_properties(std::span<const nlohmann::json> values) {
  return read_each_that_reads<BriskoSheetsRowProperty>(values);
}

std::vector<BriskoSheetsCellArea> collect_cell_areas(std::span<const nlohmann::json> values) {
  return read_each_that_reads<BriskoSheetsCellArea>(values);
}

std::vector<nlohmann::json> collect_viewer_row_heights(std::span<const nlohmann::json> rows) {
  std::vector<nlohmann::json> kept;
  for (const auto& entry : rows) {
    const auto row = non_negative_integer(entry, "row");
    if (!row || *row >= kViewerRows) continue;
    const auto height = number_member(entry, "height");
    if (!height) continue;
    kept.push_back(nlohmann::json{{"height", *height}, {"row", entry.at("row")}});
  }
  return kept;
}

std::vector<nlohmann::json> collect_viewer_column_widths(std::span<const EngineScanColumn> runs) {
  std::vector<nlohmann::json> kept;
  for (const auto& run : runs) {
    if (run.start_column >= kViewerColumns) continue;
    kept.push_back(nlohmann::json{{"endColumn", std::min(run.end_column, kViewerColumns - 1)},
                                  {"startColumn", run.start_column},
                                  {"width", run.width}});
  }
  return kept;
}

std::vector<std::pair<std::uint64_t, std::string>> row_height_texts(
    std::span<const nlohmann::json> rows) {
  std::vector<std::pair<std::uint64_t, std::string>> texts;
  for (const auto& entry : rows) {
    const auto row = non_negative_integer(entry, "row");
    if (!row) continue;
    const auto hidden = entry.find("hidden");
    if (hidden != entry.end() && hidden->is_boolean() && hidden->get<bool>()) continue;
    std::string text;
    if (const auto height = number_member(entry, "height")) {
      const double whole = std::round(*height);
      if (std::fabs(*height - whole) < 1e-9) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.0f", whole);
        text = buffer;
        if (text == "-0") text = "0";
      } else {
        char buffer[400];
        std::snprintf(buffer, sizeof buffer, "%.4f", *height);
        text = buffer;
      }
    }
    texts.emplace_back(*row, std::move(text));
  }
  return texts;
}

std::vector<std::string> area_texts(std::span<const nlohmann::json> areas) {
  std::vector<std::string> texts;
  for (const auto& area : areas) {
    const auto start = corner_text(area, "startRow", "startColumn");
    if (!start) continue;
    const auto end = corner_text(area, "endRow", "endColumn");
    if (!end) continue;
    texts.push_back(*start + ":" + *end);
  }
  return texts;
}

std::vector<std::string> manifest_entry_names(std::span<const nlohmann::json> entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

std::vector<std::uint32_t> manifest_entry_sizes(std::span<const nlohmann::json> entries) {
  std::vector<std::uint32_t> sizes;
  for (const auto& entry : entries) {
    const auto size = non_negative_integer(entry, "uncompressedSize");
    const bool fits = size && *size <= std::numeric_limits<std::uint32_t>::max();
    sizes.push_back(fits ? static_cast<std::uint32_t>(*size) : 0);
  }
  return sizes;
}

}  // namespace ombrix::sheet_projections
