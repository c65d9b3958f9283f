#pragma once
// Recalculation of a workbook model's formula cells: a dependency graph
// over cells and areas across sheets, the cells that depend on what changed
// evaluated in order, and each result stored as the cell's cached value.
// A formula the evaluator cannot compute as spreadsheet programs do keeps
// the result stored with it only while nothing it reads, directly or
// through other formulas, defined names, tables or the reach of INDIRECT
// and OFFSET, has changed; once something has, it and every formula
// reading it have no result (Cell::flags), read as "not computed" and are
// exported without one. An array formula over several cells gives each
// cell of its area its element; those cells, stored as plain values, are
// nodes like the formula's own and lose their results with it. Cells on a
// cycle read as a cycle. The workbook
// then asks whoever opens the exported file to calculate everything again.
// The clock and random functions (NOW, TODAY, RAND, RANDBETWEEN, and
// defined names calling them) change at every calculation, as in
// spreadsheet programs: every recalculation, whatever it follows, gives
// them a new result, and the formulas reading them are calculated again
// once one gave a value other than the one it held (random draws always
// do). The graph is kept with the workbook between calculations while the
// edits leave formulas, names and layout as they were, so a one-cell edit
// costs what its dependents cost.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/workbook.h"
#include "zip/parallel_work.h"

namespace ombrix::spreadsheet_engine {

struct CellAddress {
  std::uint32_t sheet = 0;  // index into Workbook::sheets
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  bool operator==(const CellAddress&) const = default;
};

struct RecalcReport {
  std::uint64_t evaluated = 0;             // formula cells given a new cached value
  std::vector<CellAddress> cycles;         // cells on a circular reference
  std::vector<CellAddress> not_evaluated;  // cells with a function outside the library or an unreadable formula
  std::vector<std::string> unsupported;    // those functions, once each
  // Stored cells the evaluations went through; a line indexed for the
  // calculation counts once, for the formula that indexed it.
  std::uint64_t cells_read = 0;
  // The graph of which formula reads what was built anew for this
  // calculation rather than kept from the one before, brought up to date.
  bool built_graph = false;
  // Entries of the kept graph (nodes and reads) bringing it up to date for
  // the formulas an edit wrote went through.
  std::uint64_t graph_entries_updated = 0;
};

// What an edit changed. A formula reached by any of it whose result the
// engine cannot compute has no result afterwards.
struct RecalcChanges {
  std::vector<CellAddress> cells;  // written cells, and formulas whose text an edit rewrote
  std::vector<CellArea> areas;     // areas whose cells moved, were inserted, deleted, hidden or shown
  std::vector<DefinedName> names;  // defined names whose text changed, as they read now
  // INDIRECT and OFFSET may reach any cell: as in spreadsheet programs,
  // any edit reaches them, save those whose arguments read no formula cell
  // (what they reach is then read like any other precedent). Off for a
  // recalculation that follows no edit.
  bool volatile_reached = true;
  // Sheets were added, renamed, removed or moved: a text INDIRECT reads
  // may name another sheet than before. Reached are the INDIRECT and
  // OFFSET calls whose reach is not known, those whose reference text is
  // computed, and those whose formula names one of `sheet_names` (every
  // one when the list is empty).
  bool sheets_changed = false;
  std::vector<std::string> sheet_names;  // the sheets added, removed or renamed (both names)
};

// Told of a cell, and given it, just before its cached result or result
// flags change (an undo log keeps the earlier value).
using BeforeStore = std::function<void(const CellAddress&, const Cell&)>;

// Every formula cell, after `changes` (none: a formula the engine cannot
// compute keeps its stored result). With a poster, formulas are parsed and
// evaluated side by side on its threads; the results, the order of the
// stores (and of the calls to `before_store`) and the report are the same
// without one (random draws aside: each call draws anew, with or without).
RecalcReport recalculate_all(Workbook& workbook, std::time_t now, const BeforeStore& before_store = {},
                             const WorkPoster& poster = {});
RecalcReport recalculate_all(Workbook& workbook, const RecalcChanges& changes, std::time_t now,
                             const BeforeStore& before_store = {}, const WorkPoster& poster = {});

// The formula cells that depend on `changed` (directly or through other
// formulas), and any of `changed` that hold formulas themselves. The first
// form computes them without counting `changed` as an edit (formulas
// stored without results, as a file is opened).
RecalcReport recalculate_from(Workbook& workbook, const std::vector<CellAddress>& changed, std::time_t now,
                              const BeforeStore& before_store = {}, const WorkPoster& poster = {});
RecalcReport recalculate_from(Workbook& workbook, const RecalcChanges& changes, std::time_t now,
                              const BeforeStore& before_store = {}, const WorkPoster& poster = {});

// After an undo (or a refused batch) put cells back as they were, the
// kept graph, if there is one, brought up to date for them in place:
// `rewritten` the cells whose content it restored, `results` those whose
// calculated result or result flags it restored. Where the graph cannot be
// kept it is dropped, and the next calculation builds it. Called by the
// workbook's owner.
void keep_graph_through_restore(Workbook& workbook, const std::vector<CellAddress>& rewritten,
                                const std::vector<CellAddress>& results);

// Builds the graph the calculations after edits keep, where none is kept
// yet, side by side on `poster`'s threads.
void prepare_kept_graph(Workbook& workbook, const WorkPoster& poster = {});

// The graph kept with the workbook, given to be shared with workbooks
// loaded from the same bytes: the workbook stands on it from now on and,
// like them, changes it no more (CalculationMemo::shared_graph). Null
// where none is kept. Called by the workbook's owner.
std::shared_ptr<const DependencyGraph> share_kept_graph(Workbook& workbook);

// Makes the workbook stand on `graph`, which a workbook loaded from the
// same bytes shared, in place of a graph of its own: true when the graph
// was built over the sheets, formula counts, tables and defined names the
// workbook has now, false (the workbook unchanged) otherwise. The cells of
// array formulas' areas are marked as a build of its own would mark them.
// The caller vouches that the formulas are those the graph was built over
// (the workbook's formula lists are the sharer's). Called by the
// workbook's owner; `graph` may be read by other threads meanwhile.
bool stand_on_shared_graph(Workbook& workbook, const std::shared_ptr<const DependencyGraph>& graph);

// The same graph built on a thread of its own while the workbook is only
// read, so that an open which calculates nothing (every formula came with
// its result) answers without waiting for it and the first edit costs what
// it reaches rather than a pass over every formula. The owner of the
// workbook constructs it and calls finish() before anything changes the
// workbook (an edit, an undo, a calculation, an export, a close); reads of
// the workbook from the owner's thread may go on meanwhile. The workbook
// must outlive it, and so must the threads behind `poster`.
class GraphBuild {
 public:
  GraphBuild(Workbook& workbook, WorkPoster poster);
  ~GraphBuild();
  GraphBuild(const GraphBuild&) = delete;
  GraphBuild& operator=(const GraphBuild&) = delete;

