/*
 * Inserts text into one paragraph of a projection by taking its markup apart and writing it again.
 * insert_text finds the block, decompose_paragraph and decompose_run turn its XML into tags,
 * properties, markers and decoded run texts, find_insertion_point maps the offset to a run, and
 * render_paragraph builds the new block from the changed parts. Anything the parts cannot hold is
 * refused with InvalidArgument during decomposition, because rendering writes only what the parts
 * carry and would drop the rest. insert_text changes the paragraph's block only after its checks
 * have passed.
 */
#include "documents/text_insertion.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "documents/markup_scanner.h"
#include "documents/package_preservation.h"
#include "documents/paragraph_markup.h"
#include "documents/paragraph_writer.h"
#include "documents/utf8_text.h"

namespace ombrix::documents {
namespace {

Err<DocStoreError> refuse() { return make_err(DocStoreError::InvalidArgument); }

bool is_xml_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The prefix is compared as text, not resolved to a namespace, so an element written with another
// prefix, or with none, does not count as a match.
bool prefix_is_w(std::string_view xml) {
  auto prefix = name_prefix(xml);
  return prefix && *prefix == "w";
}

// Stands in where a paragraph has no run or a run has no w:t, so that there is always a text
// element to insert into. The values are positional and must follow the field order of RunParts.
RunParts empty_run() {
  return {"", "<w:r>", "</w:r>", std::nullopt, "<w:t xml:space=\"preserve\">", "</w:t>", ""};
}

// Only the value "preserve" keeps edge white space; readers trim it under
// "default" (or any other value) just as without the attribute.
bool preserves_space(std::string_view start_tag) {
  auto value = attribute_value(start_tag, "xml:space");
  return value && *value == "preserve";
}

// The start tag with xml:space="preserve": the attribute added before the
// closing ">", or its value replaced. Absent when an xml:space attribute is
// there but not in a form this reader can rewrite.
std::optional<std::string> mark_space_preserved(std::string start_tag) {
  // Expects an opened tag: "<w:t>" becomes "<w:t xml:space="preserve">". In a self-closing tag the
  // attribute would land after the slash, which is why take_text calls open_element_tags first.
  if (start_tag.find("xml:space") == std::string::npos) {
    if (!start_tag.empty() && start_tag.back() == '>') {
      start_tag.insert(start_tag.size() - 1, " xml:space=\"preserve\"");
    }
    return start_tag;
  }
  auto value = attribute_value(start_tag, "xml:space");
  if (!value) return std::nullopt;
  // The value is a view into start_tag, so pointer distance gives its position. It must be worked
  // out before the replace below, which may move the string's storage.
  std::size_t at = static_cast<std::size_t>(value->data() - start_tag.data());
  std::size_t close = at + value->size();
  // The characters on both sides of the value must be the same quote; otherwise the position found
  // is not a plain quoted value and replacing it could damage the tag.
  if (close >= start_tag.size() || start_tag[close] != start_tag[at - 1]) return std::nullopt;
  start_tag.replace(at, value->size(), "preserve");
  return start_tag;
}

// Fills the text fields of the run only once each check has passed, so a refusal leaves the run as
// it was. The checks look at the raw content, before references are decoded.
DocStatus take_text(std::string_view xml, RunParts& run) {
  auto element = read_element(xml);
  if (!element || element->local_name != "t" || !prefix_is_w(xml)) return refuse();
  auto [start, end] = open_element_tags(element->start_tag, element->end_tag, "t");
  if (!preserves_space(start)) {
    // Writing the text back marks its white space preserved; where the text
    // has white space at its edges, that would change what readers show.
    std::string_view content = element->content;
    if (!content.empty() && (is_xml_space(content.front()) || is_xml_space(content.back()))) {
      return refuse();
    }
    if (auto marked = mark_space_preserved(start)) {
      start = std::move(*marked);
    } else {
      return refuse();
    }
  }
  if (!decodes_faithfully(element->content)) return refuse();
  run.text_start_tag = std::move(start);
  run.text_end_tag = std::move(end);
  run.text = decode_references(element->content);
  return Unit{};
}

DocResult<RunParts> decompose_run(std::string_view xml) {
  auto element = read_element(xml);
  if (!element || element->local_name != "r" || !prefix_is_w(xml)) return refuse();
  // Starting from the empty run means a run without w:t still ends up with usable text tags and an
  // empty text.
  RunParts run = empty_run();
  std::tie(run.start_tag, run.end_tag) = open_element_tags(element->start_tag, element->end_tag, "r");
  auto children = split_all_children(element->content);
  if (!children) return refuse();
  // Only the first w:t is taken. RunParts has room for one text, and a second would overwrite the
  // first.
  bool seen_text = false;
  for (const ChildElement& child : *children) {
    if (child.name == "rPr" && prefix_is_w(child.xml)) {
      run.run_properties = std::string(child.xml);
    } else if (child.name == "t" && !seen_text) {
      seen_text = true;
      if (auto taken = take_text(child.xml, run); !taken) return make_err(taken.error());
    } else if (neutral_run_child(child)) {
      // A cached layout mark: the next renderer writes its own.
      continue;
    } else {
      return refuse();
    }
  }
  return run;
}

// Names a run by index, plus a position inside that run's text.
struct InsertionPoint {
  std::size_t run = 0;
  std::size_t position = 0;  // in scalar values within the run's text
};

// With runs "ab" and "cd", offset 3 passes the first run (end 2) and gives run 1, position 1;
// offset 4 gives run 1, position 2, the end of the paragraph. Offset 2 is the border and gives run
// 1, position 0 if the properties match. Properties are compared as written, so a different
// spelling of the same formatting counts as different.
std::optional<InsertionPoint> find_insertion_point(const std::vector<RunParts>& runs,
                                                   std::uint64_t offset) {
  std::uint64_t total = 0;
  for (const RunParts& run : runs) total += count_code_points(run.text);
  if (offset > total) return std::nullopt;
  // The start of the paragraph has no run before it, so no border check applies. Run 0 must exist,
  // which decompose_paragraph ensures.
  if (offset == 0) return InsertionPoint{0, 0};
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::uint64_t end = before + count_code_points(runs[i].text);
    if (end > offset) return InsertionPoint{i, static_cast<std::size_t>(offset - before)};
    if (end == offset) {
      if (i + 1 == runs.size()) return InsertionPoint{i, static_cast<std::size_t>(offset - before)};
      // On the border of two runs the text goes to the start of the next
      // one only when both are formatted alike; otherwise it is not guessed.
      if (runs[i].run_properties != runs[i + 1].run_properties) return std::nullopt;
      return InsertionPoint{i + 1, 0};
    }
    before = end;
  }
  return std::nullopt;
}

// Returns at least one line, and a final line feed yields an empty last one: "a\nb" gives "a" and
// "b", "a\n" gives "a" and "", and "" gives one empty line. insert_text relies on this for front()
// and back().
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

}  // namespace

