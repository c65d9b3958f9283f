/*
 * Brings the formulas, areas, anchors and titles in a package's XML parts into line with the
 * renames, removals and shifts recorded in workbook.part_edits. rewrite_carried_parts first reads
 * the loaded sheets' relationships to learn which tables, pivot tables and drawings belong to
 * which sheet, then walks the archive and gives each recognised part that parses a PartRewriter of
 * its own. The rewriter replays the edits in recorded order from the names at load, since a later
 * edit may use a name that an earlier one gave. Only parts whose document changed are returned,
 * keyed by archive path.
 */
#include "spreadsheet_engine/carried_parts.h"

#include <cstdlib>
#include <functional>
#include <sstream>

#include <pugixml.hpp>

#include "grid/a1_reference.h"
#include "ooxml/workbook_package.h"

namespace ombrix::spreadsheet_engine {
namespace {

constexpr std::uint64_t kPartLimit = 67'108'864;

// Drops the namespace prefix, so "c:f" and "f" both compare as "f" whatever prefix a part
// declares. The result is a view into the caller's text.
std::string_view local(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Keeps the closing slash, so callers can append a name directly: "xl/worksheets/sheet1.xml" gives
// "xl/worksheets/". A name without a slash gives an empty folder.
std::string folder_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A relationship target of the part in `folder` as an archive path.
std::string resolve(std::string folder, std::string target) {
  // A leading slash means the target counts from the package root, so the folder plays no part.
  if (!target.empty() && target.front() == '/') return target.substr(1);
  while (starts_with(target, "../")) {
    target.erase(0, 3);
    // The closing slash goes first, so that rfind finds the one before it: "../drawings/d.xml"
    // from "xl/worksheets/" leaves "xl/" and gives "xl/drawings/d.xml". At the root the folder
    // simply stays empty.
    if (!folder.empty()) folder.pop_back();
    const auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
  }
  while (starts_with(target, "./")) target.erase(0, 2);
  return folder + target;
}

// The formula after every edit, in order. References without a sheet
// belong to `own` (none for parts that always name the sheet); a rename
// of the own sheet is followed. Unreadable formulas stay as they are.
std::string edited_formula(std::string text, std::optional<std::string> own, const std::vector<PartEdit>& edits,
                           const std::string* owner_part) {
  for (const PartEdit& edit : edits) {
    Result<std::string, std::string> changed = text;
    switch (edit.kind) {
      case PartEdit::Kind::RenameSheet:
        changed = rename_sheet_in_formula(text, edit.sheet, edit.new_name);
        // Later shifts must see the sheet under its new name, so `own` changes along with the
        // text. It is a parameter taken by value, so the next formula starts again from the name
        // at load.
        if (own && same_sheet_name(*own, edit.sheet)) own = edit.new_name;
        break;
      case PartEdit::Kind::RemoveSheet: changed = remove_sheet_in_formula(text, edit.sheet, edit.sheet_order); break;
      case PartEdit::Kind::Shift:
        // A part that belongs to another sheet sees only references that
        // name the shifted sheet.
        changed = shift_formula(text, owner_part != nullptr && *owner_part == edit.sheet_part ? own : std::optional<std::string>(),
                                edit.shift);
        break;
    }
    // An edit that fails on the formula ends the replay: the text comes back as the edits before
    // it left it.
    if (!changed) return text;
    text = std::move(*changed);
  }
  return text;
}

// An area list of the part's own sheet after the shifts of that sheet.
std::string edited_areas(std::string list, const std::vector<PartEdit>& edits, const std::string& owner_part) {
  for (const PartEdit& edit : edits) {
    // The sheet is matched by its part path, which a rename does not alter, so no name has to be
    // followed here.
    if (edit.kind != PartEdit::Kind::Shift || edit.sheet_part != owner_part) continue;
    std::string shifted = shift_area_list(list, edit.shift);
    if (shifted.empty()) return list;  // the edit refused itself before it came to this
    list = std::move(shifted);
  }
  return list;
}

// A zero-based row or column index of a drawing anchor after the shifts.
std::uint64_t edited_anchor(std::uint64_t index, GridShift::Axis axis, const std::vector<PartEdit>& edits,
                            const std::string& owner_part) {
  for (const PartEdit& edit : edits) {
    if (edit.kind != PartEdit::Kind::Shift || edit.sheet_part != owner_part || edit.shift.axis != axis) continue;
    const std::int64_t at = edit.shift.at, count = edit.shift.count;
    const auto value = static_cast<std::int64_t>(index);
    // An insertion moves the index when it stands at or after `at`: with 2 inserted at 3, index 3
    // becomes 5 and index 2 stays.
    if (count > 0 && value >= at) index = static_cast<std::uint64_t>(value + count);
    // For a deletion `count` is negative and at - count is the first index behind the gap. With 2
    // deleted at 3, index 5 becomes 3, while index 4, itself deleted, lands on 3.
    if (count < 0 && value >= at) index = static_cast<std::uint64_t>(value >= at - count ? value + count : at);
  }
  return index;
}

// Visits the elements below `node` in document order, parents before children, but not `node`
// itself. The next sibling is read after the callback, so `each` must not remove the node it is
// given.
void visit(pugi::xml_node node, const std::function<void(pugi::xml_node)>& each) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    each(child);
    visit(child, each);
  }
}

// False means nothing was altered; the caller relies on this to leave untouched parts out of the
// result.
bool set_text(pugi::xml_node node, const std::string& text) {
  if (text == node.child_value()) return false;
  pugi::xml_node data = node.first_child();
  if (!data) data = node.append_child(pugi::node_pcdata);
  data.set_value(text.c_str());
  return true;
}

// The attribute must exist: on an absent one set_value does nothing, and true would still be
// returned.
bool set_attribute(pugi::xml_attribute attribute, const std::string& value) {
  if (value == attribute.value()) return false;
  attribute.set_value(value.c_str());
  return true;
}

// Table, PivotTable and Drawing are found only through a worksheet's relationships, because their
// references need the owning sheet. The other kinds are told from the path by kind_of.
enum class PartKind { Chart, PivotCache, Table, PivotTable, Drawing, Control, Connections, Relationships, AppProperties };

std::optional<PartKind> kind_of(std::string_view name) {
  // Shapes link to places in the workbook through relationships ("#Sheet1!A1").
  if (starts_with(name, "xl/") && name.ends_with(".rels")) return PartKind::Relationships;
  // This has to come after the relationships test, since a name ending in ".rels" would be turned
  // away here.
  if (!name.ends_with(".xml")) return std::nullopt;
  if (name == "xl/connections.xml") return PartKind::Connections;
  // Position 10 is just past "xl/charts/", so a file directly in that folder counts and one in a
  // subfolder does not.
  if (starts_with(name, "xl/charts/") && name.find('/', 10) == std::string_view::npos) return PartKind::Chart;
  if (starts_with(name, "xl/pivotCache/pivotCacheDefinition")) return PartKind::PivotCache;
  if (starts_with(name, "xl/ctrlProps/")) return PartKind::Control;
  if (name == "docProps/app.xml") return PartKind::AppProperties;
  return std::nullopt;
}

// Rewrites one part. It keeps references to the workbook's edits and to the owner string, so both
// must outlive it.
class PartRewriter {
 public:
  PartRewriter(const Workbook& workbook, const std::string& owner) : edits_(workbook.part_edits), owner_(owner) {
    for (const Sheet& sheet : workbook.sheets) {
      // The name at load is wanted, not the present one: after a rename from Data to Input, the
      // replay still has to start from Data.
      if (sheet.part_path == owner) own_ = loaded_name(workbook, sheet);
    }
    // Covers an owner that no sheet in the workbook matches any longer, such as one removed since
    // loading.
    if (!own_) {
      for (const LoadedSheet& sheet : workbook.loaded_sheets) {
        if (sheet.part_path == owner) own_ = sheet.name;
      }
    }
  }

