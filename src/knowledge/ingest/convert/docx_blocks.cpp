/*
 * Reads a DOCX package into a sequence of headings, paragraphs, lists and tables. The notes,
 * styles and numbering parts are read before the main part, because BodyCollector looks them up
 * while it streams the body. It gathers one paragraph at a time and decides on its closing tag
 * whether it is cell text, a heading, a list item or plain text. List items wait until another
 * kind of block arrives, so finish() has to follow the stream to release the last list. The text
 * count carries on from the notes into the body, so one limit covers both.
 */
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "core/utf8.h"
#include "knowledge/ingest/convert/formats.h"
#include "knowledge/ingest/convert/package_reader.h"
#include "ooxml/xml_reading.h"

namespace ombrix::knowledge::convert {
namespace {

// What one style states itself. An empty optional means the style is silent, and the lookup
// functions below then go on to the style named in based_on.
struct ParagraphStyle {
  std::optional<std::uint32_t> outline_level;  // 0-based, as written
  std::optional<std::string> based_on;
  std::string name;
  std::optional<std::uint32_t> num_id;
};

// Collects paragraph styles by id. While a style of another type, or one without an id, is open,
// current_ stays empty and its children are ignored.
class StyleCollector final : public ooxml::XmlHandler {
 public:
  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    const auto name = path.current();
    if (name == "style") {
      current_.reset();
      if (ooxml::read_attribute(attributes, "type").value_or("paragraph") != "paragraph") return;
      if (auto id = ooxml::read_attribute(attributes, "styleId")) current_ = *id;
      return;
    }
    if (!current_) return;
    // The entry is created by the first child element, so a style without children is not in the
    // map and is later treated like an unknown id.
    ParagraphStyle& style = styles[*current_];
    if (path.ends_with({"style", "name"})) {
      style.name = ooxml::read_attribute(attributes, "val").value_or("");
    } else if (path.ends_with({"style", "basedOn"})) {
      style.based_on = ooxml::read_attribute(attributes, "val");
    } else if (path.ends_with({"pPr", "outlineLvl"})) {
      style.outline_level = ooxml::read_u32_attribute(attributes, "val");
    } else if (path.ends_with({"numPr", "numId"})) {
      style.num_id = ooxml::read_u32_attribute(attributes, "val");
    }
  }
  void on_end(const ooxml::ElementPath& path) override {
    if (path.current() == "style") current_.reset();
  }

  std::map<std::string, ParagraphStyle> styles;

 private:
  std::optional<std::string> current_;
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Heading level (1-based) of a style, following basedOn a few steps.
std::optional<std::uint32_t> style_heading_level(const std::map<std::string, ParagraphStyle>& styles,
                                                 const std::string& id) {
  std::string current = id;
  // The bound ends the walk when basedOn links form a cycle; the style then counts as no heading.
  for (int step = 0; step < 16; ++step) {
    auto found = styles.find(current);
    if (found == styles.end()) return std::nullopt;
    const ParagraphStyle& style = found->second;
    // Values 0 to 8 become levels 1 to 9. A value of 9 or more does not end the search: the
    // style's name is tried next, then its parent.
    if (style.outline_level && *style.outline_level < 9) return *style.outline_level + 1;
    const std::string name = ascii_lower(style.name);
    if (name == "title") return 1;
    // Nine characters means one digit after "heading ": "Heading 3" gives 3, while "Heading 10"
    // has ten characters and does not match.
    if (name.starts_with("heading ") && name.size() == 9 && name[8] >= '1' && name[8] <= '9') {
      return static_cast<std::uint32_t>(name[8] - '0');
    }
    if (!style.based_on) return std::nullopt;
    current = *style.based_on;
  }
  return std::nullopt;
}

// The numbering instance a style gives its paragraphs, following basedOn.
std::optional<std::uint32_t> style_num_id(const std::map<std::string, ParagraphStyle>& styles, const std::string& id) {
  std::string current = id;
  for (int step = 0; step < 16; ++step) {
    auto found = styles.find(current);
    if (found == styles.end()) return std::nullopt;
    // A 0 is returned like any other id, so a style can cancel the numbering of the style it is
    // based on; finish_paragraph takes 0 as no list.
    if (found->second.num_id) return found->second.num_id;
    if (!found->second.based_on) return std::nullopt;
    current = *found->second.based_on;
  }
  return std::nullopt;
}

// Which numbering instances count (ordered) and which show bullets.
class NumberingCollector final : public ooxml::XmlHandler {
 public:
  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    const auto name = path.current();
    // The parser reports one element at a time, so the ids of the definition and level are
    // remembered for the numFmt that follows inside them.
    if (name == "abstractNum") abstract_ = ooxml::read_u32_attribute(attributes, "abstractNumId");
    if (name == "lvl") level_ = ooxml::read_u32_attribute(attributes, "ilvl");
    if (name == "numFmt" && abstract_ && level_ && path.ends_with({"lvl", "numFmt"})) {
      bullet_levels[{*abstract_, *level_}] = ooxml::read_attribute(attributes, "val").value_or("") == "bullet";
    }
    if (name == "num") num_ = ooxml::read_u32_attribute(attributes, "numId");
    // The name abstractNumId is also that of an attribute on abstractNum; here it is the child
    // element by which a num instance points to its definition.
    if (name == "abstractNumId" && num_ && path.ends_with({"num", "abstractNumId"})) {
      if (auto id = ooxml::read_u32_attribute(attributes, "val")) abstract_of_num[*num_] = *id;
    }
  }

