/*
 * Pulls the readable text out of chart and diagram XML as a list of lines. Both entry points run
 * through collect, which streams the XML into a collector and returns its lines, or a refusal when
 * the XML cannot be read or the text passes the limit. The chart collector writes each title as it
 * closes but holds series names and categories until chartSpace ends, so these come last, on one
 * line each. The diagram collector writes one line for each paragraph that has text.
 */
#include "knowledge/ingest/convert/drawing_text.h"

#include "knowledge/ingest/convert/package_reader.h"
#include "ooxml/xml_reading.h"

namespace ombrix::knowledge::convert {
namespace {

// Starts at 1, the parent, so an element does not count as its own ancestor.
bool has_ancestor(const ooxml::ElementPath& path, std::string_view name) {
  for (std::size_t k = 1; k < path.depth(); ++k) {
    if (path.from_end(k) == name) return true;
  }
  return false;
}

// A series' categories: c:cat, or c:xVal in scatter and bubble charts.
bool is_category_element(std::string_view name) { return name == "cat" || name == "xVal"; }

bool in_categories(const ooxml::ElementPath& path) { return has_ancestor(path, "cat") || has_ancestor(path, "xVal"); }

bool in_axis(const ooxml::ElementPath& path) {
  return has_ancestor(path, "catAx") || has_ancestor(path, "valAx") || has_ancestor(path, "dateAx") ||
         has_ancestor(path, "serAx");
}

// Empty values are left out together with their separator: "2021", "" and "2023" give "2021,
// 2023".
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& value : values) {
    if (value.empty()) continue;
    if (!out.empty()) out += ", ";
    out += value;
  }
  return out;
}

class ChartCollector final : public ooxml::XmlHandler {
 public:
  explicit ChartCollector(const ConverterLimits& limits) : limits_(limits) {}
  bool wants_text() const override { return true; }
  bool should_stop() const override { return bytes_ > limits_.max_text_bytes; }
  std::string stop_reason() const override { return "chart text exceeds the conversion limit"; }

  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes) override {
    const auto name = path.current();
    if (name == "title") {
      title_.clear();
    } else if (name == "ser") {
      in_series_categories_ = false;
    } else if (is_category_element(name) && path.depth() >= 2 && path.from_end(1) == "ser") {
      // Series in a chart often repeat the same categories, so they are taken from the first
      // series that has some. The choice is made when the element opens, since categories_ is no
      // longer empty after the first label. Two series over Q1 and Q2 give "Q1, Q2" once.
      in_series_categories_ = categories_.empty();
    } else if (name == "p" && has_ancestor(path, "title") && !title_.empty()) {
      // Paragraphs of a title are joined by a space, as each title becomes a single line.
      title_ += ' ';
    }
  }

  void on_text(const ooxml::ElementPath& path, std::string_view text) override {
    const auto name = path.current();
    if (name == "t" && path.depth() >= 2 && path.from_end(1) == "r" && has_ancestor(path, "title")) {
      title_.append(text);
    } else if (name == "v" && has_ancestor(path, "ser")) {
      // A v element holds a series' name, its categories and its data points alike; the ancestors
      // tell them apart.
      if (has_ancestor(path, "tx")) {
        series_.emplace_back(text);
      } else if (in_series_categories_ && in_categories(path)) {
        categories_.emplace_back(text);
      } else {
        // Data point values and the categories of later series end here, neither kept nor counted
        // against the limit.
        return;
      }
    } else {
      return;
    }
    bytes_ += text.size();
  }

  void on_end(const ooxml::ElementPath& path) override {
    const auto name = path.current();
    if (name == "title") {
      // Charts and axes both use a title element, so the enclosing axis decides the label, as in
      // "Axis: Revenue".
      if (!title_.empty()) lines.push_back((in_axis(path) ? "Axis: " : "Chart: ") + title_);
      title_.clear();
    } else if (is_category_element(name)) {
      in_series_categories_ = false;
    } else if (name == "chartSpace") {
      // Written at the end of the root, when all series have been seen; a chart without names or
      // categories gets no such line.
      if (auto names = joined(series_); !names.empty()) lines.push_back("Series: " + names);
      if (auto labels = joined(categories_); !labels.empty()) lines.push_back("Categories: " + labels);
    }
  }

  std::vector<std::string> lines;

 private:
  const ConverterLimits& limits_;
  std::size_t bytes_ = 0;
  std::string title_;
  std::vector<std::string> series_, categories_;
  bool in_series_categories_ = false;
};

// Diagram nodes keep their text as DrawingML paragraphs under dgm:t.
class DiagramCollector final : public ooxml::XmlHandler {
 public:
  explicit DiagramCollector(const ConverterLimits& limits) : limits_(limits) {}
  bool wants_text() const override { return true; }
  bool should_stop() const override { return bytes_ > limits_.max_text_bytes; }
  std::string stop_reason() const override { return "diagram text exceeds the conversion limit"; }

  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes) override {
    // The name t stands both for a node's text body and for the text of a run, so the parent is
    // checked: a paragraph sits under the first, characters in the second.
    if (path.current() == "p" && path.depth() >= 2 && path.from_end(1) == "t") current_.clear();
  }
  void on_text(const ooxml::ElementPath& path, std::string_view text) override {
    if (path.current() != "t" || path.depth() < 2 || path.from_end(1) != "r" || !has_ancestor(path, "pt")) return;
    current_.append(text);
    bytes_ += text.size();
  }
  void on_end(const ooxml::ElementPath& path) override {
    if (path.current() != "p" || path.depth() < 2 || path.from_end(1) != "t") return;
    if (!current_.empty()) lines.push_back(std::move(current_));
    // A moved-from string has an unspecified value, so it is cleared before the next paragraph
    // appends to it.
    current_.clear();
  }

  std::vector<std::string> lines;

 private:
  const ConverterLimits& limits_;
  std::size_t bytes_ = 0;
  std::string current_;
};

// Collector has to be constructible from the limits and offer should_stop and a lines vector,
// besides being an XmlHandler.
template <typename Collector>
Result<std::vector<std::string>, ConvertError> collect(std::string_view xml, const ConverterLimits& limits,
                                                      std::string_view what) {
  Collector collector(limits);
  if (auto read = ooxml::read_xml_stream(xml, collector); !read) {
    // The reader fails both on broken XML and when the collector stops it; should_stop tells
    // which, and only the limit yields TooMuchText.
    const auto stopped = collector.should_stop() ? std::optional(RefusalKind::TooMuchText) : std::nullopt;
    return make_err(xml_part_refusal("a " + std::string(what) + " part", read.error(), stopped));
  }
  return std::move(collector.lines);
}

}  // namespace

Result<std::vector<std::string>, ConvertError> chart_text_lines(std::string_view chart_xml, const ConverterLimits& limits) {
  return collect<ChartCollector>(chart_xml, limits, "chart");
}

Result<std::vector<std::string>, ConvertError> diagram_text_lines(std::string_view data_xml,
                                                                 const ConverterLimits& limits) {
  return collect<DiagramCollector>(data_xml, limits, "diagram");
}

}  // namespace ombrix::knowledge::convert
