// Range styles: a cell format derived from the old one, shared with cells that ask for the same.

#include "spreadsheet_engine/batch_editor.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"

#include <algorithm>
#include <map>

#include "spreadsheet_engine/xml_text.h"

namespace ombrix::spreadsheet_engine {

using namespace edit_detail;

// Returns the index of an entry that equals value and has the same base, or appends value and
// returns its new index. The search starts at loaded, so an equal entry from the loaded part of
// the pool is not reused. bases runs parallel to the pool's tail: bases[k] belongs to pool[loaded
// + k], which is why both vectors grow together. With 10 loaded entries, pool index 11 reads
// bases[1].
template <typename T>
std::uint32_t BatchEditor::intern(std::vector<T>& pool, std::size_t loaded, std::vector<std::uint32_t>& bases,
                     const T& value, std::uint32_t base) {
  for (std::size_t i = loaded; i < pool.size(); ++i) {
    if (bases[i - loaded] == base && pool[i] == value) return static_cast<std::uint32_t>(i);
  }
  pool.push_back(value);
  bases.push_back(base);
  return static_cast<std::uint32_t>(pool.size() - 1);
}

// Lays the fields set in style over a copy of the old format and returns the index of the result.
// Existing pool entries are not modified, since other cells may point at them; a changed font,
// fill, border or format gets an index of its own.
Result<std::uint32_t, EditError> BatchEditor::derive_style(std::uint32_t old_xf, const CellStyle& style) {
  auto& pool = workbook_.styles;
  auto& appended = workbook_.appended_styles;
  if (pool.cell_xfs.empty()) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::workbook_has_no_cell_formats)));
  // An index past the end of the pool falls back to format 0. An unchanged result is then reported
  // as 0, not as old_xf, so run sees a changed style and writes the cell.
  const std::uint32_t base_xf = old_xf < pool.cell_xfs.size() ? old_xf : 0;
  ooxml::CellXf xf = pool.cell_xfs[base_xf];
  if (style.bold || style.italic || style.font_size || style.font_family || style.text_color) {
    const std::uint32_t base_font = xf.font_id < pool.fonts.size() ? xf.font_id : 0;
    ooxml::PoolFont font = base_font < pool.fonts.size() ? pool.fonts[base_font] : ooxml::PoolFont{};
    if (style.bold) font.bold = *style.bold;
    if (style.italic) font.italic = *style.italic;
    if (style.font_size) {
      // Written as a negated range so that a NaN, for which both comparisons are false, is refused
      // too.
      if (!(*style.font_size >= 1 && *style.font_size <= 409)) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::font_size_out_of_range)));
      font.size = *style.font_size;
    }
    if (style.font_family) {
      if (style.font_family->empty() || style.font_family->size() > 31 ||
          !first_forbidden_character(*style.font_family).empty()) {
        return make_err(invalid(user_message(SpreadsheetEngineMessageKey::font_name_invalid)));
      }
      font.name = *style.font_family;
      font.scheme.reset();  // a theme font would override the name
    }
    if (style.text_color) {
      auto color = normalise_color(*style.text_color);
      if (!color) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::colour_must_be_rrggbb_prefix) + *style.text_color));
      font.color = ooxml::RgbColor{*color};
    }
    // Asking for what the font already has, such as bold on a bold font, leaves font_id and
    // apply_font alone.
    if (base_font >= pool.fonts.size() || !(font == pool.fonts[base_font])) {
      // An appended font passes on the base it was itself derived from, so the recorded base is a
      // loaded index. With 5 loaded fonts, if font 6 came from font 2, then font_bases[1] is 2 and
      // a font derived from 6 records 2 as well.
      const std::uint32_t base = base_font < appended.loaded_fonts ? base_font : appended.font_bases[base_font - appended.loaded_fonts];
      xf.font_id = intern(pool.fonts, appended.loaded_fonts, appended.font_bases, font, base);
      xf.apply_font = true;
    }
  }
  if (style.background_color) {
    auto color = normalise_color(*style.background_color);
    if (!color) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::colour_must_be_rrggbb_prefix) + *style.background_color));
    ooxml::PoolFill fill{"solid", ooxml::StyleColor{ooxml::RgbColor{*color}}, ooxml::StyleColor{ooxml::IndexedColor{64}}};
    const auto found = std::find(pool.fills.begin(), pool.fills.end(), fill);
    // A fill is built from the style alone and inherits nothing, so the whole pool is searched and
    // no base is kept. When nothing matches, this difference equals the pool size, the index
    // push_back is about to fill; push_back may invalidate found, so the index is taken first.
    xf.fill_id = static_cast<std::uint32_t>(found - pool.fills.begin());
    if (found == pool.fills.end()) pool.fills.push_back(std::move(fill));
    xf.apply_fill = true;
  }
  if (style.border) {
    const std::uint32_t base_border = xf.border_id < pool.borders.size() ? xf.border_id : 0;
    ooxml::PoolBorder border = base_border < pool.borders.size() ? pool.borders[base_border] : ooxml::PoolBorder{};
    // An edge that is not set leaves the old side as it was. A set edge replaces the whole side,
    // so an old colour is dropped when the edge names none.
    const auto side = [&](const std::optional<BorderEdge>& edge, std::optional<ooxml::PoolBorderSide>& out) -> Status<EditError> {
      if (!edge) return Unit{};
      // Indexed by the edge's style value, so the order must follow that enum.
      static constexpr std::array<std::string_view, 4> kStyles = {"thin", "medium", "thick", "dashed"};
      ooxml::PoolBorderSide value;
      value.style = std::string(kStyles[static_cast<std::size_t>(edge->style)]);
      if (edge->color) {
        auto color = normalise_color(*edge->color);
        if (!color) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::colour_must_be_rrggbb_prefix) + *edge->color));
        value.color = ooxml::RgbColor{*color};
      }
      out = std::move(value);
      return Unit{};
    };
    // The four calls run in the order written before a status is looked at, and the first failure
    // in that order is answered. They change a local copy, so a refusal leaves the pool's borders
    // as they were.
    for (auto status : {side(style.border->top, border.top), side(style.border->right, border.right),
                        side(style.border->bottom, border.bottom), side(style.border->left, border.left)}) {
      if (!status) return make_err(std::move(status).error());
    }
    if (base_border >= pool.borders.size() || !(border == pool.borders[base_border])) {
      const std::uint32_t base = base_border < appended.loaded_borders ? base_border : appended.border_bases[base_border - appended.loaded_borders];
      xf.border_id = intern(pool.borders, appended.loaded_borders, appended.border_bases, border, base);
      xf.apply_border = true;
    }
  }
  if (style.horizontal_align || style.vertical_align || style.wrap) {
    // Starting from the existing alignment keeps the properties that the style does not mention.
    ooxml::XfAlignment alignment = xf.alignment.value_or(ooxml::XfAlignment{});
    static constexpr std::array<std::string_view, 3> kHorizontal = {"left", "center", "right"};
    static constexpr std::array<std::string_view, 3> kVertical = {"top", "center", "bottom"};
    if (style.horizontal_align) alignment.horizontal = std::string(kHorizontal[static_cast<std::size_t>(*style.horizontal_align)]);
    if (style.vertical_align) alignment.vertical = std::string(kVertical[static_cast<std::size_t>(*style.vertical_align)]);
    if (style.wrap) alignment.wrap_text = *style.wrap;
    xf.alignment = alignment;
    xf.apply_alignment = true;
  }
  // The apply flags take part in this comparison: a background equal to the present one still
  // yields a new format if apply_fill was not set before.
  if (xf == pool.cell_xfs[base_xf]) return base_xf;
  const std::uint32_t base = base_xf < appended.loaded_cell_xfs ? base_xf : appended.cell_xf_bases[base_xf - appended.loaded_cell_xfs];
  return intern(pool.cell_xfs, appended.loaded_cell_xfs, appended.cell_xf_bases, xf, base);
}

