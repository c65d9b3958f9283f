// Cell values, clearing, range writes and formulas.

#include "grid/grid_messages.h"
#include "spreadsheet_engine/batch_editor.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"

#include <algorithm>
#include <sstream>

#include "spreadsheet_engine/formula_eval.h"

namespace ombrix::spreadsheet_engine {

using namespace edit_detail;

// The callback hands out the same value for each cell of the range. Height and width count both
// ends, so rows 2 to 4 give 4 - 2 + 1 = 3. The checks come first, and a refusal returns before a
// value is written.
Status<EditError> BatchEditor::run(const sheet_op::CellSet& op) {
  auto target = this->target(op.range);
  if (!target) return make_err(std::move(target).error());
  if (auto whole = whole_arrays(*target->sheet, target->range); !whole) return whole;
  if (auto counted = count_cells(target->range); !counted) return counted;
  return write_values(*target, [&](std::uint32_t, std::uint32_t) { return &op.value; },
                      target->range.end_row - target->range.start_row + 1,
                      target->range.end_column - target->range.start_column + 1);
}

// Clearing empties contents but starts from the captured cell, so what is not reset below, such as
// its attributes, is carried on to kept.
Status<EditError> BatchEditor::run(const sheet_op::CellClear& op) {
  auto target = this->target(op.range);
  if (!target) return make_err(std::move(target).error());
  if (auto whole = whole_arrays(*target->sheet, target->range); !whole) return whole;
  std::vector<CellWrite> writes;
  Sheet& sheet = *target->sheet;
  const auto& range = target->range;
  // Only stored cells of the range's rows are visited: a large empty
  // range costs nothing, and a small one not the sheet.
  const auto first = std::lower_bound(sheet.cells.begin(), sheet.cells.end(), key_of(range.start_row, range.start_column),
                                      [](const Cell& cell, std::uint64_t key) { return key_of(cell.row, cell.column) < key; });
  // Walks in row order and stops at the first row past the range. For B2:C3 it starts at B2 and
  // also meets D2 and A3 if they are stored, which the column test skips.
  for (auto at = first; at != sheet.cells.end() && at->row <= range.end_row; ++at) {
    const Cell& cell = *at;
    if (cell.column < range.start_column || cell.column > range.end_column) continue;
    CellContent content = capture(sheet, cell);
    content.kind = CellKind::Blank;
    content.formula.reset();
    content.text.clear();
    content.inline_markup.clear();
    content.value_text.clear();
    content.flags = 0;
    // Writes are gathered and put after the loop, because changing the sheet here would disturb
    // the cells being walked.
    writes.push_back(CellWrite{key_of(cell.row, cell.column), kept(std::move(content))});
  }
  // Counts the stored cells found, not the area of the range, so clearing whole empty columns uses
  // up nothing of the limit.
  if (auto counted = count(writes.size()); !counted) return counted;
  put(sheet, std::move(writes));
  return Unit{};
}

// Takes the block from `values` or, failing that, from tab-separated text; when both are given,
// `values` wins. The block is written from the range's top left corner.
Status<EditError> BatchEditor::run(const sheet_op::RangeWrite& op) {
  auto target = this->target(op.range);
  if (!target) return make_err(std::move(target).error());
  sheet_op::ValueRows rows;
  if (op.values) {
    rows = *op.values;
  } else if (op.tsv) {
    std::string line;
    std::istringstream in(*op.tsv);
    // A line break at the very end adds no row, while an empty line in between gives a row with
    // one empty string. The carriage return of a Windows line ending is cut off.
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<nlohmann::json> row;
      std::size_t start = 0;
      // "a\tb" gives two fields and "a\t" gives "a" and an empty one, because the part after the
      // last tab is added before the loop ends. Each field is passed on as a string.
      for (;;) {
        const auto tab = line.find('\t', start);
        row.emplace_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      rows.push_back(std::move(row));
    }
  } else {
    return make_err(invalid(user_message(GridMessageKey::range_write_missing_values)));
  }
  std::uint32_t width = 0;
  // Rows may differ in length; the longest sets the width.
  for (const auto& row : rows) width = std::max<std::uint32_t>(width, static_cast<std::uint32_t>(row.size()));
  const auto height = static_cast<std::uint32_t>(rows.size());
  const auto& range = target->range;
  // A single cell is only an anchor, and the block may spread from it: 2 rows of 3 values at B2
  // fill B2:D3. A larger range is a bound the block must fit in, though it may be smaller.
  const bool single = range.start_row == range.end_row && range.start_column == range.end_column;
  if (!single && (height > range.end_row - range.start_row + 1 || width > range.end_column - range.start_column + 1)) {
    return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::values_outside_range, {op.range})));
  }
  // Has to come before `written` is computed, where a height or width of 0 would wrap around in
  // the unsigned subtraction.
  if (height == 0 || width == 0) return Unit{};
  // Added in 64 bits so that the sum cannot wrap and slip under the bound.
  if (std::uint64_t{range.start_row} + height > kRows || std::uint64_t{range.start_column} + width > kColumns) {
    return make_err(invalid(user_message(SpreadsheetEngineMessageKey::values_outside_sheet)));
  }
  const grid::CellRange written{range.start_row, range.start_column, range.start_row + height - 1,
                                range.start_column + width - 1};
  if (auto whole = whole_arrays(*target->sheet, written); !whole) return whole;
  if (auto counted = count_cells(written); !counted) {
    return counted;
  }
  // A place beyond the end of a short row has no value and yields a null pointer.
  return write_values(*target, [&](std::uint32_t r, std::uint32_t c) -> const nlohmann::json* {
    return c < rows[r].size() ? &rows[r][c] : nullptr;
  }, height, width);
}

