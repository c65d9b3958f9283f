// Apache POI's DOCX test files, kept outside the repository: every one is
// scanned and classified or refused within bounded time, never a crash. Each
// writable Supported one gets one operation of every kind, each of which
// must apply unless the document's shape rules it out; every result keeps
// the preservation checks and reopens in LibreOffice with the edit visible.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "documents/operation_batch.h"
#include "documents/package_preservation.h"
#include "documents/package_scan.h"
#include "documents/paragraph_projection.h"
#include "documents/tests/docx_test_support.h"
#include "test_support/temp_dir.h"

namespace ombrix::documents {
namespace {

using namespace testing_support;

constexpr int kShards = 4;
constexpr std::string_view kMarker = "Ombrix corpus check";

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> files;
  fs::path root = corpus_dir();
  std::error_code error;
  if (!fs::is_directory(root, error)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    if (!entry.is_regular_file()) continue;
    std::string extension = entry.path().extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
    if (extension == ".docx") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string outcome(const DocResult<PackageClass>& result) {
  return std::string(result.ok() ? package_class_name(*result) : doc_store_error_name(result.error()));
}

std::string save_check_kind(std::string_view stored, std::string_view fresh) {
  auto status = check_save_preservation(stored, fresh, {});
  return status.ok() ? "ok" : std::string(doc_store_error_name(status.error()));
}

// One operation of each kind, and whether a writable document must accept
// it. The markers are what LibreOffice must show afterwards.
struct CorpusEdit {
  std::string name;
  InputOperation operation;
  bool must_apply = true;
  // The reopened text must hold a line containing this; empty for Clear,
  // after which no text may remain.
  std::string marker;
};

std::vector<CorpusEdit> edits_for(const ParagraphProjection& projection) {
  std::vector<const ProjectedBlock*> paragraphs;
  bool only_paragraphs = true;
  for (const ProjectedBlock& block : projection.blocks) {
    if (block.is_paragraph()) {
      paragraphs.push_back(&block);
    } else {
      only_paragraphs = false;
    }
  }
  std::vector<CorpusEdit> edits;
  edits.push_back({"append", AppendParagraph{std::string(kMarker) + " append"}, true,
                   std::string(kMarker) + " append"});
  // A body of tables alone has no paragraph to replace or insert into.
  bool has_paragraph = !paragraphs.empty() || projection.blocks.empty();
  std::uint64_t last = paragraphs.empty() ? 0 : paragraphs.size() - 1;
  edits.push_back({"replace", ReplaceRange{std::string(kMarker) + " replace", std::nullopt, last, last},
                   has_paragraph, std::string(kMarker) + " replace"});
  // Insertion needs the paragraph's runs; one that only the drawing rule
  // lets through is refused by design.
  std::uint64_t target = 0;
  while (target < paragraphs.size() && paragraphs[target]->xml.find("<w:drawing") != std::string::npos) ++target;
  edits.push_back({"insert", InsertText{target, 0, std::string(kMarker) + " insert "},
                   has_paragraph && target <= last, std::string(kMarker) + " insert "});
  // Clearing replaces every block, so a table stops it.
  edits.push_back({"clear", Clear{}, only_paragraphs, ""});
  return edits;
}

bool line_contains(const std::vector<std::string>& lines, std::string_view marker) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(marker) != std::string::npos; });
}

struct Reopen {
  fs::path original;
  fs::path edited;
  std::vector<std::string> markers;
};

// The edited package keeps everything the scan and the preservation checks
// promise about the stored one.
void expect_sound_result(const std::string& stored, const std::string& result) {
  EXPECT_EQ(outcome(scan_docx_package(result)), "Supported");
  EXPECT_TRUE(*main_part_only_changed(stored, result));
  // The edit never changes what the editor's save check says.
  EXPECT_EQ(save_check_kind(stored, result), save_check_kind(stored, stored));
  std::optional<std::string> main = entry_bytes(result, "word/document.xml");
  ASSERT_TRUE(main.has_value());
  pugi::xml_document parsed;
  EXPECT_TRUE(parsed.load_buffer(main->data(), main->size())) << "the rewritten main part is not well-formed";
}

class Corpus : public ::testing::TestWithParam<int> {};

