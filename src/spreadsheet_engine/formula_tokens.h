#pragma once
// Formula text split into tokens, as a workbook stores it (no leading "=",
// English function names, "," between arguments). The tokens cover the text
// without gaps, so joining their texts gives the formula back byte for byte;
// rewriting a formula means replacing the text of some tokens. A reference
// token carries its sheet prefix and both corners of a range ("Sheet1!A1:B2",
// "'Q 1'!$A:$C", "3:5"), so one token is one reference.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ombrix::spreadsheet_engine {

enum class FormulaTokenKind : std::uint8_t {
  Number,
  String,       // "…" with "" for a quote
  Boolean,      // TRUE, FALSE
  Error,        // #REF!, #N/A and the like
  Reference,    // a cell, an area, whole rows or columns, with an optional sheet prefix
  Name,         // a defined name or a table reference, brackets included
  Function,     // a name directly followed by "(" (the parenthesis is its own token)
  Operator,     // + - * / ^ & = <> <= >= < > % and the range colon
  OpenParen,
  CloseParen,
  Separator,    // , ;
  ArrayOpen,    // {
  ArrayClose,   // }
  Whitespace,   // blanks and line breaks (a blank between references intersects)
};

struct FormulaToken {
  FormulaTokenKind kind;
  std::string_view text;  // a view into the tokenized formula
};

// Errors name the problem and its byte offset: an unterminated string or
// quoted sheet name, unbalanced parentheses or braces, a character no token
// starts with. `written_offset` is how many bytes stood before `formula` in
// the text as its writer gave it (its "="), so that the offset named counts
// from what the writer sees.
Result<std::vector<FormulaToken>, std::string> tokenize_formula(std::string_view formula,
                                                                std::size_t written_offset = 0);

// The texts of `tokens` joined.
std::string join_tokens(const std::vector<FormulaToken>& tokens);

// The prefixes files put before the names of newer functions
// ("_xlfn.RANDARRAY"), upper case, the longest first: a name is read
// without them, and the combined one must be tried before its parts.
inline constexpr std::array<std::string_view, 3> kFutureFunctionPrefixes = {"_XLFN._XLWS.", "_XLFN.", "_XLWS."};

}  // namespace ombrix::spreadsheet_engine
