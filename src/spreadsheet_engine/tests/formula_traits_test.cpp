#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_evaluator.h"
#include "spreadsheet_engine/formula_traits.h"
#include "spreadsheet_engine/tests/memory_book.h"

namespace ombrix::spreadsheet_engine {
namespace {

using formula_detail::library;

// Every entry of the library says what calculation must know of it: an
// entry that left its traits out would recalculate like a plain function
// whatever it does. A name listed twice would keep one of its entries.
TEST(FunctionTable, EveryEntryStatesItsTraitsOnce) {
  std::vector<std::string> unstated;
  for (const auto& [name, function] : library().by_name) {
    if (has_trait(function.traits, kUnstated)) unstated.push_back(name);
  }
  EXPECT_TRUE(unstated.empty()) << "entries without their traits: " << testing::PrintToString(unstated);
  EXPECT_TRUE(library().repeated.empty()) << "entries listed twice: " << testing::PrintToString(library().repeated);
}

// Every function openpyxl lists as one spreadsheet programs define is
// known (a call of it is never read as a misspelt name), and so is every
// function of the library; invented names are not.
TEST(FunctionTable, TheFunctionsSpreadsheetProgramsDefineAreKnown) {
  for (const auto& [name, function] : library().by_name) EXPECT_FALSE(is_unknown_function(name, false)) << name;
  for (const char* name : {"SUMM", "VLOKUP", "FOOBAR", "_XLUDF.FOOBAR"}) EXPECT_TRUE(is_unknown_function(name, false)) << name;
  EXPECT_FALSE(is_unknown_function("FOOBAR", true));
  if (!std::filesystem::exists("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-openpyxl is not installed";
  }
  FILE* pipe = ::popen("/usr/bin/python3 -c 'from openpyxl.utils.formulas import FORMULAE; print(\" \".join(FORMULAE))'", "r");
  ASSERT_NE(pipe, nullptr);
  std::string listed;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) listed.append(buffer, got);
  ::pclose(pipe);
  std::istringstream words(listed);
  std::size_t checked = 0;
  for (std::string name; words >> name; ++checked) EXPECT_FALSE(is_unknown_function(name, false)) << name;
  EXPECT_GT(checked, 300u);
}

// The calculation's view of the traits comes from the table, under the
// names files give newer functions as well.
TEST(FunctionTable, CalculationReadsTheTraitsOfTheTable) {
  EXPECT_TRUE(has_trait(function_traits("NOW"), kReadsClock));
  EXPECT_TRUE(has_trait(function_traits("RANDARRAY"), kDrawsRandom));
  EXPECT_TRUE(has_trait(function_traits("CELL"), kReadsCellInfo));
  EXPECT_EQ(function_traits("NOSUCHFUNCTION"), kPlain);
  // Known to calculation without being computed here.
  EXPECT_FALSE(in_function_library("CELL"));
  EXPECT_FALSE(in_function_library("RANDARRAY"));
  EXPECT_TRUE(in_function_library("RAND"));
  const auto changing = names_with_traits(kChangesEachPass);
  EXPECT_EQ(std::set<std::string_view>(changing.begin(), changing.end()),
            (std::set<std::string_view>{"NOW", "RAND", "TODAY"}));
  EXPECT_TRUE(mentions_names("=1+RANDBETWEEN(1,2)", changing));
  EXPECT_FALSE(mentions_names("=SUM(A1:A3)", changing));
}

// Data!A1:E6 holds numbers; formulas are evaluated on Calc, far from them.
class Probe : public testing_book::Book {
 public:
  Probe() {
    for (std::uint32_t r = 0; r < 6; ++r) {
      for (std::uint32_t c = 0; c < 5; ++c) number(0, r, c, 10.0 * r + c + 1);
    }
  }
};

// Contexts differing in the clock (by days and hours), the random seed and
// the formula's own cell.
std::vector<EvaluationContext> contexts() {
  std::vector<EvaluationContext> out;
  for (std::uint32_t i = 0; i < 8; ++i) {
    EvaluationContext context{1, 20 + 7 * i, 20 + 3 * i, std::time_t{1'700'000'000} + i * (3 * 86'400 + 3'601)};
    context.random_seed = i + 1;
    out.push_back(context);
  }
  return out;
}

bool same(const Evaluation& a, const Evaluation& b) {
  return a.evaluated == b.evaluated && (!a.evaluated || a.value == b.value);
}

bool inside(const std::vector<CellArea>& areas, std::uint32_t sheet, std::uint32_t row, std::uint32_t column) {
  for (const CellArea& area : areas) {
    if (area.sheet == sheet && row >= area.first_row && row <= area.last_row && column >= area.first_column &&
        column <= area.last_column) {
      return true;
    }
  }
  return false;
}

// Every function of the library, called with every list of up to three
// arguments drawn from a number, a reference as text, a cell and an area:
// what it gives must not change with the clock, the random seed or its own
// cell unless its traits say so, and must not change when cells outside
// its precedents do. A function that reads the clock, draws numbers, reads
// its own position or reaches cells its text does not name, and whose
// entry does not say so, fails here. Each function stated to change with
// the clock, the seed or its cell shows it under one of those calls.
TEST(FunctionTable, NoFunctionBehavesBeyondItsTraits) {
  const Probe probe;
  const std::vector<std::string> atoms = {"2", "\"Data!B2\"", "Data!A1", "Data!A1:B3"};
  std::vector<std::string> argument_lists = {""};
  for (std::size_t width = 1, first = 0; width <= 3; ++width) {
    const std::size_t end = argument_lists.size();
    for (std::size_t i = first; i < end; ++i) {
      for (const std::string& atom : atoms) {
        argument_lists.push_back(argument_lists[i].empty() ? atom : argument_lists[i] + "," + atom);
      }
    }
    first = end;
  }
  const std::vector<EvaluationContext> at = contexts();
  std::vector<std::string> faults;
  for (const auto& [name, function] : library().by_name) {
    if (function.function == nullptr) continue;
    const FunctionTraits varying_traits = kChangesEachPass | kReadsOwnPosition;
    bool varied = false;
    for (const std::string& arguments : argument_lists) {
      const std::string text = name + "(" + arguments + ")";
      const auto parsed = parse_formula(text);
      ASSERT_TRUE(parsed) << text;
      const Evaluation first = evaluate_formula(*parsed, probe.workbook, at[0]);
      bool varies = false;
      for (std::size_t i = 1; i < at.size() && !varies; ++i) {
        varies = !same(first, evaluate_formula(*parsed, probe.workbook, at[i]));
      }
      varied = varied || varies;
      if (varies && !has_trait(function.traits, varying_traits)) {
        faults.push_back(text + " changes with the clock, the seed or its cell");
      }
      const std::vector<CellArea> precedents = formula_precedents(*parsed, probe.workbook, at[0]);
      Probe changed;
      for (Cell& cell : changed.workbook.sheets[0].cells) {
        if (!inside(precedents, 0, cell.row, cell.column)) cell.value.number += 100;
      }
      if (!same(first, evaluate_formula(*parsed, changed.workbook, at[0]))) {
        faults.push_back(text + " reads a cell outside its precedents");
      }
    }
    if (has_trait(function.traits, varying_traits) && !varied) faults.push_back(name + " never varied");
  }
  std::string listed;
  for (const std::string& fault : faults) listed += "\n  " + fault;
  EXPECT_TRUE(faults.empty()) << listed;
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