  // Resolves the instance to its definition, then looks up the level. Whatever is not known counts
  // as a bullet, so a missing or damaged numbering part yields "- " and not invented numbers. If
  // instance 5 points to definition 2, whose level 0 is "decimal", is_bullet(5, 0) is false.
  bool is_bullet(std::uint32_t num_id, std::uint32_t level) const {
    auto abstract = abstract_of_num.find(num_id);
    if (abstract == abstract_of_num.end()) return true;
    auto found = bullet_levels.find({abstract->second, level});
    return found == bullet_levels.end() || found->second;
  }

  std::map<std::pair<std::uint32_t, std::uint32_t>, bool> bullet_levels;
  std::map<std::uint32_t, std::uint32_t> abstract_of_num;

 private:
  std::optional<std::uint32_t> abstract_, level_, num_;
};

// The values index the arrays cited_ and note_numbers_ in BodyCollector, which have three slots; a
// further kind needs a larger size there.
enum class NoteKind : std::uint8_t { Footnote, Endnote, Comment };

// The footnotes, endnotes or comments of one part, by id: the text of their
// paragraphs, one line each, and a comment's author.
class NoteCollector final : public ooxml::XmlHandler {
 public:
  // text_bytes is a reference to the caller's counter, so footnotes, endnotes and comments add up
  // to one total instead of each getting the full limit.
  NoteCollector(std::string_view element, const ConverterLimits& limits, std::size_t& text_bytes)
      : element_(element), limits_(limits), text_bytes_(text_bytes) {}
  bool wants_text() const override { return true; }
  bool should_stop() const override { return text_bytes_ > limits_.max_text_bytes; }
  std::string stop_reason() const override { return "document text exceeds the conversion limit"; }

  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    // Depth 2 is a direct child of the part's root, so an element of the same name deeper down
    // neither opens nor closes a note.
    if (path.depth() == 2 && path.current() == element_) {
      current_ = ooxml::read_attribute(attributes, "id");
      if (current_) {
        Note& note = notes[*current_];
        note.author = ooxml::read_attribute(attributes, "author").value_or("");
      }
    } else if (current_ && path.current() == "p" && !notes[*current_].text.empty()) {
      // The break goes in front of a paragraph and only when there is text already, so a note does
      // not begin with an empty line.
      notes[*current_].text += '\n';
    } else if (current_ && path.current() == "tab" && path.ends_with({"r", "tab"})) {
      notes[*current_].text += '\t';
    }
  }
  void on_text(const ooxml::ElementPath& path, std::string_view text) override {
    // Text counts only in a t directly inside a run. Word keeps deleted text in delText and field
    // codes in instrText, so both are left out.
    if (!current_ || path.current() != "t" || path.depth() < 2 || path.from_end(1) != "r") return;
    notes[*current_].text.append(text);
    text_bytes_ += text.size();
  }
  void on_end(const ooxml::ElementPath& path) override {
    if (path.depth() == 2 && path.current() == element_) current_.reset();
  }

