#pragma once
// Writing packages: a session's workbook on top of its base package, and a
// package rebuilt with some entries replaced, removed or added. Entries
// that do not change are copied as their stored bytes, so they come out
// byte-identical, compressed form included.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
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

// One piece of a worksheet entry's compressed stream, in stream order: the
// part's head, one run of rows, or its tail. The pieces' bytes joined in
// order are the entry's data, and each inflates on its own to its text.
struct WorksheetPiece {
  bool rows = false;  // a run of rows; else the head or the tail
  std::uint32_t first_row = 0;  // zero-based, of a run
  std::uint32_t last_row = 0;
  std::uint64_t deflated_bytes = 0;
  bool operator==(const WorksheetPiece&) const = default;
};

struct WrittenPackage {
  std::string bytes;
  std::uint64_t entry_count = 0;
  // Cells of rewritten worksheets written out as text by this export; the
  // cells of runs of rows whose compressed bytes came from a run cache are
  // not among them.
  std::uint64_t cells_written = 0;
  std::vector<std::string> replaced;
  std::vector<std::string> added;
  std::vector<std::string> preserved;
  std::vector<std::string> removed;
  // The pieces of each worksheet entry written from the model, by entry name.
  std::map<std::string, std::vector<WorksheetPiece>> worksheet_pieces;
};

// The compressed runs of rows of the worksheets one session's exports
// wrote, by a digest of each run's content: the next export writes and
// compresses anew only the runs whose content changed and copies the
// others' bytes. A run's bytes depend on its content alone, so a copied
// run is the very run a full write gives. Holds the runs of each part's
// latest export only. REQUIRES: one export at a time (the session's lock);
// an export's own threads only look runs up.
class WorksheetRunCache {
 public:
  using Key = std::array<std::uint8_t, 32>;
  struct Run {
    std::string deflated;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;  // of the text
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      std::size_t out = 0;
      std::memcpy(&out, key.data(), sizeof out);
      return out;
    }
  };
  using Runs = std::unordered_map<Key, Run, KeyHash>;

  const Run* find(std::string_view part, const Key& key) const;
  // The runs of `part`'s latest export, in place of what was kept of it.
  void replace(std::string_view part, Runs runs);
  // Forgets the parts no worksheet of the workbook is written to any more.
  void keep_parts(const std::vector<std::string_view>& parts);
  // Compressed bytes held.
  std::uint64_t bytes() const;

 private:
  std::map<std::string, Runs, std::less<>> parts_;
};

struct ExportOptions {
  // Writes every worksheet from the model, not only the modified ones.
  bool rewrite_all_worksheets = false;
  // Where the blocks of a rewritten worksheet are compressed side by side;
  // without one, on the calling thread. The bytes are the same either way.
  WorkPoster poster = {};
  // Runs of rows kept from this session's earlier exports, and where this
  // export's runs are kept; none writes every run anew.
  WorksheetRunCache* runs = nullptr;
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
