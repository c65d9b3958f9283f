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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "spreadsheet_engine/workbook.h"
#include "spreadsheet_engine/worksheet_io.h"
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
  // Runs of rows of rewritten worksheets whose content this export read
  // and digested; a run the cache knew unchanged is not among them.
  std::uint64_t runs_digested = 0;
  // Rows of rewritten worksheets whose cells this export read to state the
  // sheet's used area; a run whose area the cache knows is not read.
  std::uint64_t rows_measured = 0;
  // Bytes of the shared strings the base held that this export compressed;
  // once a session's cache holds them, an export after a text edit
  // compresses only the strings edits added.
  std::uint64_t loaded_strings_compressed = 0;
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
// latest export only.
// The cache also knows which rows each of that export's runs held and
// which rows batches changed since (note_changed_rows, from each batch's
// undo log, which names every row a batch changes): a run of the same rows
// none of which changed keeps its digest without being read again, so an
// export reads what changed, not the sheet. Anything a batch changed
// beyond cells and row entries, an undo or a rollback, forgets what runs
// held (forget_layouts): the next export digests every run again.
// REQUIRES: one export or note at a time (the session's lock); an export's
// own threads only look runs and digests up.
class WorksheetRunCache {
 public:
  using Key = std::array<std::uint8_t, 32>;
  struct Run {
    std::string deflated;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;  // of the text
    UsedArea area;  // of the run's cells, for the sheet's dimension
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      std::size_t out = 0;
      std::memcpy(&out, key.data(), sizeof out);
      return out;
    }
  };
  using Runs = std::unordered_map<Key, Run, KeyHash>;
  // Where one run of an export lay: its first and last row numbers
  // (zero-based) and how many row entries it held.
  struct RunRows {
    std::uint32_t first_row = 0;
    std::uint32_t last_row = 0;
    std::uint32_t row_count = 0;
    Key key{};
  };
  // What an export's digests were taken under beyond the rows: the
  // sheet's element prefix and the write options.
  using KeyContext = std::string;

  const Run* find(std::string_view part, const Key& key) const;
  // The runs of `part`'s latest export, in place of what was kept of it:
  // `runs` written anew and the runs of `kept` it copied from the cache,
  // with where each lay (ascending rows) and the context of their digests;
  // the rows changed before it are forgotten.
  void replace(std::string_view part, Runs runs, const std::vector<Key>& kept, std::vector<RunRows> layout,
               KeyContext context);
  // The digest of `part`'s run of rows `first_row` to `last_row` holding
  // `row_count` row entries, when the latest export held that very run
  // under `context` and no row of it changed since; else nothing.
  // REQUIRES: settle(part) after the last note and before the look-ups.
  std::optional<Key> unchanged_key(std::string_view part, const KeyContext& context, std::uint32_t first_row,
                                   std::uint32_t last_row, std::uint32_t row_count) const;
  // Sorts the changed rows of `part` for unchanged_key().
  void settle(std::string_view part);
  void note_changed_rows(std::string_view part, const std::vector<std::uint32_t>& rows);
  void forget_layouts();
  // Forgets the parts no worksheet of the workbook is written to any more.
  void keep_parts(const std::vector<std::string_view>& parts);
  // Compressed bytes held.
  std::uint64_t bytes() const;

  // The strings a shared-strings part of the base held, cut out of it once
  // and compressed as one piece of a stream: an export after a text edit
  // writes the part as a new head (the root tag, whose counts change),
  // these bytes as they were, and the strings edits added.
  struct LoadedStrings {
    std::uint32_t source_crc = 0;  // of the base's entry they were cut from
    std::uint64_t source_size = 0;
    std::string before_tag;  // the part's text before its root tag
    std::string tag;    // the root tag up to its '>'
    std::string item;   // the strings' element name, with its prefix
    std::string prefix;  // the part's namespace prefix, "" or e.g. "x:"
    std::string end;    // the part's text from its end tag on
    std::string deflated;  // '>' and the strings, leaving the stream open
    std::uint32_t crc = 0;
    std::uint64_t size = 0;  // of the text
  };
  // Those of `part` when cut from an entry of that CRC and size.
  const LoadedStrings* loaded_strings(std::string_view part, std::uint32_t source_crc,
                                      std::uint64_t source_size) const;
  const LoadedStrings& keep_loaded_strings(std::string_view part, LoadedStrings strings);

 private:
  struct Part {
    Runs runs;
    std::vector<RunRows> layout;  // empty: none known
    KeyContext context;
    std::vector<std::uint32_t> changed;  // rows changed since the layout's export
    bool settled = true;
  };
  std::map<std::string, Part, std::less<>> parts_;
  std::map<std::string, LoadedStrings, std::less<>> loaded_strings_;
};

class UndoLog;

// Tells `runs` what one batch applied to `workbook` changed, from the
// batch's log: the rows of each sheet it names, or, for a batch that did
// more than write cells and row entries, that every run may have changed.
void note_batch_changes(WorksheetRunCache& runs, const Workbook& workbook, const UndoLog& log);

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

// The worksheet parts an export with `options` writes from the model; it
// copies every other entry of the base or writes it from other parts.
std::vector<std::string_view> rewritten_worksheet_parts(const Workbook& workbook, const ExportOptions& options);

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
