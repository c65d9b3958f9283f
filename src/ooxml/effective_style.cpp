#include "ooxml/effective_style.h"

#include <cmath>

#include "ooxml/number_formats.h"
#include "ooxml/theme_colors.h"
#include "core/utf8.h"
#include "grid/number_text.h"

namespace ombrix::ooxml {
namespace {

std::optional<std::string> normalized_color(const std::optional<std::string>& color) {
  if (!color) return std::nullopt;
  return normalize_hex_color(*color);
}

std::optional<std::string> normalized_alignment(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return normalize_alignment(*text);
}

std::optional<BorderSide> expected_side(const std::optional<EngineScanEdge>& edge) {
  if (!edge) return std::nullopt;
  return BorderSide{edge->style, normalized_color(edge->color)};
}

std::optional<BorderSide> package_side(const std::optional<PoolBorderSide>& side) {
  if (!side) return std::nullopt;
  BorderSide out{side->style, std::nullopt};
  if (side->color) {
    if (const auto* rgb = std::get_if<RgbColor>(&*side->color)) out.color = rgb->text;
  }
  return out;
}

std::optional<std::string> render_bool(const std::optional<bool>& value) {
  if (!value) return std::nullopt;
  return std::string(*value ? "true" : "false");
}

std::optional<std::string> render_side(const std::optional<EffectiveBorder>& border,
                                       std::optional<BorderSide> EffectiveBorder::*side) {
  if (!border || !((*border).*side)) return std::nullopt;
  const BorderSide& value = *((*border).*side);
  return value.style + "@" + value.color.value_or("auto");
}

}  // namespace

std::string normalize_alignment(std::string_view text) {
  std::string out(trim_unicode_white_space(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (out == "middle") return "center";
  return out;
}

EffectiveCellStyle normalize_expected_style(const EngineScanStyle& style) {
  EffectiveCellStyle out;
  out.bold = style.bold;
  out.italic = style.italic;
  out.wrap = style.wrap;
  out.font_size = style.font_size;
  out.font_family = style.font_family;
  out.text_color = normalized_color(style.text_color);
  out.background_color = normalized_color(style.background_color);
  out.horizontal_align = normalized_alignment(style.horizontal_align);
  out.vertical_align = normalized_alignment(style.vertical_align);
  if (style.border) {
    out.border = EffectiveBorder{expected_side(style.border->left),
                                 expected_side(style.border->right),
                                 expected_side(style.border->top),
                                 expected_side(style.border->bottom)};
  }
  if (style.number_format) out.number_format = classify_number_format(*style.number_format);
  return out;
}

EffectiveCellStyle derive_effective_style(const XlsxPackageInspection& inspection,
                                          std::uint32_t xf_index) {
  EffectiveCellStyle out;
  const StylePool& pool = inspection.styles;
  if (xf_index >= pool.cell_xfs.size()) return out;
  const CellXf& xf = pool.cell_xfs[xf_index];

  const std::uint32_t font_index = xf.apply_font == false ? 0 : xf.font_id;
  if (font_index < pool.fonts.size()) {
    const PoolFont& font = pool.fonts[font_index];
    out.bold = font.bold;
    out.italic = font.italic;
    out.font_size = font.size;
    if (!font.scheme && font.name && !trim_unicode_white_space(*font.name).empty()) {
      out.font_family = font.name;
    }
    if (font.color) out.text_color = resolve_style_color(inspection.theme_colors, *font.color);
  }

  if (xf.apply_fill != false && xf.fill_id < pool.fills.size()) {
    const PoolFill& fill = pool.fills[xf.fill_id];
    if (fill.pattern_type == "solid" && fill.fg_color) {
      out.background_color = resolve_style_color(inspection.theme_colors, *fill.fg_color);
    }
  }

  if (xf.apply_alignment != false && xf.alignment) {
    out.horizontal_align = normalized_alignment(xf.alignment->horizontal);
    out.vertical_align = normalized_alignment(xf.alignment->vertical);
    out.wrap = xf.alignment->wrap_text;
  }

  if (xf.apply_border != false && xf.border_id < pool.borders.size()) {
    const PoolBorder& border = pool.borders[xf.border_id];
    if (border.left || border.right || border.top || border.bottom) {
      out.border = EffectiveBorder{package_side(border.left), package_side(border.right),
                                   package_side(border.top), package_side(border.bottom)};
    }
  }

  if (const auto code = number_format_code_of_xf(pool, xf_index)) {
    out.number_format = classify_number_format(*code);
  }
  return out;
}

std::string render_font_size(double size) {
  const double whole = std::round(size);
  if (std::fabs(size - whole) < 1e-9) return grid::number_text(whole);
  return grid::shortest_positional_decimal(size);
}

std::vector<FieldDrift> diff_effective_styles(const EffectiveCellStyle& expected,
                                              const EffectiveCellStyle& actual) {
  std::vector<FieldDrift> drifts;
  auto compare = [&](std::string_view field, std::optional<std::string> want,
                     std::optional<std::string> got) {
    if (want && want != got) drifts.push_back(FieldDrift{std::string(field), want, got});
  };
  auto size = [](const std::optional<double>& value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    return render_font_size(*value);
  };
  compare("bold", render_bool(expected.bold), render_bool(actual.bold));
  compare("italic", render_bool(expected.italic), render_bool(actual.italic));
  compare("wrap", render_bool(expected.wrap), render_bool(actual.wrap));
  compare("fontSize", size(expected.font_size), size(actual.font_size));
  compare("fontFamily", expected.font_family, actual.font_family);
  compare("textColor", expected.text_color, actual.text_color);
  compare("backgroundColor", expected.background_color, actual.background_color);
  compare("horizontalAlign", expected.horizontal_align, actual.horizontal_align);
  compare("verticalAlign", expected.vertical_align, actual.vertical_align);
  compare("numberFormat", expected.number_format, actual.number_format);
  compare("border.top", render_side(expected.border, &EffectiveBorder::top),
          render_side(actual.border, &EffectiveBorder::top));
  compare("border.right", render_side(expected.border, &EffectiveBorder::right),
          render_side(actual.border, &EffectiveBorder::right));
  compare("border.bottom", render_side(expected.border, &EffectiveBorder::bottom),
          render_side(actual.border, &EffectiveBorder::bottom));
  compare("border.left", render_side(expected.border, &EffectiveBorder::left),
          render_side(actual.border, &EffectiveBorder::left));
  return drifts;
}

}  // namespace ombrix::ooxml
