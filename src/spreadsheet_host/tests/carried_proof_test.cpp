/*
 * Tests the proof that an exported xlsx holds the formats the session has, and the shortcut of
 * reading just the run of rows an edit touched. write_package() builds a worksheet from deflate
 * pieces and a layout of their lengths and rows; Session::prove() passes both to
 * prove_export_carrying() with a scan that counts cells. A proven outcome can leave a
 * ProvenExport, which a later call takes as its previous proof. The counts tell the two paths
 * apart: 800 cells for a whole proof, 100 for a single run.
 */
#include "spreadsheet_host/carried_proof.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ooxml/tests/package_builder.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_host {
namespace {

using nlohmann::json;
using ooxml::testing::PackageBuilder;
using Span = std::pair<std::uint32_t, std::uint32_t>;

// Cell format 1 is bold.
const std::string kStyles =
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font>)"
    R"(<font><b/><sz val="11"/><name val="Calibri"/></font></fonts>)"
    R"(<fills count="1"><fill><patternFill patternType="none"/></fill></fills>)"
    R"(<borders count="1"><border/></borders>)"
    R"(<cellXfs count="2"><xf fontId="0" fillId="0" borderId="0" numFmtId="0"/>)"
    R"(<xf fontId="1" fillId="0" borderId="0" numFmtId="0" applyFont="1"/></cellXfs>)"
    R"(</styleSheet>)";

constexpr std::uint32_t kRuns = 8;
constexpr std::uint32_t kRowsPerRun = 100;
// 8 runs of 100 rows, with one cell a row, give 800 cells.
constexpr std::uint64_t kCells = kRuns * kRowsPerRun;

// One cell in column A of each row: its value and whether it is bold, as
// the session holds it and as the package was written.
struct Sheet {
  std::vector<int> values = std::vector<int>(kCells, 1);
  std::vector<bool> bold = std::vector<bool>(kCells, false);
};

// Rows count from 0 here and from 1 in the XML: run 3 covers r = 300 to 399 and writes A301 to
// A400. The s attribute picks the bold format of kStyles; a plain cell leaves it out and so gets
// format 0.
std::string run_text(const Sheet& sheet, std::uint32_t run) {
  std::string out;
  for (std::uint32_t r = run * kRowsPerRun; r < (run + 1) * kRowsPerRun; ++r) {
    const std::string ref = "A" + std::to_string(r + 1);
    out += "<row r=\"" + std::to_string(r + 1) + "\"><c r=\"" + ref + "\"" + (sheet.bold[r] ? " s=\"1\"" : "") +
           "><v>" + std::to_string(sheet.values[r]) + "</v></c></row>";
  }
  return out;
}

// The worksheet as the engine writes it: a head, one piece per run and a
// tail, each compressed so that it inflates on its own (`independent`),
// or as one stream whose pieces refer back to earlier text.
struct Written {
  std::string package;
  json pieces;
};

