#include "documents/paragraph_markup.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>

namespace ombrix::documents {
namespace {

constexpr std::array<std::string_view, 6> kEditableProperties = {"jc", "ind", "rPr", "numPr", "pStyle", "spacing"};

// On/off paragraph properties that are off when neither the paragraph nor
// any style sets them. Others (snapToGrid, kinsoku, autoSpaceDE, wordWrap,
// ...) are on unless set, so writing them off is formatting.
constexpr std::array<std::string_view, 11> kOffUnlessSet = {
    "bidi",         "keepNext",          "keepLines",           "pageBreakBefore",
    "widowControl", "suppressLineNumbers", "suppressAutoHyphens", "contextualSpacing",
    "mirrorIndents", "suppressOverlap",  "topLinePunct"};

// On/off paragraph settings that LibreOffice writes onto paragraphs from
// their styles, on or off. An edit keeps w:pPr byte for byte and gives the
// pieces of a split paragraph the same w:pPr, and each of these stays true
// of every piece (unlike pageBreakBefore or a section break, which the
// pieces would repeat).
constexpr std::array<std::string_view, 6> kFlowSettings = {"keepNext",          "keepLines",
                                                           "widowControl",      "contextualSpacing",
                                                           "suppressAutoHyphens", "overflowPunct"};

bool is_xml_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool prefix_is_w(std::string_view xml) {
  auto prefix = name_prefix(xml);
  return prefix && *prefix == "w";
}

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

// The attributes of a w:-element without content, each value as written
// (references are not decoded; the values looked at here never hold any).
// Absent when the element has content or its start tag does not read as
// name="value" pairs.
std::optional<Attributes> empty_element_attributes(std::string_view xml) {
  if (!prefix_is_w(xml)) return std::nullopt;
  auto element = read_element(xml);
  if (!element || !element->content.empty()) return std::nullopt;
  std::string_view tag = element->start_tag;
  std::size_t pos = 1;
  while (pos < tag.size() && !is_xml_space(tag[pos]) && tag[pos] != '/' && tag[pos] != '>') ++pos;
  Attributes attributes;
  for (;;) {
    while (pos < tag.size() && is_xml_space(tag[pos])) ++pos;
    if (pos >= tag.size()) return std::nullopt;
    if (tag[pos] == '/' || tag[pos] == '>') return attributes;
    std::size_t name_start = pos;
    while (pos < tag.size() && !is_xml_space(tag[pos]) && tag[pos] != '=') ++pos;
    std::string_view name = tag.substr(name_start, pos - name_start);
    while (pos < tag.size() && is_xml_space(tag[pos])) ++pos;
    if (pos >= tag.size() || tag[pos] != '=') return std::nullopt;
    ++pos;
    while (pos < tag.size() && is_xml_space(tag[pos])) ++pos;
    if (pos >= tag.size() || (tag[pos] != '"' && tag[pos] != '\'')) return std::nullopt;
    std::size_t close = tag.find(tag[pos], pos + 1);
    if (close == std::string_view::npos) return std::nullopt;
    attributes.emplace_back(name, tag.substr(pos + 1, close - pos - 1));
    pos = close + 1;
  }
}

// The attributes when every one is named in `allowed`.
template <std::size_t N>
std::optional<Attributes> attributes_among(std::string_view xml, const std::array<std::string_view, N>& allowed) {
  auto attributes = empty_element_attributes(xml);
  if (!attributes) return std::nullopt;
  for (const auto& [name, value] : *attributes) {
    if (!one_of(name, allowed)) return std::nullopt;
  }
  return attributes;
}

std::optional<std::string_view> find_attribute(const Attributes& attributes, std::string_view name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The single w:val, when the element has no other attribute and is empty.
std::optional<std::string_view> sole_value(std::string_view xml) {
  constexpr std::array<std::string_view, 1> kVal = {"w:val"};
  auto attributes = attributes_among(xml, kVal);
  if (!attributes || attributes->size() != 1) return std::nullopt;
  return attributes->front().second;
}

bool on_off_is_off(std::string_view value) { return value == "0" || value == "false" || value == "off"; }

bool on_off_value(std::string_view value) {
  return on_off_is_off(value) || value == "1" || value == "true" || value == "on";
}

// An empty w:-element with no attribute, or with a w:val holding an on/off
// value and nothing else.
bool plain_on_off(std::string_view xml) {
  constexpr std::array<std::string_view, 1> kVal = {"w:val"};
  auto attributes = attributes_among(xml, kVal);
  if (!attributes || attributes->size() > 1) return false;
  return attributes->empty() || on_off_value(attributes->front().second);
}

// A bookmark start or end with a w:id. `plain`: empty, and with no
// attribute but w:id and w:name (a start) or w:id alone (an end).
struct BookmarkHalf {
  std::string_view id;
  bool start = false;
  bool plain = false;
  bool go_back = false;
};

std::optional<BookmarkHalf> bookmark_half(const ChildElement& child) {
  bool start = child.name == "bookmarkStart";
  if (!start && child.name != "bookmarkEnd") return std::nullopt;
  auto attributes = empty_element_attributes(child.xml);
  if (!attributes) return std::nullopt;
  auto id = find_attribute(*attributes, "w:id");
  if (!id) return std::nullopt;
  BookmarkHalf half{*id, start, true, false};
  for (const auto& [name, value] : *attributes) {
    if (name == "w:name" && start) {
      half.go_back = value == "_GoBack";
    } else if (name != "w:id") {
      half.plain = false;
    }
  }
  return half;
}

std::string qualified(const ChildElement& child) {
  auto prefix = name_prefix(child.xml);
  if (!prefix || prefix->empty()) return std::string(child.name);
  return std::string(*prefix) + ":" + std::string(child.name);
}

// The children of an element's content; absent when it does not split.
std::optional<std::vector<ChildElement>> children_of(std::string_view xml) {
  auto content = element_content(xml);
  if (!content) return std::nullopt;
  auto children = split_children(content->content);
  if (!children) return std::nullopt;
  return std::move(children).value();
}

class BlockerList {
 public:
  explicit BlockerList(bool first_only) : first_only_(first_only) {}

  void add(std::string what) { found_.push_back(std::move(what)); }
  // No further entries are wanted.
  bool done() const { return first_only_ && !found_.empty(); }
  std::vector<std::string> take() { return std::move(found_); }

 private:
  bool first_only_;
  std::vector<std::string> found_;
};

void check_run(const ChildElement& run, BlockerList& blockers) {
  if (!prefix_is_w(run.xml)) {
    blockers.add(qualified(run));
    return;
  }
  auto children = children_of(run.xml);
  if (!children) {
    blockers.add("w:r/unreadable content");
    return;
  }
  bool seen_text = false;
  for (const ChildElement& child : *children) {
    if (blockers.done()) return;
    if (child.name == "t" && prefix_is_w(child.xml)) {
      if (seen_text) blockers.add("w:r/second w:t");
      seen_text = true;
    } else if (!(child.name == "rPr" && prefix_is_w(child.xml)) && !neutral_run_child(child)) {
      blockers.add("w:r/" + qualified(child));
    }
  }
}

void check_properties(const ChildElement& properties, BlockerList& blockers) {
  if (!prefix_is_w(properties.xml)) {
    blockers.add(qualified(properties));
    return;
  }
  auto children = children_of(properties.xml);
  if (!children) {
    blockers.add("w:pPr/unreadable content");
    return;
  }
  for (const ChildElement& child : *children) {
    if (blockers.done()) return;
    bool editable = prefix_is_w(child.xml) && one_of(child.name, kEditableProperties);
    if (editable || neutral_paragraph_property(child) || kept_paragraph_setting(child)) continue;
    // A short sole value tells an explicit "off" from an "on" in reports.
    auto value = sole_value(child.xml);
    bool short_value = value && value->size() <= 8;
    blockers.add("w:pPr/" + qualified(child) + (short_value ? "=" + std::string(*value) : ""));
  }
}

}  // namespace

bool neutral_paragraph_property(const ChildElement& property) {
  auto value = sole_value(property.xml);
  if (!value) return false;
  if (one_of(property.name, kOffUnlessSet)) return on_off_is_off(*value);
  if (property.name == "textAlignment") return *value == "auto";
  if (property.name == "outlineLvl") return *value == "9";
  return false;
}

bool kept_paragraph_setting(const ChildElement& property) {
  return one_of(property.name, kFlowSettings) && plain_on_off(property.xml);
}

bool neutral_run_child(const ChildElement& child) {
  constexpr std::array<std::string_view, 0> kNone = {};
  return child.name == "lastRenderedPageBreak" && attributes_among(child.xml, kNone).has_value();
}

std::vector<bool> neutral_paragraph_children(const std::vector<ChildElement>& children) {
  constexpr std::array<std::string_view, 1> kProofing = {"w:type"};
  std::vector<std::optional<BookmarkHalf>> halves;
  halves.reserve(children.size());
  for (const ChildElement& child : children) halves.push_back(bookmark_half(child));
  // A pair counts only when its id occurs exactly once as a start, which is
  // "_GoBack", and once as an end, so that no other bookmark shares it.
  struct Tally {
    int starts = 0;
    int ends = 0;
    bool plain = true;
    bool go_back = false;
  };
  std::map<std::string_view, Tally> tallies;
  for (const std::optional<BookmarkHalf>& half : halves) {
    if (!half) continue;
    Tally& tally = tallies[half->id];
    ++(half->start ? tally.starts : tally.ends);
    tally.plain = tally.plain && half->plain;
    tally.go_back = tally.go_back || (half->start && half->go_back);
  }
  auto is_go_back_pair = [&](std::string_view id) {
    const Tally& tally = tallies[id];
    return tally.starts == 1 && tally.ends == 1 && tally.plain && tally.go_back;
  };
  bool holds_pair = std::any_of(tallies.begin(), tallies.end(), [&](const auto& entry) {
    return is_go_back_pair(entry.first);
  });
  // LibreOffice writes Word's return bookmark back as a start without an end
  // beside a pair of its own; the lone start counts only beside that pair.
  auto is_lone_go_back_start = [&](std::string_view id) {
    const Tally& tally = tallies[id];
    return holds_pair && tally.starts == 1 && tally.ends == 0 && tally.plain && tally.go_back;
  };
  std::vector<bool> neutral;
  neutral.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].name == "proofErr") {
      neutral.push_back(attributes_among(children[i].xml, kProofing).has_value());
    } else {
      neutral.push_back(halves[i] && (is_go_back_pair(halves[i]->id) || is_lone_go_back_start(halves[i]->id)));
    }
  }
  return neutral;
}

