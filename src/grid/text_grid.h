#pragma once
// Text grids in two dialects: CSV (comma, double-quote quoting, CR LF
// between records) for import and export, and tab-separated text as
// spreadsheet programs put it on the clipboard.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ombrix::grid {

using CsvRecords = std::vector<std::vector<std::string>>;

// Reads CSV text: the comma is the only separator; a field that begins with
// a double quote is quoted ("" inside stands for one quote; commas, CR and
// LF inside are text); records end at LF, CR or CR LF; a final line end adds
// no record; an empty text gives no records; nothing is trimmed or padded.
// Errors: "CSV contains an unterminated quoted field", "CSV contains a quote
// in an unquoted field", "CSV contains characters after a closing quote".
Result<CsvRecords, std::string> parse_csv_records(std::string_view text);

// Commas between fields, CR LF between records, nothing after the last; a
// field holding a comma, a double quote, CR or LF is quoted with inner
// quotes doubled, and so is a last record of one empty field, which would
// otherwise read back as no record. No byte-order mark.
std::string write_csv_text(const CsvRecords& rows);

// One cell of the CSV export: zero-based position and its engine value.
struct SparseCell {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::optional<nlohmann::json> value;
};

// The CSV text of the grid from A1 to the furthest cell with a present,
// non-null value (the later of two cells at one position wins): booleans
// TRUE or FALSE, numbers by number_text(), texts unchanged, arrays as
// compact JSON, objects as their "type" text or compact JSON. No counted
// cell gives the empty text. The text is built row by row and nothing is
// returned once it would pass `max_bytes`, so one far cell cannot make a
// grid of billions of empty fields.
std::optional<std::string> cells_to_text_grid(std::span<const SparseCell> cells,
                                              std::size_t max_bytes);

struct GridEmpty {
  bool operator==(const GridEmpty&) const = default;
};
// Empty, Bool, Number or Text.
using GridValue = std::variant<GridEmpty, bool, double, std::string>;
using TabGrid = std::vector<std::vector<GridValue>>;

// Reads tab-separated text into rows of equal length (padded with Empty).
// Lines end at LF, CR or CR LF outside quotes; trailing empty lines give no
// rows; a field that both starts and ends with a double quote is unquoted
// ("" standing for one quote) and kept as text, so that what
// grid_value_to_text() wrote reads back as it was; other fields are typed
// by grid_value_from_text(). Never fails.
TabGrid parse_tsv_grid(std::string_view text);

// "" is Empty, exactly "TRUE"/"FALSE" are Bool, a plain number is Number,
// anything else Text. No trimming.
GridValue grid_value_from_text(std::string_view text);

// An optional "-", digits, optionally "." and digits, optionally "e"/"E",
// an optional sign and digits, reading as a finite float: its value.
std::optional<double> is_plain_number(std::string_view text);

// The field text of one value: Empty "", Bool "TRUE"/"FALSE", Number by
// number_text(); a non-empty Text is always quoted with its quotes doubled,
// so a text such as TRUE, 1 or one holding a tab comes back as the same text.
std::string grid_value_to_text(const GridValue& value);

}  // namespace ombrix::grid
