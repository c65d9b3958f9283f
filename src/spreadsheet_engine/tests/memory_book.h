#pragma once
// A workbook built in memory for the recalculation's tests: sheets "Data"
// and "Calc", cells put in place as a loaded sheet holds them.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/workbook.h"

namespace ombrix::spreadsheet_engine::testing_book {

// A workbook built in memory: sheets "Data" and "Calc".
class Book {
 public:
  Book() {
    for (const char* name : {"Data", "Calc"}) {
      Sheet sheet;
      sheet.id = std::to_string(workbook.sheets.size() + 1);
      sheet.name = name;
      workbook.sheets.push_back(std::move(sheet));
    }
  }
  Cell& put(std::uint32_t sheet, std::uint32_t row, std::uint32_t column) {
    auto& cells = workbook.sheets[sheet].cells;
    auto at = std::lower_bound(cells.begin(), cells.end(), std::pair{row, column}, [](const Cell& c, const auto& key) {
      return c.row != key.first ? c.row < key.first : c.column < key.second;
    });
    if (at == cells.end() || at->row != row || at->column != column) {
      Cell cell;
      cell.row = row;
      cell.column = static_cast<std::uint16_t>(column);
      at = cells.insert(at, cell);
    }
    return *at;
  }
  void number(std::uint32_t sheet, std::uint32_t row, std::uint32_t column, double value) {
    Cell& cell = put(sheet, row, column);
    cell.kind = CellKind::Number;
    cell.value.number = value;
  }
  void boolean(std::uint32_t sheet, std::uint32_t row, std::uint32_t column, bool value) {
    Cell& cell = put(sheet, row, column);
    cell.kind = CellKind::Boolean;
    cell.value.number = value ? 1 : 0;
  }
  void text(std::uint32_t sheet, std::uint32_t row, std::uint32_t column, const std::string& value) {
    workbook.shared_strings.push_back(value);
    Cell& cell = put(sheet, row, column);
    cell.kind = CellKind::SharedString;
    cell.value.index = static_cast<std::uint32_t>(workbook.shared_strings.size() - 1);
  }
  void error(std::uint32_t sheet, std::uint32_t row, std::uint32_t column, const std::string& value) {
    Sheet& s = workbook.sheets[sheet];
    const std::uint32_t index = s.texts.add(value);
    Cell& cell = put(sheet, row, column);
    cell.kind = CellKind::Error;
    cell.value.index = index;
  }
  void formula(std::uint32_t sheet, std::uint32_t row, std::uint32_t column, const std::string& text) {
    Sheet& s = workbook.sheets[sheet];
    s.formulas.push_back(Formula{text});
    s.extras.push_back(CellExtra{static_cast<std::uint32_t>(s.formulas.size() - 1)});
    Cell& cell = put(sheet, row, column);
    cell.extra = static_cast<std::uint32_t>(s.extras.size() - 1);
    cell.kind = CellKind::Blank;
  }
  FormulaValue value(std::uint32_t sheet, std::uint32_t row, std::uint32_t column) const {
    return stored_cell_value(workbook, workbook.sheets[sheet], row, column);
  }
  // The formula evaluated on its own, outside any calculation: every
  // lookup reads its cells one by one.
  Evaluation scanned(const std::string& text, std::uint32_t row) const {
    auto parsed = parse_formula(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed) return {};
    return evaluate_formula(*parsed, workbook, {1, row, 0, 0});
  }

  Workbook workbook;
};

// CPU time of the calling thread: what a calculation without a pool costs,
// whatever else the machine runs.
inline double thread_cpu_seconds() {
  timespec at{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
  return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9;
}

}  // namespace ombrix::spreadsheet_engine::testing_book