bool kept_marker(const ChildElement& child) {
  return child.name == "bookmarkStart" || child.name == "bookmarkEnd";
}

std::string kept_markers(std::string_view paragraph_xml) {
  std::string markers;
  auto children = children_of(paragraph_xml);
  if (!children) return markers;
  std::vector<bool> neutral = neutral_paragraph_children(*children);
  for (std::size_t i = 0; i < children->size(); ++i) {
    if (neutral[i] && kept_marker((*children)[i])) markers += (*children)[i].xml;
  }
  return markers;
}

std::vector<std::string> paragraph_blocking_markup(std::string_view paragraph_xml, bool first_only) {
  BlockerList blockers(first_only);
  if (!prefix_is_w(paragraph_xml)) {
    blockers.add("not a w:p");
    return blockers.take();
  }
  auto children = children_of(paragraph_xml);
  if (!children) {
    blockers.add("unreadable content");
    return blockers.take();
  }
  std::vector<bool> neutral = neutral_paragraph_children(*children);
  for (std::size_t i = 0; i < children->size() && !blockers.done(); ++i) {
    const ChildElement& child = (*children)[i];
    if (child.name == "r") {
      check_run(child, blockers);
    } else if (child.name == "pPr") {
      check_properties(child, blockers);
    } else if (!neutral[i]) {
      blockers.add(qualified(child));
    }
  }
  return blockers.take();
}

}  // namespace ombrix::documents