  // True when the document changed.
  bool rewrite(pugi::xml_node root, PartKind kind) {
    bool changed = false;
    // With `own` false, a reference without a sheet name is given no sheet to belong to; with true
    // it belongs to the owning sheet.
    const auto formula = [&](pugi::xml_node node, bool own) {
      changed |= set_text(node, edited_formula(node.child_value(), own ? own_ : std::nullopt, edits_, &owner_));
    };
    const auto formula_attribute = [&](pugi::xml_attribute attribute, bool own) {
      if (attribute) changed |= set_attribute(attribute, edited_formula(attribute.value(), own ? own_ : std::nullopt, edits_, &owner_));
    };
    const auto areas = [&](pugi::xml_attribute attribute) {
      if (attribute) changed |= set_attribute(attribute, edited_areas(attribute.value(), edits_, owner_));
    };
    // visit leaves out its starting node, so the walk starts at the root's parent; otherwise a
    // root such as `table` would be missed.
    visit(root.parent(), [&](pugi::xml_node node) {
      const std::string_view name = local(node.name());
      switch (kind) {
        case PartKind::Chart:
          // Series values and categories, titles, the data label ranges of
          // the extension elements: each names its sheet.
          if (name == "f" || name == "sqref") formula(node, false);
          break;
        case PartKind::PivotCache:
          if (name == "worksheetSource") pivot_source(node, changed);
          break;
        case PartKind::Table:
          // Must run before the area is rewritten on the next line, because it replays the shifts
          // itself from the `ref` as loaded.
          if (name == "table") changed |= totals_row_kept(node);
          if (node.attribute("ref")) areas(node.attribute("ref"));
          if (name == "calculatedColumnFormula" || name == "totalsRowFormula") formula(node, true);
          break;
        case PartKind::PivotTable:
          if (name == "location") areas(node.attribute("ref"));
          break;
        case PartKind::Drawing:
          if (name == "from" || name == "to") anchor(node, changed);
          formula_attribute(node.attribute("textlink"), true);
          break;
        case PartKind::Control:
          for (const char* key : {"fmlaLink", "fmlaRange", "fmlaTxbx", "fmlaGroup"}) formula_attribute(node.attribute(key), false);
          break;
        case PartKind::Connections:
          // Query parameters read their values from cells.
          if (name == "parameter") formula_attribute(node.attribute("cell"), false);
          break;
        case PartKind::Relationships:
          if (name == "Relationship" && std::string_view(node.attribute("Type").value()).ends_with("/hyperlink")) {
            pugi::xml_attribute target = node.attribute("Target");
            const std::string_view place = target.value();
            // Only a target starting with "#" is a place in the workbook. The mark is taken off
            // for the formula functions and put back afterwards; a lone "#" is left alone.
            if (place.size() > 1 && place.front() == '#') {
              changed |= set_attribute(target, "#" + edited_formula(std::string(place.substr(1)), std::nullopt, edits_, &owner_));
            }
          }
          break;
        case PartKind::AppProperties:
          if (name == "lpstr") changed |= set_text(node, renamed_title(node.child_value()));
          break;
      }
    });
    return changed;
  }

