// Shared by the knowledge converter targets: a ZIP input is converted as it
// is; any other input becomes one part of a small fixed package, so the
// fuzzer reaches the part readers without forging compressed entries.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/ingest/convert/converter_limits.h"
#include "zip/zip_writer.h"

namespace fuzz_convert {

using Parts = std::vector<std::pair<std::string_view, std::string_view>>;

inline std::string package_of(const Parts& parts) {
  ombrix::ZipWriter writer;
  ombrix::ZipEntrySettings stored;
  stored.method = ombrix::kZipMethodStored;
  for (const auto& [name, data] : parts) (void)writer.add_entry(std::string(name), data, stored);
  auto archive = writer.finish();
  return archive ? std::move(*archive) : std::string();
}

// The product's limits scaled to what one fuzz run may spend; the sheet grid
// bound keeps its ratio to the cell bound.
inline ombrix::knowledge::convert::ConverterLimits limits() {
  ombrix::knowledge::convert::ConverterLimits limits;
  limits.max_part_bytes = 8u << 20;
  limits.max_package_bytes = 32u << 20;
  limits.max_text_bytes = 8u << 20;
  limits.max_cells = 200'000;
  limits.max_sheet_grid = 400'000;
  return limits;
}

constexpr std::string_view kRelationshipsHead =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";

}  // namespace fuzz_convert
