#pragma once
// The style pool that a workbook package declares in its styles part:
// fonts, fills, borders, custom number formats and cell formats. Every id is
// a position in its list, counted from 0; the parts' `count` attributes are
// never read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "ooxml/xml_reading.h"

namespace ombrix::ooxml {

// A colour as a colour element gives it.
struct RgbColor {
  std::string text;  // "#" and the colour digits, alpha dropped, upper case
  bool operator==(const RgbColor&) const = default;
};
struct ThemeColor {
  std::uint32_t index = 0;  // theme slot
  double tint = 0.0;
  bool operator==(const ThemeColor&) const = default;
};
struct IndexedColor {
  std::uint32_t index = 0;  // legacy palette position
  bool operator==(const IndexedColor&) const = default;
};
struct AutoColor {
  bool operator==(const AutoColor&) const = default;
};
using StyleColor = std::variant<RgbColor, ThemeColor, IndexedColor, AutoColor>;

struct PoolFont {
  std::optional<double> size;
  std::optional<std::string> name;
  std::optional<std::string> scheme;
  std::optional<StyleColor> color;
  bool bold = false;
  bool italic = false;
  bool operator==(const PoolFont&) const = default;
};

struct PoolFill {
  std::optional<std::string> pattern_type;
  std::optional<StyleColor> fg_color;
  std::optional<StyleColor> bg_color;
  bool operator==(const PoolFill&) const = default;
};

struct PoolBorderSide {
  std::string style;
  std::optional<StyleColor> color;
  bool operator==(const PoolBorderSide&) const = default;
};

struct PoolBorder {
  std::optional<PoolBorderSide> left;
  std::optional<PoolBorderSide> right;
  std::optional<PoolBorderSide> top;
  std::optional<PoolBorderSide> bottom;
  bool operator==(const PoolBorder&) const = default;
};

struct XfAlignment {
  std::optional<std::string> horizontal;
  std::optional<std::string> vertical;
  bool wrap_text = false;
  bool operator==(const XfAlignment&) const = default;
};

// One cell format. The apply flags have three states: absent is not false.
struct CellXf {
  std::uint32_t font_id = 0;
  std::uint32_t fill_id = 0;
  std::uint32_t border_id = 0;
  std::uint32_t num_fmt_id = 0;
  std::optional<std::uint32_t> xf_id;
  std::optional<bool> apply_font;
  std::optional<bool> apply_fill;
  std::optional<bool> apply_border;
  std::optional<bool> apply_number_format;
  std::optional<bool> apply_alignment;
  std::optional<XfAlignment> alignment;
  bool operator==(const CellXf&) const = default;
};

struct StylePool {
  std::vector<PoolFont> fonts;
  std::vector<PoolFill> fills;
  std::vector<PoolBorder> borders;
  std::vector<CellXf> cell_xfs;
  std::map<std::uint32_t, std::string> num_fmts;
  std::uint64_t cell_style_xfs_count = 0;
  bool operator==(const StylePool&) const = default;
};

inline constexpr std::uint64_t kMaxStylePoolEntries = 1'048'576;

// Reads the styles part in one streaming pass. Only fonts, fills and borders
// whose parent is `fonts`, `fills`, `borders` enter the pool (those of
// differential formats do not). Errors, always naming "xl/styles.xml":
// "xl/styles.xml 解析失败：" and the reader's text for malformed XML, and
// "xl/styles.xml 解析失败：元素未闭合" when the part ends with open elements.
//
// Fonts, fills, borders, cell formats, cell style formats and number formats
// together may hold at most `max_entries` entries, far above what office
// programs write; beyond it reading fails with
// "xl/styles.xml 超出 {max_entries} 个样式条目上限".
Result<StylePool, std::string> read_style_pool(std::string_view styles_part,
                                               std::uint64_t max_entries = kMaxStylePoolEntries);

// The colour of a colour element: `rgb` (trimmed, an 8-character value
// loses its alpha pair, upper-cased, "#" in front), else `theme` with its
// `tint`, else `indexed`, else a true `auto`; nothing otherwise.
std::optional<StyleColor> read_color_element(XmlAttributes attributes);

}  // namespace ombrix::ooxml