 private:
  static std::optional<std::string> loaded_name(const Workbook& workbook, const Sheet& sheet) {
    for (const LoadedSheet& loaded : workbook.loaded_sheets) {
      if (loaded.part_path == sheet.part_path) return loaded.name;
    }
    return std::nullopt;
  }

  // Sheet and area are separate attributes here, so the name is followed by hand: after a rename
  // from Data to Input, a shift recorded for Input matches because `name` has become Input by
  // then.
  void pivot_source(pugi::xml_node node, bool& changed) {
    pugi::xml_attribute sheet = node.attribute("sheet");
    pugi::xml_attribute ref = node.attribute("ref");
    if (!sheet) return;
    std::string name = sheet.value(), area = ref ? ref.value() : "";
    for (const PartEdit& edit : edits_) {
      if (!same_sheet_name(name, edit.sheet)) continue;
      if (edit.kind == PartEdit::Kind::RenameSheet) name = edit.new_name;
      if (edit.kind == PartEdit::Kind::Shift && !area.empty()) {
        // An empty result keeps the area from before this shift.
        if (std::string shifted = shift_area_list(area, edit.shift); !shifted.empty()) area = std::move(shifted);
      }
    }
    changed |= set_attribute(sheet, name);
    if (ref) changed |= set_attribute(ref, area);
  }