std::pair<std::string, std::string> open_element_tags(std::string_view start_tag,
                                                      std::string_view end_tag,
                                                      std::string_view local) {
  // Tags that already have an end tag, or are not self-closing, pass through unchanged, so calling
  // this again on opened tags does no harm.
  bool self_closing = start_tag.size() >= 2 && start_tag.substr(start_tag.size() - 2) == "/>";
  if (!end_tag.empty() || !self_closing) return {std::string(start_tag), std::string(end_tag)};
  std::string opened = std::string(start_tag.substr(0, start_tag.size() - 2)) + ">";
  auto prefix = name_prefix(start_tag);
  std::string closing;
  // The closing tag must repeat the prefix of the start tag to stay well formed; "w" is used only
  // when no prefix could be read.
  if (!prefix) {
    closing = "</w:" + std::string(local) + ">";
  } else if (prefix->empty()) {
    closing = "</" + std::string(local) + ">";
  } else {
    closing = "</" + std::string(*prefix) + ":" + std::string(local) + ">";
  }
  return {std::move(opened), std::move(closing)};
}

// Copies the tag name, then walks the attributes and copies those not listed: <w:p w:rsidR="1"
// w:x="2"> becomes <w:p w:x="2">. Names are compared without their prefix.
std::string strip_identity_attributes(std::string_view start_tag) {
  constexpr std::array<std::string_view, 9> kIdentity = {
      "cid", "rsidR", "rsidP", "paraId", "textId", "rsidRPr", "rsidDel", "rsidSect", "rsidRDefault"};
  std::string_view tag = trim_unicode_white_space(start_tag);
  std::size_t pos = 0;
  while (pos < tag.size() && !is_xml_space(tag[pos]) && tag[pos] != '/' && tag[pos] != '>') ++pos;
  std::string out(tag.substr(0, pos));
  for (;;) {
    while (pos < tag.size() && is_xml_space(tag[pos])) ++pos;
    if (pos >= tag.size() || tag[pos] == '/' || tag[pos] == '>') break;
    std::size_t equals = tag.find('=', pos);
    std::size_t quote = equals == std::string_view::npos ? equals : tag.find_first_of("\"'", equals);
    // The value ends at the same kind of quote that opened it, so the other kind may appear
    // inside.
    std::size_t close = quote == std::string_view::npos ? quote : tag.find(tag[quote], quote + 1);
    if (close == std::string_view::npos) {
      // Not an attribute this reader understands: keep the rest as written.
      out += " ";
      out.append(tag.substr(pos));
      return out;
    }
    std::string_view name = tag.substr(pos, equals - pos);
    while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
    bool identity = std::find(kIdentity.begin(), kIdentity.end(), local_name(name)) != kIdentity.end();
    if (!identity) {
      out += " ";
      out += name;
      out += "=";
      out.append(tag.substr(quote, close + 1 - quote));
    }
    pos = close + 1;
  }
  // What remains is the end of the tag, ">" or "/>", so a self-closing tag stays self-closing.
  out.append(tag.substr(pos));
  return out;
}