  // Waits for the build and keeps the graph with the workbook. Called
  // again, it does nothing.
  void finish();
  // Whether finish() would find the build ended rather than wait for it.
  // Any thread may ask.
  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  Workbook& workbook_;
  std::shared_ptr<DependencyGraph> built_;
  std::atomic<bool> done_{true};
  std::thread thread_;
};

// Runs `respell`, which writes formulas of the workbook out again with the
// meaning they had (the cells of a shared formula each given its own text)
// and says whether every one kept it: the graph kept before, if it was up
// to date, is kept after. Called by the workbook's owner.
void respell_keeping_graph(Workbook& workbook, const std::function<bool()>& respell);

// Whether a formula cell has a result to show: false for one flagged as
// having none (exported without one) and for one on or behind a cycle
// (exported with what was stored, while nothing it reads has changed).
bool has_result(const Cell& cell);

// What a formula cell without a result reads as, an error value of its own
// that no spreadsheet program gives, so that it is not taken for a real
// #N/A: "#CYCLE!" on or behind a circular reference, "#NOT_COMPUTED!" for
// a formula the engine could not compute after what it reads changed (or
// that had no stored result).
inline constexpr std::string_view kNotComputedText = "#NOT_COMPUTED!";
inline constexpr std::string_view kCycleText = "#CYCLE!";
std::string_view missing_result_text(const Cell& cell);

// Whether a formula or defined name of the workbook may call a function
// that changes at every calculation: a quick look at their texts, which
// may say yes for one that does not ("=NOWHERE").
bool may_change_each_pass(const Workbook& workbook);

// The formula cells that hold no result: files written by generators that
// compute nothing (openpyxl, report writers) store their formulas so.
std::vector<CellAddress> formula_cells_without_result(const Workbook& workbook);

// The text of the formula in a cell, a shared formula's follower included;
// empty for a cell without one.
std::string cell_formula_text(const Sheet& sheet, const Cell& cell);

// The areas of the sheet's array formulas of several cells. Spreadsheet
// programs change such an area only whole: an edit writing part of one,
// or inserting or deleting rows or columns through it, is refused.
// Reads the sheet's array formulas alone where its table knows them;
// `formulas_read`, when given, is raised by how many formulas it read.
std::vector<MergedRange> array_formula_areas(const Sheet& sheet, std::uint64_t* formulas_read = nullptr);

}  // namespace ombrix::spreadsheet_engine
