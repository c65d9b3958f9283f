#pragma once
// A1 cell references and the zero-based rows and columns behind them. One
// grammar serves both places that read references: the text users, the
// front end and AI clients type (B7, $A$1, A1:Z1000), read with messages,
// and the `r` attributes and merged ranges a workbook package stores, read
// without. Failures of the typed form are short English texts; callers
// choose what the user sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ombrix::grid {

inline constexpr std::uint32_t kSheetRows = 1'048'576;
inline constexpr std::uint32_t kSheetColumns = 16'384;

struct GridCell {
  std::uint32_t row = 0;     // zero-based
  std::uint32_t column = 0;  // zero-based
  bool operator==(const GridCell&) const = default;
};

// Zero-based and inclusive; start never above end.
struct CellRange {
  std::uint32_t start_row = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_row = 0;
  std::uint32_t end_column = 0;
  bool operator==(const CellRange&) const = default;
};

// The typed form. Optional blanks, an optional "$", one to three ASCII
// letters, an optional "$", digits, optional blanks. Errors: "Invalid cell
// reference: \"…\"", "Row out of bounds in reference: \"…\"" (row 0 or
// above 1048576; tested before the column), "Column name out of bounds:
// \"…\"" (the letters as typed, beyond XFD). The quoted text is the
// argument as given.
Result<GridCell, std::string> parse_a1_cell(std::string_view text);

// The stored form: ASCII letters of either case then an unsigned 32-bit
// decimal row, nothing else ("$" and blanks are not accepted), both at
// least 1, any column up to 32 bits. Bounds of the sheet are the reader's
// to apply.
std::optional<GridCell> parse_stored_a1_cell(std::string_view text);

// One cell or two around a single ":", corners put in order. Errors:
// "Invalid range: \"…\"" or the first failing cell's message.
Result<CellRange, std::string> parse_a1_range(std::string_view text);

// "A1:B2", or "C3" for one cell. Error "Column index out of bounds: N" for a
// column of 16384 or more. Rows are not bounded.
Result<std::string, std::string> format_a1_range(const CellRange& range);

// 0 "A", 25 "Z", 26 "AA", 16383 "XFD"; error "Column index out of bounds: N"
// from 16384 on.
Result<std::string, std::string> column_letters_checked(std::uint32_t index);

// The letters of any column index (16384 "XFE").
std::string column_index_to_letters(std::uint32_t index);

// Column letters followed by row + 1, unbounded: row 0, column 0 is "A1";
// row 9, column 27 is "AB10".
std::string format_a1_cell(std::uint32_t row, std::uint32_t column);

// Trimmed, every "$" removed, read in the stored form and written back:
// " $b$2 " is "B2".
std::optional<std::string> normalize_a1_cell(std::string_view text);

// Both halves around the first ":" normalised and joined by ":"; nothing
// without a ":" or when a half does not read. Corners keep their order.
std::optional<std::string> normalize_merge_range(std::string_view text);

}  // namespace ombrix::grid
