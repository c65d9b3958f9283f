#pragma once
// Writing packages: a session's workbook on top of its base package, and a
// package rebuilt with some entries replaced, removed or added. Entries
// that do not change are copied as their stored bytes, so they come out
// byte-identical, compressed form included.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "spreadsheet_engine/workbook.h"
#include "zip/parallel_work.h"

namespace ombrix::spreadsheet_engine {

struct PackageError {
  // "package_unreadable", "entry_missing", "entry_exists", "write_failed",
  // "cancelled".
  std::string code;
  std::string message;
};

struct WrittenPackage {
  std::string bytes;
  std::uint64_t entry_count = 0;
  std::vector<std::string> replaced;
  std::vector<std::string> added;
  std::vector<std::string> preserved;
  std::vector<std::string> removed;
};

struct ExportOptions {
  // Writes every worksheet from the model, not only the modified ones.
  bool rewrite_all_worksheets = false;
  // Where the blocks of a rewritten worksheet are compressed side by side;
  // without one, on the calling thread. The bytes are the same either way.
  WorkPoster poster = {};
};

// The workbook over `base` (which must be the package it was loaded from):
// worksheets of modified sheets written from the model, every other entry
// copied.
Result<WrittenPackage, PackageError> export_workbook(const Workbook& workbook,
                                                     std::string_view base,
                                                     const ExportOptions& options = {},
                                                     const std::atomic<bool>* cancelled = nullptr);

struct EntryContent {
  std::string name;
  std::string bytes;
};

// `source` with `replacements` put in place of the entries of those names,
// `removals` dropped (names no entry carries are passed over) and
// `additions` appended. A replacement must name an entry and an addition
// must not.
Result<WrittenPackage, PackageError> rebuild_package(std::string_view source,
                                                     const std::vector<EntryContent>& replacements,
                                                     const std::vector<std::string>& removals,
                                                     const std::vector<EntryContent>& additions,
                                                     const std::atomic<bool>* cancelled = nullptr);

}  // namespace ombrix::spreadsheet_engine
