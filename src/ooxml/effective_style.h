#pragma once
// One record for a cell's style as both sides state it: the session's plain
// values and the package's cell format with its apply flags, theme colours
// and number format. Comparing two such records field by field tells what
// an export lost.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ooxml/workbook_package.h"
#include "wire_records/engine_records.h"

namespace ombrix::ooxml {

struct BorderSide {
  std::string style;
  std::optional<std::string> color;
  bool operator==(const BorderSide&) const = default;
};

struct EffectiveBorder {
  std::optional<BorderSide> left;
  std::optional<BorderSide> right;
  std::optional<BorderSide> top;
  std::optional<BorderSide> bottom;
  bool operator==(const EffectiveBorder&) const = default;
};

// Every field optional: an absent field says nothing about the cell.
struct EffectiveCellStyle {
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<bool> wrap;
  std::optional<double> font_size;
  std::optional<std::string> font_family;
  std::optional<std::string> text_color;        // "#RRGGBB" when known
  std::optional<std::string> background_color;  // "#RRGGBB" when known
  std::optional<std::string> horizontal_align;  // lower case, "center" for middle
  std::optional<std::string> vertical_align;
  std::optional<std::string> number_format;     // a class, never a raw code
  std::optional<EffectiveBorder> border;
  bool operator==(const EffectiveCellStyle&) const = default;
};

struct FieldDrift {
  std::string field;
  std::optional<std::string> expected;
  std::optional<std::string> actual;
  bool operator==(const FieldDrift&) const = default;
};

// Trimmed, ASCII letters lowered, exactly "middle" read as "center".
std::string normalize_alignment(std::string_view text);

// The session's style of a cell as the engine's style scan reports it.
EffectiveCellStyle normalize_expected_style(const EngineScanStyle& style);

// The style of cell format `xf_index` of the inspected package: a false
// applyFont falls back to font 0, a false applyFill means no background,
// a false applyAlignment or applyBorder drops those fields; applyNumberFormat
// is not consulted. Beyond cellXfs every field is absent.
EffectiveCellStyle derive_effective_style(const XlsxPackageInspection& inspection,
                                          std::uint32_t xf_index);

// Font sizes as compared: a whole number within 1e-9 as an integer ("11"),
// otherwise the shortest decimal that reads back ("10.5").
std::string render_font_size(double size);

// One drift per field whose expected value is present and whose actual
// value is absent or renders differently, in field order: bold, italic,
// wrap, fontSize, fontFamily, textColor, backgroundColor, horizontalAlign,
// verticalAlign, numberFormat, border.top, border.right, border.bottom,
// border.left.
std::vector<FieldDrift> diff_effective_styles(const EffectiveCellStyle& expected,
                                              const EffectiveCellStyle& actual);

}  // namespace ombrix::ooxml
