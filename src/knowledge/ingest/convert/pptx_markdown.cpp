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
      if (attribute.name.find(':') != std::string_view::npos && ooxml::local_name_of(attribute.name) == "id") {
        ids.emplace_back(attribute.value);
        return;
      }
    }
  }
  std::vector<std::string> ids;  // relationship ids
};

// One line per text paragraph (a:p) of the slide, in document order.
class SlideTextCollector final : public ooxml::XmlHandler {
 public:
  bool wants_text() const override { return true; }
  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes) override {
    if (path.current() == "p" && path.depth() >= 2 && path.from_end(1) == "txBody") current_.clear();
    if (path.current() == "br") current_ += '\n';
  }
  void on_text(const ooxml::ElementPath& path, std::string_view text) override {
    if (path.current() == "t" && path.depth() >= 2 && path.from_end(1) == "r") current_.append(text);
    if (path.current() == "t" && path.depth() >= 2 && path.from_end(1) == "fld") current_.append(text);
  }
  void on_end(const ooxml::ElementPath& path) override {
    if (path.current() == "p" && path.depth() >= 2 && path.from_end(1) == "txBody") {
      if (!current_.empty()) lines.push_back(std::move(current_));
      current_.clear();
    }
  }
  std::vector<std::string> lines;

 private:
  std::string current_;
};

}  // namespace

Result<std::string, std::string> pptx_markdown(std::string_view bytes, const ConverterLimits& limits) {
  auto package = PackageReader::open(bytes, limits);
  if (!package) return make_err(std::move(package).error());
  auto main_part = package->relationship_of_type("", "/officeDocument");
  if (!main_part) return make_err(std::move(main_part).error());
  const std::string presentation_name = main_part->value_or("ppt/presentation.xml");
  auto presentation = package->read(presentation_name);
  if (!presentation) return make_err(std::move(presentation).error());
  if (!*presentation) return make_err("the package has no presentation part");
  SlideOrderCollector order;
  if (auto read = ooxml::read_xml_stream(**presentation, order); !read) {
    return make_err("the presentation part is malformed: " + read.error());
  }
  if (order.ids.size() > limits.max_slides) return make_err("the presentation has more slides than the conversion limit");
  auto related = package->relationships(presentation_name);
  if (!related) return make_err(std::move(related).error());

  std::string markdown;
  std::size_t number = 0;
  for (const std::string& id : order.ids) {
    auto target = related->find(id);
    if (target == related->end()) continue;
    auto slide = package->read(target->second);
    if (!slide) return make_err(std::move(slide).error());
    if (!*slide) continue;
    SlideTextCollector texts;
    if (auto read = ooxml::read_xml_stream(**slide, texts); !read) {
      return make_err("slide " + std::to_string(number + 1) + " is malformed: " + read.error());
    }
    if (!markdown.empty()) markdown += "\n\n";
    markdown += "## Slide " + std::to_string(++number);
    for (const std::string& line : texts.lines) markdown += "\n\n" + line;
    if (markdown.size() > limits.max_text_bytes) return make_err(std::string("presentation text exceeds the conversion limit"));
  }
  return markdown;
}

}  // namespace ombrix::knowledge::convert
