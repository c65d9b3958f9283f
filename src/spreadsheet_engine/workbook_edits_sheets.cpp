// Sheets created, renamed and removed, with every formula that names them.

#include "spreadsheet_engine/batch_editor.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"

#include <algorithm>
#include <functional>

#include "core/utf8.h"
#include "spreadsheet_engine/xml_text.h"

namespace ombrix::spreadsheet_engine {

using namespace edit_detail;

// Renames, creates and removes sheets while keeping formulas, sheet elements and defined names in
// step with the sheet list. Renaming and removing pass a text-changing function to one shared walk
// over all sheets, which the row and column shifts use too, and then treat the defined names
// themselves. Sheets are found by id, but formulas refer to them by name and local names by
// position, so each operation has to mind all three. The sheet list is logged before it changes,
// and renames and removals are also queued as part edits.
Status<EditError> BatchEditor::check_sheet_name(std::string_view name) {
  // Counts code points, not bytes: 31 accented letters pass although they take 62 bytes in UTF-8.
  const std::size_t characters = count_code_points(name);
  if (characters == 0 || characters > 31) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::sheet_name_length)));
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos) {
    return make_err(invalid(user_message(SpreadsheetEngineMessageKey::sheet_name_forbidden_characters)));
  }
  // front() and back() need a name that is not empty, which the length check above ensures. A
  // quote inside the name is accepted.
  if (name.front() == '\'' || name.back() == '\'') return make_err(invalid(user_message(SpreadsheetEngineMessageKey::sheet_name_quote_at_ends)));
  if (!first_forbidden_character(name).empty()) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::sheet_name_control_characters)));
  return Unit{};
}

// Runs change over each formula of each sheet, and over the elements that can hold formulas; a
// result with an error leaves the text as it was. name_change is handed on for the elements only.
// split_shared may be empty; where it returns true, the sheet's shared formulas are expanded
// before any text changes. Sheets where nothing differs get no snapshot and are not marked
// modified.
void BatchEditor::rewrite_all_formulas(const std::function<Result<std::string, std::string>(std::string_view, const Sheet&)>& change,
                          const std::function<std::optional<std::string>(std::string_view)>& name_change,
                          const std::function<bool(const Sheet&)>& split_shared) {
  for (Sheet& sheet : workbook_.sheets) {
    bool touched = false;
    const auto touch = [&] {
      if (!touched) {
        snapshot(sheet);
        expand_shared_formulas(sheet);
        touched = true;
      }
    };
    if (!sheet.shared_formulas.empty() && split_shared && split_shared(sheet)) touch();
    std::vector<std::uint32_t> rewritten;
    for (std::uint32_t index = 0; index < sheet.formulas.size(); ++index) {
      const Formula& formula = sheet.formulas[index];
      if (formula.text.empty()) continue;
      auto changed = change(formula.text, sheet);
      if (!changed) continue;  // unreadable formulas are kept as they are
      // The snapshot is taken at the first real difference and before set_text, so it holds the
      // old text and is made at most once per sheet here.
      if (*changed != formula.text) {
        if (!touched) {
          snapshot(sheet);
          touched = true;
        }
        sheet.formulas.set_text(index, std::move(*changed));
        rewritten.push_back(index);
      }
    }
    rewrote(sheet, rewritten);
    const auto element_formula = [&](std::string_view text) -> std::optional<std::string> {
      auto changed = change(text, sheet);
      if (!changed) return std::nullopt;
      return std::move(*changed);
    };
    const auto has_formulas = std::any_of(sheet.elements.begin(), sheet.elements.end(), [](const SheetElement& e) {
      return e.name == "conditionalFormatting" || e.name == "dataValidations" || e.name == "hyperlinks" ||
             e.name == "extLst";
    });
    if (has_formulas) {
      // The elements are rewritten in place, so a copy is needed to tell whether anything changed.
      std::vector<SheetElement> before = sheet.elements;
      rewrite_sheet_elements(sheet, element_formula, {}, name_change);
      const bool differs = before.size() != sheet.elements.size() ||
                           !std::equal(before.begin(), before.end(), sheet.elements.begin(),
                                       [](const SheetElement& a, const SheetElement& b) { return a.raw == b.raw; });
      if (differs) {
        // The snapshot must hold the old elements: they are swapped back in, the snapshot is
        // taken, and the second swap restores the rewritten ones.
        std::swap(before, sheet.elements);
        if (!touched) {
          snapshot(sheet);
          touched = true;
        }
        std::swap(before, sheet.elements);
      }
    }
    if (touched) sheet.modified = true;
  }
}

// The number is a position in workbook_.sheets, not a sheet id. A name with no local sheet, or
// with a position past the end, yields nothing and is treated as workbook-wide.
std::optional<std::string> BatchEditor::sheet_name_of(std::optional<std::uint32_t> local) const {
  if (!local || *local >= workbook_.sheets.size()) return std::nullopt;
  return workbook_.sheets[*local].name;
}

