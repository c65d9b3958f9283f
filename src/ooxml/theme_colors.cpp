/*
 * Reads a theme's color scheme into a list ordered by slot, resolves the color references of cell
 * styles to hex text, and classes colors as light or dark. The list from read_theme_colors goes
 * into resolve_style_color, where a theme index picks the entry and an empty entry gives way to a
 * default. export_readability joins these steps for one cell format, passing its resolved font and
 * fill colors through parse_hex_rgb and classify_color. No state is kept between calls.
 */
#include "ooxml/theme_colors.h"

#include <algorithm>
#include <cmath>

#include "core/hex.h"
#include "core/utf8.h"
#include "ooxml/hash_upper.h"
#include "ooxml/ooxml_messages.h"

namespace ombrix::ooxml {
namespace {

// Only names the part in error messages; the content itself comes from the caller.
constexpr std::string_view kThemePart = "xl/theme/theme1.xml";

// Entries 8 to 15 repeat entries 0 to 7, so positions must not be compacted: the index is the key.
constexpr std::array<std::string_view, 64> kLegacyPalette = {
    "#000000", "#FFFFFF", "#FF0000", "#00FF00", "#0000FF", "#FFFF00", "#FF00FF", "#00FFFF",
    "#000000", "#FFFFFF", "#FF0000", "#00FF00", "#0000FF", "#FFFF00", "#FF00FF", "#00FFFF",
    "#800000", "#008000", "#000080", "#808000", "#800080", "#008080", "#C0C0C0", "#808080",
    "#9999FF", "#993366", "#FFFFCC", "#CCFFFF", "#660066", "#FF8080", "#0066CC", "#CCCCFF",
    "#000080", "#FF00FF", "#FFFF00", "#00FFFF", "#800080", "#800000", "#008080", "#0000FF",
    "#00CCFF", "#CCFFFF", "#CCFFCC", "#FFFF99", "#99CCFF", "#FF99CC", "#CC99FF", "#FFCC99",
    "#3366FF", "#33CCCC", "#99CC00", "#FFCC00", "#FF9900", "#FF6600", "#666699", "#969696",
    "#003366", "#339966", "#003300", "#333300", "#993300", "#993366", "#333399", "#333333"};

// Pairs each child of clrScheme with the first usable color inside it. For clrScheme/dk1/sysClr,
// the start of dk1 sets the slot and the start of sysClr supplies lastClr as its color.
class ThemeHandler final : public XmlHandler {
 public:
  // Slot name and color, in document order.
  std::vector<std::pair<std::string, std::string>> found;

  void on_start(const ElementPath& path, XmlAttributes attributes) override {
    // The depth test comes first because from_end(1) needs a parent on the path.
    if (path.depth() >= 2 && path.from_end(1) == "clrScheme") {
      slot_ = std::string(path.current());
      return;
    }
    if (!slot_) return;
    std::optional<std::string> value;
    if (path.current() == "sysClr") value = read_attribute(attributes, "lastClr");
    if (path.current() == "srgbClr") value = read_attribute(attributes, "val");
    if (!value) return;
    found.emplace_back(std::move(*slot_), hash_upper(*value));
    // Moving the string out leaves the optional engaged, so it has to be reset; further color
    // elements are then ignored until the next slot starts.
    slot_.reset();
  }