  struct Note {
    std::string text;
    std::string author;
  };
  std::map<std::string, Note> notes;

 private:
  std::string_view element_;
  const ConverterLimits& limits_;
  std::size_t& text_bytes_;
  std::optional<std::string> current_;
};

struct DocumentNotes {
  std::map<std::string, NoteCollector::Note> footnotes, endnotes, comments;
};

// What is known of a paragraph while it is open. Nothing is decided from it until
// finish_paragraph, when its text, notes and properties are complete.
struct ParagraphState {
  std::string text;
  std::vector<std::string> notes;  // rendered notes cited in the paragraph, in citing order
  std::string style_id;
  std::optional<std::uint32_t> outline_level;
  std::optional<std::uint32_t> num_id;
  std::uint32_t list_level = 0;
};

class BodyCollector final : public ooxml::XmlHandler {
 public:
  BodyCollector(const std::map<std::string, ParagraphStyle>& styles, const NumberingCollector& numbering,
                const DocumentNotes& notes, const ConverterLimits& limits, std::size_t text_bytes)
      : styles_(styles), numbering_(numbering), notes_(notes), limits_(limits), text_bytes_(text_bytes) {}

  bool wants_text() const override { return true; }
  bool should_stop() const override { return text_bytes_ > limits_.max_text_bytes || table_cells_ > limits_.max_cells; }
  std::string stop_reason() const override {
    return table_cells_ > limits_.max_cells ? "document tables exceed the conversion limit"
                                            : "document text exceeds the conversion limit";
  }
  // The bound that stopped the reader, if one did.
  std::optional<RefusalKind> stopped_at() const {
    // Tested in the same order as in stop_reason, so that message and refusal kind name the same
    // bound when both are passed.
    if (table_cells_ > limits_.max_cells) return RefusalKind::TooManyTableCells;
    if (text_bytes_ > limits_.max_text_bytes) return RefusalKind::TooMuchText;
    return std::nullopt;
  }

  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    const auto name = path.current();
    // Word writes a text box twice: as drawing and as VML fallback.
    if (name == "Fallback" || fallback_depth_ > 0) {
      // Counts each open element from Fallback inwards, itself included, and on_end takes one off
      // for each close. With Fallback, pict and p open the count is 3, and it is back at 0 just
      // when Fallback closes.
      ++fallback_depth_;
      return;
    }
    if (name == "tbl") {
      // A nested table only raises the depth. Its rows and cells open nothing, so its paragraphs
      // land in the cell of the outer table that is being filled.
      if (++table_depth_ == 1) table_ = TableBlock{};
      return;
    }
    if (table_depth_ == 1 && name == "tr") table_.rows.emplace_back();
    if (table_depth_ == 1 && name == "tc" && !table_.rows.empty()) {
      table_.rows.back().emplace_back();
      ++table_cells_;
    }
    if (name == "p") {
      // A paragraph inside another (in a text box) is read on its own; the
      // outer one goes on after it.
      if (paragraph_) outer_paragraphs_.push_back(std::move(*paragraph_));
      paragraph_ = ParagraphState{};
      return;
    }
    if (!paragraph_) return;
    if (name == "pStyle" && path.ends_with({"pPr", "pStyle"})) {
      paragraph_->style_id = ooxml::read_attribute(attributes, "val").value_or("");
    } else if (name == "outlineLvl" && path.ends_with({"pPr", "outlineLvl"})) {
      paragraph_->outline_level = ooxml::read_u32_attribute(attributes, "val");
    } else if (name == "numId" && path.ends_with({"numPr", "numId"})) {
      paragraph_->num_id = ooxml::read_u32_attribute(attributes, "val");
    } else if (name == "ilvl" && path.ends_with({"numPr", "ilvl"})) {
      paragraph_->list_level = ooxml::read_u32_attribute(attributes, "val").value_or(0);
    } else if (name == "footnoteReference" || name == "endnoteReference" || name == "commentReference") {
      // The note is rendered now but kept apart from the text, so a reference in the middle of a
      // sentence does not split it.
      if (path.ends_with({"r", name})) cite(name, ooxml::read_attribute(attributes, "id").value_or(""));
    } else if ((name == "tab" && path.ends_with({"r", "tab"}))) {
      append("\t");
    } else if (name == "cr" && path.ends_with({"r", name})) {
      append("\n");
    } else if (name == "br" && path.ends_with({"r", name})) {
      // Page and column breaks end nothing in the text.
      if (ooxml::read_attribute(attributes, "type").value_or("textWrapping") == "textWrapping") append("\n");
    }
  }

  void on_text(const ooxml::ElementPath& path, std::string_view text) override {
    if (fallback_depth_ == 0 && paragraph_ && path.current() == "t" && path.depth() >= 2 && path.from_end(1) == "r") append(text);
  }

  void on_end(const ooxml::ElementPath& path) override {
    const auto name = path.current();
    if (fallback_depth_ > 0) {
      --fallback_depth_;
      return;
    }
    if (name == "p" && paragraph_) {
      finish_paragraph();
      // The outer paragraph resumes with the text and properties it had. As the inner one finishes
      // first, a text box's block comes before that of the paragraph holding it.
      if (!outer_paragraphs_.empty()) {
        paragraph_ = std::move(outer_paragraphs_.back());
        outer_paragraphs_.pop_back();
      }
    } else if (name == "tbl" && table_depth_ > 0 && --table_depth_ == 0) {
      // List items from before the table may still be waiting and have to go out first to keep the
      // document's order.
      flush_list();
      if (!table_.rows.empty()) blocks.push_back(DocBlock{std::move(table_)});
      table_ = TableBlock{};
    }
  }

  // Call once the stream has ended; a list at the very end of the document has no later block to
  // push it out.
  void finish() { flush_list(); }

  std::vector<DocBlock> blocks;

 private:
  // Needs an open paragraph; both callers check paragraph_ first.
  void append(std::string_view text) {
    paragraph_->text.append(text);
    text_bytes_ += text.size();
  }

  // A note's text goes with the paragraph that cites it, after the
  // paragraph's own text, so it is found with its context and located at
  // that paragraph; each note is read once, at its first citation.
  void cite(std::string_view element, const std::string& id) {
    const bool footnote = element == "footnoteReference", endnote = element == "endnoteReference";
    const auto& notes = footnote ? notes_.footnotes : endnote ? notes_.endnotes : notes_.comments;
    const auto found = notes.find(id);
    // An unknown or empty note returns before it is marked or numbered, so it leaves no gap in the
    // numbering.
    if (found == notes.end() || found->second.text.empty()) return;
    const auto kind = footnote ? NoteKind::Footnote : endnote ? NoteKind::Endnote : NoteKind::Comment;
    // A repeated citation ends here, before a number is taken. Footnotes cited as ids 7, 3, 7
    // become "Footnote 1" and "Footnote 2", and the third citation adds nothing.
    if (!cited_[static_cast<std::size_t>(kind)].insert(id).second) return;
    std::string label;
    if (kind == NoteKind::Comment) {
      label = found->second.author.empty() ? "Comment" : "Comment by " + found->second.author;
    } else {
      label = (footnote ? "Footnote " : "Endnote ") + std::to_string(++note_numbers_[static_cast<std::size_t>(kind)]);
    }
    std::string rendered = "[" + label + ": " + std::string(trim_unicode_white_space(found->second.text)) + "]";
    text_bytes_ += rendered.size();
    paragraph_->notes.push_back(std::move(rendered));
  }

  // Empties the paragraph: its text is moved out and its notes are cleared. "Total" with one note
  // becomes "Total", a newline, then "[Footnote 1: net]"; with no text, the first note starts the
  // result.
  static std::string with_notes(ParagraphState& paragraph) {
    std::string text = std::move(paragraph.text);
    for (auto& note : paragraph.notes) {
      if (!text.empty()) text += '\n';
      text += note;
    }
    paragraph.notes.clear();
    return text;
  }

  void finish_paragraph() {
    // Moving from an optional leaves it engaged, so the reset is what marks that no paragraph is
    // open until on_end restores an outer one.
    ParagraphState paragraph = std::move(*paragraph_);
    paragraph_.reset();
    // This comes before the heading and list tests, so within a table styles and numbering have no
    // effect and a cell holds plain strings. Empty paragraphs, and text before the first cell, are
    // dropped.
    if (table_depth_ > 0) {
      std::string text = with_notes(paragraph);
      if (!table_.rows.empty() && !table_.rows.back().empty() && !text.empty()) {
        table_.rows.back().back().push_back(std::move(text));
      }
      return;
    }
    // An empty paragraph returns before any flush, so it does not split the list around it.
    if (paragraph.text.empty() && paragraph.notes.empty()) return;
    std::optional<std::uint32_t> level;
    // The paragraph's own outline level wins over its style; a value of 9 or more leaves the
    // decision to the style.
    if (paragraph.outline_level && *paragraph.outline_level < 9) level = *paragraph.outline_level + 1;
    if (!level && !paragraph.style_id.empty()) level = style_heading_level(styles_, paragraph.style_id);
    // A paragraph in a heading style that holds nothing but notes is no heading; it goes on below
    // as a list item or plain paragraph.
    if (level && !paragraph.text.empty()) {
      // The heading's text names its section; notes it cites follow it as
      // a paragraph of their own.
      flush_list();
      auto notes = std::move(paragraph.notes);
      blocks.push_back(DocBlock{HeadingBlock{*level, std::move(paragraph.text)}});
      if (!notes.empty()) {
        ParagraphState rest;
        rest.notes = std::move(notes);
        blocks.push_back(DocBlock{ParagraphBlock{with_notes(rest)}});
      }
      return;
    }
    paragraph.text = with_notes(paragraph);
    // The paragraph's own id beats the style's, even when it is 0: with 4 from the style and 0 on
    // the paragraph, the result is plain text.
    const std::uint32_t num_id = paragraph.num_id ? *paragraph.num_id : style_num_id(styles_, paragraph.style_id).value_or(0);
    if (num_id == 0) {
      flush_list();
      blocks.push_back(DocBlock{ParagraphBlock{std::move(paragraph.text)}});
      return;
    }
    std::string marker = "- ";
    if (!numbering_.is_bullet(num_id, paragraph.list_level)) {
      // Deeper levels restart when a shallower item comes.
      auto& counters = counters_[num_id];
      counters.resize(std::max<std::size_t>(counters.size(), paragraph.list_level + 1), 0);
      // Cuts off the counters of deeper levels. With counters {2, 3}, an item at level 0 leaves
      // {2} and is marked "3. "; a level 1 item after it grows them to {3, 0} and is marked "1. ".
      counters.resize(paragraph.list_level + 1);
      // Counters belong to the numbering instance and outlive flush_list, so a list interrupted by
      // a paragraph or table goes on counting.
      marker = std::to_string(++counters[paragraph.list_level]) + ". ";
    }
    // Two spaces for each level, at most 16: level 2 is indented by four.
    std::string indent(2 * std::min<std::uint32_t>(paragraph.list_level, 8), ' ');
    list_.items.push_back({DocBlock{ParagraphBlock{indent + marker + paragraph.text}}});
  }

  void flush_list() {
    // Lets callers flush before a block without checking, since no empty list is ever pushed.
    if (list_.items.empty()) return;
    blocks.push_back(DocBlock{std::move(list_)});
    // The moved-from list is replaced by a fresh one, because the test above relies on items being
    // empty.
    list_ = ListBlock{};
  }

  // These references point to locals of docx_blocks, which have to live as long as the collector.
  const std::map<std::string, ParagraphStyle>& styles_;
  const NumberingCollector& numbering_;
  const DocumentNotes& notes_;
  const ConverterLimits& limits_;
  std::array<std::set<std::string>, 3> cited_;
  std::array<std::uint32_t, 3> note_numbers_{};
  std::optional<ParagraphState> paragraph_;
  std::vector<ParagraphState> outer_paragraphs_;
  std::size_t fallback_depth_ = 0;
  TableBlock table_;
  std::size_t table_depth_ = 0;
  ListBlock list_;
  std::map<std::uint32_t, std::vector<std::uint32_t>> counters_;
  std::size_t text_bytes_;
  std::size_t table_cells_ = 0;
};

}  // namespace

