#include "documents/paragraph_writer.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/utf8.h"
#include "documents/utf8_text.h"

namespace ombrix::documents {
namespace {

constexpr std::array<std::string_view, 17> kHighlightNames = {
    "black",    "blue",     "cyan",      "green",       "magenta", "red",
    "yellow",   "white",    "darkBlue",  "darkCyan",    "darkGreen", "darkMagenta",
    "darkRed",  "darkYellow", "darkGray", "lightGray",  "none"};

bool valid_font(std::string_view font) {
  if (!is_valid_utf8(font)) return false;
  std::size_t length = count_code_points(font);
  if (length < 1 || length > 64) return false;
  std::size_t pos = 0;
  while (pos < font.size()) {
    char32_t c = next_scalar(font, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'') return false;
    // U+FFFE and U+FFFF would make the attribute, and so the part, ill-formed.
    if (!is_xml_char(c)) return false;
  }
  return true;
}

bool valid_color(std::string_view color) {
  if (!color.empty() && color.front() == '#') color.remove_prefix(1);
  if (color.size() != 6) return false;
  for (char c : color) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string half_points(double size) {
  return std::to_string(static_cast<long long>(std::round(size * 2)));
}

}  // namespace

DocStatus validate_style(const std::optional<InputStyle>& style) {
  if (!style) return Unit{};
  if (style->size && !(std::isfinite(*style->size) && *style->size >= 1 && *style->size <= 200)) {
    return make_err(DocStoreError::InvalidArgument);
  }
  if (style->font && !valid_font(*style->font)) return make_err(DocStoreError::InvalidArgument);
  if (style->color && !valid_color(*style->color)) return make_err(DocStoreError::InvalidArgument);
  if (style->highlight && std::find(kHighlightNames.begin(), kHighlightNames.end(), *style->highlight) ==
                              kHighlightNames.end()) {
    return make_err(DocStoreError::InvalidArgument);
  }
  if (style->row_flex && *style->row_flex != "left" && *style->row_flex != "right" &&
      *style->row_flex != "center" && *style->row_flex != "justify") {
    return make_err(DocStoreError::InvalidArgument);
  }
  return Unit{};
}

std::string write_paragraph(std::string_view line, const std::optional<InputStyle>& style) {
  std::string paragraph_properties;
  std::string run_properties;
  if (style) {
    if (style->row_flex) {
      std::string value = *style->row_flex == "justify" ? std::string("both") : *style->row_flex;
      paragraph_properties = "<w:jc w:val=\"" + value + "\"/>";
    }
    if (style->bold.value_or(false)) run_properties += "<w:b/>";
    if (style->italic.value_or(false)) run_properties += "<w:i/>";
    if (style->underline.value_or(false)) run_properties += "<w:u w:val=\"single\"/>";
    if (style->strikeout.value_or(false)) run_properties += "<w:strike/>";
    if (style->size) {
      std::string n = half_points(*style->size);
      run_properties += "<w:sz w:val=\"" + n + "\"/><w:szCs w:val=\"" + n + "\"/>";
    }
    if (style->font) {
      std::string n = escape_attribute_value(*style->font);
      run_properties += "<w:rFonts w:ascii=\"" + n + "\" w:hAnsi=\"" + n + "\" w:eastAsia=\"" + n + "\"/>";
    }
    if (style->color) {
      std::string_view color = *style->color;
      while (!color.empty() && color.front() == '#') color.remove_prefix(1);
      run_properties += "<w:color w:val=\"" + std::string(color) + "\"/>";
    }
    if (style->highlight) run_properties += "<w:highlight w:val=\"" + *style->highlight + "\"/>";
  }
  std::string xml = "<w:p>";
  if (!paragraph_properties.empty()) xml += "<w:pPr>" + paragraph_properties + "</w:pPr>";
  xml += "<w:r>";
  if (!run_properties.empty()) xml += "<w:rPr>" + run_properties + "</w:rPr>";
  xml += "<w:t xml:space=\"preserve\">";
  xml += escape_text(line);
  xml += "</w:t></w:r></w:p>";
  return xml;
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string escape_attribute_value(std::string_view text) {
  std::string out;
  for (char c : escape_text(text)) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace ombrix::documents