Status<EditError> BatchEditor::run(const sheet_op::SheetRename& op) {
  Sheet* sheet = sheet_by_id(workbook_, op.sheet_id);
  if (sheet == nullptr) return make_err(EditError{"sheet_not_found", user_message(SpreadsheetEngineMessageKey::sheet_not_found_prefix) + op.sheet_id});
  if (auto checked = check_sheet_name(op.name); !checked) return checked;
  // The lookup may find the very sheet being renamed, which is no clash.
  if (Sheet* other = sheet_by_name(workbook_, op.name); other != nullptr && other != sheet) {
    return make_err(invalid(user_message(SpreadsheetEngineMessageKey::sheet_name_taken_prefix) + op.name));
  }
  if (sheet->name == op.name) return Unit{};
  // Copied because sheet->name is overwritten below, while the formula changes and the part edit
  // still need the old name.
  const std::string from = sheet->name;
  log_.sheet_list(workbook_);
  sheet_names_touched_.push_back(from);
  sheet_names_touched_.push_back(op.name);
  rewrite_all_formulas(
      [&](std::string_view text, const Sheet&) { return rename_sheet_in_formula(text, from, op.name); },
      [&](std::string_view location) -> std::optional<std::string> {
        auto changed = rename_sheet_in_formula(location, from, op.name);
        return changed ? std::optional<std::string>(std::move(*changed)) : std::nullopt;
      });
  // Defined names belong to the workbook, so the walk over the sheets does not reach them. Text
  // that cannot be rewritten stays.
  for (DefinedName& name : workbook_.defined_names) {
    if (auto changed = rename_sheet_in_formula(name.text, from, op.name)) name.text = std::move(*changed);
  }
  layout(*sheet_by_id(workbook_, op.sheet_id), false);
  sheet_by_id(workbook_, op.sheet_id)->name = op.name;
  workbook_.part_edits.push_back(PartEdit{.kind = PartEdit::Kind::RenameSheet, .sheet = from, .new_name = op.name});
  return Unit{};
}

Status<EditError> BatchEditor::run(const sheet_op::SheetCreate& op) {
  std::string name;
  // A name that is absent or only whitespace gets a generated one; any other is used as given,
  // outer spaces included.
  if (op.name && op.name->find_first_not_of(" \t\r\n") != std::string::npos) {
    name = *op.name;
    if (auto checked = check_sheet_name(name); !checked) return checked;
    if (sheet_by_name(workbook_, name) != nullptr) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::sheet_name_taken_prefix) + name));
  } else {
    // Starts one past the number of sheets and climbs until a name is free: with Sheet1 and Sheet3
    // present it tries Sheet3, then takes Sheet4.
    for (std::size_t n = workbook_.sheets.size() + 1;; ++n) {
      name = "Sheet" + std::to_string(n);
      if (sheet_by_name(workbook_, name) == nullptr) break;
    }
  }
  // One above the highest id among the present and the loaded sheets, so the id of a loaded sheet
  // that has since been removed is not given out again. With ids 1 and 2 present and 5 loaded, the
  // new one is 6. An id that is not a number counts as 0.
  std::uint64_t next_id = 1;
  for (const Sheet& sheet : workbook_.sheets) {
    next_id = std::max<std::uint64_t>(next_id, std::strtoull(sheet.id.c_str(), nullptr, 10) + 1);
  }
  for (const LoadedSheet& sheet : workbook_.loaded_sheets) {
    next_id = std::max<std::uint64_t>(next_id, std::strtoull(sheet.id.c_str(), nullptr, 10) + 1);
  }
  std::string part;
  for (std::size_t n = workbook_.sheets.size() + 1;; ++n) {
    part = "xl/worksheets/sheet" + std::to_string(n) + ".xml";
    // Loaded sheets are checked as well, so a new sheet does not take the part path of a loaded
    // one that was removed.
    const auto used = [&](const std::string& path) {
      return std::any_of(workbook_.sheets.begin(), workbook_.sheets.end(), [&](const Sheet& s) { return s.part_path == path; }) ||
             std::any_of(workbook_.loaded_sheets.begin(), workbook_.loaded_sheets.end(),
                         [&](const LoadedSheet& s) { return s.part_path == path; });
    };
    if (!used(part)) break;
  }
  log_.sheet_list(workbook_);
  sheet_names_touched_.push_back(name);
  Sheet sheet;
  sheet.id = std::to_string(next_id);
  sheet.name = name;
  sheet.state = "visible";
  sheet.part_path = part;
  sheet.relationship = "rIdSheet" + sheet.id;
  sheet.head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
  // A new sheet speaks the namespaces of the sheets beside it (a strict
  // package binds other names).
  if (!workbook_.sheets.empty()) {
    sheet.head = workbook_.sheets.front().head;
    // Head and prefix are copied together: the elements below are written with this prefix, which
    // the copied head has to bind.
    sheet.prefix = workbook_.sheets.front().prefix;
    // The sheet's own identity is not copied.
    if (const auto uid = sheet.head.find(" xr:uid=\""); uid != std::string::npos) {
      // The 9 is the length of the searched text, so the search starts inside the value and finds
      // its closing quote.
      const auto end = sheet.head.find('"', uid + 9);
      if (end != std::string::npos) sheet.head.erase(uid, end + 1 - uid);
    }
  }
  const std::string& p = sheet.prefix;
  // Listed in the order the worksheet schema requires. The sheetData entry has no markup of its
  // own and holds the place of the cells.
  sheet.elements = {SheetElement{"sheetViews", "<" + p + "sheetViews><" + p + "sheetView workbookViewId=\"0\"/></" + p + "sheetViews>"},
                    SheetElement{"sheetFormatPr", "<" + p + "sheetFormatPr defaultRowHeight=\"15\"/>"},
                    SheetElement{"sheetData", {}},
                    SheetElement{"pageMargins", "<" + p +
                                 "pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"}};
  sheet.format.default_row_height = 15;
  sheet.modified = true;
  // Growing the vector can move every Sheet, so pointers and references to sheets taken earlier
  // are stale after this.
  workbook_.sheets.push_back(std::move(sheet));
  return Unit{};
}