  // A table whose totals row is deleted has none any more; its last data
  // row must not become one.
  bool totals_row_kept(pugi::xml_node table) {
    pugi::xml_attribute totals = table.attribute("totalsRowCount");
    if (!totals || totals.as_uint() == 0) return false;
    std::string area = table.attribute("ref").value();
    for (const PartEdit& edit : edits_) {
      if (edit.kind != PartEdit::Kind::Shift || edit.sheet_part != owner_) continue;
      // Parsed anew for each shift, since the shifts before it may have moved the table.
      const auto range = grid::parse_a1_range(area);
      if (!range) return false;
      // For a deletion this is the first row behind the deleted ones. Deleting 3 rows at 8 gives
      // 11, so a table ending in row 9 loses its totals row, while one ending in row 11 keeps it.
      const std::int64_t end = std::int64_t{edit.shift.at} - edit.shift.count;
      if (edit.shift.axis == GridShift::Axis::Rows && edit.shift.count < 0 && edit.shift.at <= range->end_row &&
          end > range->end_row) {
        table.remove_attribute("totalsRowCount");
        return true;
      }
      if (std::string shifted = shift_area_list(area, edit.shift); !shifted.empty()) area = std::move(shifted);
    }
    return false;
  }

  // A drawing anchor's cell moves with its row and column.
  void anchor(pugi::xml_node node, bool& changed) {
    const std::string_view parent = local(node.parent().name());
    if (parent != "twoCellAnchor" && parent != "oneCellAnchor") return;
    // An absolutely placed drawing does not follow the cells, so its anchor keeps its numbers.
    if (std::string_view(node.parent().attribute("editAs").value()) == "absolute") return;
    for (pugi::xml_node child : node.children()) {
      const std::string_view name = local(child.name());
      if (name != "row" && name != "col") continue;
      char* end = nullptr;
      const std::string text = child.child_value();
      const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
      // Text that is not a number to its very end is left alone. Empty text needs its own test, as
      // it would otherwise read as 0.
      if (text.empty() || *end != '\0') continue;
      // `from` and `to` move independently: 3 rows inserted at 5 leave a `from` row of 2 alone and
      // take a `to` row of 8 to 11.
      const auto moved = edited_anchor(value, name == "row" ? GridShift::Axis::Rows : GridShift::Axis::Columns, edits_, owner_);
      changed |= set_text(child, std::to_string(moved));
    }
  }

  // The document properties list the sheets by name, and print areas and
  // titles as "Sheet!Print_Area".
  std::string renamed_title(std::string title) const {
    for (const PartEdit& edit : edits_) {
      if (edit.kind != PartEdit::Kind::RenameSheet) continue;
      if (title == edit.sheet) {
        title = edit.new_name;
        continue;
      }
      // The old name may stand before the "!" bare or quoted, so both forms are tried. The break
      // allows one replacement per edit.
      for (const std::string& prefix : {edit.sheet + "!", quote_sheet_name(edit.sheet) + "!"}) {
        if (starts_with(title, prefix)) {
          title = quote_sheet_name(edit.new_name) + "!" + title.substr(prefix.size());
          break;
        }
      }
    }
    return title;
  }