DocResult<ParagraphParts> decompose_paragraph(std::string_view paragraph_xml) {
  auto element = read_element(paragraph_xml);
  if (!element || element->local_name != "p" || !prefix_is_w(paragraph_xml)) return refuse();
  ParagraphParts parts;
  std::tie(parts.start_tag, parts.end_tag) =
      open_element_tags(element->start_tag, element->end_tag, "p");
  auto children = split_all_children(element->content);
  if (!children) return refuse();
  std::vector<bool> neutral = neutral_paragraph_children(*children);
  // Collects kept markers until the next run claims them; those left over after the last run
  // become the trailing markers.
  std::string pending_markers;
  for (std::size_t i = 0; i < children->size(); ++i) {
    const ChildElement& child = (*children)[i];
    if (neutral[i]) {
      // Proofing marks are the last checker's cache and go stale with the
      // text; the return-to-last-edit bookmark is the user's and stays.
      if (kept_marker(child)) pending_markers += child.xml;
      continue;
    }
    if (child.name == "pPr" && prefix_is_w(child.xml)) {
      parts.paragraph_properties = std::string(child.xml);
    } else if (child.name == "r") {
      auto run = decompose_run(child.xml);
      if (!run) return make_err(run.error());
      run->markers_before = std::move(pending_markers);
      // A moved-from string has an unspecified value, so it is cleared before collecting for the
      // next run.
      pending_markers.clear();
      parts.runs.push_back(std::move(run).value());
    } else {
      return refuse();
    }
  }
  if (parts.runs.empty()) parts.runs.push_back(empty_run());
  parts.trailing_markers = std::move(pending_markers);
  return parts;
}

ProjectedBlock render_paragraph(const ParagraphParts& parts) {
  auto [start, end] = open_element_tags(parts.start_tag, parts.end_tag, "p");
  std::string xml = start;
  std::string text;
  if (parts.paragraph_properties) xml += *parts.paragraph_properties;
  for (const RunParts& run : parts.runs) {
    auto [run_start, run_end] = open_element_tags(run.start_tag, run.end_tag, "r");
    xml += run.markers_before;
    xml += run_start;
    if (run.run_properties) xml += *run.run_properties;
    xml += run.text_start_tag;
    // Reverses the decoding done in take_text: a text "a&b" is written as "a&amp;b" in the markup,
    // while the block's plain text keeps "a&b".
    xml += escape_text(run.text);
    xml += run.text_end_tag;
    xml += run_end;
    text += run.text;
  }
  xml += parts.trailing_markers;
  xml += end;
  return ProjectedBlock::paragraph(std::move(xml), std::move(text), true);
}