 private:
  // The slot still waiting for its color, empty when there is none.
  std::optional<std::string> slot_;
};

// No color gives no class, but text that is present and cannot be parsed counts as dark.
std::optional<ReadabilityClass> class_of_text(const std::optional<std::string>& color) {
  if (!color) return std::nullopt;
  const auto rgb = parse_hex_rgb(*color);
  return rgb ? classify_color(*rgb) : ReadabilityClass::Dark;
}

}  // namespace

// On success the result has one entry for each name in kThemeSlotNames, in that order, whatever
// order the part uses.
Result<std::vector<std::string>, std::string> read_theme_colors(std::string_view theme_part) {
  ThemeHandler handler;
  auto end = read_xml_tree(theme_part, handler);
  if (!end) return make_err(user_message_with(OoxmlMessageKey::part_parse_failed_because, {kThemePart, end.error()}));
  // The reader reports truncated input as a success with open elements, so it has to be turned
  // into an error here.
  if (*end == XmlEnd::OpenElements) {
    return make_err(
        user_message_with(OoxmlMessageKey::part_parse_failed_because, {kThemePart, user_message(OoxmlMessageKey::element_not_closed)}));
  }
  std::vector<std::string> colors;
  for (const auto slot : kThemeSlotNames) {
    const auto match = std::find_if(handler.found.begin(), handler.found.end(),
                                    [&](const auto& pair) { return pair.first == slot; });
    // An empty string holds the place of a missing slot, so later slots keep their index.
    colors.push_back(match == handler.found.end() ? std::string() : match->second);
  }
  return colors;
}

// The table covers 0 to 63, and 64 and 65 are fixed as black and white; 66 and above give no
// color.
std::optional<std::string> indexed_palette_color(std::uint32_t index) {
  if (index < kLegacyPalette.size()) return std::string(kLegacyPalette[index]);
  if (index == 64) return std::string("#000000");
  if (index == 65) return std::string("#FFFFFF");
  return std::nullopt;
}

// A negative tint scales each channel towards black and a positive one moves it towards white:
// #808080 at -0.5 becomes #404040, and #000000 at 0.5 becomes #808080. A base that cannot be
// parsed is returned unchanged.
std::string apply_tint(std::string_view base, double tint) {
  const auto rgb = parse_hex_rgb(base);
  if (!rgb) return std::string(base);
  auto channel = [&](double c) {
    double tinted = tint < 0 ? c * (1 + tint) : c + (1 - c) * tint;
    // A tint beyond -1 or 1 can leave the range: -1.5 makes a channel negative. Clamping keeps the
    // later cast to a byte in range.
    tinted = std::clamp(tinted, 0.0, 1.0);
    const double scaled = std::clamp(std::round(tinted * 255.0), 0.0, 255.0);
    return static_cast<std::uint8_t>(scaled);
  };
  const std::uint8_t channels[] = {channel(rgb->red), channel(rgb->green), channel(rgb->blue)};
  std::string out = "#";
  append_upper_hex(out, channels);
  return out;
}

std::optional<std::string> resolve_style_color(const std::vector<std::string>& theme_colors,
                                               const StyleColor& color) {
  if (const auto* rgb = std::get_if<RgbColor>(&color)) return rgb->text;
  if (const auto* indexed = std::get_if<IndexedColor>(&color)) {
    return indexed_palette_color(indexed->index);
  }
  if (const auto* theme = std::get_if<ThemeColor>(&color)) {
    std::string base;
    // The theme's own color wins; a missing or empty entry falls back to the default of the same
    // index, and an index beyond both lists gives no color.
    if (theme->index < theme_colors.size() && !theme_colors[theme->index].empty()) {
      base = theme_colors[theme->index];
    } else if (theme->index < kThemeColorDefaults.size()) {
      base = std::string(kThemeColorDefaults[theme->index]);
    } else {
      return std::nullopt;
    }
    // Without a tint the base text is returned as it stands, with no parsing or reformatting.
    if (theme->tint == 0.0) return base;
    return apply_tint(base, theme->tint);
  }
  return std::nullopt;
}

// The order matters: the hash is only seen once white space is gone, and the length of eight only
// counts without the hash. "#FF336699" loses its leading pair and passes 336699 on. The digits are
// not checked here.
std::string normalize_hex_color(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() == 8) text.remove_prefix(2);
  return hash_upper(text);
}

std::optional<Rgb01> parse_hex_rgb(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // Eight-digit text is refused, so a leading alpha pair has to be removed beforehand.
  if (text.size() != 6) return std::nullopt;
  double channels[3];
  for (int i = 0; i < 3; ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Scales a byte to the range 0 to 1, so "80" becomes 128 / 255, about 0.502.
    channels[i] = (high * 16 + low) / 255.0;
  }
  return Rgb01{channels[0], channels[1], channels[2]};
}

// Undoes the sRGB curve for each channel before weighting them, since luminance is a sum of linear
// light. #808080 gives about 0.216 and is light; #0000FF gives 0.0722 and is dark.
ReadabilityClass classify_color(const Rgb01& color) {
  auto linear = [](double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const double luminance =
      0.2126 * linear(color.red) + 0.7152 * linear(color.green) + 0.0722 * linear(color.blue);
  return luminance > 0.179 ? ReadabilityClass::Light : ReadabilityClass::Dark;
}

// Missing text color counts as dark, while a missing background stays without a class.
Readability expected_readability(const std::optional<std::string>& text_color,
                                 const std::optional<std::string>& background_color) {
  return Readability{class_of_text(text_color).value_or(ReadabilityClass::Dark),
                     class_of_text(background_color)};
}

Readability export_readability(const StylePool& pool, const std::vector<std::string>& theme_colors,
                               std::uint32_t xf_index) {
  Readability result;
  // An unknown format index gives the default result, not an error.
  if (xf_index >= pool.cell_xfs.size()) return result;
  const CellXf& xf = pool.cell_xfs[xf_index];
  // Only an apply_font of false redirects to font 0.
  const std::uint32_t font_index = xf.apply_font == false ? 0 : xf.font_id;
  if (font_index < pool.fonts.size() && pool.fonts[font_index].color) {
    const auto resolved = resolve_style_color(theme_colors, *pool.fonts[font_index].color);
    // A font color that does not resolve is set to dark; a font without a color leaves the default
    // in place.
    result.text = class_of_text(resolved).value_or(ReadabilityClass::Dark);
  }
  if (xf.apply_fill != false && xf.fill_id < pool.fills.size()) {
    const PoolFill& fill = pool.fills[xf.fill_id];
    // Other patterns, or a solid fill without a foreground color, leave the fill as it was
    // initialized.
    if (fill.pattern_type == "solid" && fill.fg_color) {
      result.fill = class_of_text(resolve_style_color(theme_colors, *fill.fg_color));
    }
  }
  return result;
}

}  // namespace ombrix::ooxml
