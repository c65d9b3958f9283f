// Which DOCX files the document store lets AI clients edit, and what keeps
// the others read-only: every file is scanned and projected as the store
// does on open, and for each one that is not writable the markup that blocks
// it is named. The table at the end counts files per blocking markup and
// class ("alone": files where nothing else blocks), and
// how many of the blocked files have paragraphs an edit could still reach if
// writability were decided per touched paragraph rather than per package.
//
//   ombrix_docx_writability [folder-or-file.docx ...]
//
// Folders are searched recursively for *.docx. One line per file:
//   FILE <path> | <class or refusal> | writable | <blocking markup; ...>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "documents/markup_scanner.h"
#include "documents/package_preservation.h"
#include "documents/package_scan.h"
#include "documents/paragraph_markup.h"
#include "documents/paragraph_projection.h"

namespace {

using namespace ombrix;
using namespace ombrix::documents;
namespace fs = std::filesystem;

std::vector<fs::path> docx_files(const std::vector<std::string>& arguments) {
  std::vector<fs::path> files;
  for (const std::string& argument : arguments) {
    std::error_code error;
    if (fs::is_directory(argument, error)) {
      for (const auto& entry : fs::recursive_directory_iterator(argument, error)) {
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        if (entry.is_regular_file() && extension == ".docx") files.push_back(entry.path());
      }
    } else {
      files.emplace_back(argument);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The feature categories that make the scan keep a package read-only, found
// the way the scan finds them (by part name and by text in the main part).
std::set<std::string> read_only_features(std::string_view package) {
  std::set<std::string> features;
  auto entries = read_package_entries(package);
  if (!entries) return features;
  for (const PackageEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (name.rfind("word/header", 0) == 0 || name.rfind("word/footer", 0) == 0) {
      features.insert("package: header or footer part");
    }
    if (name == "word/comments.xml") features.insert("package: comments part");
    if (name == "word/styles.xml" && entry.bytes.find("w:styleId=\"Brisko") != std::string::npos) {
      features.insert("package: marked styles");
    }
    if (name != "word/document.xml") continue;
    const std::string& text = entry.bytes;
    if (text.find("<w:headerReference") != std::string::npos || text.find("<w:footerReference") != std::string::npos) {
      features.insert("package: header or footer reference");
    }
    if (text.find("<w:ins") != std::string::npos || text.find("<w:del") != std::string::npos) {
      features.insert("package: revisions (w:ins/w:del)");
    }
    if (text.find("<m:oMath") != std::string::npos || text.find("<a:ink") != std::string::npos ||
        text.find("<w14:ink") != std::string::npos) {
      features.insert("package: formulas or ink");
    }
  }
  return features;
}

struct FileReport {
  std::string outcome;
  bool writable = false;
  std::set<std::string> blockers;
  // Paragraphs an edit could reach with a per-paragraph rule.
  std::size_t editable_paragraphs = 0;
};

void add_projection_blockers(std::string_view package, FileReport& report) {
  auto main = read_main_part(package);
  auto projection = main ? project_paragraphs(*main) : DocResult<ParagraphProjection>(make_err(main.error()));
  if (!projection) {
    report.blockers.insert("main part cannot be projected");
    return;
  }
  for (const ProjectedBlock& block : projection->blocks) {
    if (!block.is_paragraph()) {
      std::string_view trimmed = trim_unicode_white_space(block.xml);
      if (trimmed.substr(0, 6) == "<w:tbl") continue;
      auto prefix = name_prefix(trimmed);
      auto element = read_element(trimmed);
      std::string name = "comment";
      if (element) {
        name = (prefix && !prefix->empty() ? std::string(*prefix) + ":" : "") + std::string(element->local_name);
      }
      report.blockers.insert("body: " + name);
      continue;
    }
    if (block.editable) {
      ++report.editable_paragraphs;
      continue;
    }
    for (const std::string& markup : paragraph_blocking_markup(block.xml)) report.blockers.insert("paragraph: " + markup);
  }
}

FileReport examine(const std::string& package) {
  FileReport report;
  auto scanned = scan_docx_package(package);
  if (!scanned) {
    report.outcome = std::string(doc_store_error_name(scanned.error()));
    return report;
  }
  report.outcome = std::string(package_class_name(*scanned));
  if (*scanned == PackageClass::Unsupported) return report;
  if (*scanned == PackageClass::ReadOnlyPreserved) report.blockers = read_only_features(package);
  auto summary = check_projectable(package);
  report.writable = *scanned == PackageClass::Supported && summary && summary->writable;
  add_projection_blockers(package, report);
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    std::fprintf(stderr, "usage: ombrix_docx_writability folder-or-file.docx ...\n");
    return 2;
  }
  std::map<std::string, int> outcomes;
  // Per blocking markup: files of the class Supported, files of the class
  // ReadOnlyPreserved.
  std::map<std::string, std::pair<int, int>> blocker_files;
  std::map<std::string, int> sole_blocker_files;
  int files = 0;
  int writable = 0;
  // Per class of the opened but not writable files: how many, and how many
  // of them have paragraphs an edit could reach per paragraph.
  std::map<std::string, std::pair<int, int>> blocked;
  for (const fs::path& path : docx_files(arguments)) {
    std::string package = read_bytes(path);
    if (package.size() > kMaxPackageBytes + 1) package.resize(kMaxPackageBytes + 1);
    FileReport report = examine(package);
    ++files;
    ++outcomes[report.outcome];
    std::string line = "FILE " + path.string() + " | " + report.outcome + " | " +
                       (report.writable ? "writable" : "not writable") + " |";
    for (const std::string& blocker : report.blockers) line += " " + blocker + ";";
    std::printf("%s\n", line.c_str());
    if (report.writable) ++writable;
    if (report.writable || report.blockers.empty()) continue;
    auto& [count, reachable] = blocked[report.outcome];
    ++count;
    if (report.editable_paragraphs > 0) ++reachable;
    bool supported = report.outcome == package_class_name(PackageClass::Supported);
    for (const std::string& blocker : report.blockers) {
      auto& [in_supported, in_read_only] = blocker_files[blocker];
      ++(supported ? in_supported : in_read_only);
    }
    if (report.blockers.size() == 1) ++sole_blocker_files[*report.blockers.begin()];
  }
  std::printf("\nfiles %d, writable %d\n", files, writable);
  for (const auto& [outcome, count] : outcomes) std::printf("  %-28s %d\n", outcome.c_str(), count);
  std::printf("\nopened but not writable, and of these with paragraphs an edit could reach per paragraph:\n");
  for (const auto& [outcome, counts] : blocked) {
    std::printf("  %-28s %d, %d\n", outcome.c_str(), counts.first, counts.second);
  }
  std::vector<std::pair<std::string, std::pair<int, int>>> rows(blocker_files.begin(), blocker_files.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second.first + a.second.second > b.second.first + b.second.second;
  });
  std::printf("\n%-44s %9s %9s %6s\n", "blocking markup", "Supported", "read-only", "alone");
  for (const auto& [blocker, counts] : rows) {
    std::printf("%-44s %9d %9d %6d\n", blocker.c_str(), counts.first, counts.second, sole_blocker_files[blocker]);
  }
  return 0;
}
