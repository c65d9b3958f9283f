#include "ooxml/style_pool.h"

#include "core/utf8.h"
#include "ooxml/hash_upper.h"
#include "ooxml/ooxml_messages.h"

namespace ombrix::ooxml {
namespace {

constexpr std::string_view kStylesPart = "xl/styles.xml";

class StylePoolHandler final : public XmlHandler {
 public:
  explicit StylePoolHandler(std::uint64_t max_entries) : max_entries_(max_entries) {}

  StylePool pool;

  bool should_stop() const override { return over_limit(); }
  std::string stop_reason() const override { return limit_refusal(); }
  bool over_limit() const { return entries_ > max_entries_; }
  std::string limit_refusal() const {
    return user_message_with(OoxmlMessageKey::styles_over_entry_limit, {std::to_string(max_entries_)});
  }

  void on_start(const ElementPath& path, XmlAttributes attributes) override {
    if (is_entry(path)) ++entries_;
    if (path.ends_with({"fonts", "font"})) {
      font_ = PoolFont{};
    } else if (path.ends_with({"numFmts", "numFmt"})) {
      const auto id = read_u32_attribute(attributes, "numFmtId");
      auto code = read_attribute(attributes, "formatCode");
      if (id && code) pool.num_fmts[*id] = std::move(*code);
    } else if (font_ && path.depth() >= 3 && path.from_end(2) == "fonts" &&
               path.from_end(1) == "font") {
      font_child(path.current(), attributes);
    } else if (path.ends_with({"fills", "fill"})) {
      fill_ = PoolFill{};
    } else if (fill_ && path.ends_with({"fills", "fill", "patternFill"})) {
      fill_->pattern_type = read_attribute(attributes, "patternType").value_or("none");
    } else if (fill_ && path.ends_with({"patternFill", "fgColor"})) {
      fill_->fg_color = read_color_element(attributes);
    } else if (fill_ && path.ends_with({"patternFill", "bgColor"})) {
      fill_->bg_color = read_color_element(attributes);
    } else if (path.ends_with({"borders", "border"})) {
      border_ = PoolBorder{};
    } else if (path.depth() >= 3 && path.from_end(2) == "borders" &&
               path.from_end(1) == "border") {
      auto style = read_attribute(attributes, "style");
      if (style && *style != "none") {
        side_name_ = std::string(path.current());
        side_ = PoolBorderSide{std::move(*style), std::nullopt};
      }
    } else if (side_ && path.current() == "color" && path.depth() >= 4 &&
               path.from_end(3) == "borders" && path.from_end(2) == "border") {
      side_->color = read_color_element(attributes);
    } else if (path.ends_with({"cellStyleXfs", "xf"})) {
      ++pool.cell_style_xfs_count;
    } else if (path.ends_with({"cellXfs", "xf"})) {
      xf_ = read_cell_xf(attributes);
    } else if (xf_ && path.ends_with({"cellXfs", "xf", "alignment"})) {
      xf_->alignment = XfAlignment{read_attribute(attributes, "horizontal"),
                                   read_attribute(attributes, "vertical"),
                                   read_bool_attribute(attributes, "wrapText").value_or(false)};
    }
  }

  void on_end(const ElementPath& path) override {
    if (path.ends_with({"fonts", "font"})) {
      if (font_) pool.fonts.push_back(std::move(*font_));
      font_.reset();
    } else if (path.ends_with({"fills", "fill"})) {
      if (fill_) pool.fills.push_back(std::move(*fill_));
      fill_.reset();
    } else if (path.ends_with({"borders", "border"})) {
      if (border_) pool.borders.push_back(std::move(*border_));
      border_.reset();
    } else if (path.depth() >= 3 && path.from_end(2) == "borders" &&
               path.from_end(1) == "border") {
      take_side();
    } else if (path.ends_with({"cellXfs", "xf"})) {
      if (xf_) pool.cell_xfs.push_back(std::move(*xf_));
      xf_.reset();
    }
  }

