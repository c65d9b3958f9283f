// How much of a file's text the built-in converter reads, against peers
// run on the same files in the same run:
//   - the DOCX, XLSX and PPTX files of a corpus folder (by default the POI
//     files of the shared corpus);
//   - documents made here from real Chinese text (CMRC 2018 contexts) with
//     pandoc (DOCX with footnotes, EPUB, PPTX) and LibreOffice (PDF).
// Peers: pandoc (DOCX, EPUB), LibreOffice (DOCX as text, XLSX as CSV of
// every sheet, PPTX and DOCX through PDF), openpyxl (XLSX), pdftotext (PDF).
// Recall is the share of a peer's distinct words (Latin letter and digit
// runs lower-cased, each CJK character on its own) that our text holds;
// DOCX footnote words are those of word/footnotes.xml. Prints, per type,
// files, refusals with reasons, median and worst-decile (10th percentile)
// recall per peer, the five lowest files, our time per MB and the run's
// peak memory. OMBRIX_BENCH_KEEP=1 keeps the files and peer texts.
//
//   ombrix_bench_convert_recall [corpus folder] [CMRC json]
// (run from the repository root, the defaults are the shared corpus beside it)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "knowledge/ingest/convert/builtin_converter.h"

namespace {

using namespace ombrix;
using namespace ombrix::knowledge;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool run(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FFFF) ||
         (c >= 0x3040 && c <= 0x30FF);
}

std::set<std::string> words_of(std::string_view text) {
  std::set<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.insert(current);
    current.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto start = i;
    const auto scalar = decode_utf8_at(text, i);
    if (!scalar) {
      ++i;
      flush();
      continue;
    }
    const char32_t c = *scalar;
    if (c < 0x80 && std::isalnum(static_cast<unsigned char>(c))) {
      current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (is_cjk(c)) {
      flush();
      words.insert(std::string(text.substr(start, i - start)));
    } else {
      flush();
    }
  }
  flush();
  return words;
}

// The text of a WordprocessingML part: runs joined as Word joins them (a
// word may be split over several runs), paragraphs, tabs and breaks as
// spaces; entities left as they are, which is enough for word comparison.
std::string xml_text(std::string_view xml) {
  std::string out;
  for (std::size_t i = 0; i < xml.size();) {
    if (xml[i] != '<') {
      out += xml[i++];
      continue;
    }
    const auto close = xml.find('>', i);
    if (close == std::string_view::npos) break;
    const auto tag = xml.substr(i, close - i);
    if (tag.starts_with("</w:p") || tag.starts_with("<w:tab") || tag.starts_with("<w:br") || tag.starts_with("<w:cr")) {
      out += ' ';
    }
    i = close + 1;
  }
  return out;
}

std::optional<double> recall(const std::set<std::string>& peer, const std::set<std::string>& ours) {
  if (peer.empty()) return std::nullopt;
  std::size_t found = 0;
  for (const auto& word : peer) found += ours.contains(word);
  return static_cast<double>(found) / static_cast<double>(peer.size());
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

struct TypeReport {
  std::size_t files = 0;
  std::map<std::string, std::size_t> refused;  // reason -> files
  std::map<std::string, std::vector<double>> recalls;  // peer -> per file
  std::map<std::string, std::vector<std::pair<double, std::string>>> worst;  // peer -> (recall, file)
  double seconds = 0, megabytes = 0;
};

constexpr const char* kOpenpyxlDump = R"PY(
import os, sys, openpyxl
for path in sys.argv[2:]:
    out = os.path.join(sys.argv[1], os.path.basename(path) + ".openpyxl.txt")
    try:
        wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
        with open(out, "w", encoding="utf-8") as f:
            for ws in wb.worksheets:
                for row in ws.iter_rows(values_only=True):
                    f.write(" ".join("" if v is None else str(v) for v in row) + "\n")
    except Exception:
        pass
)PY";

constexpr const char* kMakeGenerated = R"PY(
import json, os, sys
out, source = sys.argv[1], sys.argv[2]
data = json.load(open(source, encoding="utf-8"))["data"]
contexts = []
for article in data:
    for paragraph in article["paragraphs"]:
        contexts.append((article.get("title", ""), paragraph["context"]))
for n in range(20):
    title, text = contexts[n * 7 % len(contexts)]
    second = contexts[(n * 7 + 3) % len(contexts)][1]
    note = contexts[(n * 7 + 5) % len(contexts)][1][:120]
    md = "# %s\n\n%s[^1]\n\n## Part two\n\n%s\n\n[^1]: %s\n" % (title or "Doc", text, second, note)
    open(os.path.join(out, "gen%02d.md" % n), "w", encoding="utf-8").write(md)
)PY";

}  // namespace