Status<EditError> BatchEditor::run(const sheet_op::FormulaSet& op) {
  auto target = this->target(op.range);
  if (!target) return make_err(std::move(target).error());
  std::string_view text = op.formula;
  // One leading equals sign is dropped, so "=A1" and "A1" mean the same, and "=" alone is refused
  // as empty.
  if (!text.empty() && text.front() == '=') text.remove_prefix(1);
  if (text.empty()) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::formula_empty)));
  // Counted in characters, as spreadsheet programs count them, not bytes.
  const auto characters = static_cast<std::uint64_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  // The count skips UTF-8 continuation bytes, so "é" takes two bytes but counts once.
  if (characters > limits_.formula_chars) {
    return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::formula_over_character_limit, {std::to_string(limits_.formula_chars)})));
  }
  // 1 when an equals sign was dropped, otherwise 0; it relates positions in `text` to the formula
  // as it was sent.
  const std::size_t written_offset = op.formula.size() - text.size();
  if (auto refused = formula_refusal(text, written_offset)) {
    return make_err(invalid(user_message(SpreadsheetEngineMessageKey::formula_unparsable_prefix) + *refused));
  }
  if (auto whole = whole_arrays(*target->sheet, target->range); !whole) return whole;
  if (auto counted = count_cells(target->range); !counted) return counted;
  const auto& range = target->range;
  // Adds up over the operations this editor runs and is checked before any text is built: 20 bytes
  // over 10 rows and 5 columns add 1000. It uses the length of the first formula, though moved
  // copies may be longer or shorter.
  formula_bytes_ += std::uint64_t{text.size()} * (range.end_row - range.start_row + 1) *
                    (range.end_column - range.start_column + 1);
  if (formula_bytes_ > limits_.formula_bytes) {
    return make_err(EditError{"limit_exceeded", user_message_with(SpreadsheetEngineMessageKey::formula_text_over_byte_limit,
                                                                  {std::to_string(limits_.formula_bytes)})});
  }
  std::vector<CellWrite> writes;
  // "A1*2" set on B1:B3 becomes A1*2, A2*2 and A3*2. If one copy fails to translate, the method
  // returns before put and none are written.
  for (std::uint32_t row = range.start_row; row <= range.end_row; ++row) {
    for (std::uint32_t column = range.start_column; column <= range.end_column; ++column) {
      // Each cell gets the formula as if copied from the first one.
      auto moved = translate_formula(text, std::int64_t{row} - range.start_row, std::int64_t{column} - range.start_column);
      if (!moved) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::formula_unparsable_prefix) + moved.error()));
      CellContent content = existing_or_new(*target->sheet, row, column);
      // The old value is dropped along with its text; apply_batch recalculates once all operations
      // have run.
      content.kind = CellKind::Blank;
      content.text.clear();
      content.inline_markup.clear();
      content.value_text.clear();
      content.flags = 0;
      content.formula = FormulaContent{std::move(*moved), {}, FormulaType::Normal, kNone};
      writes.push_back(CellWrite{key_of(row, column), std::move(content)});
    }
  }
  put(*target->sheet, std::move(writes));
  return Unit{};
}

}  // namespace ombrix::spreadsheet_engine