Status<EditError> BatchEditor::run(const sheet_op::SheetRemove& op) {
  Sheet* sheet = sheet_by_id(workbook_, op.sheet_id);
  if (sheet == nullptr) return make_err(EditError{"sheet_not_found", user_message(SpreadsheetEngineMessageKey::sheet_not_found_prefix) + op.sheet_id});
  const auto visible = std::count_if(workbook_.sheets.begin(), workbook_.sheets.end(),
                                     [](const Sheet& s) { return s.state == "visible"; });
  // A workbook must keep one visible sheet. With one visible and one hidden sheet, the hidden one
  // can be removed and the visible one cannot.
  if (workbook_.sheets.size() == 1 || (sheet->state == "visible" && visible == 1)) {
    return make_err(invalid(user_message(SpreadsheetEngineMessageKey::cannot_delete_last_visible_sheet)));
  }
  const std::string name = sheet->name;
  // Position in the vector, which is how defined names refer to their sheet; it holds until the
  // erase near the end.
  const auto position = static_cast<std::uint32_t>(sheet - workbook_.sheets.data());
  // Sheet names in their order before the removal: which sheets a span such as Q1:Q3 covers
  // depends on that order.
  std::vector<std::string> order;
  for (const Sheet& each : workbook_.sheets) order.push_back(each.name);
  log_.sheet_list(workbook_);
  sheet_names_touched_.push_back(name);
  snapshot(*sheet);
  moved_cells_ = true;
  // Stays on for both the formula walk and the loop over spanning formulas, and is switched off
  // before the names are handled.
  counting_rewrites_ = true;
  rewrite_all_formulas([&](std::string_view text, const Sheet&) { return remove_sheet_in_formula(text, name, order); },
                       [&](std::string_view location) -> std::optional<std::string> {
                         auto changed = remove_sheet_in_formula(location, name, order);
                         return changed ? std::optional<std::string>(std::move(*changed)) : std::nullopt;
                       });
  // A span of sheets over the removed one keeps its text and reads less:
  // its formulas count as rewritten, and the names over it as changed.
  for (std::uint32_t s = 0; s < workbook_.sheets.size(); ++s) {
    if (s == position) continue;
    std::vector<std::uint32_t> spanning;
    for (std::uint32_t index = 0; index < workbook_.sheets[s].formulas.size(); ++index) {
      const std::string& text = workbook_.sheets[s].formulas[index].text;
      if (!text.empty() && spans_sheet(text, name, order)) spanning.push_back(index);
    }
    rewrote(workbook_.sheets[s], spanning);
  }
  counting_rewrites_ = false;
  std::vector<DefinedName> names;
  for (DefinedName& defined : workbook_.defined_names) {
    // Names local to the removed sheet go with it, and those of later sheets move down one: when
    // position 1 is removed, a name local to 3 becomes local to 2.
    if (defined.local_sheet && *defined.local_sheet == position) continue;
    if (defined.local_sheet && *defined.local_sheet > position) --*defined.local_sheet;
    // Tested on the text before the next line rewrites it, since a changed text may no longer show
    // the span.
    if (spans_sheet(defined.text, name, order)) spanning_names_.push_back(defined.name);
    if (auto changed = remove_sheet_in_formula(defined.text, name, order)) defined.text = std::move(*changed);
    names.push_back(std::move(defined));
  }
  workbook_.defined_names = std::move(names);
  // Erased only after formulas and names are done, as they rely on the old positions. From here on
  // the sheet pointer no longer refers to the removed sheet.
  workbook_.sheets.erase(workbook_.sheets.begin() + position);
  workbook_.part_edits.push_back(PartEdit{.kind = PartEdit::Kind::RemoveSheet, .sheet = name, .sheet_order = std::move(order)});
  return Unit{};
}

}  // namespace ombrix::spreadsheet_engine