// Writes are collected and put in one go at the end, so a refusal on the way leaves the sheet's
// cells unchanged.
Status<EditError> BatchEditor::run(const sheet_op::RangeStyle& op) {
  auto target = this->target(op.range);
  if (!target) return make_err(std::move(target).error());
  if (auto counted = count_cells(target->range); !counted) return counted;
  const auto& range = target->range;
  // Maps an old style index to its derived one for this operation: a range of 1000 cells with two
  // distinct styles calls derive_style twice.
  std::map<std::uint32_t, std::uint32_t> derived;
  std::vector<CellWrite> writes;
  for (std::uint32_t row = range.start_row; row <= range.end_row; ++row) {
    for (std::uint32_t column = range.start_column; column <= range.end_column; ++column) {
      CellContent content = existing_or_new(*target->sheet, row, column);
      auto found = derived.find(content.style);
      if (found == derived.end()) {
        auto style = derive_style(content.style, op.style);
        if (!style) return make_err(std::move(style).error());
        found = derived.emplace(content.style, *style).first;
      }
      // A cell that does not exist yet is written even when the derived style equals the one it
      // starts with; only an existing cell with an unchanged style is skipped.
      if (found->second == content.style && find_cell(*target->sheet, row, column) != nullptr) continue;
      content.style = found->second;
      writes.push_back(CellWrite{key_of(row, column), kept(std::move(content))});
    }
  }
  put(*target->sheet, std::move(writes));
  return Unit{};
}

}  // namespace ombrix::spreadsheet_engine
