/*
 * Rewrites the references in formulas when cells move, a formula is copied to another cell, or a
 * sheet is renamed or removed. The formula functions share one path: the text is cut into tokens,
 * each reference token is parsed into a Reference, a callback edits it in place, and only changed
 * tokens are formatted anew while the rest are copied as they stood. Rows and columns are counted
 * from zero in a Reference and from one in the text. shift_area does the arithmetic for inserted
 * and deleted rows or columns, both for formulas and for plain lists of areas. No state is kept
 * between calls.
 */
#include "spreadsheet_engine/formula_references.h"

#include <algorithm>
#include <functional>

#include "grid/a1_reference.h"

namespace ombrix::spreadsheet_engine {
namespace {

// The size of a sheet, used as exclusive limits for zero-based indexes: the last cell, XFD1048576,
// is row 1048575 and column 16383.
constexpr std::int64_t kRows = 1'048'576;
constexpr std::int64_t kColumns = 16'384;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// One end of a reference, with zero-based indexes. An unset row means the text named a whole
// column, an unset column a whole row; parse_part never returns one with both unset.
struct Part {
  std::optional<std::uint32_t> row;
  std::optional<std::uint32_t> column;
  bool row_absolute = false;
  bool column_absolute = false;
};

// "$A$1", "A", "$3": a column, a row or both.
std::optional<Part> parse_part(std::string_view text) {
  // Reads an optional "$" and letters, then an optional "$" and digits. "$B3" gives column 1
  // absolute and row 2 relative.
  Part part;
  std::size_t i = 0;
  bool dollar = i < text.size() && text[i] == '$';
  if (dollar) ++i;
  std::uint32_t column = 0;
  const std::size_t letters_start = i;
  while (i < text.size() && is_letter(text[i])) {
    // Letters count in base 26 with digits 1 to 26 and no zero: "AB" is 1 * 26 + 2 = 28, stored as
    // index 27. Clearing bit 0x20 makes lower case letters upper case.
    column = column * 26 + static_cast<std::uint32_t>((text[i] & ~0x20) - 'A' + 1);
    // Checked after each letter, so a long word is refused before the number can overflow: "XFD"
    // is 16384 and passes, "XFE" is 16385 and does not.
    if (column > kColumns) return std::nullopt;
    ++i;
  }
  // A leading "$" belongs to the column only if letters follow it. In "$3" no letters do, so the
  // flag stays set and marks the row absolute further down.
  if (i > letters_start) {
    part.column = column - 1;
    part.column_absolute = dollar;
    dollar = i < text.size() && text[i] == '$';
    if (dollar) ++i;
  }
  const std::size_t digits_start = i;
  std::uint64_t row = 0;
  while (i < text.size() && is_digit(text[i])) {
    row = row * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // As with the columns, the limit is tested per digit, which also keeps a long run of digits
    // from overflowing.
    if (row > static_cast<std::uint64_t>(kRows)) return std::nullopt;
    ++i;
  }
  if (i > digits_start) {
    // Rows in the text start at 1, so "A0" is no cell; letting it through would make the
    // subtraction below wrap.
    if (row == 0) return std::nullopt;
    part.row = static_cast<std::uint32_t>(row - 1);
    part.row_absolute = dollar;
  } else if (dollar && part.column) {
    // A "$" after the letters must have digits behind it: "A$" is refused.
    return std::nullopt;
  }
  // The whole text must be used up, so "A1B" fails here, as do an empty text and a lone "$".
  if (i != text.size() || (!part.row && !part.column)) return std::nullopt;
  return part;
}

// Takes the text with both its quotes. The loop leaves out the first and last character and turns
// each doubled quote into one: "'It''s'" gives "It's".
std::string unquote(std::string_view quoted) {
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    out += quoted[i];
    if (quoted[i] == '\'' && i + 2 < quoted.size() && quoted[i + 1] == '\'') ++i;
  }
  return out;
}

// The inverse of parse_part: row 2 and column 1 give "B3", and an unset half is left out. The row
// is widened before 1 is added so that the sum cannot wrap.
void append_part(std::string& out, std::optional<std::uint32_t> row, std::optional<std::uint32_t> column,
                 bool row_absolute, bool column_absolute) {
  if (column) {
    if (column_absolute) out += '$';
    out += grid::column_index_to_letters(*column);
  }
  if (row) {
    if (row_absolute) out += '$';
    out += std::to_string(std::uint64_t{*row} + 1);
  }
}

// Whether a shift on `sheet` concerns the reference. One into another book or over a span of
// sheets does not count; one without a sheet belongs to `own_sheet`, and matches nothing when that
// is not given.
bool refers_to(const Reference& reference, std::optional<std::string_view> own_sheet, std::string_view sheet) {
  if (!reference.external.empty() || reference.last_sheet) return false;
  if (reference.sheet) return same_sheet_name(*reference.sheet, sheet);
  return own_sheet && same_sheet_name(*own_sheet, sheet);
}

// Moves one axis of [first, last] for the shift; none when nothing is left.
std::optional<std::pair<std::uint32_t, std::uint32_t>> shift_span(std::uint32_t first, std::uint32_t last,
                                                                  std::uint32_t at, std::int64_t count,
                                                                  std::int64_t limit) {
  // Signed 64-bit copies let the sums go below zero or past the limit without wrapping before they
  // are checked.
  std::int64_t a = first;
  std::int64_t b = last;
  if (count > 0) {
    // An insertion moves each end at or after `at`, so one inside the span widens it: 2..5 with 2
    // inserted at 4 becomes 2..7. One at the first index moves the whole span.
    if (a >= at) a += count;
    if (b >= at) b += count;
    // A start pushed off the sheet leaves nothing; an end pushed off alone is cut back to the last
    // index.
    if (a >= limit) return std::nullopt;
    b = std::min(b, limit - 1);
  } else if (count < 0) {
    const std::int64_t end = std::int64_t{at} - count;  // first row after the deleted ones
    // The span lies wholly inside the deleted stretch. Past this test, an end that was deleted
    // implies a start before `at`, so `at` - 1 below cannot be negative.
    if (a >= at && b < end) return std::nullopt;
    // An end beyond the deletion moves back by its length; a deleted start lands on `at`, a
    // deleted end just before it. With 3 and 4 deleted (`at` 3, `count` -2), 2..4 becomes 2..2 and
    // 4..8 becomes 3..6.
    a = a < at ? a : (a >= end ? a + count : at);
    b = b < at ? b : (b >= end ? b + count : std::int64_t{at} - 1);
  }
  return std::pair{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

// Every reference token of `formula` passed through `change`, which may
// rewrite it in place; the formula rebuilt from the tokens.
Result<std::string, std::string> rewrite_references(
    std::string_view formula, const std::function<bool(Reference&)>& change,
    const std::function<std::optional<std::string>(std::string_view)>& name_change = {}) {
  auto tokens = tokenize_formula(formula);
  if (!tokens) return make_err(std::move(tokens).error());
  std::string out;
  out.reserve(formula.size() + 8);
  for (const FormulaToken& token : *tokens) {
    if (token.kind == FormulaTokenKind::Reference) {
      // `change` says whether it altered the reference. If it did not, or the token does not
      // parse, the token's own text is copied below, so untouched references keep their spelling.
      if (auto reference = parse_reference(token.text); reference && change(*reference)) {
        out += format_reference(*reference);
        continue;
      }
    }
    // Only a caller that passes `name_change` has name tokens looked at; an empty std::function
    // tests false.
    if (token.kind == FormulaTokenKind::Name && name_change) {
      if (auto changed = name_change(token.text)) {
        out += *changed;
        continue;
      }
    }
    out.append(token.text);
  }
  return out;
}

// The sheet a defined name is qualified with ("Sheet1!Total",
// "'Q 1'!Total") and the name after the "!"; nothing for a plain name or
// one qualified with a book ("[0]!Total").
std::optional<std::pair<std::string, std::string_view>> qualified_name(std::string_view token) {
  if (token.empty() || token.front() == '[') return std::nullopt;
  // Finds the closing quote, stepping over doubled quotes, which stand for a quote within the
  // sheet name.
  if (token.front() == '\'') {
    std::size_t i = 1;
    while (i < token.size()) {
      if (token[i] == '\'') {
        if (i + 1 < token.size() && token[i + 1] == '\'') {
          i += 2;
          continue;
        }
        break;
      }
      ++i;
    }
    // Also reached when no closing quote was found, as `i` is then at the end of the token.
    if (i + 1 >= token.size() || token[i + 1] != '!') return std::nullopt;
    // The sheet name is a copy, since quotes may have been undoubled, but the name after the "!"
    // is a view into `token` and must not outlive its text.
    return std::pair{unquote(token.substr(0, i + 1)), token.substr(i + 2)};
  }
  const auto bang = token.find('!');
  if (bang == std::string_view::npos || token.substr(0, bang).find('[') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(token.substr(0, bang)), token.substr(bang + 1)};
}

}  // namespace

// Compares without regard to case for the letters a to z only; all other bytes, those of accented
// letters included, must match exactly.
bool same_sheet_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string quote_sheet_name(std::string_view name) {
  // An empty name, or one starting with a digit or a dot, is quoted.
  bool plain = !name.empty() && !is_digit(name[0]) && name[0] != '.';
  for (const char c : name) {
    // Bytes from 0x80 up are parts of UTF-8 characters and do not call for quotes by themselves; a
    // space, a hyphen or a colon does.
    if (!(is_letter(c) || is_digit(c) || c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80)) plain = false;
  }
  // A name that reads as a cell ("A1", "R1C1") must be quoted.
  const auto as_cell = plain ? parse_part(name) : std::nullopt;
  // "Q1" is caught as a cell by the first test, and "R1C1" by the second, which takes any name
  // starting with R or C and a digit. A name that reads as a column alone, such as "AB", stays
  // plain.
  if (plain && ((as_cell && as_cell->row && as_cell->column) || ((name[0] == 'R' || name[0] == 'r' || name[0] == 'C' || name[0] == 'c') &&
                                     name.size() > 1 && is_digit(name[1])))) {
    plain = false;
  }
  if (plain) return std::string(name);
  // Quotes inside the name are doubled, which unquote undoes when the reference is read again.
  std::string out = "'";
  for (const char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Takes the text apart from the left: a book in brackets, a sheet or span of sheets up to the "!",
// then the cells. Nothing is returned for text that fits no shape, and rewrite_references then
// copies the token unchanged.
std::optional<Reference> parse_reference(std::string_view text) {
  Reference reference;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are kept with the book, so format_reference can write it back as it is.
    reference.external = std::string(text.substr(0, close + 1));
    text.remove_prefix(close + 1);
  }
  std::size_t bang = std::string_view::npos;
  if (!text.empty() && text[0] == '\'') {
    std::size_t i = 1;
    while (i < text.size()) {
      if (text[i] == '\'') {
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          i += 2;
          continue;
        }
        break;
      }
      ++i;
    }
    if (i + 1 >= text.size() || text[i + 1] != '!') return std::nullopt;
    bang = i + 1;
    // One pair of quotes encloses both names of a span, so the split at the colon comes after
    // unquoting: "'Q 1:Q 2'!A1" has sheet "Q 1" and last sheet "Q 2".
    const std::string names = unquote(text.substr(0, i + 1));
    const auto colon = names.find(':');
    reference.sheet = names.substr(0, colon);
    if (colon != std::string::npos) reference.last_sheet = names.substr(colon + 1);
  } else {
    // The first "!": an unquoted name holds none, while "Sheet1!#REF!" ends in one.
    bang = text.find('!');
    if (bang != std::string_view::npos) {
      const std::string_view names = text.substr(0, bang);
      const auto colon = names.find(':');
      reference.sheet = std::string(names.substr(0, colon));
      if (colon != std::string_view::npos) reference.last_sheet = std::string(names.substr(colon + 1));
    }
  }
  // A book must be followed by a sheet: "[1]Sheet1!A1" is read, "[1]A1" is not.
  if (!reference.external.empty() && !reference.sheet) return std::nullopt;
  const std::string_view area = bang == std::string_view::npos ? text : text.substr(bang + 1);
  if (area == "#REF!" || area == "#ref!") {
    reference.shape = ReferenceShape::Invalid;
    return reference;
  }
  const auto colon = area.find(':');
  const auto first = parse_part(area.substr(0, colon));
  if (!first) return std::nullopt;
  // Without a colon both corners are the same cell, so later code can treat a cell as an area of
  // one.
  std::optional<Part> last = first;
  if (colon != std::string_view::npos) {
    last = parse_part(area.substr(colon + 1));
    if (!last) return std::nullopt;
  }
  const bool has_row = first->row.has_value(), has_column = first->column.has_value();
  // Both ends must name the same halves: "A1:B2", "A:B" and "1:2" pass, "A1:B" does not.
  if (last->row.has_value() != has_row || last->column.has_value() != has_column) return std::nullopt;
  reference.first_row_absolute = first->row_absolute;
  reference.first_column_absolute = first->column_absolute;
  reference.last_row_absolute = last->row_absolute;
  reference.last_column_absolute = last->column_absolute;
  if (has_row && has_column) {
    reference.shape = colon == std::string_view::npos ? ReferenceShape::Cell : ReferenceShape::Area;
    reference.first_row = *first->row;
    reference.first_column = *first->column;
    reference.last_row = *last->row;
    reference.last_column = *last->column;
  } else if (has_column) {
    // Whole columns and whole rows need both ends written. A lone "AB" may be a name, and a lone
    // "3" is no reference.
    if (colon == std::string_view::npos) return std::nullopt;
    reference.shape = ReferenceShape::Columns;
    reference.first_column = *first->column;
    reference.last_column = *last->column;
    // The last row of the sheet is filled in so that the reference has an area to compute with. It
    // is not written out again: format_reference prints only the columns of this shape.
    reference.last_row = static_cast<std::uint32_t>(kRows - 1);
  } else {
    if (colon == std::string_view::npos) return std::nullopt;
    reference.shape = ReferenceShape::Rows;
    reference.first_row = *first->row;
    reference.last_row = *last->row;
    reference.last_column = static_cast<std::uint32_t>(kColumns - 1);
  }
  return reference;
}

std::string format_reference(const Reference& reference) {
  std::string out = reference.external;
  if (reference.sheet) {
    if (reference.last_sheet) {
      const std::string first = quote_sheet_name(*reference.sheet);
      const std::string last = quote_sheet_name(*reference.last_sheet);
      // If either name needs quotes, both go inside one pair. The colon in the joined text makes
      // quote_sheet_name add them, giving "'Q 1:Q2'!" rather than two quoted names.
      if (first.front() == '\'' || last.front() == '\'') {
        out += quote_sheet_name(*reference.sheet + ":" + *reference.last_sheet);
      } else {
        out += first + ":" + last;
      }
    } else {
      out += quote_sheet_name(*reference.sheet);
    }
    out += '!';
  }
  switch (reference.shape) {
    case ReferenceShape::Invalid: out += "#REF!"; break;
    case ReferenceShape::Cell:
      // Only the first corner is written for a cell, so code that moves a cell must change that
      // corner.
      append_part(out, reference.first_row, reference.first_column, reference.first_row_absolute,
                  reference.first_column_absolute);
      break;
    case ReferenceShape::Area:
      append_part(out, reference.first_row, reference.first_column, reference.first_row_absolute,
                  reference.first_column_absolute);
      out += ':';
      append_part(out, reference.last_row, reference.last_column, reference.last_row_absolute,
                  reference.last_column_absolute);
      break;
    case ReferenceShape::Columns:
      append_part(out, std::nullopt, reference.first_column, false, reference.first_column_absolute);
      out += ':';
      append_part(out, std::nullopt, reference.last_column, false, reference.last_column_absolute);
      break;
    case ReferenceShape::Rows:
      append_part(out, reference.first_row, std::nullopt, reference.first_row_absolute, false);
      out += ':';
      append_part(out, reference.last_row, std::nullopt, reference.last_row_absolute, false);
      break;
  }
  return out;
}

// Moves the area along the shifted axis and leaves the other axis alone; nothing is returned when
// no cell of it remains.
std::optional<GridArea> shift_area(const GridArea& area, const GridShift& shift) {
  GridArea out = area;
  if (shift.axis == GridShift::Axis::Rows) {
    const auto rows = shift_span(area.first_row, area.last_row, shift.at, shift.count, kRows);
    if (!rows) return std::nullopt;
    std::tie(out.first_row, out.last_row) = *rows;
  } else {
    const auto columns = shift_span(area.first_column, area.last_column, shift.at, shift.count, kColumns);
    if (!columns) return std::nullopt;
    std::tie(out.first_column, out.last_column) = *columns;
  }
  return out;
}

Result<std::string, std::string> shift_formula(std::string_view formula, std::optional<std::string_view> own_sheet,
                                               const GridShift& shift) {
  return rewrite_references(formula, [&](Reference& reference) {
    if (reference.shape == ReferenceShape::Invalid || !refers_to(reference, own_sheet, shift.sheet)) return false;
    // Whole columns do not move with rows, nor whole rows with columns.
    if ((reference.shape == ReferenceShape::Columns && shift.axis == GridShift::Axis::Rows) ||
        (reference.shape == ReferenceShape::Rows && shift.axis == GridShift::Axis::Columns)) {
      return false;
    }
    // The "$" marks play no part here, since the cells themselves move. With 2 rows inserted at
    // index 3, "A2:A5" becomes "A2:A7" and "$A$5" becomes "$A$7".
    const GridArea before{reference.first_row, reference.first_column, reference.last_row, reference.last_column};
    const auto after = shift_area(before, shift);
    if (!after) {
      // The sheet is kept, so a deleted "Sheet1!A5" is written as "Sheet1!#REF!".
      reference.shape = ReferenceShape::Invalid;
      return true;
    }
    // Answering false for an area that did not move keeps the reference's original text.
    if (*after == before) return false;
    reference.first_row = after->first_row;
    reference.first_column = after->first_column;
    reference.last_row = after->last_row;
    reference.last_column = after->last_column;
    return true;
  });
}

Result<std::string, std::string> rename_sheet_in_formula(std::string_view formula, std::string_view from,
                                                         std::string_view to) {
  return rewrite_references(formula, [&](Reference& reference) {
    // A reference without a sheet name has nothing to rename, and a sheet in another book is a
    // different sheet even under the same name.
    if (!reference.external.empty() || !reference.sheet) return false;
    bool changed = false;
    if (same_sheet_name(*reference.sheet, from)) {
      reference.sheet = std::string(to);
      changed = true;
    }
    // Each end of a span is compared on its own, so the new name goes in wherever the old one
    // stood.
    if (reference.last_sheet && same_sheet_name(*reference.last_sheet, from)) {
      reference.last_sheet = std::string(to);
      changed = true;
    }
    return changed;
  }, [&](std::string_view name) -> std::optional<std::string> {
    // Defined names come as name tokens, not references, and carry the sheet in their text:
    // renaming Q1 to "Q 2" turns "'Q1'!Total" into "'Q 2'!Total".
    const auto qualified = qualified_name(name);
    if (!qualified || !same_sheet_name(qualified->first, from)) return std::nullopt;
    return quote_sheet_name(to) + "!" + std::string(qualified->second);
  });
}

namespace {

std::optional<std::size_t> position_of(const std::vector<std::string>& order, std::string_view name) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (same_sheet_name(order[i], name)) return i;
  }
  return std::nullopt;
}

}  // namespace

