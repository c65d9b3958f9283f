// The knowledge DOCX converter and its paragraph segments, over a document
// package or over the main document part.
#include <cstddef>
#include <cstdint>

#include "convert_office.h"
#include "knowledge/ingest/convert/formats.h"
#include "knowledge/ingest/document_blocks.h"

namespace {
// Turns each input into a DOCX package, converts it to blocks, and runs both consumers of those
// blocks: the segments and the Markdown. The constants form a minimal package around a bare
// document part, linked by relationships. Results are dropped, since only a crash or a sanitizer
// report matters.
constexpr std::string_view kRootRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
    R"(Target="word/document.xml"/></Relationships>)";
// Targets are relative to word/, so they name the two parts added as word/styles.xml and
// word/numbering.xml.
constexpr std::string_view kDocumentRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" )"
    R"(Target="styles.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering" )"
    R"(Target="numbering.xml"/></Relationships>)";
// One heading style at outline level 0, which the input reaches by naming Heading1 in a paragraph.
constexpr std::string_view kStyles =
    R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:style w:styleId="Heading1"><w:name w:val="heading 1"/><w:pPr><w:outlineLvl w:val="0"/></w:pPr></w:style>)"
    R"(</w:styles>)";
// List 1 points to abstract list 0, whose only level is decimal; a paragraph with numId 1 and ilvl
// 0 resolves through both.
constexpr std::string_view kNumbering =
    R"(<w:numbering xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/></w:lvl></w:abstractNum>)"
    R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>)";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrix::knowledge;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // ZIP files start with "PK". Anything else, even an empty input, becomes word/document.xml.
  const std::string bytes = input.starts_with("PK") ? std::string(input)
                                                    : fuzz_convert::package_of({{"_rels/.rels", kRootRels},
                                                                                {"word/_rels/document.xml.rels", kDocumentRels},
                                                                                {"word/styles.xml", kStyles},
                                                                                {"word/numbering.xml", kNumbering},
                                                                                {"word/document.xml", input}});
  auto blocks = convert::docx_blocks(bytes, fuzz_convert::limits());
  // A refused document is an ordinary outcome and ends the run, because there are no blocks to
  // pass on.
  if (!blocks) return 0;
  (void)docx_block_segments(*blocks);
  (void)convert::blocks_to_markdown(*blocks);
  return 0;
}
