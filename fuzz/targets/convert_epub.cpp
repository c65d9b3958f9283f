// The knowledge EPUB converter, over a book package or over a chapter that
// its spine refers to twice, once by fragment.
#include <cstddef>
#include <cstdint>

#include "convert_office.h"
#include "knowledge/ingest/convert/formats.h"

namespace {
// Converts each input to Markdown as an EPUB, wrapping anything that does not start like a ZIP
// file as the first chapter of a fixed two-chapter book.
constexpr std::string_view kContainer =
    R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)";
// The hrefs are relative to OEBPS/, where this file lies. The spine runs c1, c2, c1b, so the
// input's second appearance, at fragment part2, comes after another chapter and not directly after
// its first.
constexpr std::string_view kPackage =
    R"(<package><manifest><item id="c1" href="c1.xhtml"/><item id="c1b" href="c1.xhtml#part2"/>)"
    R"(<item id="c2" href="c2.xhtml"/></manifest>)"
    R"(<spine><itemref idref="c1"/><itemref idref="c2"/><itemref idref="c1b"/></spine></package>)";
// Well-formed and constant, so the book has a readable chapter even when the input is broken.
constexpr std::string_view kSecondChapter = "<html><body><h1>Two</h1><p>Second.</p></body></html>";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string bytes = input.starts_with("PK") ? std::string(input)
                                                    : fuzz_convert::package_of({{"META-INF/container.xml", kContainer},
                                                                                {"OEBPS/content.opf", kPackage},
                                                                                {"OEBPS/c1.xhtml", input},
                                                                                {"OEBPS/c2.xhtml", kSecondChapter}});
  (void)ombrix::knowledge::convert::epub_markdown(bytes, fuzz_convert::limits());
  return 0;
}