// `order` must still list the sheet being removed, as the neighbour that takes its place in a span
// is found from its position.
Result<std::string, std::string> remove_sheet_in_formula(std::string_view formula, std::string_view name,
                                                         const std::vector<std::string>& order) {
  return rewrite_references(formula, [&](Reference& reference) {
    if (!reference.external.empty() || !reference.sheet) return false;
    // Only the ends of a span are compared. A sheet removed from between them leaves the text as
    // it was, though the span now covers less; spans_sheet finds such formulas.
    const bool first_goes = same_sheet_name(*reference.sheet, name);
    const bool last_goes = reference.last_sheet && same_sheet_name(*reference.last_sheet, name);
    if (!first_goes && !last_goes) return false;
    // A span keeps the sheets it held but the removed one: its end moves
    // to the next sheet inward.
    if (reference.last_sheet && first_goes != last_goes) {
      const auto first = position_of(order, *reference.sheet);
      const auto last = position_of(order, *reference.last_sheet);
      if (first && last && *first != *last) {
        const std::size_t gone = first_goes ? *first : *last;
        const std::size_t kept = first_goes ? *last : *first;
        std::string& end = first_goes ? *reference.sheet : *reference.last_sheet;
        // Steps from the removed end towards the kept one, whichever way round the span is
        // written. With Jan, Feb, Mar, "Jan:Mar!A1" becomes "Feb:Mar!A1" without Jan and
        // "Jan:Feb!A1" without Mar. As the two positions differ, the index stays within `order`.
        end = order[gone < kept ? gone + 1 : gone - 1];
        // A span of two neighbours shrinks to a single sheet: "Jan:Feb!A1" without Feb becomes
        // "Jan!A1".
        if (same_sheet_name(*reference.sheet, *reference.last_sheet)) reference.last_sheet.reset();
        return true;
      }
    }
    // No sheet of that name is left to point at.
    reference.sheet.reset();
    reference.last_sheet.reset();
    // With the sheet names cleared, this is written as a bare "#REF!", unlike a deleted cell in
    // shift_formula, which keeps its sheet.
    reference.shape = ReferenceShape::Invalid;
    return true;
  });
}