// Fails when the package or main part cannot be read, or when a limit is passed. Related parts
// that are absent or malformed only make the result poorer.
Result<std::vector<DocBlock>, ConvertError> docx_blocks(std::string_view bytes, const ConverterLimits& limits) {
  auto package = PackageReader::open(bytes, limits);
  if (!package) return make_err(std::move(package).error());
  auto main_part = package->relationship_of_type("", "/officeDocument");
  if (!main_part) return make_err(std::move(main_part).error());
  // The usual path is used when the package names no main document.
  const std::string document_name = main_part->value_or("word/document.xml");
  auto document = package->read(document_name);
  if (!document) return make_err(std::move(document).error());
  if (!*document) return make_err(refused(RefusalKind::MissingPart, "the package has no main document part"));

  auto related = package->relationships(document_name);
  if (!related) return make_err(std::move(related).error());
  StyleCollector styles;
  NumberingCollector numbering;
  DocumentNotes notes;
  std::size_t text_bytes = 0;
  const std::pair<std::string_view, std::map<std::string, NoteCollector::Note>*> note_parts[] = {
      {"footnote", &notes.footnotes}, {"endnote", &notes.endnotes}, {"comment", &notes.comments}};
  for (const auto& [unused, target] : *related) {
    for (const auto& [element, into] : note_parts) {
      // Matches by file name: "footnote" looks for a target ending in "/footnotes.xml". A name
      // such as "/commentsExtended.xml" does not match.
      if (!target.ends_with("/" + std::string(element) + "s.xml")) continue;
      auto part = package->read(target);
      if (!part) return make_err(std::move(part).error());
      if (!*part) continue;
      NoteCollector collector(element, limits, text_bytes);
      if (auto read = ooxml::read_xml_stream(**part, collector); !read) {
        // Tells a passed limit from broken XML: the limit refuses the whole document, while broken
        // XML costs this part alone.
        if (collector.should_stop()) {
          return make_err(xml_part_refusal("the " + std::string(element) + "s part", read.error(), RefusalKind::TooMuchText));
        }
        continue;  // a damaged notes part only costs its notes
      }
      // Merged only after the part was read to its end, so a damaged part contributes none of its
      // notes. For an id already present, merge keeps the earlier note.
      into->merge(collector.notes);
    }
  }
  for (const auto& [unused, target] : *related) {
    const bool is_styles = target.ends_with("/styles.xml");
    const bool is_numbering = target.ends_with("/numbering.xml");
    if (!is_styles && !is_numbering) continue;
    auto part = package->read(target);
    if (!part) return make_err(std::move(part).error());
    if (!*part) continue;
    // The collectors are filled directly, so whatever was read before any damage stays in use,
    // unlike with the notes.
    ooxml::XmlHandler& handler = is_styles ? static_cast<ooxml::XmlHandler&>(styles) : numbering;
    // A damaged styles or numbering part only costs headings and numbers.
    (void)ooxml::read_xml_stream(**part, handler);
  }

  BodyCollector body(styles.styles, numbering, notes, limits, text_bytes);
  auto read = ooxml::read_xml_stream(**document, body);
  if (!read) return make_err(xml_part_refusal("the main document part", read.error(), body.stopped_at()));
  body.finish();
  // blocks is a member of a local, which is not moved implicitly on return; without std::move the
  // tree would be copied.
  return std::move(body.blocks);
}

}  // namespace ombrix::knowledge::convert
