// Every workbook of a corpus folder that Excel wrote, checked against the
// formula results Excel stored in it: stripped of them and recalculated,
// each formula cell must come out as stored or read as an error; after an
// edit that recalculates everything, each result the engine does not
// compute must be written back byte for byte. Prints every disagreement,
// every cell read empty, every changed result, what stays not computed by
// cause and by function, then the counts and shares.
// "Written by Excel" is what docProps/app.xml names as the Application
// ("Microsoft Excel", "Microsoft Macintosh Excel"); files another program
// saved last carry that program's results, not Excel's.
// Usage: ombrix_bench_sheets_stored_results [--list] [CORPUS_DIR]
// (the POI files of the shared corpus when no folder is named; --list
// prints every cell left not computed, its cause and Excel's value).

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "spreadsheet_engine/tests/stored_results.h"
#include "test_support/corpus.h"

namespace fs = std::filesystem;
using namespace ombrix::spreadsheet_engine;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool is_workbook(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".xlsx" || ext == ".xlsm";
}

}  // namespace

int main(int argc, char** argv) {
  bool list = false;
  fs::path corpus = ombrix::test_support::corpus_root() / "poi";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--list") list = true;
    else if (!argument.starts_with("-")) corpus = argument;
    else {
      std::cerr << "usage: " << argv[0] << " [--list] [CORPUS_DIR]\n";
      return 2;
    }
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.is_regular_file() && is_workbook(entry.path())) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  stored_results::Tally tally;
  stored_results::KeptTally kept;
  std::size_t by_excel = 0, refused = 0;
  for (const fs::path& path : files) {
    const std::string package = read_file(path);
    if (!stored_results::written_by_excel(package)) continue;
    ++by_excel;
    const std::string label = path.filename().string();
    const auto recomputed = stored_results::recompute_stripped(package, label);
    std::string error;
    const auto file_kept = stored_results::check_kept_results(package, label, recomputed.clock_cells, &error);
    if (!error.empty()) {
      ++refused;
      std::cout << "refused " << label << ": " << error << "\n";
      continue;
    }
    kept += file_kept;
    tally += recomputed;
  }
  for (const auto& note : tally.disagreements) {
    std::cout << "disagree " << note.where << " =" << note.formula << " gives " << note.ours << ", Excel stored "
              << note.stored << "\n";
  }
  for (const auto& note : tally.empties) {
    std::cout << "empty " << note.where << " =" << note.formula << " reads " << note.ours << "\n";
  }
  for (const auto& note : kept.changes) {
    std::cout << "changed " << note.where << " =" << note.formula << " written " << note.ours << ", stored "
              << note.stored << "\n";
  }
  if (list) {
    for (const auto& note : tally.not_computed) {
      std::cout << "not computed " << note.where << " =" << note.formula << " (" << note.ours << "), Excel stored "
                << note.stored << "\n";
    }
  }
  std::vector<std::pair<std::uint64_t, std::string>> causes;
  for (const auto& [cause, count] : tally.not_computed_by_cause) causes.push_back({count, cause});
  std::sort(causes.rbegin(), causes.rend());
  std::cout << "not computed, by cause:\n";
  for (const auto& [count, cause] : causes) {
    std::cout << "  " << count << "  " << cause << "  (" << tally.cause_examples[cause] << ")\n";
  }
  std::vector<std::pair<std::uint64_t, std::string>> functions;
  for (const auto& [name, count] : tally.not_computed_by_function) functions.push_back({count, name});
  std::sort(functions.rbegin(), functions.rend());
  std::cout << "not computed, by function called (a cell counts under each):\n";
  for (const auto& [count, name] : functions) std::cout << "  " << count << "  " << name << "\n";
  const auto share = [&](std::uint64_t count) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f %%", tally.compared == 0 ? 0.0 : 100.0 * count / tally.compared);
    return std::string(buffer);
  };
  std::cout << "workbooks written by Excel: " << by_excel << " (" << refused << " refused)\n"
            << "stripped and recalculated: " << tally.compared << " formula cells with a stored result, " << tally.agree
            << " agree, " << tally.disagree << " disagree, " << tally.errors << " (" << share(tally.errors)
            << ") read as an error (not computed), "
            << tally.clock << " follow the clock; " << tally.without_result
            << " stored without a result; " << tally.empty << " read empty without an error\n"
            << "after an edit: " << kept.stored << " stored results, " << kept.identical << " written as stored, "
            << kept.recomputed << " recomputed to the stored value, " << kept.clock << " recomputed following the clock, "
            << kept.dropped << " dropped as the edit reached what they read, " << kept.changed
            << " changed though the edit cannot reach them\n";
  return tally.disagree == 0 && tally.empty == 0 && kept.changed == 0 ? 0 : 1;
}
