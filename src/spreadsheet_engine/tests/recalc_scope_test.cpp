#include <gtest/gtest.h>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "spreadsheet_engine/edit_primitives.h"
#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/tests/memory_book.h"
#include "spreadsheet_engine/worker_pool.h"
#include "spreadsheet_engine/workbook_edits.h"

namespace ombrix::spreadsheet_engine {
namespace {

using testing_book::Book;
using testing_book::thread_cpu_seconds;

FormulaValue n(double v) { return FormulaValue::of_number(v); }

// What the batch editor tells the recalculation after writing cells.
RecalcChanges written(std::vector<CellAddress> cells) {
  RecalcChanges changes;
  changes.cells = std::move(cells);
  return changes;
}

// Calc!A = r % 1000 + 0.25, B = A*2, C = B + $E$1, E1 = 1, calculated once.
Book edit_sheet(std::uint32_t rows) {
  Book book;
  book.number(1, 0, 4, 1);
  for (std::uint32_t r = 1; r <= rows; ++r) {
    book.number(1, r - 1, 0, r % 1000 + 0.25);
    book.formula(1, r - 1, 1, "A" + std::to_string(r) + "*2");
    book.formula(1, r - 1, 2, "B" + std::to_string(r) + "+$E$1");
  }
  recalculate_all(book.workbook, 0);
  return book;
}

// Every formula cell of Calc as a calculation of a fresh copy of the
// workbook (its graph built from scratch) leaves it: value and whether it
// has a result.
void expect_as_fresh(Book& book) {
  Book fresh;
  fresh.workbook = book.workbook;  // a copy starts without the graph
  recalculate_all(fresh.workbook, 0);
  for (const Cell& cell : fresh.workbook.sheets[1].cells) {
    EXPECT_EQ(book.value(1, cell.row, cell.column), fresh.value(1, cell.row, cell.column))
        << "row " << cell.row << " column " << cell.column;
    EXPECT_EQ(has_result(book.put(1, cell.row, cell.column)), has_result(cell))
        << "row " << cell.row << " column " << cell.column;
  }
}

// The least CPU of five edits of Calc!A1, each checked.
double one_cell_edit_seconds(std::uint32_t rows) {
  Book book = edit_sheet(rows);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const double value = 5 + i;
    book.number(1, 0, 0, value);
    const double start = thread_cpu_seconds();
    const RecalcReport report = recalculate_from(book.workbook, written({{1, 0, 0}}), 0);
    best = std::min(best, thread_cpu_seconds() - start);
    EXPECT_EQ(report.evaluated, 2u);
    EXPECT_EQ(book.value(1, 0, 2), n(value * 2 + 1));
  }
  EXPECT_EQ(book.value(1, 1, 2), n((2 % 1000 + 0.25) * 2 + 1));
  return best;
}

TEST(RecalcScope, AOneCellEditCostsWhatItsDependentsCostNotTheSheet) {
  const double small = one_cell_edit_seconds(5'000);
  const double large = one_cell_edit_seconds(80'000);
  // Sixteen times the rows, the same two dependents.
  EXPECT_LT(large, 4 * std::max(small, 0.0005)) << small << " s at 5,000 rows, " << large << " s at 80,000";
}

// The least CPU of five cell.set edits of Calc!A1 through the batch
// editor, each checked and the last rolled back.
double cell_set_seconds(std::uint32_t rows) {
  Book book = edit_sheet(rows);
  double best = 1e9;
  UndoLog log;
  for (int i = 0; i < 5; ++i) {
    const int value = 5 + i;
    auto op = ApplyOp::from_json_value(nlohmann::json{{"type", "cell.set"}, {"range", "A1"}, {"value", value}});
    EXPECT_TRUE(op);
    if (!op) return 0;
    const std::vector<ApplyOp> ops{*op};
    const double start = thread_cpu_seconds();
    const auto applied = apply_batch(book.workbook, "2", ops, log);
    best = std::min(best, thread_cpu_seconds() - start);
    EXPECT_TRUE(applied);
    EXPECT_EQ(book.value(1, 0, 2), n(value * 2 + 1));
  }
  roll_back(book.workbook, log);
  EXPECT_EQ(book.value(1, 0, 0), n(8));
  EXPECT_EQ(book.value(1, 0, 2), n(17));
  EXPECT_EQ(book.workbook.sheets[1].cells.size(), std::size_t{rows} * 3 + 1);
  return best;
}

TEST(RecalcScope, ACellSetCostsWhatItsDependentsCostNotTheSheet) {
  const double small = cell_set_seconds(5'000);
  const double large = cell_set_seconds(80'000);
  // The batch looks once through the sheet's formula list for array areas
  // the edit could split (about 2 ms at 80,000 rows under the sanitizers);
  // recalculating the sheet, or rebuilding its graph, costs a hundred times
  // that.
  EXPECT_LT(large, 10 * std::max(small, 0.0005)) << small << " s at 5,000 rows, " << large << " s at 80,000";
}

// Calc!E1 = 5 and F1 empty read by `readers` formulas each (B = E1 + A,
// C = F1 & "x" + INDIRECT of E1's address), whose stored results are then
// made wrong on purpose: a reader evaluated again shows it, one left alone
// keeps the wrong result.
Book readers_of_e1(std::uint32_t readers) {
  Book book;
  book.number(1, 0, 4, 5);
  for (std::uint32_t r = 1; r <= readers; ++r) {
    book.number(1, r - 1, 0, r);
    book.formula(1, r - 1, 1, "$E$1+A" + std::to_string(r));
    book.formula(1, r - 1, 2, "LEN($F$1&\"x\")+INDIRECT(\"E1\")");
  }
  recalculate_all(book.workbook, 0);
  for (std::uint32_t r = 0; r < readers; ++r) {
    for (const std::uint32_t column : {1u, 2u}) book.put(1, r, column).value.number = -1;
  }
  return book;
}

std::uint32_t readers_evaluated(const Book& book, std::uint32_t readers) {
  std::uint32_t count = 0;
  for (std::uint32_t r = 0; r < readers; ++r) {
    for (const std::uint32_t column : {1u, 2u}) count += book.value(1, r, column) != n(-1);
  }
  return count;
}

TEST(RecalcScope, AWriteLeavingACellAsItWasLeavesItsReadersAlone) {
  using nlohmann::json;
  struct Case {
    const char* edit;
    json operations;
    std::uint32_t evaluated;  // of the 2 x 50 readers
  };
  const std::vector<Case> cases = {
      {"the number it holds", json::array({{{"type", "cell.set"}, {"range", "E1"}, {"value", 5}}}), 0},
      {"another number and back in one batch",
       json::array({{{"type", "cell.set"}, {"range", "E1"}, {"value", 6}}, {{"type", "cell.set"}, {"range", "E1"}, {"value", 5}}}),
       0},
      {"an empty cell cleared", json::array({{{"type", "cell.clear"}, {"range", "F1"}}}), 0},
      {"the same number over a range", json::array({{{"type", "range.write"}, {"range", "E1"}, {"values", {{5}}}}}), 0},
      {"another number", json::array({{{"type", "cell.set"}, {"range", "E1"}, {"value", 7}}}), 100},
      {"a number differing in the last bit",
       json::array({{{"type", "cell.set"}, {"range", "E1"}, {"value", 5.000000000000001}}}), 100},
      {"the number as text", json::array({{{"type", "cell.set"}, {"range", "E1"}, {"value", "5"}}}), 100},
      {"a value into the empty cell", json::array({{{"type", "cell.set"}, {"range", "F1"}, {"value", 1}}}), 50},
      {"the same number and another cell changed",
       json::array({{{"type", "cell.set"}, {"range", "E1"}, {"value", 5}}, {{"type", "cell.set"}, {"range", "F1"}, {"value", "y"}}}),
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    Book book = readers_of_e1(50);
    std::vector<ApplyOp> ops;
    for (const json& operation : c.operations) {
      auto op = ApplyOp::from_json_value(operation);
      ASSERT_TRUE(op) << operation.dump();
      ops.push_back(*op);
    }
    UndoLog log;
    ASSERT_TRUE(apply_batch(book.workbook, "2", ops, log));
    EXPECT_EQ(readers_evaluated(book, 50), c.evaluated);
  }
}

// The graph kept between edits follows what the edits change.
TEST(RecalcScope, TheKeptGraphFollowsFormulasWrittenRemovedAndCellsMoved) {
  Book book = edit_sheet(20);
  // A formula written into D1 reads A1 from now on.
  book.formula(1, 0, 3, "A1*10");
  recalculate_from(book.workbook, written({{1, 0, 3}}), 0);
  book.number(1, 0, 0, 7);
  recalculate_from(book.workbook, written({{1, 0, 0}}), 0);
  EXPECT_EQ(book.value(1, 0, 3), n(70));
  EXPECT_EQ(book.value(1, 0, 2), n(15));
  // B2's formula replaced by a number: C2 reads the number, and an edit of
  // A2 reaches nothing.
  Cell& b2 = book.put(1, 1, 1);
  b2.extra = kNone;
  b2.value.number = 100;
  recalculate_from(book.workbook, written({{1, 1, 1}}), 0);
  EXPECT_EQ(book.value(1, 1, 2), n(101));
  book.number(1, 1, 0, 50);
  EXPECT_EQ(recalculate_from(book.workbook, written({{1, 1, 0}}), 0).evaluated, 0u);
  EXPECT_EQ(book.value(1, 1, 2), n(101));
  // A formula whose text an edit rewrote (C3 now reads A3 directly).
  Sheet& calc = book.workbook.sheets[1];
  calc.formulas.edit()[calc.extras[book.put(1, 2, 2).extra].formula].text = "A3+1000";
  recalculate_from(book.workbook, written({{1, 2, 2}}), 0);
  book.number(1, 2, 0, 1);
  recalculate_from(book.workbook, written({{1, 2, 0}}), 0);
  EXPECT_EQ(book.value(1, 2, 2), n(1001));
  // A defined name changed under a formula.
  book.formula(1, 5, 5, "Rate*2");
  book.workbook.defined_names = {DefinedName{"Rate", "Calc!$E$1"}};
  recalculate_all(book.workbook, 0);
  EXPECT_EQ(book.value(1, 5, 5), n(2));
  book.workbook.defined_names = {DefinedName{"Rate", "Calc!$A$1"}};
  RecalcChanges renamed;
  renamed.names = book.workbook.defined_names;
  recalculate_from(book.workbook, renamed, 0);
  book.number(1, 0, 0, 8);
  recalculate_from(book.workbook, written({{1, 0, 0}}), 0);
  EXPECT_EQ(book.value(1, 5, 5), n(16));
}

// Formulas written into cells, rewritten and removed change the kept
// graph in place, and every result after each edit is what a calculation
// of a fresh copy of the workbook (its graph built from scratch) gives.
TEST(RecalcScope, AFormulaWriteChangesTheKeptGraphInPlace) {
  Book book = edit_sheet(300);
  const auto write = [&](std::uint32_t row, std::uint32_t column, const std::string& text) {
    book.formula(1, row, column, text);
    return recalculate_from(book.workbook, written({{1, row, column}}), 0);
  };
  const auto expect_as_fresh = [&](const char* step) {
    SCOPED_TRACE(step);
    Book fresh;
    fresh.workbook = book.workbook;  // a copy starts without the graph
    recalculate_all(fresh.workbook, 0);
    for (const Cell& cell : fresh.workbook.sheets[1].cells) {
      EXPECT_EQ(book.value(1, cell.row, cell.column), fresh.value(1, cell.row, cell.column))
          << "row " << cell.row << " column " << cell.column;
    }
  };
  struct Step {
    const char* what;
    std::function<RecalcReport()> edit;
  };
  const std::vector<Step> steps = {
      {"a formula into an empty cell before every node", [&] { return write(0, 3, "C300+$E$1"); }},
      {"a formula into an empty cell among them", [&] { return write(150, 3, "SUM(B1:B150)"); }},
      {"a formula read by others rewritten", [&] { return write(149, 1, "A150*3"); }},
      {"a formula reading the new ones", [&] { return write(299, 4, "D1+D151"); }},
      {"a formula removed",
       [&] {
         Cell& b10 = book.put(1, 9, 1);
         b10.extra = kNone;
         b10.kind = CellKind::Number;
         b10.value.number = 1000;
         return recalculate_from(book.workbook, written({{1, 9, 1}}), 0);
       }},
      {"a value the new formulas read", [&] {
         book.number(1, 0, 4, 10);
         return recalculate_from(book.workbook, written({{1, 0, 4}}), 0);
       }},
  };
  for (const Step& step : steps) {
    const RecalcReport report = step.edit();
    EXPECT_FALSE(report.built_graph) << step.what;
    EXPECT_TRUE(report.cycles.empty()) << step.what;
    expect_as_fresh(step.what);
  }
  EXPECT_EQ(book.value(1, 9, 2), n(1010));
  EXPECT_EQ(book.value(1, 0, 3), n((300 % 1000 + 0.25) * 2 + 10 + 10));
  // A formula closing a cycle is one too.
  const RecalcReport cycle = write(0, 5, "F2+1");
  EXPECT_FALSE(cycle.built_graph);
  const RecalcReport closed = write(1, 5, "F1+1");
  EXPECT_FALSE(closed.built_graph);
  EXPECT_EQ(closed.cycles.size(), 2u);
}

// A formula write costs the kept graph that formula's own reads and
// node, however many formulas the graph holds: the same writes into a
// sheet of 2,000 rows and of 40,000 (twenty times the graph) go through
// the same count of its entries, and leave a fresh calculation's results.
TEST(RecalcScope, AFormulaWriteCostsTheKeptGraphItsOwnReadsNotTheGraph) {
  constexpr std::uint32_t kWritten = 40;
  std::vector<std::uint64_t> entries;
  for (const std::uint32_t rows : {2'000u, 40'000u}) {
    SCOPED_TRACE(rows);
    Book book = edit_sheet(rows);
    std::uint64_t gone_through = 0;
    const auto write_all = [&](const std::function<void(std::uint32_t)>& write) {
      std::vector<CellAddress> cells;
      for (std::uint32_t r = 0; r < kWritten; ++r) {
        write(r);
        cells.push_back({1, r, 3});
      }
      const RecalcReport report = recalculate_from(book.workbook, written(cells), 0);
      EXPECT_FALSE(report.built_graph);
      gone_through += report.graph_entries_updated;
    };
    // New formulas (two cells and an area read each), the same rewritten,
    // then half of them made values again.
    write_all([&](std::uint32_t r) {
      const std::string row = std::to_string(r + 1);
      book.formula(1, r, 3, "A" + row + "+B" + row + "+SUM($E$1:$E$2)");
    });
    write_all([&](std::uint32_t r) { book.formula(1, r, 3, "C" + std::to_string(r + 1) + "*2"); });
    write_all([&](std::uint32_t r) {
      if (r % 2 == 0) book.number(1, r, 3, r);
    });
    EXPECT_EQ(book.workbook.calculation.graphs_built, 1u);
    entries.push_back(gone_through);
    if (rows == 2'000) expect_as_fresh(book);
    EXPECT_EQ(book.value(1, 3, 3), n(((4 + 0.25) * 2 + 1) * 2));
    book.number(1, 0, 4, 5);
    recalculate_from(book.workbook, written({{1, 0, 4}}), 0);
    EXPECT_EQ(book.value(1, 3, 3), n(((4 + 0.25) * 2 + 5) * 2));
  }
  EXPECT_EQ(entries[0], entries[1]);
  // Each write: the node let go, the new one, and its reads.
  EXPECT_GT(entries[0], 0u);
  EXPECT_LE(entries[0], 3 * kWritten * 4);
}

// Nodes an update lets go stay in the kept graph until they outnumber the
// live ones: a formula rewritten thousands of times gets the graph built
// anew once, and every result stays right through it.
TEST(RecalcScope, AGraphTurnedOverByFormulaWritesIsBuiltAnewOnce) {
  Book book = edit_sheet(10);
  std::uint64_t builds = 0;
  for (int i = 0; i < 4'300; ++i) {
    book.formula(1, 0, 3, "A1+" + std::to_string(i));
    builds += recalculate_from(book.workbook, written({{1, 0, 3}}), 0).built_graph;
    if (i % 700 == 0 || i > 4'090) {
      ASSERT_EQ(book.value(1, 0, 3), n(1.25 + i)) << i;
      book.number(1, 0, 0, 2.25);
      recalculate_from(book.workbook, written({{1, 0, 0}}), 0);
      ASSERT_EQ(book.value(1, 0, 3), n(2.25 + i)) << i;
      book.number(1, 0, 0, 1.25);
      recalculate_from(book.workbook, written({{1, 0, 0}}), 0);
    }
  }
  EXPECT_EQ(builds, 1u);
  EXPECT_EQ(book.workbook.calculation.graphs_built, 2u);
  expect_as_fresh(book);
}

// A workbook whose every result was stored calculates nothing as it
// opens; the graph built beside its reads is the one its first edit uses,
// and that edit gives what a calculation of a fresh copy gives.
TEST(RecalcScope, AGraphBuiltAfterTheOpenServesTheFirstEdit) {
  Book stored = edit_sheet(2'000);
  stored.workbook.calculation = CalculationMemo();  // as a file with its results opens
  {
    Book left = stored;
    GraphBuild unfinished(left.workbook, {});
    // Gone without finish(): it waited for its thread and kept nothing.
  }
  GraphBuild build(stored.workbook, {});
  EXPECT_EQ(stored.value(1, 1999, 2), n((2'000 % 1000 + 0.25) * 2 + 1));  // reads go on meanwhile
  build.finish();
  build.finish();
  EXPECT_EQ(stored.workbook.calculation.graphs_built, 1u);
  stored.number(1, 0, 0, 9);
  const RecalcReport report = recalculate_from(stored.workbook, written({{1, 0, 0}}), 0);
  EXPECT_FALSE(report.built_graph);
  EXPECT_EQ(report.evaluated, 2u);
  EXPECT_EQ(stored.workbook.calculation.graphs_built, 1u);
  EXPECT_EQ(stored.value(1, 0, 2), n(9 * 2 + 1));
}

// While it lives, no thread can be started: each asks for a stack larger
// than any address space, as a process out of memory for stacks refuses.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&before_);
    pthread_attr_t impossible;
    pthread_attr_init(&impossible);
    pthread_attr_setstacksize(&impossible, std::size_t{1} << 62);
    pthread_setattr_default_np(&impossible);
    pthread_attr_destroy(&impossible);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&before_);
    pthread_attr_destroy(&before_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  pthread_attr_t before_{};
};

// Without a thread for the build the open still answers and keeps no
// graph; the first edit then builds the graph itself and gives what a
// calculation of a fresh copy gives.
TEST(RecalcScope, WhenTheGraphsThreadCannotStartTheFirstEditBuildsIt) {
  Book stored = edit_sheet(2'000);
  stored.workbook.calculation = CalculationMemo();  // as a file with its results opens
  {
    NoNewThreads refused;
    bool started = true;
    try {
      std::thread probe([] {});
      probe.join();
    } catch (const std::system_error&) {
      started = false;
    }
    ASSERT_FALSE(started) << "threads still start: the fault is not injected";
    GraphBuild build(stored.workbook, {});
    EXPECT_EQ(stored.value(1, 1999, 2), n((2'000 % 1000 + 0.25) * 2 + 1));
    build.finish();
  }
  EXPECT_EQ(stored.workbook.calculation.graph, nullptr);
  EXPECT_EQ(stored.workbook.calculation.graphs_built, 0u);
  stored.number(1, 0, 0, 9);
  const RecalcReport report = recalculate_from(stored.workbook, written({{1, 0, 0}}), 0);
  EXPECT_TRUE(report.built_graph);
  EXPECT_EQ(report.evaluated, 2u);
  EXPECT_EQ(stored.workbook.calculation.graphs_built, 1u);
  EXPECT_EQ(stored.value(1, 0, 2), n(9 * 2 + 1));
  expect_as_fresh(stored);
}

// Calc!A = r + 0.5, B a shared formula A*2 down the column, C = B + 1;
// E1:E3 the array formula A1:A3*10 and F1 = SUM(E1:E3); calculated once.
Book shared_and_array_sheet(std::uint32_t rows) {
  Book book;
  Sheet& calc = book.workbook.sheets[1];
  for (std::uint32_t r = 1; r <= rows; ++r) {
    book.number(1, r - 1, 0, r + 0.5);
    book.formula(1, r - 1, 1, r == 1 ? "A1*2" : "");
    Formula& shared = calc.formulas.edit().back();
    shared.type = FormulaType::Shared;
    shared.shared_index = 0;
    book.formula(1, r - 1, 2, "B" + std::to_string(r) + "+1");
  }
  calc.shared_formulas[0] = SharedFormulaOrigin{0, 1, calc.extras[book.put(1, 0, 1).extra].formula};
  book.formula(1, 0, 4, "A1:A3*10");
  Formula& array = calc.formulas.edit().back();
  array.type = FormulaType::Array;
  array.attributes = edit_detail::add_markup(calc, " t=\"array\" ref=\"E1:E3\"");
  book.number(1, 1, 4, 0);
  book.number(1, 2, 4, 0);
  book.formula(1, 0, 5, "SUM(E1:E3)");
  recalculate_all(book.workbook, 0);
  return book;
}

// Writes into a shared formula's cells and over an array formula's area
// change the kept graph in place, as plain formula writes do: no edit of
// the sequence builds it again, and after each every result is what a
// calculation of a fresh copy (its graph built from scratch) gives.
TEST(RecalcScope, WritesIntoSharedFormulasAndOverArrayAreasKeepTheGraph) {
  using nlohmann::json;
  Book book = shared_and_array_sheet(200);
  ASSERT_EQ(book.value(1, 4, 2), n(5.5 * 2 + 1));
  ASSERT_EQ(book.value(1, 2, 4), n(35));
  ASSERT_EQ(book.value(1, 0, 5), n(15 + 25 + 35));
  const std::uint64_t built = book.workbook.calculation.graphs_built;
  struct Step {
    const char* what;
    json operations;
  };
  const std::vector<Step> steps = {
      {"a value into a follower of the shared formula", json::array({{{"type", "cell.set"}, {"range", "B5"}, {"value", 100}}})},
      {"a formula into its first cell", json::array({{{"type", "formula.set"}, {"range", "B1"}, {"formula", "=A1*3"}}})},
      {"a value its cells read", json::array({{{"type", "cell.set"}, {"range", "A7"}, {"value", 70}}})},
      {"values over the array area", json::array({{{"type", "range.write"}, {"range", "E1:E3"}, {"values", {{1}, {2}, {3}}}}})},
      {"a value the array read", json::array({{{"type", "cell.set"}, {"range", "A2"}, {"value", 50}}})},
      {"a formula where an element was", json::array({{{"type", "formula.set"}, {"range", "E2"}, {"formula", "=A2+1"}}})},
      {"a value that formula reads", json::array({{{"type", "cell.set"}, {"range", "A2"}, {"value", 60}}})},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<ApplyOp> ops;
    for (const json& operation : step.operations) {
      auto op = ApplyOp::from_json_value(operation);
      ASSERT_TRUE(op) << operation.dump();
      ops.push_back(*op);
    }
    UndoLog log;
    ASSERT_TRUE(apply_batch(book.workbook, "2", ops, log));
    EXPECT_EQ(book.workbook.calculation.graphs_built, built);
    Book fresh;
    fresh.workbook = book.workbook;  // a copy starts without the graph
    recalculate_all(fresh.workbook, 0);
    for (const Cell& cell : fresh.workbook.sheets[1].cells) {
      EXPECT_EQ(book.value(1, cell.row, cell.column), fresh.value(1, cell.row, cell.column))
          << "row " << cell.row << " column " << cell.column;
      EXPECT_EQ(has_result(book.put(1, cell.row, cell.column)), has_result(cell))
          << "row " << cell.row << " column " << cell.column;
    }
  }
  EXPECT_EQ(book.value(1, 4, 2), n(101));
  EXPECT_EQ(book.value(1, 0, 2), n(1.5 * 3 + 1));
  EXPECT_EQ(book.value(1, 6, 2), n(70 * 2 + 1));
  EXPECT_EQ(book.value(1, 1, 4), n(61));
  EXPECT_EQ(book.value(1, 0, 5), n(1 + 61 + 3));
}

// A formula filled down unchanged is evaluated once for its column where
// its cell makes no difference, and cell by cell where it does: an area
// taken as one value (the cell's own row of it), ROW(), and the same text
// on another sheet, whose references name that sheet's cells.
TEST(RecalcScope, OneFormulaDownAColumnIsSharedOnlyWhereItsCellMakesNoDifference) {
  constexpr std::uint32_t kRows = 600;  // more than one run of a wave
  struct Column {
    const char* formula;
    std::function<double(std::uint32_t)> expected;  // by zero-based row
  };
  const double total = kRows * (kRows + 1) / 2.0;
  const std::vector<Column> columns = {
      {"SUM($A$1:$A$600)", [&](std::uint32_t) { return total; }},
      {"$A$1:$A$600*2", [](std::uint32_t r) { return (r + 1) * 2.0; }},
      {"ABS($A$1:$A$600)+COUNTIF($A$1:$A$600,\"<>5\")", [](std::uint32_t r) { return r + 1 + 599.0; }},
      {"ROW()*10", [](std::uint32_t r) { return (r + 1) * 10.0; }},
      {"A5+0", [](std::uint32_t) { return 5.0; }},
  };
  WorkerPool pool(3);
  for (const bool spread : {false, true}) {
    SCOPED_TRACE(spread ? "side by side" : "on one thread");
    Book book;
    for (std::uint32_t r = 0; r < kRows; ++r) {
      book.number(1, r, 0, r + 1);
      book.number(0, r, 0, 1000 + r);
      for (std::size_t c = 0; c < columns.size(); ++c) {
        book.formula(1, r, static_cast<std::uint32_t>(c + 1), columns[c].formula);
      }
      book.formula(0, r, 1, "A5+0");  // Data!A5
    }
    const RecalcReport report = recalculate_all(book.workbook, 0, {}, spread ? pool.poster() : WorkPoster{});
    EXPECT_EQ(report.evaluated, kRows * (columns.size() + 1));
    for (std::uint32_t r = 0; r < kRows; ++r) {
      for (std::size_t c = 0; c < columns.size(); ++c) {
        ASSERT_EQ(book.value(1, r, static_cast<std::uint32_t>(c + 1)), n(columns[c].expected(r)))
            << columns[c].formula << " in row " << r + 1;
      }
      ASSERT_EQ(book.value(0, r, 1), n(1004)) << "Data row " << r + 1;
    }
  }
}

// An undo puts back cells, formulas among them, and their results: the
// kept graph follows what it restored, so edits and undos in any order
// build it once, and after each step every result is a fresh
// calculation's.
TEST(RecalcScope, AnUndoKeepsTheGraphAndTheEditsAfterItFollowWhatItRestored) {
  using nlohmann::json;
  Book book = edit_sheet(300);
  ASSERT_EQ(book.workbook.calculation.graphs_built, 1u);
  EditHistory history(std::size_t{1} << 30, 100);
  struct Step {
    const char* what;
    json operations;  // none: an undo
  };
  const json undo;
  const std::vector<Step> steps = {
      {"a formula over another", json::array({{{"type", "formula.set"}, {"range", "C5"}, {"formula", "=A5*10"}}})},
      {"undo it", undo},
      // C5 reads B5 and E1 again, not A5.
      {"a value the restored formula reads", json::array({{{"type", "cell.set"}, {"range", "E1"}, {"value", 7}}})},
      {"a value the undone formula read", json::array({{{"type", "cell.set"}, {"range", "A5"}, {"value", 40}}})},
      {"undo that", undo},
      {"a formula where a value was", json::array({{{"type", "formula.set"}, {"range", "A7"}, {"formula", "=E1*3"}}})},
      {"a value it reads", json::array({{{"type", "cell.set"}, {"range", "E1"}, {"value", 2}}})},
      {"undo the value", undo},
      {"undo the formula", undo},
      {"a value it would have read", json::array({{{"type", "cell.set"}, {"range", "E1"}, {"value", 3}}})},
      {"a formula cleared", json::array({{{"type", "cell.clear"}, {"range", "B9"}}})},
      {"undo the clear", undo},
      {"a value the formula brought back reads", json::array({{{"type", "cell.set"}, {"range", "A9"}, {"value", 90}}})},
      {"a cycle closed", json::array({{{"type", "formula.set"}, {"range", "F1"}, {"formula", "=F2+1"}},
                                      {{"type", "formula.set"}, {"range", "F2"}, {"formula", "=F1+1"}}})},
      {"the cycle broken", json::array({{{"type", "cell.set"}, {"range", "F2"}, {"value", 5}}})},
      {"undo: the cycle is back", undo},
      // A reader of the restored cycle is behind it.
      {"a formula reading the cycle", json::array({{{"type", "formula.set"}, {"range", "G1"}, {"formula", "=F1*2"}}})},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.operations.is_null()) {
      ASSERT_TRUE(history.undo(book.workbook));
    } else {
      std::vector<ApplyOp> ops;
      for (const json& operation : step.operations) {
        auto op = ApplyOp::from_json_value(operation);
        ASSERT_TRUE(op) << operation.dump();
        ops.push_back(*op);
      }
      UndoLog log;
      ASSERT_TRUE(apply_batch(book.workbook, "2", ops, log));
      ASSERT_TRUE(history.push(std::move(log), std::move(ops), "2"));
    }
    EXPECT_EQ(book.workbook.calculation.graphs_built, 1u);
    expect_as_fresh(book);
  }
  EXPECT_EQ(book.value(1, 4, 2), n((5 + 0.25) * 2 + 3));
  EXPECT_EQ(book.value(1, 8, 2), n(90 * 2 + 3));
  EXPECT_FALSE(has_result(book.put(1, 0, 6)));
}

// INDIRECT over a plain cell: the area it reaches moves with that cell's
// value, and the kept graph must follow it there.
TEST(RecalcScope, AnIndirectFollowsTheCellItsReachMovedTo) {
  Book book = edit_sheet(20);
  book.number(1, 0, 5, 1);
  book.formula(1, 0, 6, "INDIRECT(\"A\"&F1)");
  recalculate_from(book.workbook, written({{1, 0, 6}}), 0);
  EXPECT_EQ(book.value(1, 0, 6), n(1.25));
  book.number(1, 0, 5, 2);
  recalculate_from(book.workbook, written({{1, 0, 5}}), 0);
  EXPECT_EQ(book.value(1, 0, 6), n(2.25));
  book.number(1, 1, 0, 500);
  recalculate_from(book.workbook, written({{1, 1, 0}}), 0);
  EXPECT_EQ(book.value(1, 0, 6), n(500));
  book.number(1, 0, 0, 600);
  recalculate_from(book.workbook, written({{1, 0, 0}}), 0);
  EXPECT_EQ(book.value(1, 0, 6), n(500));
}

// INDEX with its row read from a plain cell reads the cell it picks, not
// its whole area: a write elsewhere in the area reaches nothing of it, and
// once the row cell moves the pick, the kept graph follows it there
// without being built again. A row computed by a formula may pick any cell.
TEST(RecalcScope, AnIndexReadsWhatItsRowCellPicksAndFollowsItsMoves) {
  Book book = edit_sheet(20);
  book.number(1, 0, 5, 1);
  book.formula(1, 0, 6, "INDEX($A$1:$A$20,F1)");
  recalculate_from(book.workbook, written({{1, 0, 6}}), 0);
  EXPECT_EQ(book.value(1, 0, 6), n(1.25));
  const std::uint64_t graphs = book.workbook.calculation.graphs_built;

  // A4 is in the area, not picked: its own readers B4 and C4 only.
  book.number(1, 3, 0, 40);
  EXPECT_EQ(recalculate_from(book.workbook, written({{1, 3, 0}}), 0).evaluated, 2u);
  EXPECT_EQ(book.value(1, 0, 6), n(1.25));

  book.number(1, 0, 5, 2);
  recalculate_from(book.workbook, written({{1, 0, 5}}), 0);
  EXPECT_EQ(book.value(1, 0, 6), n(2.25));
  book.number(1, 1, 0, 500);
  recalculate_from(book.workbook, written({{1, 1, 0}}), 0);
  EXPECT_EQ(book.value(1, 0, 6), n(500));
  book.number(1, 0, 0, 600);
  EXPECT_EQ(recalculate_from(book.workbook, written({{1, 0, 0}}), 0).evaluated, 2u);
  EXPECT_EQ(book.value(1, 0, 6), n(500));
  EXPECT_EQ(book.workbook.calculation.graphs_built, graphs);

  // The row from a formula cell: every cell of the area is read.
  book.formula(1, 0, 5, "1+2");
  recalculate_from(book.workbook, written({{1, 0, 5}}), 0);
  EXPECT_EQ(book.value(1, 0, 6), n(3.25));
  book.number(1, 2, 0, 30);
  recalculate_from(book.workbook, written({{1, 2, 0}}), 0);
  EXPECT_EQ(book.value(1, 0, 6), n(30));
  book.number(1, 9, 0, 90);
  EXPECT_EQ(recalculate_from(book.workbook, written({{1, 9, 0}}), 0).evaluated, 3u);
}

// TODAY() in Calc!E1 read by `readers` formulas, every result stored as of
// `stored_day`.
Book today_sheet(std::uint32_t readers, double stored_day) {
  Book book;
  book.formula(1, 0, 4, "TODAY()");
  Cell& today = book.put(1, 0, 4);
  today.kind = CellKind::Number;
  today.value.number = stored_day;
  for (std::uint32_t r = 1; r <= readers; ++r) {
    book.number(1, r - 1, 0, r);
    book.formula(1, r - 1, 1, "A" + std::to_string(r) + "+$E$1");
    Cell& reader = book.put(1, r - 1, 1);
    reader.kind = CellKind::Number;
    reader.value.number = r + stored_day;
  }
  return book;
}

double today_at(std::time_t moment) {
  auto parsed = parse_formula("TODAY()");
  return evaluate_formula(*parsed, Workbook{}, {0, 0, 0, moment}).value.number;
}

TEST(RecalcScope, AClockFormulaGivingWhatItHoldsLeavesItsReadersAlone) {
  const std::time_t moment = 1'700'000'000;
  const double day = today_at(moment);
  struct Case {
    const char* pass;
    double stored_day;
    std::uint64_t evaluated;  // at most, of the 1 + 1000 formulas
  };
  for (const Case& c : {Case{"opening on the day the results were stored", day, 0},
                        Case{"opening a day later", day - 1, 1001}}) {
    SCOPED_TRACE(c.pass);
    Book book = today_sheet(1000, c.stored_day);
    const RecalcReport opened = recalculate_from(book.workbook, std::vector<CellAddress>{}, moment);
    EXPECT_EQ(opened.evaluated, c.evaluated);
    EXPECT_EQ(book.value(1, 0, 4), n(day));
    EXPECT_EQ(book.value(1, 999, 1), n(1000 + day));
    EXPECT_EQ(book.workbook.sheets[1].modified, c.evaluated != 0);
    // An edit elsewhere: the clock formula again, its readers not.
    book.number(0, 0, 0, 1);
    EXPECT_EQ(recalculate_from(book.workbook, written({{0, 0, 0}}), moment).evaluated, 1u);
    // The edit of one reader's input: that reader too.
    book.number(1, 9, 0, 0.5);
    EXPECT_EQ(recalculate_from(book.workbook, written({{1, 9, 0}}), moment).evaluated, 2u);
    EXPECT_EQ(book.value(1, 9, 1), n(0.5 + day));
  }
  // Random draws differ at every calculation: their readers follow.
  Book book = today_sheet(10, day);
  book.formula(1, 0, 5, "RAND()");
  book.formula(1, 0, 6, "F1*2");
  recalculate_all(book.workbook, moment);
  const double drawn = book.value(1, 0, 5).number;
  const RecalcReport again = recalculate_from(book.workbook, std::vector<CellAddress>{}, moment);
  EXPECT_NE(book.value(1, 0, 5).number, drawn);
  EXPECT_EQ(book.value(1, 0, 6), n(book.value(1, 0, 5).number * 2));
  EXPECT_EQ(again.evaluated, 3u);  // TODAY(), RAND() and its reader
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
