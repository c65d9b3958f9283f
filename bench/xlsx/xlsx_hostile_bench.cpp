// Hostile workbooks against the package inspection: each case runs in a
// child process of its own, so its wall time and peak resident memory are
// its own. Beside each figure stands a bare loop over the same package in
// the same child: opening the archive and inflating every entry the
// inspection would read, once.
// Usage: ombrix_bench_xlsx_hostile [scratch-folder]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ooxml/workbook_package.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace {

// Builds hostile XLSX packages in memory, saves them one at a time in a scratch folder, and
// measures them in forked children. The generators share two XML builders, whose relationship ids
// and part names must agree with the entries each generator adds. The child reads the saved file
// back, times the bare loop and then the inspection, and sends one tab-separated line through a
// pipe. The parent puts the label before that line and the child's peak memory after it. Cases run
// strictly one after another.
constexpr std::string_view kStyles =
    "<styleSheet><fonts><font/></fonts><fills><fill/></fills><cellXfs><xf/></cellXfs></styleSheet>";

// Sheet i refers to relationship i modulo `parts`, so sheets beyond the number of parts share
// them: with 150,000 parts, sheet 150,000 names r0 again. With one part, every sheet names r0.
// `parts` must not be zero when there are sheets.
std::string workbook_with(std::size_t sheets, std::size_t parts) {
  std::string xml = "<workbook xmlns:r=\"urn:r\"><sheets>";
  for (std::size_t i = 0; i < sheets; ++i) {
    xml += "<sheet name=\"S" + std::to_string(i) + "\" r:id=\"r" + std::to_string(i % parts) + "\"/>";
  }
  return xml + "</sheets></workbook>";
}

// The ids r0, r1 and so on are those workbook_with hands out, and the targets resolve against xl/.
// The styles id "st" cannot collide with them.
std::string relationships_with(std::size_t parts) {
  std::string xml = "<Relationships>";
  for (std::size_t i = 0; i < parts; ++i) {
    xml += "<Relationship Id=\"r" + std::to_string(i) + "\" Type=\"w\" Target=\"worksheets/s" +
           std::to_string(i) + ".xml\"/>";
  }
  return xml + "<Relationship Id=\"st\" Type=\"x/styles\" Target=\"styles.xml\"/></Relationships>";
}

// `sheets` sheets naming one part of about `part_bytes` bytes of empty
// cells, 16,000 to a row so that every cell lies inside the sheet.
std::string empty_cells_package(std::size_t sheets, std::size_t part_bytes) {
  std::string row = "<row>";
  for (int i = 0; i < 16000; ++i) row += "<c/>";
  row += "</row>";
  std::string part = "<worksheet><sheetData>";
  // The extra row of capacity also holds the closing tags, so the large string is not copied while
  // it grows. A row is 64,011 bytes; for 40,000,000 bytes the loop stops at 624 rows, or 9,984,000
  // cells.
  part.reserve(part_bytes + row.size());
  while (part.size() + row.size() < part_bytes) part += row;
  part += "</sheetData></worksheet>";
  ombrix::ZipWriter writer;
  ombrix::ZipEntrySettings dense;
  dense.level = 9;
  (void)writer.add_entry("xl/workbook.xml", workbook_with(sheets, 1));
  (void)writer.add_entry("xl/_rels/workbook.xml.rels", relationships_with(1));
  (void)writer.add_entry("xl/styles.xml", std::string(kStyles));
  (void)writer.add_entry("xl/worksheets/s0.xml", part, dense);
  auto archive = writer.finish();
  return archive ? std::move(archive).value() : std::string();
}

// A styles part of about `part_bytes` bytes of empty cell formats.
std::string empty_formats_package(std::size_t part_bytes) {
  std::string styles = "<styleSheet><fonts><font/></fonts><fills><fill/></fills><cellXfs>";
  // The loop stops 32 bytes short of the target, and a last `<xf/>` adds 5 at most, so the 23
  // bytes of closing tags still fit the reserved size.
  styles.reserve(part_bytes);
  while (styles.size() + 32 < part_bytes) styles += "<xf/>";
  styles += "</cellXfs></styleSheet>";
  ombrix::ZipWriter writer;
  ombrix::ZipEntrySettings dense;
  dense.level = 9;
  (void)writer.add_entry("xl/workbook.xml", workbook_with(1, 1));
  (void)writer.add_entry("xl/_rels/workbook.xml.rels", relationships_with(1));
  (void)writer.add_entry("xl/styles.xml", styles, dense);
  (void)writer.add_entry("xl/worksheets/s0.xml", "<worksheet/>");
  auto archive = writer.finish();
  return archive ? std::move(archive).value() : std::string();
}

