/*
 * Converts between cell references such as "B12" and zero-based row and column numbers. One
 * splitter checks the shape of a reference for two readers: parse_a1_cell trims, accepts "$",
 * enforces the sheet's size and explains errors, while parse_stored_a1_cell takes bare references
 * up to the 32-bit limit. Ranges are parsed with the first, and the normalizers use the second.
 * Text is written through column_index_to_letters, the inverse of column_number.
 */
#include "grid/a1_reference.h"

#include <algorithm>
#include <vector>

#include "core/utf8.h"

namespace ombrix::grid {
namespace {

// Explicit ranges keep the grammar ASCII in any locale; no byte of a multi-byte UTF-8 character
// matches.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The grammar both forms share: an optional "$", ASCII letters, an optional
// "$", ASCII digits, nothing else; at least one letter and one digit.
struct A1Pieces {
  // Both views point into the caller's text and are valid only as long as it is.
  std::string_view letters;
  std::string_view digits;
  bool anchored = false;
};

std::optional<A1Pieces> split_a1_cell(std::string_view text) {
  A1Pieces pieces;
  // Drops at most one "$" per call, so "A$$1" fails: the second "$" ends up among the digits.
  const auto skip_anchor = [&] {
    if (!text.empty() && text.front() == '$') {
      pieces.anchored = true;
      text.remove_prefix(1);
    }
  };
  skip_anchor();
  std::size_t letters = 0;
  while (letters < text.size() && is_ascii_letter(text[letters])) ++letters;
  pieces.letters = text.substr(0, letters);
  text.remove_prefix(letters);
  skip_anchor();
  // Takes all that is left, so trailing characters as in "A1B" fail the digit check below.
  pieces.digits = text;
  if (pieces.letters.empty() || pieces.digits.empty() ||
      !std::all_of(text.begin(), text.end(), is_ascii_digit)) {
    return std::nullopt;
  }
  return pieces;
}

// The column number of the letters in bijective base 26; nothing above
// `limit`.
std::optional<std::uint64_t> column_number(std::string_view letters, std::uint64_t limit) {
  std::uint64_t column = 0;
  for (const char c : letters) {
    // Letters count from 1 to 26 with no zero: "AB" gives 1, then 1 * 26 + 2 = 28.
    column = column * 26 + static_cast<std::uint64_t>((c >= 'a' ? c - 'a' : c - 'A') + 1);
    // Checking after every letter also prevents overflow on long input, since the callers' limits
    // fit in 32 bits.
    if (column > limit) return std::nullopt;
  }
  return column;
}

// The decimal value of the digits; nothing above `limit`.
std::optional<std::uint64_t> decimal_number(std::string_view digits, std::uint64_t limit) {
  // Leading zeros are accepted, so "007" is 7. Zero passes too, and the callers refuse it as a
  // row.
  std::uint64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

std::string quoted(std::string_view text) {
  std::string out(1, '"');
  out.append(text);
  out.push_back('"');
  return out;
}

std::string invalid_cell(std::string_view text) {
  return "Invalid cell reference: " + quoted(text);
}

std::string column_index_error(std::uint64_t index) {
  return "Column index out of bounds: " + std::to_string(index);
}

}  // namespace

Result<GridCell, std::string> parse_a1_cell(std::string_view text) {
  const auto pieces = split_a1_cell(trim_unicode_white_space(text));
  // More than three letters is reported as an invalid reference, not as a column out of bounds.
  // The message quotes the text as given, before trimming.
  if (!pieces || pieces->letters.size() > 3) return make_err(invalid_cell(text));
  // The row is checked before the column, so a reference beyond both limits reports the row. The
  // limit is inclusive because the written number is one-based.
  const auto row = decimal_number(pieces->digits, kSheetRows);
  if (!row || *row == 0) return make_err("Row out of bounds in reference: " + quoted(text));
  const auto column = column_number(pieces->letters, kSheetColumns);
  if (!column) return make_err("Column name out of bounds: " + quoted(pieces->letters));
  return GridCell{static_cast<std::uint32_t>(*row - 1), static_cast<std::uint32_t>(*column - 1)};
}

std::optional<GridCell> parse_stored_a1_cell(std::string_view text) {
  const auto pieces = split_a1_cell(text);
  if (!pieces || pieces->anchored) return std::nullopt;
  // With this limit the one-based values, less one, fit GridCell's 32-bit numbers. The column
  // needs no zero check, as any letter makes it at least 1.
  const auto row = decimal_number(pieces->digits, UINT32_MAX);
  const auto column = column_number(pieces->letters, UINT32_MAX);
  if (!row || !column || *row == 0) return std::nullopt;
  return GridCell{static_cast<std::uint32_t>(*row - 1), static_cast<std::uint32_t>(*column - 1)};
}

Result<CellRange, std::string> parse_a1_range(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Empty parts are kept so that they can be refused: "A1:" gives "A1" and "", and empty text
  // gives one empty part.
  for (;;) {
    const auto colon = trimmed.find(':', start);
    parts.push_back(trimmed.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  const bool any_empty =
      std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty(); });
  if (parts.size() > 2 || any_empty) return make_err("Invalid range: " + quoted(text));
  auto first = parse_a1_cell(parts[0]);
  if (!first) return make_err(std::move(first).error());
  // A lone cell becomes a range that starts and ends on it.
  GridCell second = *first;
  if (parts.size() == 2) {
    auto parsed = parse_a1_cell(parts[1]);
    if (!parsed) return make_err(std::move(parsed).error());
    second = *parsed;
  }
  // Rows and columns are ordered separately, so any two opposite corners work: "B3:A5" becomes
  // rows 2 to 4 and columns 0 to 1, the same as "A3:B5".
  return CellRange{std::min(first->row, second.row), std::min(first->column, second.column),
                   std::max(first->row, second.row), std::max(first->column, second.column)};
}

Result<std::string, std::string> format_a1_range(const CellRange& range) {
  const std::uint32_t low_row = std::min(range.start_row, range.end_row);
  const std::uint32_t high_row = std::max(range.start_row, range.end_row);
  const std::uint32_t low_column = std::min(range.start_column, range.end_column);
  const std::uint32_t high_column = std::max(range.start_column, range.end_column);
  // Only columns are checked here, the lower one first, so that is the one named when both are too
  // high.
  if (low_column >= kSheetColumns) return make_err(column_index_error(low_column));
  const std::string start = format_a1_cell(low_row, low_column);
  if (high_column >= kSheetColumns) return make_err(column_index_error(high_column));
  const std::string end = format_a1_cell(high_row, high_column);
  // A range of one cell is written as "A1", not "A1:A1".
  if (start == end) return start;
  return start + ":" + end;
}

Result<std::string, std::string> column_letters_checked(std::uint32_t index) {
  if (index >= kSheetColumns) return make_err(column_index_error(index));
  return column_index_to_letters(index);
}

std::string format_a1_cell(std::uint32_t row, std::uint32_t column) {
  // Widened before adding 1, so the highest 32-bit row does not wrap to 0.
  return column_index_to_letters(column) + std::to_string(std::uint64_t{row} + 1);
}

// Drops every "$" wherever it stands, then rewrites the cell: "$b$07" becomes "B7".
std::optional<std::string> normalize_a1_cell(std::string_view text) {
  std::string kept;
  for (const char c : trim_unicode_white_space(text)) {
    if (c != '$') kept.push_back(c);
  }
  const auto cell = parse_stored_a1_cell(kept);
  if (!cell) return std::nullopt;
  return format_a1_cell(cell->row, cell->column);
}

// Splits at the first colon; a second one lands in the second cell and makes it fail. The corners
// keep their order, so "b2:a1" becomes "B2:A1".
std::optional<std::string> normalize_merge_range(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto first = normalize_a1_cell(text.substr(0, colon));
  auto second = normalize_a1_cell(text.substr(colon + 1));
  if (!first || !second) return std::nullopt;
  return *first + ":" + *second;
}

std::string column_index_to_letters(std::uint32_t index) {
  std::string letters;
  std::uint64_t n = std::uint64_t{index} + 1;
  while (n > 0) {
    // The decrement maps 1 to 26 onto 0 to 25, as there is no zero letter. Index 27 starts as n =
    // 28: 27 % 26 gives "B", n becomes 1, then 0 gives "A", and reversing yields "AB".
    --n;
    letters.push_back(static_cast<char>('A' + n % 26));
    n /= 26;
  }
  std::reverse(letters.begin(), letters.end());
  return letters;
}

}  // namespace ombrix::grid