bool spans_sheet(std::string_view formula, std::string_view name, const std::vector<std::string>& order) {
  const auto at = position_of(order, name);
  if (!at) return false;
  // The rewriting is used only to visit the references: the callback always answers false and the
  // resulting text is dropped. A formula that cannot be cut into tokens gives false.
  bool spans = false;
  (void)rewrite_references(formula, [&](Reference& reference) {
    if (!reference.external.empty() || !reference.sheet || !reference.last_sheet) return false;
    const auto first = position_of(order, *reference.sheet);
    const auto last = position_of(order, *reference.last_sheet);
    // Strictly between the ends, in either order; a sheet that is itself an end does not count, as
    // its name stands in the text and remove_sheet_in_formula handles it.
    if (first && last && std::min(*first, *last) < *at && *at < std::max(*first, *last)) spans = true;
    return false;
  });
  return spans;
}

Result<std::string, std::string> translate_formula(std::string_view formula, std::int64_t rows,
                                                   std::int64_t columns) {
  // Moves the relative parts as copying the formula by that many cells would: 3 rows down and 1
  // column right, "A$1+B2" becomes "B$1+C5".
  return rewrite_references(formula, [&](Reference& reference) {
    if (reference.shape == ReferenceShape::Invalid || !reference.external.empty()) return false;
    bool changed = false;
    bool off_sheet = false;
    const auto move = [&](std::uint32_t& value, bool absolute, std::int64_t by, std::int64_t limit) {
      if (absolute || by == 0) return;
      const std::int64_t moved = std::int64_t{value} + by;
      if (moved < 0 || moved >= limit) off_sheet = true;
      else value = static_cast<std::uint32_t>(moved);
      // Set for a move off the sheet too; otherwise the old reference would be copied in place of
      // "#REF!".
      changed = true;
    };
    // Whole columns hold a filled-in last row. Moving it down even by one would pass the limit and
    // turn "A:B" into "#REF!".
    if (reference.shape != ReferenceShape::Columns) {
      move(reference.first_row, reference.first_row_absolute, rows, kRows);
      // The last corner of a cell is passed as absolute to hold it still; it is copied from the
      // first corner once that has moved.
      move(reference.last_row, reference.shape == ReferenceShape::Cell ? true : reference.last_row_absolute, rows,
           kRows);
    }
    if (reference.shape != ReferenceShape::Rows) {
      move(reference.first_column, reference.first_column_absolute, columns, kColumns);
      move(reference.last_column,
           reference.shape == ReferenceShape::Cell ? true : reference.last_column_absolute, columns, kColumns);
    }
    if (reference.shape == ReferenceShape::Cell) {
      reference.last_row = reference.first_row;
      reference.last_column = reference.first_column;
    }
    // One corner off the sheet invalidates the whole reference; the area is not cut to fit.
    if (off_sheet) reference.shape = ReferenceShape::Invalid;
    return changed;
  });
}