// `sheets` sheet entries over `parts` small worksheet parts.
std::string many_sheets_package(std::size_t sheets, std::size_t parts) {
  ombrix::ZipWriter writer;
  (void)writer.add_entry("xl/workbook.xml", workbook_with(sheets, parts));
  (void)writer.add_entry("xl/_rels/workbook.xml.rels", relationships_with(parts));
  (void)writer.add_entry("xl/styles.xml", std::string(kStyles));
  ombrix::ZipEntrySettings stored;
  // These parts are tiny and stored uncompressed, so the case weighs on the number of entries and
  // sheets and hardly on inflating.
  stored.method = ombrix::kZipMethodStored;
  for (std::size_t i = 0; i < parts; ++i) {
    (void)writer.add_entry("xl/worksheets/s" + std::to_string(i) + ".xml",
                           "<worksheet><sheetData><row><c/></row></sheetData></worksheet>", stored);
  }
  auto archive = writer.finish();
  return archive ? std::move(archive).value() : std::string();
}

// The steady clock does not jump when the system time is changed.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Opens the archive and inflates every entry once, as far as 256 MiB each.
double bare_inflate_seconds(const std::string& package) {
  const auto start = std::chrono::steady_clock::now();
  auto archive = ombrix::ZipReader::open(package);
  // A negative figure marks an archive that did not open, which a real duration cannot be.
  if (!archive) return -1;
  std::array<char, 65536> buffer;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->open_entry(i);
    // An entry that cannot be opened is skipped, and the loop goes on with the next.
    if (!entry) continue;
    // The bound is tested before a read, so an entry can pass 256 MiB by up to one buffer of 64
    // KiB.
    while (entry->produced() <= 268'435'456) {
      auto got = entry->read(buffer);
      // Zero bytes mean the end of the entry; a read error also ends this entry only.
      if (!got || *got == 0) break;
    }
  }
  return seconds_since(start);
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs one case in a child; prints its line from the parent.
void run_case(const char* label, const std::string& path) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    const std::string package = read_file(path);
    const double bare = bare_inflate_seconds(package);
    // The clock starts anew here, so the bare loop does not count towards the inspection time.
    // Peak memory does cover both, along with the package string.
    const auto start = std::chrono::steady_clock::now();
    auto inspected = ombrix::ooxml::inspect_xlsx_package(package);
    const double spent = seconds_since(start);
    std::string outcome;
    if (inspected) {
      std::size_t cells = 0;
      for (const auto& sheet : inspected->sheets) cells += sheet.cells.size();
      outcome = "read " + std::to_string(inspected->sheets.size()) + " sheets, " +
                std::to_string(cells) + " cells";
    } else {
      outcome = "refused: " + inspected.error();
    }
    char line[1024];
    const int length = std::snprintf(line, sizeof line, "%zu\t%.3f\t%.3f\t%s", package.size(),
                                     spent, bare, outcome.c_str());
    if (length > 0) (void)!write(pipe_ends[1], line, static_cast<std::size_t>(length));
    // Leaves without flushing stdio: the child inherits whatever the parent still has buffered,
    // such as the table heading when output goes to a file, and would print it a second time.
    _exit(0);
  }
  // The parent has to give up its own write end, or the read loop below would never see the end of
  // the pipe.
  close(pipe_ends[1]);
  std::string reported;
  char chunk[512];
  for (ssize_t got; (got = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) {
    reported.append(chunk, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  int status = 0;
  rusage usage{};
  // Reaps this child and takes its usage alone, so earlier cases do not raise the figure.
  wait4(child, &status, 0, &usage);
  // Linux gives ru_maxrss in KiB, hence the division. If the child died before writing, the middle
  // columns are empty.
  std::printf("%-44s %s\tpeak RSS %ld MiB\n", label, reported.c_str(), usage.ru_maxrss / 1024);
  std::fflush(stdout);
}

struct HostileCase {
  const char* label;
  // A function rather than a finished package, so that each one is built only when its turn comes.
  std::function<std::string()> make;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::vector<HostileCase> cases = {
      {"1 sheet, 255 MB part of <c/>", [] { return empty_cells_package(1, 255'000'000); }},
      {"4 sheets naming one 255 MB part of <c/>", [] { return empty_cells_package(4, 255'000'000); }},
      {"1 sheet, 40 MB part of <c/>", [] { return empty_cells_package(1, 40'000'000); }},
      {"4 sheets naming one 40 MB part of <c/>", [] { return empty_cells_package(4, 40'000'000); }},
      {"styles part of 255 MB of <xf/>", [] { return empty_formats_package(255'000'000); }},
      {"500,000 sheets over 150,000 entries", [] { return many_sheets_package(500'000, 150'000); }},
      {"10,000 sheets over 150,000 entries", [] { return many_sheets_package(10'000, 150'000); }},
  };
  std::printf("%-44s bytes\tinspect s\tbare inflate s\toutcome\n", "case");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = folder + "/ombrix-hostile-" + std::to_string(i) + ".xlsx";
    {
      // The inner block frees the package before the fork; otherwise its pages would count in the
      // child's peak.
      const std::string package = cases[i].make();
      // The temporary stream is closed at the end of this statement, so the child finds a complete
      // file.
      std::ofstream(path, std::ios::binary) << package;
    }
    run_case(cases[i].label, path);
    std::remove(path.c_str());
  }
  return 0;
}
