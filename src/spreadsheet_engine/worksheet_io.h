#pragma once
// Worksheet parts in and out of the sheet model. Reading streams the part
// through expat, so a sheet is never held whole as text; every top-level
// element other than the cell data keeps its exact bytes. Writing puts the
// modelled elements back among the kept ones in the order the schema
// prescribes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "spreadsheet_engine/workbook.h"
#include "zip/parallel_work.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_engine {

// Cells (with rows, column runs and merges counting as cells) that reading
// may still record; shared by the sheets of one workbook.
struct CellAllowance {
  std::uint64_t sheet_cells = 16'777'216;
  std::uint64_t workbook_cells_left = 33'554'432;
};

struct ReadFailure {
  enum class Kind { Malformed, Limit, Cancelled, Unreadable };
  Kind kind = Kind::Malformed;
  std::string message;
};

// Fills `sheet` (whose name and part path are set) from the entry's
// decompressed bytes. `declared_bytes` (the entry's stated size) only sizes
// the first allocation; `entry_limit` bounds what is decompressed;
// `cancelled` is polled between chunks.
Status<ReadFailure> read_worksheet(ZipEntryReader entry, std::uint64_t declared_bytes,
                                   std::uint64_t entry_limit, Sheet& sheet,
                                   CellAllowance& allowance, const std::atomic<bool>* cancelled);

// Same, over bytes held in memory (tests and small parts).
Status<ReadFailure> read_worksheet_bytes(std::string_view part, Sheet& sheet,
                                         CellAllowance& allowance);

// The whole decompressed part (released once its pieces are parsed), read
// as read_worksheet() reads it, with the rows of its cell data cut into
// about `pieces` runs parsed side by side on `poster`'s threads and joined
// in order: the same model, in a fraction of
// the time. Answers nullopt, `sheet` and `allowance` untouched, for a part
// it does not split safely (one that holds comments, processing
// instructions or raw characters to repair, rows out of order, a piece
// that does not parse, a limit reached); read_worksheet() then gives the
// answer it always gives. Cancellation is the only failure it answers.
std::optional<Status<ReadFailure>> read_worksheet_split(std::string part, Sheet& sheet, CellAllowance& allowance,
                                                        const WorkPoster& poster, std::size_t pieces,
                                                        const std::atomic<bool>* cancelled);

struct WorksheetWriteOptions {
  // Formula cells are written without their cached results, so that the
  // program that opens the file computes them: after edits a cached result
  // may no longer be what its formula gives.
  bool drop_formula_results = false;
};

// A number as a worksheet part stores it: the shortest text that reads
// back as the same double.
void append_stored_number(std::string& out, double value);

// The worksheet part of the model: the kept elements as read, the cell
// data, column runs, merges and dimension written from the model.
std::string write_worksheet(const Sheet& sheet, const WorksheetWriteOptions& options = {});

// The same bytes handed to `sink` in pieces of about `piece_bytes`, so a
// large sheet is never held whole as text.
void write_worksheet(const Sheet& sheet, const std::function<void(std::string_view)>& sink,
                     std::size_t piece_bytes = 1 << 20, const WorksheetWriteOptions& options = {});

// The smallest area that holds every cell of some rows (the dimension a
// worksheet part states), with how many cells it holds; empty without
// cells. Areas of runs of rows joined are the area of all their rows.
struct UsedArea {
  std::uint32_t first_row = kNone;
  std::uint32_t first_column = kNone;
  std::uint32_t last_row = 0;
  std::uint32_t last_column = 0;
  std::uint64_t cells = 0;
  bool empty() const { return cells == 0; }
  void add(const UsedArea& other);
  bool operator==(const UsedArea&) const = default;
};

// The area of the cells of rows `first` to `end` (indices into Sheet::rows).
UsedArea used_area(const Sheet& sheet, std::size_t first, std::size_t end);

// The same text in three parts appended to `out`: everything before the
// first row, the rows `first` to `end` (indices into Sheet::rows) and
// everything after the last row. Runs of rows written apart and joined in
// order between the head and the tail are the text write_worksheet()
// writes, so a large sheet can be written side by side.
// The head states `area` as the sheet's dimension where one is given: the
// area of all its rows, which the caller may know without reading every
// cell; else the writer finds it from the cells.
void write_worksheet_head(const Sheet& sheet, std::string& out, const WorksheetWriteOptions& options = {},
                          const UsedArea* area = nullptr);
void write_worksheet_rows(const Sheet& sheet, std::size_t first, std::size_t end, std::string& out,
                          const WorksheetWriteOptions& options = {});
void write_worksheet_tail(const Sheet& sheet, std::string& out, const WorksheetWriteOptions& options = {});

// Text and attribute escaping for XML written by the engine.
void append_escaped(std::string& out, std::string_view text, bool attribute);

}  // namespace ombrix::spreadsheet_engine
