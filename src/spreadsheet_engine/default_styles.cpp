/*
 * Completes a workbook's styles XML by editing its pugixml tree, so existing content stays in
 * place around the additions. completed_styles_part loads the part or builds a bare root, takes
 * the namespace prefix from the root, and has list find or create six lists, which fill then gives
 * their default entries. Only after that does point_past_ends_at_first run, since it compares ids
 * with the final sizes of the lists. styles_incomplete works on the already parsed pool instead
 * and changes nothing.
 */
#include "spreadsheet_engine/default_styles.h"

#include <algorithm>
#include <array>
#include <sstream>

#include <pugixml.hpp>

namespace ombrix::spreadsheet_engine {
namespace {

constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The styleSheet children in the order the schema gives them.
constexpr std::array<std::string_view, 11> kOrder = {"numFmts", "fonts", "fills", "borders", "cellStyleXfs", "cellXfs",
                                                     "cellStyles", "dxfs", "tableStyles", "colors", "extLst"};

// Names are compared without their namespace prefix: "x:fonts" and "fonts" both give "fonts". The
// result is a view into the caller's text.
std::string_view local(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// An unknown name ranks 11, after every known one, so list puts a new element ahead of children it
// does not recognise.
std::size_t rank(std::string_view name) {
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == local(name)) return i;
  }
  return kOrder.size();
}

// The list `name` of the root, made in its place when missing.
pugi::xml_node list(pugi::xml_node root, std::string_view name, const std::string& prefix) {
  for (pugi::xml_node child : root.children()) {
    if (child.type() == pugi::node_element && local(child.name()) == name) return child;
  }
  const std::string tag = prefix + std::string(name);
  for (pugi::xml_node child : root.children()) {
    // The first child of a later rank marks the place: with fonts (1) and cellXfs (5) present, a
    // missing fills (2) goes in before cellXfs.
    if (child.type() == pugi::node_element && rank(child.name()) > rank(name)) return root.insert_child_before(tag.c_str(), child);
  }
  return root.append_child(tag.c_str());
}

std::size_t entries(pugi::xml_node list) {
  std::size_t count = 0;
  // Text nodes are not counted, so a list holding only whitespace is still empty to fill.
  for (pugi::xml_node child : list.children()) count += child.type() == pugi::node_element ? 1 : 0;
  return count;
}

// Appends the default entries (given as markup without a prefix) to an
// empty list and states its count.
void fill(pugi::xml_node list, std::string_view defaults, const std::string& prefix) {
  if (entries(list) == 0) {
    pugi::xml_document scratch;
    scratch.load_buffer(defaults.data(), defaults.size());
    // Nodes are rebuilt by name because each element needs the part's own prefix: under "x:" a
    // font becomes x:font. Attribute names stay bare.
    const auto copy = [&](auto&& self, pugi::xml_node from, pugi::xml_node to) -> void {
      for (pugi::xml_node child : from.children()) {
        pugi::xml_node made = to.append_child((prefix + child.name()).c_str());
        for (pugi::xml_attribute attribute : child.attributes()) made.append_attribute(attribute.name()) = attribute.value();
        self(self, child, made);
      }
    };
    copy(copy, scratch, list);
  }
  // Removing the attribute first leaves exactly one count, and a list that already had entries
  // gets its stated count refreshed too.
  list.remove_attribute("count");
  list.prepend_attribute("count") = static_cast<unsigned long long>(entries(list));
}

// Every cell format reference past the end of its list becomes 0.
void point_past_ends_at_first(pugi::xml_node root) {
  const std::pair<std::string_view, std::string_view> references[] = {
      {"fontId", "fonts"}, {"fillId", "fills"}, {"borderId", "borders"}, {"xfId", "cellStyleXfs"}};
  // The lists exist by now, so list only finds them and the empty prefix never names a new
  // element.
  pugi::xml_node formats = list(root, "cellXfs", "");
  for (pugi::xml_node xf : formats.children()) {
    if (xf.type() != pugi::node_element) continue;
    for (const auto& [attribute_name, list_name] : references) {
      pugi::xml_attribute attribute = xf.attribute(std::string(attribute_name).c_str());
      if (!attribute) continue;
      const std::size_t bound = entries(list(root, list_name, ""));
      // With 3 fonts, fontId 2 stays while 3 or 7 becomes 0.
      if (bound > 0 && attribute.as_ullong(0) >= bound) attribute = "0";
    }
  }
}

}  // namespace

bool styles_incomplete(const ooxml::StylePool& pool) {
  if (pool.fonts.empty() || pool.fills.empty() || pool.borders.empty() || pool.cell_xfs.empty()) return true;
  return std::any_of(pool.cell_xfs.begin(), pool.cell_xfs.end(), [&](const ooxml::CellXf& xf) {
    // Ids count from 0, so an id equal to the size is already past the end. The optional xf_id is
    // compared only when the pool counted some cell style formats.
    return xf.font_id >= pool.fonts.size() || xf.fill_id >= pool.fills.size() || xf.border_id >= pool.borders.size() ||
           (xf.xf_id && pool.cell_style_xfs_count > 0 && *xf.xf_id >= pool.cell_style_xfs_count);
  });
}

std::optional<std::string> completed_styles_part(std::optional<std::string_view> original) {
  pugi::xml_document document;
  if (original) {
    // Without parse_declaration pugixml would drop the XML declaration, and save could not write
    // its attributes back.
    if (!document.load_buffer(original->data(), original->size(),
                              pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single)) {
      return std::nullopt;
    }
  } else {
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    declaration.append_attribute("standalone") = "yes";
    document.append_child("styleSheet").append_attribute("xmlns") = std::string(kMainNs).c_str();
  }
  pugi::xml_node root = document.document_element();
  const std::string_view name = root.name();
  const auto colon = name.find(':');
  // The colon is kept, so "x:styleSheet" gives "x:" and an unprefixed root gives an empty string;
  // both can simply be put before a name.
  const std::string prefix = colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
  fill(list(root, "fonts", prefix), "<font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>", prefix);
  fill(list(root, "fills", prefix), "<fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>", prefix);
  fill(list(root, "borders", prefix), "<border><left/><right/><top/><bottom/><diagonal/></border>", prefix);
  fill(list(root, "cellStyleXfs", prefix), "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>", prefix);
  fill(list(root, "cellXfs", prefix), "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>", prefix);
  fill(list(root, "cellStyles", prefix), "<cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>", prefix);
  point_past_ends_at_first(root);
  std::ostringstream out;
  document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

}  // namespace ombrix::spreadsheet_engine