// Sends head, runs and tail through one deflate stream and notes how many bytes each adds. The
// layout has ten pieces: [bytes] for head and tail, [bytes, first row, last row] for a run, with
// rows from 0 and both ends included. Run 3 is piece 4 and reads [bytes, 300, 399].
Written write_package(const Sheet& sheet, const std::string& styles = kStyles, bool independent = true,
                      const std::string& shared_texts = "") {
  std::vector<std::string> texts{R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"};
  for (std::uint32_t run = 0; run < kRuns; ++run) texts.push_back(run_text(sheet, run));
  texts.push_back("</sheetData></worksheet>");

  z_stream stream{};
  // Negative window bits give raw deflate data without zlib header or trailer, which is the form a
  // zip entry stores.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string deflated;
  json layout = json::array();
  std::uint32_t crc = crc32(0, nullptr, 0);
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const bool last = i + 1 == texts.size();
    stream.next_in = reinterpret_cast<Bytef*>(texts[i].data());
    stream.avail_in = static_cast<uInt>(texts[i].size());
    const std::size_t before = deflated.size();
    int code = Z_OK;
    // A full buffer means more output may be waiting, so deflate is called again with the same
    // flush. The last piece also goes on until the stream reports its end.
    do {
      char buffer[16384];
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      // Both flushes end a piece on a byte boundary, so its length can be given in bytes. The full
      // flush also forgets the earlier text: a piece then inflates alone, and an unchanged run
      // gives the same bytes again. After a sync flush, later pieces may still point back into
      // earlier ones.
      code = deflate(&stream, last ? Z_FINISH : (independent ? Z_FULL_FLUSH : Z_SYNC_FLUSH));
      deflated.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 || (last && code != Z_STREAM_END));
    // Checksum and size cover the uncompressed text, as a zip entry records them, while the layout
    // counts compressed bytes.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(texts[i].data()), static_cast<uInt>(texts[i].size()));
    size += texts[i].size();
    const std::uint64_t bytes = deflated.size() - before;
    if (i == 0 || last) {
      layout.push_back(json::array({bytes}));
    } else {
      const std::uint32_t run = static_cast<std::uint32_t>(i - 1);
      layout.push_back(json::array({bytes, run * kRowsPerRun, (run + 1) * kRowsPerRun - 1}));
    }
  }
  deflateEnd(&stream);

  // The builder's own sheet part is taken out so that the precompressed one added below is the
  // sole entry of that name.
  PackageBuilder base = PackageBuilder{}.set("xl/styles.xml", styles).remove("xl/worksheets/sheet1.xml");
  if (!shared_texts.empty()) base.set("xl/sharedStrings.xml", shared_texts);
  ZipWriter writer;
  for (const auto& [name, data] : base.entries) EXPECT_TRUE(writer.add_entry(name, data).ok());
  EXPECT_TRUE(writer.begin_entry("xl/worksheets/sheet1.xml").ok());
  writer.append_to_entry(deflated);
  EXPECT_TRUE(writer.end_entry(crc, size).ok());
  auto archive = writer.finish();
  EXPECT_TRUE(archive.ok());
  return {archive.ok() ? std::move(archive).value() : std::string(), json{{"xl/worksheets/sheet1.xml", layout}}};
}

EngineScanStyle scan_style(bool bold) {
  EngineScanStyle out;
  out.schema = 2;
  out.bold = bold;
  return out;
}

EngineSheetInfo session_sheet() {
  EngineSheetInfo sheet;
  sheet.id = "s1";
  sheet.name = "Sheet1";
  sheet.show_grid_lines = true;
  return sheet;
}

// A session of one sheet whose scan answers the rows asked, counting the
// cells it hands out.
struct Session {
  Sheet sheet;
  std::string id = "session-1";
  std::vector<EngineSheetInfo> sheets{session_sheet()};
  std::uint64_t cells_scanned = 0;

  // The returned source points back to this Session and must not outlive it. A null rows pointer
  // asks for the whole sheet; otherwise spans include both ends. Cells carry a row, a column and a
  // style index but no value, so a number that differs between session and package does not fail a
  // proof.
  RowScanSource scan() {
    return [this](const EngineSheetInfo&, const std::vector<Span>* rows) -> std::optional<EngineStyleScanResult> {
      EngineStyleScanResult out;
      out.merges = std::vector<json>{};
      out.rows = std::vector<json>{};
      out.cols = std::vector<EngineScanColumn>{};
      // Plain is 0 and bold is 1; the index given with each cell below relies on this order.
      out.style_table = {scan_style(false), scan_style(true)};
      for (std::uint32_t r = 0; r < kCells; ++r) {
        const bool asked = rows == nullptr || std::any_of(rows->begin(), rows->end(), [&](const Span& span) {
                             return span.first <= r && r <= span.second;
                           });
        if (!asked) continue;
        out.cells.push_back({r, 0, sheet.bold[r] ? 1u : 0u});
        ++cells_scanned;
      }
      return out;
    };
  }

  // Resets the count, so cells_scanned covers the latest call alone. The package's own layout is
  // used unless pieces points to another. The request borrows previous and sheets by pointer, so
  // both must live until the call returns.
  CarriedProofOutcome prove(const Written& written, const std::optional<ProvenExport>& previous,
                            std::optional<EditedRows> edit, const json* pieces = nullptr) {
    cells_scanned = 0;
    const CarriedProofRequest request{written.package, pieces != nullptr ? pieces : &written.pieces,
                                      previous ? &*previous : nullptr, id, 7, &sheets, std::move(edit)};
    return prove_export_carrying(request, scan());
  }
};