// Works on areas parted by spaces, such as "A1:B3 D5". `shift.sheet` is not looked at, so the
// caller must pass a list that belongs to the shifted sheet.
std::string shift_area_list(std::string_view list, const GridShift& shift) {
  std::string out;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && list[i] == ' ') ++i;
    std::size_t j = i;
    while (j < list.size() && list[j] != ' ') ++j;
    if (j == i) break;
    const std::string_view item = list.substr(i, j - i);
    i = j;
    // Items that are not plain cells or areas, such as whole columns or ones naming a sheet, are
    // carried over as written.
    std::string kept(item);
    if (auto reference = parse_reference(item); reference && !reference->sheet &&
                                                 (reference->shape == ReferenceShape::Cell ||
                                                  reference->shape == ReferenceShape::Area)) {
      const auto after = shift_area(
          {reference->first_row, reference->first_column, reference->last_row, reference->last_column}, shift);
      // An area deleted whole is dropped from the list rather than written as "#REF!", so the
      // result may be empty.
      if (!after) continue;
      reference->first_row = after->first_row;
      reference->first_column = after->first_column;
      reference->last_row = after->last_row;
      reference->last_column = after->last_column;
      // The shape is set anew because a deletion can shrink an area to one cell: "A1:A2" without
      // row 2 becomes "A1".
      const bool single = after->first_row == after->last_row && after->first_column == after->last_column;
      reference->shape = single ? ReferenceShape::Cell : ReferenceShape::Area;
      kept = format_reference(*reference);
    }
    if (!out.empty()) out += ' ';
    out += kept;
  }
  return out;
}

}  // namespace ombrix::spreadsheet_engine
