// Every workbook of the real-world corpus is inspected and compared with its
// pinned outcome: read (with its sheet and cell counts and the number of
// style pool findings) or refused with its exact text. A new refusal, a
// lost cell or a new finding fails the test, never a tally.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "ooxml/effective_style.h"
#include "ooxml/theme_colors.h"
#include "ooxml/workbook_package.h"
#include "test_support/corpus.h"

namespace ombrix::ooxml {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = ombrix::test_support::corpus_root() / "poi";
const fs::path kOutcomes =
    fs::path(OMBRIX_SOURCE_DIR) / "src/ooxml/tests/fixtures/poi_corpus_outcomes.tsv";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "read\t{sheets}\t{cells}\t{findings}" or "refused\t{text}".
std::string outcome_of(std::string_view package) {
  auto inspected = inspect_xlsx_package(package);
  if (!inspected) return "refused\t" + inspected.error();
  std::uint64_t cells = 0;
  for (const auto& sheet : inspected->sheets) cells += sheet.cells.size();
  // Every cell format resolves without failing.
  for (std::uint32_t xf = 0; xf < inspected->styles.cell_xfs.size(); ++xf) {
    (void)derive_effective_style(*inspected, xf);
    (void)export_readability(inspected->styles, inspected->theme_colors, xf);
  }
  return "read\t" + std::to_string(inspected->sheets.size()) + "\t" + std::to_string(cells) +
         "\t" + std::to_string(validate_style_pool(*inspected).size());
}

// Path below the corpus folder → outcome.
std::map<std::string, std::string> pinned_outcomes() {
  std::map<std::string, std::string> pinned;
  std::ifstream in(kOutcomes);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (line.empty() || line.front() == '#' || tab == std::string::npos) continue;
    pinned[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return pinned;
}

TEST(PoiCorpus, EveryWorkbookHasItsPinnedOutcome) {
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "corpus absent: " << kCorpus;
  const auto pinned = pinned_outcomes();
  ASSERT_GT(pinned.size(), 300u) << kOutcomes;
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(kCorpus)) {
    const auto extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".xlsx" || extension == ".xlsm")) {
      found[fs::relative(entry.path(), kCorpus).generic_string()] = "";
    }
  }

  std::size_t refused = 0;
  std::ostringstream changed;
  const auto started = std::chrono::steady_clock::now();
  for (auto& [name, outcome] : found) {
    const auto file_started = std::chrono::steady_clock::now();
    outcome = outcome_of(read_file(kCorpus / name));
    EXPECT_LT(std::chrono::steady_clock::now() - file_started, std::chrono::seconds(10)) << name;
    if (outcome.starts_with("refused")) ++refused;
    const auto expected = pinned.find(name);
    if (expected == pinned.end() || expected->second != outcome) {
      changed << name << "\t" << outcome << "\n";
      ADD_FAILURE() << name << ": pinned "
                    << (expected == pinned.end() ? "nothing" : expected->second) << ", now "
                    << outcome;
    }
  }
  for (const auto& [name, outcome] : pinned) {
    EXPECT_TRUE(found.contains(name)) << name << " is pinned but not in the corpus";
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::cout << "corpus: " << found.size() << " workbooks, " << refused << " refused, "
            << elapsed.count() << " ms\n";
  // The lines to pin after a deliberate change, in the table's own form.
  if (!changed.str().empty()) std::cout << "changed outcomes:\n" << changed.str();
}

}  // namespace
}  // namespace ombrix::ooxml
