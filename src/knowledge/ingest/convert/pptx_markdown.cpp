/*
 * Turns the bytes of a PPTX package into one Markdown string. The presentation part lists the
 * slides' relationship ids in order; each leads to a slide part, which a streaming collector
 * reduces to a title and a list of text, tables and references, and a writer appends these to one
 * growing buffer along with the slide's notes. Layouts and masters are only noted while slides are
 * written, so their fixed text has to come after the last slide. Malformed XML in the presentation
 * part or a slide ends the conversion; in notes, charts, diagrams or layouts it costs only their
 * own text.
 */
#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "knowledge/ingest/convert/drawing_text.h"
#include "knowledge/ingest/convert/formats.h"
#include "knowledge/ingest/convert/package_reader.h"
#include "ooxml/xml_reading.h"

namespace ombrix::knowledge::convert {
namespace {

class SlideOrderCollector final : public ooxml::XmlHandler {
 public:
  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    if (!path.ends_with({"sldIdLst", "sldId"})) return;
    // The slide's own "id" comes first; the relationship is the prefixed one.
    for (const auto& attribute : attributes) {
      // With id="256" and r:id="rId2" only the second name holds a colon, so rId2 is kept whatever
      // prefix the file binds.
      if (attribute.name.find(':') != std::string_view::npos && ooxml::local_name_of(attribute.name) == "id") {
        ids.emplace_back(attribute.value);
        return;
      }
    }
  }
  std::vector<std::string> ids;  // relationship ids
};

// What a slide (or its notes page) shows, in document order: text lines,
// tables already in Markdown, and the relationships of the diagrams and
// charts whose text lives in parts of their own.
struct DiagramRef {
  std::string relationship_id;
};
struct ChartRef {
  std::string relationship_id;
};
using SlideItem = std::variant<std::string, DiagramRef, ChartRef>;

// Gathers one part's text as a state machine over the parser's events. Title and items are never
// reset, so each part needs a collector of its own.
class SlideCollector final : public ooxml::XmlHandler {
 public:
  // Placeholders of these types are left out (the slide image and page
  // furniture of a notes page).
  explicit SlideCollector(std::set<std::string> skipped_placeholders = {}, bool skip_every_placeholder = false)
      : skipped_(std::move(skipped_placeholders)), skip_every_placeholder_(skip_every_placeholder) {}

  bool wants_text() const override { return true; }

  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    const auto name = path.current();
    if (name == "sp") {
      // A shape without a placeholder element must count as plain body text, so both flags start
      // cleared. The placeholder element precedes the text body in a shape, so the flags are
      // settled before its first paragraph ends.
      shape_is_title_ = false;
      shape_skipped_ = false;
    } else if (name == "ph" && path.ends_with({"nvPr", "ph"})) {
      const auto type = ooxml::read_attribute(attributes, "type").value_or("");
      shape_is_title_ = type == "title" || type == "ctrTitle";
      shape_skipped_ = skip_every_placeholder_ || skipped_.contains(std::string(type));
    } else if (name == "tbl") {
      // Only the outermost table builds rows and cells. The text of a table nested in it falls
      // into the outer cell that is open at that point.
      ++table_depth_;
      if (table_depth_ == 1) rows_.clear();
    } else if (name == "tr" && table_depth_ == 1) {
      rows_.emplace_back();
    } else if (name == "tc" && table_depth_ == 1 && !rows_.empty()) {
      rows_.back().emplace_back();
    } else if (name == "p" && path.depth() >= 2 && path.from_end(1) == "txBody") {
      current_.clear();
    } else if (name == "br") {
      // The break survives in body text, but becomes a space in table cells and in the slide's
      // heading, which pass through table_cell_text.
      current_ += '\n';
    } else if (name == "relIds") {
      if (auto data = ooxml::read_attribute(attributes, "dm")) items.push_back(DiagramRef{std::string(*data)});
    } else if (name == "chart" && path.ends_with({"graphicData", "chart"})) {
      if (auto id = ooxml::read_attribute(attributes, "id")) items.push_back(ChartRef{std::string(*id)});
    }
  }

  void on_text(const ooxml::ElementPath& path, std::string_view text) override {
    if (path.current() != "t" || path.depth() < 2) return;
    // Fields count as well as plain runs, so generated text such as a date or slide number is kept
    // unless its placeholder is skipped.
    if (path.from_end(1) == "r" || path.from_end(1) == "fld") current_.append(text);
  }

  void on_end(const ooxml::ElementPath& path) override {
    const auto name = path.current();
    if (name == "p" && path.depth() >= 2 && path.from_end(1) == "txBody") {
      finish_paragraph();
    } else if (name == "tbl" && table_depth_ > 0 && --table_depth_ == 0) {
      if (!rows_.empty()) items.emplace_back(markdown_table(rows_));
      rows_.clear();
    } else if (name == "sp") {
      // A table's frame is not a shape of this kind, so flags left standing would drop the text of
      // a table that follows a skipped shape.
      shape_is_title_ = false;
      shape_skipped_ = false;
    }
  }