// The id must be the one session_sheet() sets, and a single row is a span whose two ends are
// equal.
EditedRows row_edit(std::uint32_t row) { return EditedRows{"s1", row, row}; }

TEST(CarriedProof, AOneCellEditReadsTheRunItFallsInAndCarriesTheOthers) {
  Session session;
  // With no previous proof the whole sheet is read, although the edit names one row.
  const auto first = session.prove(write_package(session.sheet), std::nullopt, row_edit(0));
  ASSERT_TRUE(is_proven(first.report.verdict)) << verdict_debug_text(first.report.verdict);
  EXPECT_TRUE(first.whole);
  EXPECT_EQ(session.cells_scanned, kCells);
  EXPECT_EQ(first.package_cells, kCells);
  ASSERT_TRUE(first.proven.has_value());

  // A value written in row 351: only its run is new bytes.
  session.sheet.values[350] = 42;
  // Row 350 lies in run 3, rows 300 to 399, so 100 cells are read on both sides. The other seven
  // runs have the same bytes as in the first export and are carried.
  const auto second = session.prove(write_package(session.sheet), first.proven, row_edit(350));
  ASSERT_TRUE(is_proven(second.report.verdict)) << verdict_debug_text(second.report.verdict);
  EXPECT_FALSE(second.whole);
  EXPECT_EQ(session.cells_scanned, kRowsPerRun);
  EXPECT_EQ(second.package_cells, kRowsPerRun);
  EXPECT_EQ(second.report.cells, kRowsPerRun);
  ASSERT_TRUE(second.proven.has_value());

  // A part the proof does not read may change beside the run.
  session.sheet.values[351] = 44;
  const std::string texts = R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/>)";
  const auto beside = session.prove(write_package(session.sheet, kStyles, true, texts), second.proven, row_edit(351));
  ASSERT_TRUE(is_proven(beside.report.verdict)) << verdict_debug_text(beside.report.verdict);
  EXPECT_FALSE(beside.whole);
  EXPECT_EQ(session.cells_scanned, kRowsPerRun);

  // What the second proof proved is carried in turn: a third edit in
  // another run reads that run alone.
  session.sheet.values[720] = 43;
  // Row 720 lies in run 7. The proof handed in must be the latest one, because run 3 now holds
  // bytes that the first proof has not seen.
  const auto third = session.prove(write_package(session.sheet, kStyles, true, texts), beside.proven, row_edit(720));
  ASSERT_TRUE(is_proven(third.report.verdict));
  EXPECT_FALSE(third.whole);
  EXPECT_EQ(session.cells_scanned, kRowsPerRun);
}

