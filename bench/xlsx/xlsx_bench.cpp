// Time to inspect a workbook of 100,000 styled cells (1,000 rows by 100
// columns with values, 20 cell formats), built in memory with DEFLATE.
// Then, as a ratio in the same run, the same inspection of a workbook of
// the same shape that openpyxl writes, against openpyxl loading that file
// and reading every cell's value and style (timed inside the interpreter,
// after one warm-up load).
// Usage: ombrix_bench_xlsx [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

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
  // Font and fill switch together on odd indexes, and every third format uses the custom number
  // format. Format 3, for example, gets font 1, fill 1 and format 164. The pattern repeats every
  // six, so the 20 entries hold six distinct combinations.
  for (int i = 0; i < 20; ++i) {
    styles += "<xf fontId=\"" + std::to_string(i % 2) + "\" fillId=\"" + std::to_string(i % 2) +
              "\" borderId=\"0\" numFmtId=\"" + (i % 3 == 0 ? "164" : "0") + "\"/>";
  }
  styles += "</cellXfs></styleSheet>";
  std::string sheet = "<worksheet><cols><col min=\"1\" max=\"3\" width=\"12.5\" customWidth=\"1\"/></cols><sheetData>";
  // The loops count from zero while the row attribute counts from one. Styles run diagonally: r =
  // 3, c = 19 gives 22 % 20 = 2. Values are r * c, so the first row and first column hold zeros
  // that are still written as cells.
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
  // A package that can't be finished comes back as an empty string; otherwise the bytes are moved
  // out of the result, not copied.
  auto archive = writer.finish();
  return archive ? std::move(archive).value() : std::string();
}


// Writes 1,000 rows by 100 columns of numbers in 20 cell formats with
// openpyxl, then loads the file `rounds` times and reads every cell's value
// and style; prints the median load in milliseconds.
constexpr const char* kOpenpyxlScript = R"(import statistics, sys, time
from openpyxl import Workbook, load_workbook
from openpyxl.styles import Font, PatternFill
path, rounds = sys.argv[1], int(sys.argv[2])
wb = Workbook()
ws = wb.active
ws.title = "Bench"
fonts = [Font(name="Calibri", size=11), Font(bold=True, size=12)]
fills = [PatternFill(), PatternFill("solid", fgColor="FFFF00")]
for r in range(1000):
    for c in range(100):
        cell = ws.cell(row=r + 1, column=c + 1, value=r * c)
        s = (r + c) % 20
        cell.font = fonts[s % 2]
        cell.fill = fills[s % 2]
        cell.number_format = "0.000" if s % 3 == 0 else "General"
ws.merge_cells("A1:B2")
wb.save(path)
def read():
    start = time.perf_counter()
    book = load_workbook(path)
    seen = 0
    for row in book["Bench"].iter_rows():
        for cell in row:
            seen += cell.value is not None
            cell.font, cell.fill, cell.number_format
    return (time.perf_counter() - start) * 1000.0
read()
print(statistics.median(read() for _ in range(rounds)))
)";

// Takes its own copy, so sorting leaves the caller's order alone. The list must not be empty. For
// an even count this is the upper of the two middle values: with 20 values, index 10, the eleventh
// smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One inspection as the application reads a workbook: the package, the style
// pool's checks and every cell format's effective style.
bool inspect_once(const std::string& package, std::size_t& cells) {
  // The caller's clock covers everything in this function, so any work added here changes the
  // reported times. On failure `cells` keeps its earlier value.
  auto inspection = ombrix::ooxml::inspect_xlsx_package(package);
  if (!inspection) {
    std::fprintf(stderr, "inspection failed: %s\n", inspection.error().c_str());
    return false;
  }
  const auto findings = ombrix::ooxml::validate_style_pool(*inspection);
  // Styles are derived once per cell format, not once per cell: 20 derivations for the package
  // built above, whatever its number of cells. The results are dropped because only the time
  // matters.
  for (std::uint32_t xf = 0; xf < inspection->styles.cell_xfs.size(); ++xf) {
    (void)ombrix::ooxml::derive_effective_style(*inspection, xf);
  }
  // The count is the first sheet's cells plus the number of style findings, so the printed figure
  // exceeds the cell count by one for each finding.
  cells = inspection->sheets.empty() ? 0 : inspection->sheets[0].cells.size() + findings.size();
  return true;
}

// Our inspection of openpyxl's file against openpyxl reading it.
void against_openpyxl(int rounds) {
  namespace fs = std::filesystem;
  // The process id in the name keeps runs going on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("ombrix-xlsx-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "openpyxl_read.py";
  const fs::path book = dir / "book.xlsx";
  const fs::path answer = dir / "openpyxl.ms";
  // The stream is a temporary, so the script is flushed and closed before Python starts on it.
  std::ofstream(script) << kOpenpyxlScript;
  // openpyxl gets a quarter of the rounds but at least three: 20 rounds give 5, and 8 give 3. Its
  // standard output, a single number, goes to the answer file.
  const std::string command = "/usr/bin/python3 " + script.string() + " " + book.string() + " " +
                              std::to_string(std::max(3, rounds / 4)) + " > " + answer.string();
  // A failure here only skips the comparison: the message is printed, the folder is removed and
  // the program goes on to its normal exit.
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "openpyxl run failed (python3-openpyxl)\n");
    fs::remove_all(dir);
    return;
  }
  std::ifstream answer_in(answer);
  // Stays zero when the answer file holds no number, and the check before the report then prevents
  // a meaningless ratio.
  double openpyxl_ms = 0;
  answer_in >> openpyxl_ms;
  // The workbook is read into memory once, before the rounds, so the loop below times the
  // inspection alone.
  std::ifstream in(book, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string package = bytes.str();
  std::vector<double> millis;
  std::size_t cells = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // A failed round ends the loop but keeps the times already taken; if the first one fails, no
    // comparison is printed.
    if (!inspect_once(package, cells)) break;
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (!millis.empty() && openpyxl_ms > 0) {
    // The printed ratio is openpyxl's time over ours, so above 1 means ours is faster: 500 ms
    // against 50 ms would print 10.0.
    const double ours = median(millis);
    std::printf("openpyxl's file, %zu bytes, %zu cells: ours median %.2f ms, openpyxl load and read %.1f ms, "
                "openpyxl / ours %.1f\n",
                package.size(), cells, ours, openpyxl_ms, openpyxl_ms / ours);
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number reads as 0 and is raised to 1, so at least one time is recorded and
  // the median, front and back below are valid.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // Built once, outside the timed loop, so generating and compressing the package is not part of
  // any figure.
  const std::string package = make_package(1000, 100);
  std::vector<double> millis;
  std::size_t cells = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!inspect_once(package, cells)) return 1;
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // One sort serves all three figures: the middle is the median, the front the best and the back
  // the worst.
  std::sort(millis.begin(), millis.end());
  std::printf("package %zu bytes, %zu cells, %d rounds: median %.2f ms, best %.2f ms, worst %.2f ms\n",
              package.size(), cells, rounds, millis[millis.size() / 2], millis.front(), millis.back());
  // Runs after the main figures are printed, and its outcome does not affect the exit code.
  against_openpyxl(rounds);
  return 0;
}
