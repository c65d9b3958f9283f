// What the two imports answer for each office file given: opening it for
// editing (the document store's scan for DOCX, the spreadsheet engine's
// loader for XLSX) and adding it to the
// knowledge base (the built-in converter, for DOCX, XLSX, PPTX and EPUB),
// then the files grouped by answer. Measures which ordinary files either
// import refuses; reads every file under each folder given.
//
//   ombrix_import_answers FOLDER_OR_FILE...

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "documents/document_errors.h"
#include "documents/package_scan.h"
#include "knowledge/ingest/convert/builtin_converter.h"
#include "knowledge/ingest/local_extraction.h"
#include "knowledge/ingest/refusal_reason.h"
#include "spreadsheet_engine/workbook_loader.h"

namespace {

namespace fs = std::filesystem;
using namespace ombrix;

// Lower-cases the extension and keeps its dot, so "Report.DOCX" gives ".docx". A name without an
// extension gives an empty string, which main() skips.
std::string extension_of(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
  return extension;
}

// A file that cannot be opened gives an empty string, so it is reported with whatever answer the
// imports give for empty input.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A refusal becomes one line of error code, message and next step. That whole text is the grouping
// key in main(), so files share a group only when all three agree.
std::string editing_answer(const std::string& bytes) {
  if (auto refused = documents::explain_package_refusal(bytes)) {
    return std::string(wire_text(refused->error_code)) + " " + refused->message + " / " + refused->next_step;
  }
  return "accepted";
}

// Loads the whole workbook and drops it; only success or the error is kept. "accepted" must match
// the word main() compares with when it counts.
std::string workbook_answer(const std::string& bytes) {
  auto loaded = spreadsheet_engine::load_workbook(bytes);
  if (loaded) return "accepted";
  return loaded.error().code + " " + loaded.error().message;
}

std::string knowledge_answer(const knowledge::DocumentConverter& converter, const std::string& bytes,
                             const fs::path& path) {
  auto parsed = knowledge::extract_document_locally(converter, bytes, path.filename().string(), "zh");
  if (parsed) return "accepted";
  return "refused " + knowledge::document_refusal_reason(parsed.error().refusal);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path given = argv[i];
    // Paths that are neither a regular file nor a folder are passed over silently. A file reached
    // through two arguments is listed and counted twice.
    if (fs::is_regular_file(given)) files.push_back(given);
    if (!fs::is_directory(given)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(given)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  // Sorting fixes the order of the output lines and decides which names appear as examples in each
  // group below.
  std::sort(files.begin(), files.end());
  const auto converter = knowledge::make_builtin_converter();
  std::map<std::string, std::vector<std::string>> by_answer;
  std::map<std::string, std::pair<int, int>> accepted_of_kind;  // accepted, all
  for (const fs::path& path : files) {
    const std::string extension = extension_of(path);
    const bool office = extension == ".docx" || extension == ".xlsx" || extension == ".xlsm" ||
                        extension == ".pptx" || extension == ".epub";
    if (!office) continue;
    const std::string bytes = read_all(path);
    // One or two answers per file: .docx, .xlsx and .xlsm are tried for editing and for knowledge,
    // .pptx and .epub for knowledge only.
    std::vector<std::pair<std::string, std::string>> answers;
    if (extension == ".docx") answers.emplace_back("editing", editing_answer(bytes));
    if (extension == ".xlsx" || extension == ".xlsm") answers.emplace_back("editing", workbook_answer(bytes));
    answers.emplace_back("knowledge", knowledge_answer(*converter, bytes, path));
    for (const auto& [import, answer] : answers) {
      std::printf("%s\t%s\t%s\n", import.c_str(), path.c_str(), answer.c_str());
      // A new key such as "editing .docx" starts at 0 and 0. The comparison below adds 1 for an
      // accepted file and 0 otherwise.
      auto& [accepted, all] = accepted_of_kind[import + " " + extension];
      accepted += answer == "accepted";
      ++all;
      by_answer[import + ": " + answer].push_back(path.filename().string());
    }
  }
  std::printf("\n");
  for (const auto& [kind, counts] : accepted_of_kind) std::printf("%s: %d of %d accepted\n", kind.c_str(), counts.first, counts.second);
  std::printf("\n");
  for (const auto& [answer, names] : by_answer) {
    std::printf("%zu\t%s\n", names.size(), answer.c_str());
    // Shows at most six names per answer, while the number printed before the answer counts all of
    // them. Groups come in the order of their text, not of their size.
    for (std::size_t i = 0; i < names.size() && i < 6; ++i) std::printf("\t\t%s\n", names[i].c_str());
  }
  return 0;
}
