// The autofilter: rows hidden by conditions, shown again when it is cleared.

#include "spreadsheet_engine/batch_editor.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"

#include <algorithm>
#include <map>
#include <sstream>

#include <pugixml.hpp>

namespace ombrix::spreadsheet_engine {

using namespace edit_detail;

// Turns a cell into what conditions compare: a number with its text, or text alone. A cell that is
// not stored and one of kind Blank both return the untouched default.
BatchEditor::Comparable BatchEditor::value_of(const Sheet& sheet, std::uint32_t row, std::uint32_t column) const {
  Comparable value;
  const Cell* cell = find_cell(sheet, row, column);
  if (cell == nullptr) return value;
  switch (cell->kind) {
    case CellKind::Number: value.number = cell->value.number; break;
    case CellKind::Boolean: value.text = cell->value.number != 0 ? "TRUE" : "FALSE"; break;
    case CellKind::SharedString:
      if (cell->value.index < workbook_.shared_strings.size()) value.text = workbook_.shared_strings[cell->value.index];
      break;
    case CellKind::Blank: return value;
    default: value.text = std::string(sheet.texts[cell->value.index]); break;
  }
  // Set before a number gets its text, and it also makes a cell that holds an empty string count
  // as blank.
  value.blank = !value.number && value.text.empty();
  // Numbers get a text as well, so that Contains can search them: 12.5 becomes "12.5".
  if (value.number) {
    std::ostringstream out;
    out << *value.number;
    value.text = out.str();
  }
  return value;
}

std::string BatchEditor::folded(std::string text, bool case_sensitive) {
  if (!case_sensitive) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes outside ASCII can have as plain char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Tests one cell against one condition. Numbers are compared as numbers when both sides have one,
// otherwise the texts are compared, with case ignored unless the condition asks for it.
bool BatchEditor::matches(const Comparable& cell, const FilterCondition& condition) {
  const bool sensitive = condition.case_sensitive.value_or(false);
  const nlohmann::json operand = condition.value.value_or(nlohmann::json());
  std::optional<double> number;
  std::string text;
  if (operand.is_number()) number = operand.get<double>();
  else if (operand.is_string()) text = operand.get<std::string>();
  else if (operand.is_boolean()) text = operand.get<bool>() ? "TRUE" : "FALSE";
  if (!number && !text.empty()) {
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The whole string must parse: "12" also counts as the number 12, while "12a" stays text only.
    // The text is kept either way for cells that hold no number.
    if (end != text.c_str() && *end == '\0') number = parsed;
  }
  const auto equal = [&] {
    // Compared as numbers, an operand of "1.0" equals a cell holding 1, which the texts would not.
    if (number && cell.number) return *number == *cell.number;
    return folded(cell.text, sensitive) == folded(number && text.empty() ? cell.text : text, sensitive) && !text.empty();
  };
  switch (condition.op) {
    case FilterOperator::Equals: return equal();
    case FilterOperator::NotEquals: return !equal();
    // An operand given as a JSON number has no text of its own, so its JSON form is searched for.
    case FilterOperator::Contains: return folded(cell.text, sensitive).find(folded(text.empty() && number ? operand.dump() : text, sensitive)) != std::string::npos;
    // A cell of 10 passes against "9" because both sides are numbers; as text "10" would sort
    // before "9". Blank cells never pass, here or in LessThan.
    case FilterOperator::GreaterThan: return number && cell.number ? *cell.number > *number : !cell.blank && folded(cell.text, sensitive) > folded(text, sensitive);
    case FilterOperator::LessThan: return number && cell.number ? *cell.number < *number : !cell.blank && folded(cell.text, sensitive) < folded(text, sensitive);
    case FilterOperator::IsBlank: return cell.blank;
    case FilterOperator::NotBlank: return !cell.blank;
  }
  return false;
}

// Gives the operand as written into the filter's XML. Strings are taken as they are, because dump
// would put JSON quotes around them.
std::string BatchEditor::operand_text(const FilterCondition& condition) {
  if (!condition.value || condition.value->is_null()) return "";
  if (condition.value->is_string()) return condition.value->get<std::string>();
  return condition.value->dump();
}

// Only rows with an entry are visited, since a row without one is not hidden. The flag does not
// tell what hid a row, so all hidden rows between the two bounds are shown, both ends included.
void BatchEditor::show_filtered_rows(Sheet& sheet, std::uint32_t first, std::uint32_t last) {
  for (RowInfo& row : sheet.rows) {
    if (row.index >= first && row.index <= last) row.hidden = false;
  }
}

// Replaces the sheet's filter: it writes the XML element and the hidden name, then evaluates the
// conditions itself and marks the failing rows as hidden. The range and column offsets are checked
// before the first change.
Status<EditError> BatchEditor::run(const sheet_op::FilterApply& op) {
  auto found = default_sheet();
  if (!found) return make_err(std::move(found).error());
  Sheet& sheet = **found;
  const Range& r = op.spec.range;
  // The corners may come in any order, so they are sorted; the width below would wrap around
  // otherwise.
  const grid::CellRange range{std::min(r.start_row, r.end_row), std::min(r.start_col, r.end_col),
                              std::max(r.start_row, r.end_row), std::max(r.start_col, r.end_col)};
  if (range.end_row >= kRows || range.end_column >= kColumns) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::filter_range_outside_sheet)));
  const std::uint32_t width = range.end_column - range.start_column + 1;
  for (const auto& condition : op.spec.conditions) {
    // Offsets count from the range's first column: a filter on C:E has width 3 and takes 0 to 2.
    if (condition.column_offset >= width) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::filter_column_out_of_range)));
  }
  if (auto counted = count_cells(range); !counted) return counted;
  // Logged with the rows before anything changes. The FilterClear run below logs the same layout
  // again, which then adds no step.
  layout(sheet, true);
  // Rows it hides or shows change what SUBTOTAL and AGGREGATE count.
  changed_area(sheet, CellArea{0, range.start_row, 0, range.end_row, kColumns - 1});
  // A sheet holds one filter: the one before it goes, with its hidden rows.
  if (auto cleared = run(sheet_op::FilterClear{}); !cleared) return cleared;
  auto ref = grid::format_a1_range(range);
  if (!ref) return make_err(invalid(ref.error()));
  const std::string p = sheet.prefix;
  std::string xml = "<" + p + "autoFilter ref=\"" + *ref + "\"";
  // Conditions on one column are joined as "and".
  std::map<std::uint32_t, std::vector<const FilterCondition*>> by_column;
  // The map also puts the columns in ascending order in the XML.
  for (const auto& condition : op.spec.conditions) by_column[condition.column_offset].push_back(&condition);
  if (by_column.empty()) {
    xml += "/>";
  } else {
    xml += ">";
    for (const auto& [column, conditions] : by_column) {
      xml += "<" + p + "filterColumn colId=\"" + std::to_string(column) + "\">";
      // A lone blank test has its own element; combined with other conditions it is written as a
      // custom filter with an empty value.
      if (conditions.size() == 1 && conditions[0]->op == FilterOperator::IsBlank) {
        xml += "<" + p + "filters blank=\"1\"/>";
      } else {
        xml += "<" + p + "customFilters" + (conditions.size() > 1 ? " and=\"1\"" : "") + ">";
        for (const FilterCondition* condition : conditions) {
          std::string op_name, value = operand_text(*condition);
          switch (condition->op) {
            // Equality is the default of customFilter, so no operator is written.
            case FilterOperator::Equals: break;
            case FilterOperator::NotEquals: op_name = "notEqual"; break;
            // There is no operator for this one; it is an equality test with wildcards, so "abc"
            // is written as "*abc*".
            case FilterOperator::Contains: value = "*" + value + "*"; break;
            case FilterOperator::GreaterThan: op_name = "greaterThan"; break;
            case FilterOperator::LessThan: op_name = "lessThan"; break;
            case FilterOperator::IsBlank: value = ""; break;
            case FilterOperator::NotBlank: op_name = "notEqual"; value = " "; break;
          }
          xml += "<" + p + "customFilter";
          if (!op_name.empty()) xml += " operator=\"" + op_name + "\"";
          std::string escaped;
          // The value stands in an attribute with double quotes, where these three characters
          // would break the XML. The ampersand is handled character by character, so the entities
          // added here are not escaped again.
          for (const char c : value) {
            if (c == '&') escaped += "&amp;";
            else if (c == '<') escaped += "&lt;";
            else if (c == '"') escaped += "&quot;";
            else escaped += c;
          }
          xml += " val=\"" + escaped + "\"/>";
        }
        xml += "</" + p + "customFilters>";
      }
      xml += "</" + p + "filterColumn>";
    }
    xml += "</" + p + "autoFilter>";
  }
  sheet.elements.push_back(SheetElement{"autoFilter", std::move(xml)});
  // Office programs find a sheet's filter range by this hidden name.
  const auto position = static_cast<std::uint32_t>(&sheet - workbook_.sheets.data());
  Reference area;
  area.sheet = sheet.name;
  area.shape = ReferenceShape::Area;
  area.first_row = range.start_row;
  area.first_column = range.start_column;
  area.last_row = range.end_row;
  area.last_column = range.end_column;
  // Absolute on all sides, as in $A$1:$C$10, so the range does not depend on the cell it is read
  // from.
  area.first_row_absolute = area.first_column_absolute = area.last_row_absolute = area.last_column_absolute = true;
  workbook_.defined_names.push_back(DefinedName{std::string(kFilterName), format_reference(area), position, true});
  // Rows that fail a condition are hidden, the header row never.
  const std::uint32_t first_data = range.start_row + (op.spec.has_header ? 1 : 0);
  std::vector<std::uint32_t> hide;
  // Without conditions the loop does not run and nothing is hidden. Rows are added in ascending
  // order, which the merge below relies on.
  for (std::uint32_t row = first_data; row <= range.end_row && !op.spec.conditions.empty(); ++row) {
    bool shown = true;
    for (const auto& condition : op.spec.conditions) {
      // All conditions must hold, also those on different columns.
      shown = shown && matches(value_of(sheet, row, range.start_column + condition.column_offset), condition);
    }
    if (!shown) hide.push_back(row);
  }
  // The rows are shown first, so one that was hidden before but passes now does not stay hidden.
  show_filtered_rows(sheet, first_data, range.end_row);
  std::vector<RowInfo> rows;
  std::size_t j = 0;
  // Merges two ascending lists, as a row to hide may have no entry yet. Stored rows 1, 3, 4 with 2
  // and 3 to hide give 1, a new hidden 2, 3 now hidden, and 4.
  for (RowInfo row : sheet.rows) {
    while (j < hide.size() && hide[j] < row.index) rows.push_back(RowInfo{.index = hide[j++], .hidden = true});
    if (j < hide.size() && hide[j] == row.index) {
      row.hidden = true;
      ++j;
    }
    rows.push_back(row);
  }
  while (j < hide.size()) rows.push_back(RowInfo{.index = hide[j++], .hidden = true});
  sheet.rows = std::move(rows);
  // The row list was replaced, with new entries that know nothing of their cells yet.
  reindex_rows(sheet);
  sheet.modified = true;
  return Unit{};
}