TEST_P(Corpus, ScanApplyAndReopen) {
  std::vector<fs::path> all = corpus_files();
  if (all.empty()) GTEST_SKIP() << "no corpus at " << corpus_dir();
  test_support::TempDir dir;
  std::map<std::string, int> counts;
  std::vector<Reopen> reopen;
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < all.size(); i += kShards) {
    const fs::path& file = all[i];
    std::string label = fs::relative(file, corpus_dir()).string();
    SCOPED_TRACE(label);
    if (fs::file_size(file) > kMaxPackageBytes + 1) {
      ++counts["skipped (too large to read)"];
      continue;
    }
    std::string bytes = read_file(file);
    auto start = std::chrono::steady_clock::now();
    auto scanned = scan_docx_package(bytes);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    std::string scan = outcome(scanned);
    ++counts["scan " + scan];
    std::string applied = "-";
    if (scanned.ok() && *scanned == PackageClass::Supported) {
      auto summary = check_projectable(bytes);
      auto main = read_main_part(bytes);
      auto projection = main.ok() ? project_paragraphs(*main) : DocResult<ParagraphProjection>(make_err(main.error()));
      if (!summary.ok() || !summary->writable || !projection.ok()) {
        // Not writable: every batch is refused before it runs.
        auto result = apply_paragraph_operations(bytes, {AppendParagraph{std::string(kMarker)}});
        EXPECT_FALSE(result.ok()) << "a document that is not writable was edited";
        applied = "refused (not writable)";
      } else {
        fs::path original = dir.path() / ("original" + std::to_string(i) + ".docx");
        write_file(original, bytes);
        applied.clear();
        // Each kind alone; then LibreOffice reopens one batch of the text
        // edits (replace first, so an insertion into the same paragraph
        // survives) and the cleared document, which keeps its run short.
        std::vector<InputOperation> batch;
        std::vector<std::string> markers;
        for (CorpusEdit& edit : edits_for(*projection)) {
          auto result = apply_paragraph_operations(bytes, {edit.operation});
          applied += " " + edit.name + (result.ok() ? ":ok" : ":refused");
          EXPECT_EQ(result.ok(), edit.must_apply)
              << edit.name << (result.ok() ? " applied" : " refused") << " on a writable document";
          if (!result.ok()) continue;
          expect_sound_result(bytes, *result);
          if (edit.marker.empty()) {
            fs::path out = dir.path() / ("cleared" + std::to_string(i) + ".docx");
            write_file(out, *result);
            reopen.push_back({original, out, {}});
          } else {
            batch.insert(edit.name == "replace" ? batch.begin() : batch.end(), edit.operation);
            markers.push_back(edit.marker);
          }
        }
        if (!batch.empty()) {
          auto result = apply_paragraph_operations(bytes, batch);
          ASSERT_TRUE(result.ok()) << "the batch of edits that each applied was refused";
          expect_sound_result(bytes, *result);
          fs::path out = dir.path() / ("edited" + std::to_string(i) + ".docx");
          write_file(out, *result);
          reopen.push_back({original, out, markers});
        }
      }
      ++counts["apply " + applied];
    }
    std::cout << "CORPUS " << i << " " << label << " | " << scan << " | " << applied << "\n";
  }

  std::vector<fs::path> files;
  for (const Reopen& r : reopen) {
    if (files.empty() || files.back() != r.original) files.push_back(r.original);
    files.push_back(r.edited);
  }
  std::map<std::string, std::vector<std::string>> lines = soffice_text_lines(files, dir.path() / "text");
  for (const Reopen& r : reopen) {
    std::string original = r.original.stem().string();
    std::string stem = r.edited.stem().string();
    // A package LibreOffice cannot open unedited (a few POI files break
    // packaging rules on purpose) says nothing about the edit.
    if (!lines.contains(original)) {
      ++counts["reopen skipped: LibreOffice cannot open the original"];
      std::cout << "CORPUS-UNOPENABLE " << original << "\n";
      continue;
    }
    ++counts["reopened in LibreOffice"];
    ASSERT_TRUE(lines.contains(stem)) << "LibreOffice could not reopen " << stem;
    const std::vector<std::string>& text = lines[stem];
    if (r.markers.empty()) {
      EXPECT_TRUE(text.empty()) << stem << " still shows text after clearing";
    }
    for (const std::string& marker : r.markers) EXPECT_TRUE(line_contains(text, marker)) << stem << ": " << marker;
  }
  for (const auto& [name, count] : counts) std::cout << "CORPUS-COUNT " << name << " = " << count << "\n";
}

INSTANTIATE_TEST_SUITE_P(Shards, Corpus, ::testing::Range(0, kShards));

}  // namespace
}  // namespace ombrix::documents
