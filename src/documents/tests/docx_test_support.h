#pragma once
// Shared helpers of the document tests: packages built from parts, entry
// access, outside tools (LibreOffice headless, python3-docx, xmllint) and
// real-producer fixtures made once per build folder.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/corpus.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"
#include "documents/package_preservation.h"

namespace ombrix::documents::testing_support {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs `command` through the shell and collects its standard output.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

inline std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

// A package of the given parts in order, written with the fixed settings.
inline std::string make_package(const std::vector<PackageEntry>& parts,
                                const ZipEntrySettings& settings = {}) {
  ZipWriter writer;
  for (const PackageEntry& part : parts) {
    if (!writer.add_entry(part.name, part.bytes, settings)) throw std::runtime_error("add_entry");
  }
  auto archive = writer.finish();
  if (!archive) throw std::runtime_error("finish");
  return std::move(archive).value();
}

inline const std::string& content_types_xml() {
  static const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Default Extension=\"png\" ContentType=\"image/png\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
      "</Types>";
  return text;
}

inline const std::string& root_rels_xml() {
  static const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/></Relationships>";
  return text;
}

inline constexpr std::string_view kDocumentOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\">";

// A main part whose body holds `body_content`.
inline std::string document_xml(std::string_view body_content) {
  return std::string(kDocumentOpen) + "<w:body>" + std::string(body_content) + "</w:body></w:document>";
}

// The three required parts with `body_content` as the body, then `extra`.
inline std::vector<PackageEntry> minimal_parts(std::string_view body_content,
                                               std::vector<PackageEntry> extra = {}) {
  std::vector<PackageEntry> parts = {{"[Content_Types].xml", content_types_xml()},
                                     {"_rels/.rels", root_rels_xml()},
                                     {"word/document.xml", document_xml(body_content)}};
  for (PackageEntry& part : extra) parts.push_back(std::move(part));
  return parts;
}

inline std::string minimal_package(std::string_view body_content, std::vector<PackageEntry> extra = {}) {
  return make_package(minimal_parts(body_content, std::move(extra)));
}

// The content of the first entry named `name`, or nullopt.
inline std::optional<std::string> entry_bytes(std::string_view package, std::string_view name) {
  auto reader = ZipReader::open(package);
  if (!reader) return std::nullopt;
  for (std::size_t i = 0; i < reader->entry_count(); ++i) {
    if (reader->entry(i).name != name) continue;
    auto content = reader->read_entry(i, std::uint64_t{1} << 30);
    if (!content) return std::nullopt;
    return std::move(content).value();
  }
  return std::nullopt;
}

// A fresh LibreOffice profile per call keeps parallel tests apart.
inline fs::path fresh_profile_dir() {
  static std::atomic<int> counter{0};
  return fs::temp_directory_path() /
         ("ombrix-lo-profile-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// Converts every file with one soffice call; true when soffice succeeded.
// `options` go before the conversion (for example an --infilter).
inline bool soffice_convert(const std::vector<fs::path>& inputs, const std::string& format,
                            const fs::path& out_dir, const std::string& options = {}) {
  if (inputs.empty()) return true;
  fs::path profile = fresh_profile_dir();
  std::string command = "soffice -env:UserInstallation=file://" + profile.string() + " --headless --norestore " +
                        (options.empty() ? "" : options + " ") + "--convert-to " + format + " --outdir " +
                        quote(out_dir);
  for (const fs::path& input : inputs) command += " " + quote(input);
  command += " > /dev/null 2>&1";
  CommandResult result = run_command(command);
  std::error_code ignored;
  fs::remove_all(profile, ignored);
  return result.status == 0;
}

// LibreOffice's plain-text rendering of each document, split into lines
// (byte-order mark and carriage returns removed), by file stem.
inline std::map<std::string, std::vector<std::string>> soffice_text_lines(
    const std::vector<fs::path>& documents, const fs::path& out_dir) {
  fs::create_directories(out_dir);
  std::map<std::string, std::vector<std::string>> lines;
  if (!soffice_convert(documents, "txt:Text", out_dir)) return lines;
  for (const fs::path& document : documents) {
    fs::path text_path = out_dir / (document.stem().string() + ".txt");
    if (!fs::exists(text_path)) continue;
    std::string text = read_file(text_path);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::vector<std::string>& out = lines[document.stem().string()];
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
  }
  return lines;
}

// Body paragraph texts and (for each paragraph) the runs' bold flags as
// python3-docx reads them, by file stem. One interpreter for all files.
struct DocxView {
  std::vector<std::string> paragraphs;
  std::vector<std::vector<bool>> bold_runs;
  int tables = 0;
};

inline std::map<std::string, DocxView> python_docx_read(const std::vector<fs::path>& documents) {
  std::map<std::string, DocxView> views;
  if (documents.empty()) return views;
  std::string command =
      "/usr/bin/python3 -c \"import docx,json,sys,os\n"
      "out={}\n"
      "for p in sys.argv[1:]:\n"
      "  d=docx.Document(p)\n"
      "  out[os.path.splitext(os.path.basename(p))[0]]={'paragraphs':[x.text for x in d.paragraphs],"
      "'bold':[[bool(r.bold) for r in x.runs] for x in d.paragraphs],'tables':len(d.tables)}\n"
      "print(json.dumps(out))\"";
  for (const fs::path& document : documents) command += " " + quote(document);
  CommandResult result = run_command(command + " 2>/dev/null");
  if (result.status != 0) return views;
  auto parsed = nlohmann::json::parse(result.output, nullptr, false);
  if (parsed.is_discarded()) return views;
  for (auto& [stem, value] : parsed.items()) {
    DocxView view;
    view.paragraphs = value["paragraphs"].get<std::vector<std::string>>();
    view.bold_runs = value["bold"].get<std::vector<std::vector<bool>>>();
    view.tables = value["tables"].get<int>();
    views[stem] = std::move(view);
  }
  return views;
}

// xmllint --noout over all files in one call; its complaints, empty when
// every file is well-formed.
inline std::string xmllint_complaints(const std::vector<fs::path>& files) {
  if (files.empty()) return {};
  std::string command = "xmllint --noout";
  for (const fs::path& file : files) command += " " + quote(file);
  CommandResult result = run_command(command + " 2>&1");
  if (result.status != 0 && result.output.empty()) return "xmllint failed to run";
  return result.output;
}

// Where the POI test corpus lives, outside the repository.
inline fs::path corpus_dir() { return ombrix::test_support::corpus_root() / "poi"; }

}  // namespace ombrix::documents::testing_support
