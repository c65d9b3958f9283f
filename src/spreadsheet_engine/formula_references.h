#pragma once
// References as a formula names them, and how they follow the cells they
// point at: rows or columns inserted or deleted on a sheet, a sheet renamed
// or removed, a formula copied to another cell. Rewriting works on the
// tokens of the formula, so text inside strings, names and functions that
// merely look like references is never touched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "spreadsheet_engine/formula_tokens.h"

namespace ombrix::spreadsheet_engine {

enum class ReferenceShape : std::uint8_t { Cell, Area, Columns, Rows, Invalid };

// One reference token, read. Rows and columns are zero-based; for Columns
// the rows span the whole sheet and for Rows the columns do.
struct Reference {
  std::string external;                  // "[1]" before the sheet, kept as written
  std::optional<std::string> sheet;      // unquoted; none: the formula's own sheet
  std::optional<std::string> last_sheet; // the end of a span of sheets ("S1:S3!A1")
  ReferenceShape shape = ReferenceShape::Cell;
  std::uint32_t first_row = 0;
  std::uint32_t first_column = 0;
  std::uint32_t last_row = 0;
  std::uint32_t last_column = 0;
  bool first_row_absolute = false;
  bool first_column_absolute = false;
  bool last_row_absolute = false;
  bool last_column_absolute = false;
};

std::optional<Reference> parse_reference(std::string_view token_text);

// Written back in the shape it has; a sheet name is quoted where it must be.
std::string format_reference(const Reference& reference);

// "Sheet1", or "'Q 1'" with inner quotes doubled, as a prefix needs it.
std::string quote_sheet_name(std::string_view name);

// Sheet names compare without regard to ASCII case.
bool same_sheet_name(std::string_view a, std::string_view b);

// Rows or columns inserted (count > 0) or deleted (count < 0) at the
// zero-based `at` of the sheet named `sheet`.
struct GridShift {
  enum class Axis : std::uint8_t { Rows, Columns };
  Axis axis = Axis::Rows;
  std::uint32_t at = 0;
  std::int64_t count = 0;
  std::string sheet;
};

// A rectangle of one sheet (zero-based, inclusive) after a shift: moved,
// grown or shrunk, or gone when every cell of it was deleted or pushed off
// the sheet.
struct GridArea {
  std::uint32_t first_row = 0;
  std::uint32_t first_column = 0;
  std::uint32_t last_row = 0;
  std::uint32_t last_column = 0;
  bool operator==(const GridArea&) const = default;
};
std::optional<GridArea> shift_area(const GridArea& area, const GridShift& shift);

// The formula with every reference to the shifted sheet moved. References
// without a sheet prefix belong to `own_sheet` (none for a formula that
// belongs to no sheet). A reference whose cells were all deleted becomes
// "#REF!" with its sheet prefix kept.
Result<std::string, std::string> shift_formula(std::string_view formula, std::optional<std::string_view> own_sheet,
                                               const GridShift& shift);

// References to the sheet `from` name `to` instead.
Result<std::string, std::string> rename_sheet_in_formula(std::string_view formula, std::string_view from,
                                                         std::string_view to);

// References to the removed sheet `name` become "#REF!". A span of sheets
// that ends on it shrinks to the sheets it keeps ("Jan:Mar!B2" without Mar
// is "Jan:Feb!B2"), as spreadsheet programs do; `order` lists the sheets'
// names before the removal (a span whose ends it lacks becomes "#REF!").
Result<std::string, std::string> remove_sheet_in_formula(std::string_view formula, std::string_view name,
                                                         const std::vector<std::string>& order = {});

// Whether a span of sheets in the formula holds `name` between its ends:
// removing that sheet changes what the formula reads, not its text.
bool spans_sheet(std::string_view formula, std::string_view name, const std::vector<std::string>& order);

// The formula as it reads when copied `rows` down and `columns` right:
// relative parts move, absolute parts stay; a part moved off the sheet
// makes the reference "#REF!".
Result<std::string, std::string> translate_formula(std::string_view formula, std::int64_t rows,
                                                   std::int64_t columns);

// A list of areas as a worksheet stores them in `sqref` and `ref`
// attributes ("A1:B2 D4"), shifted; areas that are gone are dropped, so the
// result may be empty.
std::string shift_area_list(std::string_view list, const GridShift& shift);

}  // namespace ombrix::spreadsheet_engine
