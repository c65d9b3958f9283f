// Text that office files keep outside their body (notes, comments, speaker
// notes, tables, SmartArt, charts, text boxes) is read, each piece once and
// located where it is cited or anchored, from files made by real producers.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "knowledge/ingest/convert/builtin_converter.h"
#include "knowledge/ingest/convert/tests/reach_fixtures.h"
#include "knowledge/ingest/document_blocks.h"
#include "test_support/corpus.h"

namespace ombrix::knowledge {
namespace {

namespace fs = std::filesystem;

// The fixture folder is shared by the whole suite, while each test gets a converter of its own.
class ContentReach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new fs::path(testing::reach_fixture_dir()); }
  static void TearDownTestSuite() { delete dir_; }
  // The "complete" entry shows that the producers ran to their end. Without it each test stops
  // here with the folder in its message, before a half-written file can cause a confusing
  // mismatch.
  void SetUp() override { ASSERT_TRUE(fs::exists(*dir_ / "complete")) << "fixture producers failed in " << *dir_; }

  // Binary mode keeps the ZIP bytes unchanged on platforms that translate line ends. A file that
  // can't be opened gives an empty string, so the failure shows up in the caller's assertions.
  static std::string bytes_of(const std::string& name) {
    std::ifstream in(*dir_ / name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  static inline fs::path* dir_ = nullptr;
  std::unique_ptr<DocumentConverter> converter_ = make_builtin_converter();
};

TEST_F(ContentReach, DocxNotesAndCommentsFollowTheParagraphThatCitesThem) {
  auto parsed = extract_document_locally(*converter_, bytes_of("notes.docx"), "notes.docx", "en");
  ASSERT_TRUE(parsed) << parsed.error().message;
  const std::vector<std::string> expected = {
      "Survey report",
      "The sample covered coastal towns in spring.\n[Footnote 1: Footnote about quillwort sampling.]",
      "Results were stable across years.\n[Endnote 1: Endnote about marram grass.]",
      "Counts are in the appendix.\n[Comment by Mira Osei: Comment asking about lichen counts.]",
      "Closing paragraph.",
  };
  // Has to be an assertion that stops the test, since the loop indexes both lists by the expected
  // count.
  ASSERT_EQ(parsed->segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parsed->segments[i].text, expected[i]);
    const auto* docx = std::get_if<DocxLocator>(&parsed->segments[i].locator.value());
    ASSERT_NE(docx, nullptr);
    // Notes share the segment of their paragraph and take no number: "Results were stable" at
    // index 2 must be paragraph 3, and would be 4 if the footnote before it counted as one.
    EXPECT_EQ(docx->paragraph_start, i + 1) << "the body's paragraph numbers stay as they were";
  }
}

TEST_F(ContentReach, PptxSlidesCarryTitlesTablesNotesDiagramsAndCharts) {
  auto deck = converter_->to_markdown(bytes_of("deck.pptx"), DocumentFormat::Pptx);
  ASSERT_TRUE(deck) << deck.error().message;
  // Comparing the whole string also catches repeated or stray text. The second slide has no notes,
  // so no "Speaker notes:" line may follow it, and no layout section may appear at the end.
  EXPECT_EQ(*deck,
            "## Slide 1: Harbour budget\n\n"
            "| Item | Cost |\n| --- | --- |\n| Pilings | 4200 |\n| Dredging | 9100 |\n\n"
            "Speaker notes:\nSpeaker note about tidal surveys.\n\n"
            "## Slide 2: Second slide\n\nPlain body line.");

  auto drawn = converter_->to_markdown(bytes_of("diagram.pptx"), DocumentFormat::Pptx);
  ASSERT_TRUE(drawn) << drawn.error().message;
  // Covers the three sources that the first deck lacks: diagram text as list items, chart text as
  // paragraphs, and a layout's fixed footer under its own heading after the last slide.
  EXPECT_EQ(*drawn,
            "## Slide 1: Process overview\n\n- Gather samphire\n\n- Dry bladderwrack\n\n"
            "Chart: Cormorant sightings\n\nAxis: Tidewindow\n\nSeries: Gannetseries\n\nCategories: Puffinweek, Skuaweek\n\n"
            "## Slide layouts\n\nHarbourmaster footer");
}

TEST_F(ContentReach, XlsxChartsAndTextBoxesAreRowsAtTheirAnchors) {
  struct Case {
    std::string file;
    std::string sheet;
    std::string text;
    std::uint32_t row;
  };
  const std::vector<Case> cases = {
      // openpyxl keeps no cached values in the chart: its series names and
      // categories are the sheet's own cells, read as rows already.
      {"chart.xlsx", "Catch", "Chart: Anchovy landings\nAxis: Fjordmonth\nAxis: Weight in kelpunits", 5},
      {"box.xlsx", "Ledger", "Text box about shoreline erosion.", 5},
  };
  for (const auto& c : cases) {
    auto parsed = extract_document_locally(*converter_, bytes_of(c.file), c.file, "en");
    ASSERT_TRUE(parsed) << c.file << ": " << parsed.error().message;
    // The chart or text box is expected as the last segment, after the rows read from the sheet's
    // cells. All of a chart's lines share that one segment, joined by line breaks.
    const auto& last = parsed->segments.back();
    EXPECT_EQ(last.text, c.text) << c.file;
    const auto* rows = std::get_if<XlsxRowsLocator>(&last.locator.value());
    ASSERT_NE(rows, nullptr) << c.file;
    EXPECT_EQ(rows->sheet, c.sheet);
    // The start row is the only position checked, and it ties the drawing to row 5 in both files.
    EXPECT_EQ(rows->start, c.row) << c.file;
  }
}

// A scatter chart keeps its categories as the series' x values (c:xVal).
TEST(ChartReach, ScatterChartCategoriesOfARealPresentation) {
  const fs::path file = test_support::corpus_root() / "poi" / "slideshow" / "scatter-chart.pptx";
  // The corpus is optional, so a checkout without it skips this test instead of failing.
  if (!fs::exists(file)) GTEST_SKIP() << "no corpus at " << file;
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto deck = make_builtin_converter()->to_markdown(buffer.str(), DocumentFormat::Pptx);
  ASSERT_TRUE(deck) << deck.error().message;
  // Only a part of the output is compared, as the rest of the deck doesn't matter here. The match
  // still demands that the categories directly follow their series.
  EXPECT_NE(deck->find("Series: Sales\n\nCategories: 1st Qtr, 2nd Qtr, 3rd Qtr, 4th Qtr"), std::string::npos) << *deck;
}

}  // namespace
}  // namespace ombrix::knowledge