  const std::vector<PartEdit>& edits_;
  const std::string& owner_;
  std::optional<std::string> own_;
};

// An internal relationship, its target already resolved to an archive path.
struct Relationship {
  std::string type;
  std::string target;
};

std::vector<Relationship> relationships_of(const ooxml::PackageEntryIndex& index, const std::string& part) {
  std::vector<Relationship> out;
  const std::string folder = folder_of(part);
  // "xl/worksheets/sheet1.xml" has its relationships in "xl/worksheets/_rels/sheet1.xml.rels".
  const std::string rels = folder + "_rels/" + part.substr(folder.size()) + ".rels";
  auto content = ooxml::read_package_entry(index, rels, kPartLimit);
  // A failed read and a missing entry both give an empty list, so the sheet then owns no parts.
  if (!content || !*content) return out;
  pugi::xml_document document;
  if (!document.load_buffer((*content)->data(), (*content)->size())) return out;
  for (pugi::xml_node rel : document.document_element().children()) {
    if (local(rel.name()) != "Relationship") continue;
    // External targets lie outside the package and must not be resolved as archive paths.
    if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
    out.push_back({rel.attribute("Type").value(), resolve(folder, rel.attribute("Target").value())});
  }
  return out;
}

}  // namespace

Result<std::map<std::string, std::string>, CarriedPartsError> rewrite_carried_parts(const Workbook& workbook,
                                                                                   const ZipReader& archive) {
  std::map<std::string, std::string> out;
  if (workbook.part_edits.empty()) return out;
  const ooxml::PackageEntryIndex index(archive);
  // Parts that belong to one worksheet, with that sheet's part.
  std::map<std::string, std::pair<PartKind, std::string>> owned;
  for (const LoadedSheet& sheet : workbook.loaded_sheets) {
    for (const Relationship& rel : relationships_of(index, sheet.part_path)) {
      // Only the end of the type is compared, so the namespace before it does not matter.
      if (rel.type.ends_with("/table")) owned[rel.target] = {PartKind::Table, sheet.part_path};
      if (rel.type.ends_with("/pivotTable")) owned[rel.target] = {PartKind::PivotTable, sheet.part_path};
      if (rel.type.ends_with("/drawing")) owned[rel.target] = {PartKind::Drawing, sheet.part_path};
    }
  }
  // Declared outside the loop because the rewriter holds a reference to the owner string.
  const std::string no_owner;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const std::string& name = archive.entry(i).name;
    std::optional<PartKind> kind = kind_of(name);
    const std::string* owner = &no_owner;
    // Ownership found through relationships takes precedence over the kind guessed from the path.
    if (const auto found = owned.find(name); found != owned.end()) {
      kind = found->second.first;
      owner = &found->second.second;
    }
    if (!kind || out.contains(name)) continue;
    auto content = ooxml::read_package_entry(index, name, kPartLimit);
    // A read error ends the whole rewrite, unlike a missing entry or XML that does not parse,
    // which only skips the part.
    if (!content) return make_err(CarriedPartsError{content.error()});
    if (!*content) continue;
    pugi::xml_document document;
    // The declaration is kept so that saving writes it back, and whitespace that is an element's
    // only content is kept because the default parse would drop it.
    if (!document.load_buffer((*content)->data(), (*content)->size(),
                              pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single)) {
      continue;
    }
    PartRewriter rewriter(workbook, *owner);
    if (!rewriter.rewrite(document.document_element(), *kind)) continue;
    std::ostringstream text;
    // Raw format adds no indentation or line breaks, which could otherwise become part of the
    // text.
    document.save(text, "", pugi::format_raw, pugi::encoding_utf8);
    out[name] = text.str();
  }
  return out;
}

}  // namespace ombrix::spreadsheet_engine
