#pragma once
// The parameter objects of the engine requests a save sends, one builder
// per method, so every request of a method carries the same keys whoever
// sends it. Paths arrive as UTF-8 text; lists are sent as arrays even when
// empty, and texts as given, "" included.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::spreadsheet_host {

// "open": inspecting a file and opening a source session on it.
inline nlohmann::json open_workbook_params(std::string_view path, std::string_view locale,
                                           std::optional<std::string_view> short_date_format = std::nullopt) {
  nlohmann::json params{{"path", path}, {"locale", locale}};
  if (short_date_format) params["shortDateFormat"] = *short_date_format;
  return params;
}

// "close": ending a source session opened with "open".
inline nlohmann::json session_id_params(std::string_view session_id) { return {{"sessionId", session_id}}; }

// "archive_manifest": the entries of a package.
inline nlohmann::json archive_manifest_params(std::string_view path) { return {{"path", path}}; }

// "read_entries": the named entries of a package written into `output_dir`.
inline nlohmann::json read_entries_params(std::string_view path, const std::vector<std::string>& entries,
                                          std::string_view output_dir) {
  return {{"path", path}, {"entries", nlohmann::json(entries)}, {"outputDir", output_dir}};
}

// "save_archive": `source_path` with entries replaced, added and removed,
// written to `target_path`; replacements and additions are
// {"name", "contentPath"} records.
inline nlohmann::json save_archive_params(std::string_view source_path, std::string_view target_path,
                                          std::vector<nlohmann::json> replacements,
                                          const std::vector<std::string>& removals,
                                          std::vector<nlohmann::json> additions) {
  return {{"sourcePath", source_path},
          {"targetPath", target_path},
          {"replacements", nlohmann::json(std::move(replacements))},
          {"removals", nlohmann::json(removals)},
          {"additions", nlohmann::json(std::move(additions))}};
}

// "recalc_cells": formulas set and cells read in the package at `path`.
inline nlohmann::json recalc_cells_params(std::string_view path, std::vector<nlohmann::json> edits,
                                          std::vector<nlohmann::json> reads) {
  return {{"path", path}, {"edits", nlohmann::json(std::move(edits))}, {"reads", nlohmann::json(std::move(reads))}};
}

}  // namespace ombrix::spreadsheet_host