  std::optional<std::string> title;
  std::vector<SlideItem> items;

 private:
  // Sends the finished paragraph to one place: the open table cell, the title or the items. The
  // table test comes before the title test, and empty or skipped text goes nowhere.
  void finish_paragraph() {
    std::string text = std::move(current_);
    current_.clear();
    if (text.empty() || shape_skipped_) return;
    if (table_depth_ > 0) {
      if (rows_.empty() || rows_.back().empty()) return;
      std::string& cell = rows_.back().back();
      // Paragraphs of one cell are joined by a space, since a Markdown table row has to stay on
      // one line.
      if (!cell.empty()) cell += ' ';
      cell += text;
    } else if (shape_is_title_) {
      // A title of two paragraphs, "Harbour" and "budget", becomes "Harbour budget". It stays out
      // of the items, so it isn't written twice.
      if (title) {
        *title += ' ' + text;
      } else {
        title = std::move(text);
      }
    } else {
      items.emplace_back(std::move(text));
    }
  }

  std::set<std::string> skipped_;
  bool skip_every_placeholder_ = false;
  bool shape_is_title_ = false;
  bool shape_skipped_ = false;
  std::size_t table_depth_ = 0;
  std::vector<std::vector<std::string>> rows_;
  std::string current_;
};

ConvertError too_much_text() {
  return refused(RefusalKind::TooMuchText, "presentation text exceeds the conversion limit");
}

// Call slide() for each slide in order, then finish() once, then take the markdown. The package
// and limits are held by reference and must outlive the writer.
class PresentationWriter {
 public:
  PresentationWriter(PackageReader& package, const ConverterLimits& limits) : package_(package), limits_(limits) {}

  // "## Slide N" (with the slide's title after a colon), its text lines,
  // tables, diagram and chart text, then its speaker notes.
  // False when the package has no such part.
  Result<bool, ConvertError> slide(const std::string& part, std::size_t number) {
    auto xml = package_.read(part);
    if (!xml) return make_err(std::move(xml).error());
    // Nothing has been appended yet, so the caller can give the same number to the next slide.
    if (!*xml) return false;
    SlideCollector slide;
    if (auto read = ooxml::read_xml_stream(**xml, slide); !read) {
      return make_err(xml_part_refusal("slide " + std::to_string(number), read.error(), {}));
    }
    auto related = package_.relationships(part);
    if (!related) return make_err(std::move(related).error());
    if (!markdown.empty()) markdown += "\n\n";
    markdown += "## Slide " + std::to_string(number);
    // A line break in the title would end the heading early, so it is flattened as in a table
    // cell.
    if (slide.title) markdown += ": " + table_cell_text(*slide.title);
    if (auto written = items(slide.items, *related); !written) return make_err(std::move(written).error());

    auto notes = package_.relationship_of_type(part, "/notesSlide");
    if (!notes) return make_err(std::move(notes).error());
    if (*notes) {
      auto notes_xml = package_.read(**notes);
      if (!notes_xml) return make_err(std::move(notes_xml).error());
      SlideCollector page({"sldImg", "sldNum", "hdr", "ftr", "dt"});
      if (*notes_xml && ooxml::read_xml_stream(**notes_xml, page)) {
        std::string text;
        for (const auto& item : page.items) {
          // Tables in the notes are already strings and are kept; diagram and chart references are
          // passed over.
          if (const auto* line = std::get_if<std::string>(&item)) text += (text.empty() ? "" : "\n") + *line;
        }
        if (page.title) text = *page.title + (text.empty() ? "" : "\n" + text);
        if (!text.empty()) markdown += "\n\nSpeaker notes:\n" + text;
      }
    }
    // The master is reached through the layout, not from the slide itself. A lookup that fails
    // here is ignored, whereas a failed notes lookup ends the conversion.
    if (auto layout = package_.relationship_of_type(part, "/slideLayout"); layout && *layout) {
      note_design(**layout);
      if (auto master = package_.relationship_of_type(**layout, "/slideMaster"); master && *master) note_design(**master);
    }
    // Checked after appending, so the buffer can pass the limit by what this slide added before
    // the refusal. A size equal to the limit is accepted.
    if (markdown.size() > limits_.max_text_bytes) return make_err(too_much_text());
    return true;
  }

