// Time to inspect a workbook of 100,000 styled cells (1,000 rows by 100
// columns with values, 20 cell formats), built in memory with DEFLATE.
// Usage: ombrix_bench_xlsx [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zip/zip_writer.h"
#include "grid/a1_reference.h"
#include "ooxml/effective_style.h"
#include "ooxml/workbook_package.h"

namespace {

std::string make_package(int rows, int columns) {
  std::string styles = "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"0.000\"/></numFmts>"
                       "<fonts><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
                       "<font><b/><sz val=\"12\"/><color theme=\"4\" tint=\"0.4\"/></font></fonts>"
                       "<fills><fill><patternFill/></fill><fill><patternFill patternType=\"solid\">"
                       "<fgColor indexed=\"5\"/></patternFill></fill></fills><borders><border/></borders>"
                       "<cellXfs>";
  for (int i = 0; i < 20; ++i) {
    styles += "<xf fontId=\"" + std::to_string(i % 2) + "\" fillId=\"" + std::to_string(i % 2) +
              "\" borderId=\"0\" numFmtId=\"" + (i % 3 == 0 ? "164" : "0") + "\"/>";
  }
  styles += "</cellXfs></styleSheet>";
  std::string sheet = "<worksheet><cols><col min=\"1\" max=\"3\" width=\"12.5\" customWidth=\"1\"/></cols><sheetData>";
  for (int r = 0; r < rows; ++r) {
    sheet += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (int c = 0; c < columns; ++c) {
      sheet += "<c r=\"" + ombrix::grid::format_a1_cell(r, c) + "\" s=\"" + std::to_string((r + c) % 20) +
               "\"><v>" + std::to_string(r * c) + "</v></c>";
    }
    sheet += "</row>";
  }
  sheet += "</sheetData><mergeCells><mergeCell ref=\"A1:B2\"/></mergeCells></worksheet>";
  ombrix::ZipWriter writer;
  (void)writer.add_entry("xl/workbook.xml",
                         "<workbook xmlns:r=\"urn:r\"><sheets><sheet name=\"Bench\" r:id=\"rId1\"/></sheets></workbook>");
  (void)writer.add_entry("xl/_rels/workbook.xml.rels",
                         "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                         "<Relationship Id=\"rId2\" Type=\"x/styles\" Target=\"styles.xml\"/></Relationships>");
  (void)writer.add_entry("xl/styles.xml", styles);
  (void)writer.add_entry("xl/worksheets/sheet1.xml", sheet);
  auto archive = writer.finish();
  return archive ? std::move(archive).value() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string package = make_package(1000, 100);
  std::vector<double> millis;
  std::size_t cells = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto inspection = ombrix::ooxml::inspect_xlsx_package(package);
    if (!inspection) {
      std::fprintf(stderr, "inspection failed: %s\n", inspection.error().c_str());
      return 1;
    }
    const auto findings = ombrix::ooxml::validate_style_pool(*inspection);
    for (std::uint32_t xf = 0; xf < inspection->styles.cell_xfs.size(); ++xf) {
      (void)ombrix::ooxml::derive_effective_style(*inspection, xf);
    }
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cells = inspection->sheets[0].cells.size() + findings.size();
  }
  std::sort(millis.begin(), millis.end());
  std::printf("package %zu bytes, %zu cells, %d rounds: median %.2f ms, best %.2f ms, worst %.2f ms\n",
              package.size(), cells, rounds, millis[millis.size() / 2], millis.front(), millis.back());
  return 0;
}