DocStatus insert_text(ParagraphProjection& projection, std::uint64_t paragraph_index,
                      std::uint64_t offset, std::string_view text) {
  // Comes before the lookup, so the index counts the blocks as this call leaves them.
  ensure_paragraph(projection);
  std::optional<std::size_t> target;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < projection.blocks.size(); ++i) {
    if (!projection.blocks[i].is_paragraph()) continue;
    // Only paragraph blocks are counted. If the second of three blocks is not a paragraph, index 1
    // means the third block.
    if (count++ == paragraph_index) {
      target = i;
      break;
    }
  }
  if (!target || !projection.blocks[*target].editable) return refuse();
  auto parts = decompose_paragraph(projection.blocks[*target].xml);
  if (!parts) return make_err(parts.error());
  auto point = find_insertion_point(parts->runs, offset);
  if (!point) return refuse();
  // split_lines breaks at '\n' only, so other line breaks have to be normalized before it runs.
  std::string inserted = normalize_line_breaks(text);
  if (!is_valid_utf8(inserted) || has_forbidden_xml_char(inserted)) return refuse();

  RunParts& run = parts->runs[point->run];
  // The position counts scalar values but substr needs bytes; cutting at the raw number could
  // split a multi-byte character.
  std::size_t split = byte_offset_of_scalar(run.text, point->position);
  std::string before = run.text.substr(0, split);
  std::string after = run.text.substr(split);
  std::vector<std::string> lines = split_lines(inserted);
  auto& blocks = projection.blocks;
  auto at = blocks.begin() + static_cast<std::ptrdiff_t>(*target);
  if (lines.size() == 1) {
    // run refers into parts, so rendering parts picks up the new text.
    run.text = before + inserted + after;
    *at = render_paragraph(*parts);
    return Unit{};
  }

  std::string stripped_start = strip_identity_attributes(parts->start_tag);
  // The template for the paragraphs after the first. It keeps the run's formatting but neither its
  // identifiers nor its markers, since the first paragraph keeps both and they would otherwise
  // appear twice.
  RunParts copy = run;
  copy.start_tag = strip_identity_attributes(run.start_tag);
  copy.markers_before.clear();
  std::vector<ProjectedBlock> made;

  // A bookmark's start and end must not land in different paragraphs, so
  // every marker after the split goes to the end of the first one.
  ParagraphParts first{parts->start_tag, parts->end_tag, parts->paragraph_properties, {}, {}};
  first.runs.assign(parts->runs.begin(), parts->runs.begin() + static_cast<std::ptrdiff_t>(point->run));
  RunParts first_run = run;
  first_run.text = before + lines.front();
  first.runs.push_back(std::move(first_run));
  // Runs after the split move to the last paragraph with their start tags untouched: they are not
  // duplicated, so their identifiers stay single.
  std::vector<RunParts> later(parts->runs.begin() + static_cast<std::ptrdiff_t>(point->run) + 1, parts->runs.end());
  for (RunParts& moved : later) {
    first.trailing_markers += moved.markers_before;
    moved.markers_before.clear();
  }
  first.trailing_markers += parts->trailing_markers;
  made.push_back(render_paragraph(first));

  // Handles only the lines between the first and the last; with two lines the loop does nothing.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    ParagraphParts middle{stripped_start, parts->end_tag, parts->paragraph_properties, {copy}, {}};
    middle.runs.front().text = lines[i];
    made.push_back(render_paragraph(middle));
  }

  ParagraphParts last{stripped_start, parts->end_tag, parts->paragraph_properties, {copy}, {}};
  // Inserting "X\nY" into "Hello" at offset 2 gives "HeX" in the first paragraph and "Yllo" here,
  // followed by the later runs.
  last.runs.front().text = lines.back() + after;
  last.runs.insert(last.runs.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
  made.push_back(render_paragraph(last));

  // Erasing and inserting invalidate iterators, so the one returned by erase marks where the new
  // paragraphs go, in the old block's place.
  at = blocks.erase(at);
  blocks.insert(at, std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
  return Unit{};
}

}  // namespace ombrix::documents
