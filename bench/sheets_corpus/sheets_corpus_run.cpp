// Every spreadsheet of a corpus folder through the engine library: each is
// either refused with the engine's reason or opened; each opened workbook
// takes a rename of its first sheet and a row inserted above row 1 of it,
// is exported, and the export must name the old sheet in no reference and
// open in LibreOffice headless (converted back to XLSX, a batch of files
// per call; a file LibreOffice does not open as it came either is counted
// apart). Prints one line per file that did not pass and the counts.
// With --all-sheets every worksheet is renamed, not only the first, and no
// old name may be left. Usage: ombrix_bench_sheets_corpus [--all-sheets] CORPUS_DIR SCRATCH_DIR

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire_records/spreadsheet_ops.h"
#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/workbook_edits.h"
#include "spreadsheet_engine/workbook_loader.h"
#include "test_support/sheet_references.h"

namespace fs = std::filesystem;
using namespace ombrix;
using namespace ombrix::spreadsheet_engine;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool is_spreadsheet(const fs::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".xlsx" || extension == ".xlsm" || extension == ".xltx" || extension == ".xltm";
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Outcome {
  std::string file;
  std::string stage;  // "refused", "edit", "export", "reference", "office", "ok"
  std::string detail;
};

Outcome run_one(const fs::path& path, const fs::path& out_dir, std::size_t number, bool all_sheets, fs::path& written) {
  const std::string file = path.string();
  const std::string bytes = read_file(path);
  auto loaded = load_workbook(bytes);
  if (!loaded) return {file, "refused", loaded.error().code + ": " + loaded.error().message};
  Workbook& workbook = *loaded;
  if (workbook.sheets.empty()) return {file, "refused", "no worksheet"};
  auto unedited = export_workbook(workbook, bytes);
  if (!unedited) return {file, "refused", "export: " + unedited.error().code + ": " + unedited.error().message};
  const Sheet& first = workbook.sheets.front();
  std::vector<std::string> old_names;
  nlohmann::json batch = nlohmann::json::array();
  for (std::size_t i = 0; i < (all_sheets ? workbook.sheets.size() : 1); ++i) {
    old_names.push_back(workbook.sheets[i].name);
    batch.push_back({{"type", "sheet.rename"}, {"sheetId", workbook.sheets[i].id},
                     {"name", "改名 " + std::to_string(number) + "-" + std::to_string(i)}});
  }
  batch.push_back({{"type", "row.insert"}, {"at", 0}, {"count", 1}});
  std::vector<ApplyOp> operations;
  for (const auto& item : batch) operations.push_back(ApplyOp::from_json_value(item).value());
  UndoLog log;
  auto applied = apply_batch(workbook, first.id, operations, log);
  if (!applied) return {file, "edit", applied.error().code + ": " + applied.error().message};
  auto edited = export_workbook(workbook, bytes);
  if (!edited) return {file, "export", edited.error().code + ": " + edited.error().message};
  for (const std::string& old_name : old_names) {
    const auto left = test_support::entries_naming_sheet(edited->bytes, old_name);
    if (left.empty()) continue;
    std::string entries;
    for (const auto& entry : left) entries += (entries.empty() ? "" : ", ") + entry;
    return {file, "reference", "'" + old_name + "' still named by " + entries};
  }
  written = out_dir / ("f" + std::to_string(number) + ".xlsx");
  std::ofstream(written, std::ios::binary) << edited->bytes;
  return {file, "ok", {}};
}

}  // namespace

int main(int argc, char** argv) {
  const bool all_sheets = argc == 4 && std::string_view(argv[1]) == "--all-sheets";
  if (argc != 3 && !all_sheets) {
    std::cerr << "usage: ombrix_bench_sheets_corpus [--all-sheets] CORPUS_DIR SCRATCH_DIR\n";
    return 2;
  }
  const fs::path corpus = argv[argc - 2], scratch = argv[argc - 1];
  fs::remove_all(scratch);
  fs::create_directories(scratch / "exports");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.is_regular_file() && is_spreadsheet(entry.path())) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Outcome> outcomes;
  std::map<std::string, std::size_t> pending;  // written export -> outcome index
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    fs::path written;
    outcomes.push_back(run_one(files[i], scratch / "exports", i, all_sheets, written));
    if (!written.empty()) pending[written.filename().string()] = outcomes.size() - 1;
  }
  const double engine_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // LibreOffice opens each export: converted in batches, a file that gives
  // no output did not open.
  std::vector<std::string> names;
  for (const auto& [name, index] : pending) names.push_back(name);
  const fs::path office = scratch / "office";
  for (std::size_t start = 0; start < names.size(); start += 40) {
    std::string command = "cd " + shell_quoted((scratch / "exports").string()) +
                          " && timeout 600 soffice --headless -env:UserInstallation=file://" + (scratch / "profile").string() +
                          " --convert-to xlsx --outdir " + shell_quoted(office.string());
    for (std::size_t i = start; i < std::min(names.size(), start + 40); ++i) command += " " + names[i];
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) std::cerr << "soffice batch at " << start << " failed\n";
  }
  // An export LibreOffice does not open is a finding unless it does not
  // open the file as it came either.
  for (const auto& [name, index] : pending) {
    const fs::path converted = office / name;
    if (fs::exists(converted) && fs::file_size(converted) > 0) continue;
    const fs::path original_dir = scratch / "original" / name;
    fs::create_directories(original_dir);
    const fs::path original = original_dir / ("o" + fs::path(outcomes[index].file).extension().string());
    fs::copy_file(outcomes[index].file, original);
    const std::string command = "cd " + shell_quoted(original_dir.string()) + " && timeout 300 soffice --headless -env:UserInstallation=file://" +
                                (scratch / "profile").string() + " --convert-to xlsx:\"Calc MS Excel 2007 XML\" --outdir out " +
                                shell_quoted(original.filename().string()) + " >/dev/null 2>&1";
    (void)std::system(command.c_str());
    const bool original_opens = fs::exists(original_dir / "out" / "o.xlsx");
    outcomes[index].stage = original_opens ? "office" : "office_refuses_original";
    outcomes[index].detail = "LibreOffice wrote nothing for " + name + (original_opens ? "" : ", nor for the file as it came");
  }
  std::map<std::string, std::size_t> counts;
  for (const Outcome& outcome : outcomes) {
    ++counts[outcome.stage];
    if (outcome.stage != "ok") std::cout << outcome.stage << "\t" << outcome.file << "\t" << outcome.detail << "\n";
  }
  std::cout << "files " << files.size();
  for (const auto& [stage, count] : counts) std::cout << ", " << stage << " " << count;
  std::cout << "; engine " << engine_seconds << " s\n";
  return counts["edit"] + counts["export"] + counts["reference"] + counts["office"] == 0 ? 0 : 1;
}