// Removes the filter element, its hidden name and the hiding of its rows. FilterApply runs it too,
// so a sheet without a filter is a success that changes and logs nothing.
Status<EditError> BatchEditor::run(const sheet_op::FilterClear&) {
  auto found = default_sheet();
  if (!found) return make_err(std::move(found).error());
  Sheet& sheet = **found;
  SheetElement* filter = element(sheet, "autoFilter");
  if (filter == nullptr) return Unit{};
  layout(sheet, true);
  pugi::xml_document document;
  // The range is read back from the filter's own XML. If that cannot be parsed, no rows are shown,
  // but the element and the name still go.
  if (document.load_buffer(filter->raw.data(), filter->raw.size())) {
    const char* ref = document.first_child().attribute("ref").value();
    if (auto range = grid::parse_a1_range(ref)) {
      show_filtered_rows(sheet, range->start_row, range->end_row);
      // Covers the rows over their full width, because a formula may count any column of a row
      // that was hidden.
      changed_area(sheet, CellArea{0, range->start_row, 0, range->end_row, kColumns - 1});
    }
  }
  // `filter` points into this vector and must not be used from here on.
  std::erase_if(sheet.elements, [](const SheetElement& e) { return e.name == "autoFilter"; });
  const auto position = static_cast<std::uint32_t>(&sheet - workbook_.sheets.data());
  std::erase_if(workbook_.defined_names, [&](const DefinedName& name) {
    // Other sheets have filter names spelled the same, so the sheet position has to match as well.
    return name.name == kFilterName && name.local_sheet == position;
  });
  sheet.modified = true;
  return Unit{};
}

}  // namespace ombrix::spreadsheet_engine