  // The fixed text of the layouts and masters the slides use (a footer, a
  // copyright line), shown on every slide of theirs: read once for the
  // whole presentation, their prompt placeholders left out.
  Status<ConvertError> finish() {
    std::vector<std::string> lines;
    std::set<std::string> seen;
    for (const auto& part : designs_) {
      auto xml = package_.read(part);
      if (!xml) return make_err(std::move(xml).error());
      if (!*xml) continue;
      SlideCollector design({}, true);
      if (!ooxml::read_xml_stream(**xml, design)) continue;  // a damaged layout only costs its own text
      for (const auto& item : design.items) {
        const auto* line = std::get_if<std::string>(&item);
        // The set spans all designs, so a footer repeated on a layout and its master appears once,
        // where it is first met.
        if (line && seen.insert(*line).second) lines.push_back(*line);
      }
    }
    if (lines.empty()) return Unit{};
    if (!markdown.empty()) markdown += "\n\n";
    markdown += "## Slide layouts";
    for (const auto& line : lines) markdown += "\n\n" + line;
    if (markdown.size() > limits_.max_text_bytes) return make_err(too_much_text());
    return Unit{};
  }

  std::string markdown;

 private:
  Status<ConvertError> items(const std::vector<SlideItem>& items, const std::map<std::string, std::string>& related) {
    for (const auto& item : items) {
      std::vector<std::string> lines;
      if (const auto* text = std::get_if<std::string>(&item)) {
        markdown += "\n\n" + *text;
        // Plain text skips the size check below; slide() makes that check once the whole slide is
        // written.
        continue;
      }
      const bool chart = std::holds_alternative<ChartRef>(item);
      const std::string& id = chart ? std::get<ChartRef>(item).relationship_id : std::get<DiagramRef>(item).relationship_id;
      const auto target = related.find(id);
      // A reference whose relationship is absent is dropped without failing the slide.
      if (target == related.end()) continue;
      auto xml = package_.read(target->second);
      if (!xml) return make_err(std::move(xml).error());
      if (!*xml) continue;
      auto read = chart ? chart_text_lines(**xml, limits_) : diagram_text_lines(**xml, limits_);
      if (!read) continue;  // a damaged chart or diagram only costs its own text
      // Chart lines become paragraphs and diagram lines become list items.
      for (const auto& line : *read) markdown += (chart ? "\n\n" : "\n\n- ") + line;
      if (markdown.size() > limits_.max_text_bytes) {
        return make_err(too_much_text());
      }
    }
    return Unit{};
  }

  void note_design(const std::string& part) {
    if (std::find(designs_.begin(), designs_.end(), part) == designs_.end()) designs_.push_back(part);
  }

  PackageReader& package_;
  const ConverterLimits& limits_;
  std::vector<std::string> designs_;  // layouts and masters, in first use
};

}  // namespace

// A '|' would open a new column and a line break a new row, so both turn into spaces: "a|b"
// becomes "a b". The length stays the same.
std::string table_cell_text(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '|') c = ' ';
  }
  return text;
}

// The first row always serves as the header, and short rows are padded to the widest one. Rows
// {Item, Cost} and {Pilings} give a header, a separator with two columns, and a last row whose
// second cell is blank. No rows give an empty string.
std::string markdown_table(const std::vector<std::vector<std::string>>& rows) {
  std::size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r) out += '\n';
    out += '|';
    for (std::size_t c = 0; c < columns; ++c) out += " " + (c < rows[r].size() ? table_cell_text(rows[r][c]) : "") + " |";
    if (r == 0) {
      out += "\n|";
      for (std::size_t c = 0; c < columns; ++c) out += " --- |";
    }
  }
  return out;
}

Result<std::string, ConvertError> pptx_markdown(std::string_view bytes, const ConverterLimits& limits) {
  auto package = PackageReader::open(bytes, limits);
  if (!package) return make_err(std::move(package).error());
  auto main_part = package->relationship_of_type("", "/officeDocument");
  if (!main_part) return make_err(std::move(main_part).error());
  const std::string presentation_name = main_part->value_or("ppt/presentation.xml");
  auto presentation = package->read(presentation_name);
  if (!presentation) return make_err(std::move(presentation).error());
  if (!*presentation) return make_err(refused(RefusalKind::MissingPart, "the package has no presentation part"));
  SlideOrderCollector order;
  if (auto read = ooxml::read_xml_stream(**presentation, order); !read) {
    return make_err(xml_part_refusal("the presentation part", read.error(), {}));
  }
  // Counts every listed id, including repeated ones and those that lead nowhere, before any slide
  // is read.
  if (order.ids.size() > limits.max_slides) {
    return make_err(refused(RefusalKind::TooManySlides, "the presentation has more slides than the conversion limit"));
  }
  auto related = package->relationships(presentation_name);
  if (!related) return make_err(std::move(related).error());

  PresentationWriter writer(*package, limits);
  std::size_t number = 0;
  for (const std::string& id : order.ids) {
    auto target = related->find(id);
    if (target == related->end()) continue;
    auto written = writer.slide(target->second, number + 1);
    if (!written) return make_err(std::move(written).error());
    // Numbers follow the slides actually written: if the second of three has no part, the third
    // becomes "Slide 2".
    if (*written) ++number;
  }
  if (auto finished = writer.finish(); !finished) return make_err(std::move(finished).error());
  // A member isn't moved implicitly on return, so without the move the whole text would be copied.
  return std::move(writer.markdown);
}

}  // namespace ombrix::knowledge::convert
