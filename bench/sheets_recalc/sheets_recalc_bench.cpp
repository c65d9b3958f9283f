// Recalculation after one edit: a chain of 100,000 formulas whose first
// value changes (every formula depends on it) and a 100,000-cell table
// summed by 100 SUMIF formulas whose first value changes. The engine's time
// is compared in the same run with LibreOffice headless calculating the
// same file on load (its convert of the file with cached results and forced
// recalculation, less the same convert without it). Usage: ombrix_bench_sheets_recalc [work_dir]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/workbook_loader.h"

namespace fs = std::filesystem;
using namespace ombrix::spreadsheet_engine;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// LibreOffice converting `input`, calculating every formula on load or
// keeping the cached results (mode 0 or 1 of its load setting).
double office_convert(const fs::path& input, const fs::path& dir, int mode) {
  const fs::path profile = dir / ("profile" + std::to_string(mode));
  fs::create_directories(profile / "user");
  std::ofstream(profile / "user" / "registrymodifications.xcu")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop oor:name=\"OOXMLRecalcMode\" oor:op=\"fuse\">"
         "<value>"
      << mode << "</value></prop></item>\n</oor:items>\n";
  const std::string warm = "soffice --headless -env:UserInstallation=file://" + profile.string() +
                           " --convert-to csv --outdir " + (dir / "warm").string() + " " + input.string() + " >/dev/null 2>&1";
  if (std::system(warm.c_str()) != 0) return -1;  // first start of a profile sets it up
  const auto start = std::chrono::steady_clock::now();
  const std::string command = "soffice --headless -env:UserInstallation=file://" + profile.string() +
                              " --convert-to xlsx --outdir " + (dir / (input.parent_path() == dir ? "out" + std::to_string(mode) : "again" + std::to_string(mode))).string() + " " +
                              input.string() + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

void run_case(const char* label, const fs::path& file, const fs::path& dir, std::uint32_t edit_row,
              std::uint32_t edit_column) {
  auto workbook = load_workbook(read_file(file));
  if (!workbook) {
    std::cerr << label << ": cannot load " << file << "\n";
    return;
  }
  auto start = std::chrono::steady_clock::now();
  const RecalcReport all = recalculate_all(*workbook, 0);
  const double full = seconds_since(start);
  Sheet& sheet = workbook->sheets[0];
  for (Cell& cell : sheet.cells) {
    if (cell.row == edit_row && cell.column == edit_column) {
      cell.kind = CellKind::Number;
      cell.value.number += 5;
    }
  }
  start = std::chrono::steady_clock::now();
  const RecalcReport after = recalculate_from(*workbook, {{0, edit_row, edit_column}}, 0);
  const double edit = seconds_since(start);
  // Timed on the file as LibreOffice saved it, results cached, so the two
  // runs differ only in whether it calculates on load.
  if (office_convert(file, dir, 0) < 0) return;
  const fs::path cached = dir / "out0" / file.filename();
  const double recalc_office = office_convert(cached, dir, 0);
  const double keep_office = office_convert(cached, dir, 1);
  const double office = recalc_office - keep_office;
  std::printf("%-7s formulas %llu  engine: full %.3f s, after one edit %.3f s (%llu evaluated)  "
              "LibreOffice: convert with recalculation %.2f s, without %.2f s, difference %.3f s  "
              "ratio engine-edit / LibreOffice-recalc %.3f\n",
              label, static_cast<unsigned long long>(all.evaluated), full, edit,
              static_cast<unsigned long long>(after.evaluated), recalc_office, keep_office, office,
              office > 0 ? edit / office : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ombrix_bench_recalc";
  fs::create_directories(dir);
  const std::string script = std::string(OMBRIX_SOURCE_DIR) + "/bench/sheets_recalc/make_workbooks.py";
  if (!fs::exists(dir / "sumif.xlsx") && std::system(("/usr/bin/python3 " + script + " " + dir.string()).c_str()) != 0) {
    std::cerr << "the workbook generator failed (python3-openpyxl)\n";
    return 1;
  }
  run_case("chain", dir / "chain.xlsx", dir, 0, 0);
  run_case("sumif", dir / "sumif.xlsx", dir, 0, 1);
  return 0;
}
