#pragma once
// The syntax tree of a parsed formula, shared by the parser, the evaluator
// and the walks that collect precedents. Private to the engine's folder.

#include <cstdint>
#include <string>
#include <vector>

#include "spreadsheet_engine/formula_types.h"
#include "spreadsheet_engine/formula_references.h"

namespace ombrix::spreadsheet_engine {

struct FormulaNode {
  enum class Type : std::uint8_t { Number, Text, Boolean, Error, Reference, Name, Call, Unary, Percent, Binary, Array, Missing, Union };
  Type type = Type::Missing;
  // Call: the file gave the name the prefix of newer functions ("_xlfn.").
  bool future_prefix = false;
  double number = 0;
  std::string text;  // text literal, name, upper-case function name, operator
  // Union: the references listed in parentheses, "(A1,B2:B4)", in children.
  FormulaError error = FormulaError::NA;
  Reference reference;
  std::vector<FormulaNode> children;
  std::uint32_t array_columns = 0;
  // Levels below and including this node: evaluation and every walk of the
  // tree recurse this deep.
  std::uint32_t height = 1;
};

}  // namespace ombrix::spreadsheet_engine
