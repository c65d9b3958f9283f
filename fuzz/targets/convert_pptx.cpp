// The knowledge PPTX converter, over a presentation package or over the
// part of its one slide.
#include <cstddef>
#include <cstdint>

#include "convert_office.h"
#include "knowledge/ingest/convert/formats.h"

namespace {
// Converts each input to Markdown as a PPTX package. A bare input becomes the slide part, and the
// constants supply the chain that leads to it: root relationships, presentation, presentation
// relationships, slide. A break in that chain would leave the input in the package without any
// reference to it.
constexpr std::string_view kRootRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
    R"(Target="ppt/presentation.xml"/></Relationships>)";
// The slide list refers to rId1, which is looked up in the presentation's own relationships and
// not in the root ones, although both use that id.
constexpr std::string_view kPresentation =
    R"(<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<p:sldIdLst><p:sldId id="256" r:id="rId1"/></p:sldIdLst></p:presentation>)";
// The target is relative to ppt/ and must match the entry name ppt/slides/slide1.xml below.
constexpr std::string_view kPresentationRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" )"
    R"(Target="slides/slide1.xml"/></Relationships>)";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // An input without the "PK" start is stored as the slide unchanged, so it need not be valid XML.
  const std::string bytes = input.starts_with("PK") ? std::string(input)
                                                    : fuzz_convert::package_of({{"_rels/.rels", kRootRels},
                                                                                {"ppt/presentation.xml", kPresentation},
                                                                                {"ppt/_rels/presentation.xml.rels", kPresentationRels},
                                                                                {"ppt/slides/slide1.xml", input}});
  (void)ombrix::knowledge::convert::pptx_markdown(bytes, fuzz_convert::limits());
  return 0;
}