// Each case starts from a proven plain export and then lets session and package disagree on A351.
// In the second case the package has value 1 and no bold, so its sheet text equals the first
// export and comparing bytes shows no change; the edited row itself must force the read.
TEST(CarriedProof, AWrongFormatInTheEditedRowsIsFoundWhateverBytesHoldThem) {
  struct Case {
    std::string name;
    // The session's change in row 351 and what the package holds there.
    bool session_bold;
    bool package_bold;
    int package_value;
  };
  const Case cases[] = {
      // The run was written anew with the old format.
      {"rewritten run keeps the old format", true, false, 42},
      // The engine copied the old run's bytes for the edited row.
      {"edited row left in copied bytes", true, false, 1},
      {"rewritten run with a format the session lacks", false, true, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    const auto first = session.prove(write_package(session.sheet), std::nullopt, row_edit(0));
    ASSERT_TRUE(first.proven.has_value());
    Sheet written = session.sheet;
    written.bold[350] = c.package_bold;
    written.values[350] = c.package_value;
    session.sheet.bold[350] = c.session_bold;
    const auto second = session.prove(write_package(written), first.proven, row_edit(350));
    EXPECT_FALSE(second.whole);
    ASSERT_TRUE(std::holds_alternative<FidelityViolations>(second.report.verdict))
        << verdict_debug_text(second.report.verdict);
    EXPECT_NE(verdict_debug_text(second.report.verdict).find("A351"), std::string::npos);
    // A refused export leaves no proof, so a later export cannot carry anything from it.
    EXPECT_FALSE(second.proven.has_value());
  }
}

TEST(CarriedProof, WhatCannotBeCarriedIsProvenWhole) {
  Session session;
  const Written original = write_package(session.sheet);
  const auto first = session.prove(original, std::nullopt, row_edit(0));
  ASSERT_TRUE(first.proven.has_value());
  // The change is made in a copy, so the session keeps value 1 where the package has 42. The
  // proofs below still succeed because they compare formats.
  Sheet edited = session.sheet;
  edited.values[350] = 42;
  const Written next = write_package(edited);
  // One more cell format, which no cell uses.
  std::string other_styles = kStyles;
  // 19 and 10 are the lengths of the two tags searched for, so each replace swaps exactly one tag.
  // The count goes from 2 to 3 and one more xf is put before the closing tag.
  other_styles.replace(other_styles.find(R"(<cellXfs count="2">)"), 19, R"(<cellXfs count="3">)");
  other_styles.replace(other_styles.find("</cellXfs>"), 10, R"(<xf fontId="0" fillId="0" borderId="0" numFmtId="0"/></cellXfs>)");

  struct Case {
    std::string name;
    Written written;
    std::optional<ProvenExport> previous;
    std::optional<EditedRows> edit;
    std::string session_id = "session-1";
    // Empty means that the package's own layout is used. A json null is a value of its own and
    // plays the engine that sent no layout.
    std::optional<json> pieces;
    bool recorded = true;  // the whole proof leaves something to carry
  };
  // Differs from the first proof in its generation alone, which must be enough to rule out
  // carrying.
  ProvenExport other_generation = *first.proven;
  other_generation.generation = 8;
  json short_layout = next.pieces;
  // Piece 0 is the head, so piece 3 is run 2. Taking one byte off makes the lengths add up to one
  // less than the entry.
  short_layout["xl/worksheets/sheet1.xml"][3][0] = short_layout["xl/worksheets/sheet1.xml"][3][0].get<int>() - 1;
  const Case cases[] = {
      {"no proven export", next, std::nullopt, row_edit(350)},
      {"a batch that is not a cell edit", next, first.proven, std::nullopt},
      {"another session", next, first.proven, row_edit(350), "session-2"},
      {"another engine process", next, other_generation, row_edit(350)},
      {"the style pool changed", write_package(edited, other_styles), first.proven, row_edit(350)},
      {"pieces that do not make up the entry", next, first.proven, row_edit(350), "session-1", short_layout, false},
      {"no layout from the engine", next, first.proven, row_edit(350), "session-1", json(nullptr), false},
      {"pieces that refer back", write_package(edited, kStyles, false), first.proven, row_edit(350), "session-1",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session.id = c.session_id;
    const auto outcome = session.prove(c.written, c.previous, c.edit, c.pieces ? &*c.pieces : nullptr);
    ASSERT_TRUE(is_proven(outcome.report.verdict)) << verdict_debug_text(outcome.report.verdict);
    EXPECT_TRUE(outcome.whole);
    EXPECT_EQ(session.cells_scanned, kCells);
    EXPECT_EQ(outcome.package_cells, kCells);
    // If the layout is absent, does not add up or has pieces that refer back, the proof succeeds
    // but records nothing, so the next export has no proof to carry from. In the other cases the
    // new proof can be carried again.
    EXPECT_EQ(outcome.proven.has_value(), c.recorded);
  }

  // The whole proof still refuses a wrong file: a carried run gone wrong
  // under a changed style pool is found.
  session.id = "session-1";
  Sheet wrong = edited;
  // Index 10 is A11 in run 0, while the edited row is in run 3; reading the edited run alone would
  // miss it.
  wrong.bold[10] = true;
  const auto refused = session.prove(write_package(wrong, other_styles), first.proven, row_edit(350));
  EXPECT_TRUE(refused.whole);
  EXPECT_TRUE(std::holds_alternative<FidelityViolations>(refused.report.verdict));
}

TEST(ProvenExports, TakeHandsOutOnceAndPutReplaces) {
  ProvenExports memo;
  EXPECT_FALSE(memo.take("w1").has_value());
  ProvenExport first;
  first.session_id = "a";
  memo.put("w1", first);
  ProvenExport second;
  second.session_id = "b";
  memo.put("w1", second);
  // The second put has replaced the first under this key. Taking also removes the entry, so the
  // take at the end finds nothing.
  const auto taken = memo.take("w1");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->session_id, "b");
  EXPECT_FALSE(memo.take("w1").has_value());
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