int main(int argc, char** argv) {
  const fs::path corpus = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::path("../shared/corpus/poi"));
  const fs::path cmrc = fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path("../shared/corpus/cmrc2018/cmrc2018_dev.json"));
  const fs::path work = fs::temp_directory_path() / ("ombrix-recall-" + std::to_string(::getpid()));
  const fs::path files = work / "files", peers = work / "peers", profile = work / "profile";
  fs::create_directories(files);
  fs::create_directories(peers);

  // Every file under a name of its own: corpus names repeat across folders.
  std::vector<fs::path> samples;
  std::map<fs::path, std::string> originals;  // copied name -> corpus name
  std::size_t next = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension().string();
    if (ext != ".docx" && ext != ".xlsx" && ext != ".pptx") continue;
    char name[32];
    std::snprintf(name, sizeof name, "poi%04zu%s", next++, ext.c_str());
    fs::copy_file(entry.path(), files / name);
    samples.push_back(files / name);
    originals[files / name] = fs::relative(entry.path(), corpus).string();
  }
  std::ofstream(work / "make.py") << kMakeGenerated;
  if (run("/usr/bin/python3 " + quoted(work / "make.py") + " " + quoted(files) + " " + quoted(cmrc))) {
    for (int n = 0; n < 20; ++n) {
      char stem[16];
      std::snprintf(stem, sizeof stem, "gen%02d", n);
      const fs::path md = files / (std::string(stem) + ".md");
      for (const char* ext : {".docx", ".epub", ".pptx"}) {
        const fs::path made = files / (std::string(stem) + ext);
        if (run("pandoc " + quoted(md) + " -o " + quoted(made))) {
          samples.push_back(made);
          originals[made] = made.filename().string();
        }
      }
    }
  } else {
    std::fprintf(stderr, "no generated documents (python or pandoc failed)\n");
  }
  const std::string soffice = "timeout 300 soffice -env:UserInstallation=file://" + profile.string() +
                              " --headless --norestore --convert-to ";
  // LibreOffice takes files in batches: one start-up per batch, and a file
  // that hangs it costs only its batch.
  auto batches = [&](const std::string& ext, const std::string& filter, const fs::path& outdir) {
    fs::create_directories(outdir);
    std::vector<fs::path> of_type;
    for (const auto& s : samples) {
      if (s.extension() == ext) of_type.push_back(s);
    }
    for (std::size_t i = 0; i < of_type.size(); i += 20) {
      std::string command = soffice + "'" + filter + "' --outdir " + quoted(outdir);
      for (std::size_t k = i; k < std::min(i + 20, of_type.size()); ++k) command += " " + quoted(of_type[k]);
      run(command);
    }
  };
  batches(".docx", "txt:Text (encoded):UTF8", peers / "lo-docx");
  batches(".xlsx", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1", peers / "lo-xlsx");
  batches(".pptx", "pdf", peers / "lo-pptx");
  batches(".docx", "pdf", peers / "lo-pdf");
  std::string openpyxl = "/usr/bin/python3 " + quoted(work / "openpyxl.py") + " " + quoted(peers);
  std::ofstream(work / "openpyxl.py") << kOpenpyxlDump;
  for (const auto& s : samples) {
    if (s.extension() == ".xlsx") openpyxl += " " + quoted(s);
  }
  run("timeout 900 " + openpyxl);

  const auto converter = make_builtin_converter();
  std::map<std::string, TypeReport> reports;
  for (const auto& sample : samples) {
    const std::string ext = sample.extension().string().substr(1);
    const std::string stem = sample.stem().string();
    const bool generated = stem.starts_with("gen");
    const std::string bytes = read_file(sample);
    const auto format = converter->format_for_extension(ext);
    auto& report = reports[(generated ? "generated " : "") + ext];
    ++report.files;
    const auto started = Clock::now();
    auto ours = converter->to_markdown(bytes, *format);
    report.seconds += std::chrono::duration<double>(Clock::now() - started).count();
    report.megabytes += static_cast<double>(bytes.size()) / 1048576.0;
    if (!ours) {
      ++report.refused[ours.error().message.substr(0, 60)];
      continue;
    }
    const auto our_words = words_of(*ours);
    auto add = [&](const std::string& peer, const std::string& text) {
      auto r = recall(words_of(text), our_words);
      if (!r) return;
      report.recalls[peer].push_back(*r);
      report.worst[peer].emplace_back(*r, originals[sample]);
    };
    const fs::path peer_file = peers / (stem + ".txt");
    if (ext == "docx" || ext == "epub") {
      if (run("timeout 60 pandoc -t plain --wrap=none " + quoted(sample) + " -o " + quoted(peer_file))) {
        add("pandoc", read_file(peer_file));
      }
    }
    if (ext == "docx") {
      if (fs::exists(peers / "lo-docx" / (stem + ".txt"))) add("LibreOffice", read_file(peers / "lo-docx" / (stem + ".txt")));
      const fs::path notes = peers / (stem + "-notes");
      if (run("unzip -o -q " + quoted(sample) + " word/footnotes.xml -d " + quoted(notes))) {
        add("footnote words", xml_text(read_file(notes / "word" / "footnotes.xml")));
      }
      const fs::path pdf = peers / "lo-pdf" / (stem + ".pdf");
      if (generated && fs::exists(pdf)) {
        // The same document as a PDF: our PDF reading against pdftotext.
        auto& pdf_report = reports["generated pdf"];
        ++pdf_report.files;
        const std::string pdf_bytes = read_file(pdf);
        const auto pdf_started = Clock::now();
        auto pages = converter->to_markdown(pdf_bytes, DocumentFormat::Pdf);
        pdf_report.seconds += std::chrono::duration<double>(Clock::now() - pdf_started).count();
        pdf_report.megabytes += static_cast<double>(pdf_bytes.size()) / 1048576.0;
        if (!pages) {
          ++pdf_report.refused[pages.error().message.substr(0, 60)];
        } else if (run("pdftotext -enc UTF-8 " + quoted(pdf) + " " + quoted(peer_file))) {
          if (auto r = recall(words_of(read_file(peer_file)), words_of(*pages))) pdf_report.recalls["pdftotext"].push_back(*r);
        }
      }
    }
    if (ext == "xlsx") {
      std::string csv;
      for (const auto& entry : fs::directory_iterator(peers / "lo-xlsx")) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(stem) && name.ends_with(".csv")) csv += read_file(entry.path()) + "\n";
      }
      if (!csv.empty()) add("LibreOffice", csv);
      const fs::path dump = peers / (sample.filename().string() + ".openpyxl.txt");
      if (fs::exists(dump)) add("openpyxl", read_file(dump));
    }
    if (ext == "pptx") {
      const fs::path pdf = peers / "lo-pptx" / (stem + ".pdf");
      if (fs::exists(pdf) && run("pdftotext -enc UTF-8 " + quoted(pdf) + " " + quoted(peer_file))) {
        const std::string text = read_file(peer_file);
        add("LibreOffice", text);
        // The rendering adds numbers no file holds as text: computed axis
        // ticks, slide numbers, dates of fields.
        std::string letters;
        for (const auto& word : words_of(text)) {
          if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) letters += word + " ";
        }
        add("LibreOffice, words with letters", letters);
      }
    }
  }

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("| type | files | refused | peer | median recall | worst-decile recall | ours s/MB |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const auto& [type, report] : reports) {
    std::size_t refused = 0;
    std::string reasons;
    for (const auto& [reason, count] : report.refused) {
      refused += count;
      reasons += (reasons.empty() ? "" : "; ") + std::to_string(count) + "× " + reason;
    }
    const double per_mb = report.megabytes > 0 ? report.seconds / report.megabytes : 0;
    for (const auto& [peer, values] : report.recalls) {
      std::printf("| %s | %zu | %zu | %s (%zu) | %.3f | %.3f | %.3f |\n", type.c_str(), report.files, refused,
                  peer.c_str(), values.size(), quantile(values, 0.5), quantile(values, 0.1), per_mb);
    }
    if (!reasons.empty()) std::printf("refusals %s: %s\n", type.c_str(), reasons.c_str());
    for (auto [peer, files] : report.worst) {
      std::sort(files.begin(), files.end());
      std::string names;
      for (std::size_t i = 0; i < std::min<std::size_t>(files.size(), 5); ++i) {
        char item[16];
        std::snprintf(item, sizeof item, " %.3f", files[i].first);
        names += (i ? ";" : "") + std::string(" ") + files[i].second + item;
      }
      std::printf("lowest %s against %s:%s\n", type.c_str(), peer.c_str(), names.c_str());
    }
  }
  std::printf("peak resident memory of the whole run: %ld MB\n", usage.ru_maxrss / 1024);
  std::error_code ignored;
  if (std::getenv("OMBRIX_BENCH_KEEP")) {
    std::printf("files and peer texts kept in %s\n", work.c_str());
  } else {
    fs::remove_all(work, ignored);
  }
  return 0;
}
