#pragma once
// What calculation must know of a function beyond the values it gives:
// how its arguments are evaluated, which cells it reads that its text does
// not name, and whether it changes at every calculation. Each function
// states its traits in its entry of the library's table, beside its
// implementation; the evaluator, the dependency graph and the shift check
// all read them from there. Private to the engine's folder; callable from
// any thread (the table is built once and only read).

#include <cstdint>
#include <string_view>
#include <vector>

namespace ombrix::spreadsheet_engine {

using FunctionTraits = std::uint32_t;

enum FunctionTrait : FunctionTraits {
  kPlain = 0,
  // Reads every area of a union argument, "(A1,B2:B4)", as one list of values.
  kTakesUnions = 1u << 0,
  // Reads a span of sheets, "Jan:Mar!B2", likewise.
  kTakesSheetSpans = 1u << 1,
  // Takes one value per argument; where arrays are taken, gives an array
  // of its results over their elements.
  kAppliesToEach = 1u << 2,
  // Its arguments take arrays as in an array formula (SUMPRODUCT).
  kTakesArrays = 1u << 3,
  // Gives an area computed from its arguments (INDIRECT, OFFSET): it reads
  // cells its text does not name.
  kNamesArea = 1u << 4,
  // Reads the position or size of the references it is given, not their cells.
  kReadsArgumentPositions = 1u << 5,
  // Reads only the position of its first argument, the cells of the others
  // (OFFSET's start).
  kReadsFirstPosition = 1u << 6,
  // Given no reference, reads the row or column of its own cell.
  kReadsOwnPosition = 1u << 7,
  // Reads what the workbook says of cells and of itself, beyond values
  // (CELL, INFO): it too reads cells its text does not name.
  kReadsCellInfo = 1u << 8,
  // Reads the clock.
  kReadsClock = 1u << 9,
  // Draws random numbers.
  kDrawsRandom = 1u << 10,
  // The default of a table entry; the table test holds every entry to state
  // its traits, kPlain included.
  kUnstated = 1u << 31,
};

inline bool has_trait(FunctionTraits traits, FunctionTraits trait) { return (traits & trait) != 0; }

// Reads cells its arguments do not name: any edit may change what it gives.
inline constexpr FunctionTraits kReadsUnnamedCells = kNamesArea | kReadsCellInfo;
// Changes at every calculation, whatever the cells hold.
inline constexpr FunctionTraits kChangesEachPass = kReadsClock | kDrawsRandom;

// The traits of the function of that upper-case name, without the prefixes
// files give newer functions; kPlain for a function outside the table.
FunctionTraits function_traits(std::string_view upper_name);

// The names of the table's functions having any of `traits`, leaving out a
// name that holds another of them ("RANDBETWEEN" holds "RAND"): a text that
// holds none of them calls none of those functions.
std::vector<std::string_view> names_with_traits(FunctionTraits traits);

// Whether upper-case `text` holds one of those names.
bool mentions_names(std::string_view upper_text, const std::vector<std::string_view>& names);

}  // namespace ombrix::spreadsheet_engine
