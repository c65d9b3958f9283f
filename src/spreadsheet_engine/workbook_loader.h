#pragma once
// Reading a workbook package into the engine's model.

#include <atomic>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "spreadsheet_engine/workbook.h"
#include "zip/parallel_work.h"

namespace ombrix::spreadsheet_engine {

struct LoadLimits {
  std::uint64_t package_bytes = 536'870'912;   // the file as stored
  std::uint64_t part_bytes = 1'073'741'824;    // any one part, decompressed
  std::uint64_t small_part_bytes = 67'108'864; // workbook, relationships, styles, theme
  std::uint32_t sheets = 4096;
  std::uint64_t sheet_cells = 16'777'216;
  std::uint64_t workbook_cells = 33'554'432;
  std::uint64_t shared_strings = 16'777'216;
};

struct LoadError {
  // "package_unreadable", "package_too_large", "part_malformed",
  // "limit_exceeded" or "cancelled".
  std::string code;
  std::string message;
};

// Builds the model of `package` (which it keeps). `cancelled` may be null.
// With a poster, large worksheets are parsed in pieces on its threads; the
// model and every answer are the same without one.
Result<Workbook, LoadError> load_workbook(std::string package, const LoadLimits& limits = {},
                                          const std::atomic<bool>* cancelled = nullptr,
                                          const WorkPoster& poster = {});

}  // namespace ombrix::spreadsheet_engine