 private:
  void font_child(std::string_view child, XmlAttributes attributes) {
    if (child == "b") {
      font_->bold = read_bool_attribute(attributes, "val").value_or(true);
    } else if (child == "i") {
      font_->italic = read_bool_attribute(attributes, "val").value_or(true);
    } else if (child == "sz") {
      font_->size = read_f64_attribute(attributes, "val");
    } else if (child == "name") {
      font_->name = read_attribute(attributes, "val");
    } else if (child == "color") {
      font_->color = read_color_element(attributes);
    } else if (child == "scheme") {
      font_->scheme = read_attribute(attributes, "val");
    }
  }

  void take_side() {
    if (side_ && border_) {
      if (side_name_ == "left") border_->left = std::move(side_);
      if (side_name_ == "right") border_->right = std::move(side_);
      if (side_name_ == "top") border_->top = std::move(side_);
      if (side_name_ == "bottom") border_->bottom = std::move(side_);
    }
    side_.reset();
    side_name_.clear();
  }

  static CellXf read_cell_xf(XmlAttributes attributes) {
    CellXf xf;
    xf.font_id = read_u32_attribute(attributes, "fontId").value_or(0);
    xf.fill_id = read_u32_attribute(attributes, "fillId").value_or(0);
    xf.border_id = read_u32_attribute(attributes, "borderId").value_or(0);
    xf.num_fmt_id = read_u32_attribute(attributes, "numFmtId").value_or(0);
    xf.xf_id = read_u32_attribute(attributes, "xfId");
    xf.apply_font = read_bool_attribute(attributes, "applyFont");
    xf.apply_fill = read_bool_attribute(attributes, "applyFill");
    xf.apply_border = read_bool_attribute(attributes, "applyBorder");
    xf.apply_number_format = read_bool_attribute(attributes, "applyNumberFormat");
    xf.apply_alignment = read_bool_attribute(attributes, "applyAlignment");
    return xf;
  }

  static bool is_entry(const ElementPath& path) {
    return path.ends_with({"fonts", "font"}) || path.ends_with({"fills", "fill"}) ||
           path.ends_with({"borders", "border"}) || path.ends_with({"numFmts", "numFmt"}) ||
           path.ends_with({"cellXfs", "xf"}) || path.ends_with({"cellStyleXfs", "xf"});
  }

  const std::uint64_t max_entries_;
  std::uint64_t entries_ = 0;
  std::optional<PoolFont> font_;
  std::optional<PoolFill> fill_;
  std::optional<PoolBorder> border_;
  std::optional<PoolBorderSide> side_;
  std::string side_name_;
  std::optional<CellXf> xf_;
};

}  // namespace

std::optional<StyleColor> read_color_element(XmlAttributes attributes) {
  if (const auto rgb = read_attribute(attributes, "rgb")) {
    std::string_view value = trim_unicode_white_space(*rgb);
    if (value.size() == 8) value.remove_prefix(2);
    return RgbColor{hash_upper(value)};
  }
  if (const auto theme = read_u32_attribute(attributes, "theme")) {
    return ThemeColor{*theme, read_f64_attribute(attributes, "tint").value_or(0.0)};
  }
  if (const auto indexed = read_u32_attribute(attributes, "indexed")) {
    return IndexedColor{*indexed};
  }
  if (read_bool_attribute(attributes, "auto").value_or(false)) return AutoColor{};
  return std::nullopt;
}

Result<StylePool, std::string> read_style_pool(std::string_view styles_part, std::uint64_t max_entries) {
  StylePoolHandler handler(max_entries);
  auto end = read_xml_stream(styles_part, handler);
  if (handler.over_limit()) return make_err(handler.limit_refusal());
  if (!end) return make_err(user_message_with(OoxmlMessageKey::part_parse_failed_because, {kStylesPart, end.error()}));
  if (*end == XmlEnd::OpenElements) {
    return make_err(user_message_with(OoxmlMessageKey::part_parse_failed_because,
                                      {kStylesPart, user_message(OoxmlMessageKey::element_not_closed)}));
  }
  return std::move(handler.pool);
}

}  // namespace ombrix::ooxml
