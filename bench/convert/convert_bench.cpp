// The built-in converter against peers measured in the same run:
//   - a 200-page text PDF (made by LibreOffice): our page texts in process
//     against pdftotext, pages per second;
//   - a 50 MB DOCX (20,000 paragraphs and stored pictures): our block tree
//     against python-docx reading every paragraph's text, timed inside the
//     interpreter, MB per second;
//   - a 200 MB DOCX: the peak resident memory of a child process that reads
//     and converts it, against a child that only reads it.
//
//   ombrix_bench_convert [rounds]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "knowledge/ingest/convert/formats.h"

namespace {

using namespace ombrix::knowledge;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Takes the output folder as its argument. A page break ends each of the 200 sections. Pictures
// are random bytes appended uncompressed to the finished DOCX, so the archive grows by their full
// size: 48 MiB in 8 MiB chunks makes six entries, 198 MiB makes 25, the last of 6 MiB. The offset
// in each name keeps entries distinct.
constexpr const char* kMake = R"PY(
import docx, os, sys, zipfile
from docx.enum.text import WD_BREAK
out = sys.argv[1]
d = docx.Document()
for page in range(200):
    d.add_heading("Section %d" % (page + 1), level=1)
    for line in range(20):
        d.add_paragraph("Page %d line %d: the quick brown fox jumps." % (page + 1, line))
    d.paragraphs[-1].runs[0].add_break(WD_BREAK.PAGE)
d.save(out + "/pages200.docx")

def with_pictures(name, paragraphs, picture_bytes):
    d = docx.Document()
    for i in range(paragraphs):
        d.add_paragraph("Paragraph %d of a long report with enough words to look like real prose." % i)
    path = out + "/" + name
    d.save(path)
    with zipfile.ZipFile(path, "a", zipfile.ZIP_STORED) as z:
        chunk = 8 << 20
        for i in range(0, picture_bytes, chunk):
            z.writestr("word/media/picture%d.bin" % i, os.urandom(min(chunk, picture_bytes - i)))
with_pictures("report50mb.docx", 20000, 48 << 20)
with_pictures("report200mb.docx", 20000, 198 << 20)
)PY";

// The clock starts after the imports, and only the second pass is printed, so interpreter start-up
// and first-use costs stay out of the figure.
constexpr const char* kPythonDocx = R"PY(
import docx, sys, time
for _ in range(2):
    start = time.perf_counter()
    d = docx.Document(sys.argv[1])
    n = sum(len(p.text) for p in d.paragraphs)
    elapsed = time.perf_counter() - start
print(elapsed)
)PY";

// Sizes the string once from the file's length, so the buffer never regrows; this matters for the
// child whose peak memory is measured.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy. An even count gives the upper middle value: four values yield index 2. The
// list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Returns the number the script prints, or 0 when the pipe can't be opened or no number comes out.
double python_seconds(const fs::path& script, const fs::path& file) {
  std::string command = "/usr/bin/python3 " + script.string() + " " + file.string();
  FILE* pipe = popen(command.c_str(), "r");
  double seconds = 0;
  if (pipe && std::fscanf(pipe, "%lf", &seconds) != 1) seconds = 0;
  if (pipe) pclose(pipe);
  return seconds;
}

// The child's part: read the file and, when asked, convert it.
int child_main(const char* mode, const char* file) {
  // Both modes hold the whole file in memory, so the gap between their peaks comes from
  // converting.
  const std::string bytes = read_file(file);
  bool ok = !bytes.empty();
  if (std::string(mode) == "convert") ok = static_cast<bool>(convert::docx_blocks(bytes, {}));
  return ok ? 0 : 1;
}

// Peak resident kilobytes of a fresh process (this program started again)
// that reads `file` and, when asked, converts it.
long child_peak_kb(const fs::path& file, bool convert) {
  const pid_t child = fork();
  if (child == 0) {
    const char* mode = convert ? "convert" : "read";
    // Starts this same binary again; the three arguments after the program name are what main's
    // `argc == 4` test expects.
    execl("/proc/self/exe", "ombrix_bench_convert", "--child", mode, file.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. `_exit` skips the exit handlers and the stdio buffers copied
    // from the parent, and 127 makes the parent report a failure.
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this one child; RUSAGE_CHILDREN would also cover the earlier
  // converters and interpreters.
  wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "child failed\n");
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any set-up, or each measured child would build the fixtures again.
  if (argc == 4 && std::string(argv[1]) == "--child") return child_main(argv[2], argv[3]);
  // At least one round, so the medians have a value: "abc" parses as 0 and becomes 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("ombrix-convert-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the script is fully on disk before
  // Python opens it.
  std::ofstream(dir / "make.py") << kMake;
  std::ofstream(dir / "peer.py") << kPythonDocx;
  // The order matters: soffice converts the pages200.docx that the script has just written. Its
  // profile lives in the scratch folder, apart from the user's own.
  if (!run("/usr/bin/python3 " + (dir / "make.py").string() + " " + dir.string()) ||
      !run("soffice -env:UserInstallation=file://" + (dir / "profile").string() +
           " --headless --norestore --convert-to pdf --outdir " + dir.string() + " " +
           (dir / "pages200.docx").string() + " > /dev/null 2>&1")) {
    std::fprintf(stderr, "fixture producers failed\n");
    return 1;
  }

  const fs::path pdf = dir / "pages200.pdf";
  const std::string pdf_bytes = read_file(pdf);
  std::vector<double> ours, peer;
  std::size_t pages = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto texts = convert::pdf_page_texts(pdf_bytes, {});
    ours.push_back(seconds_since(start));
    pages = texts ? texts->size() : 0;
    start = Clock::now();
    // This time includes starting the process and reading the file, while ours begins with the
    // bytes already in memory.
    run("pdftotext " + pdf.string() + " /dev/null");
    peer.push_back(seconds_since(start));
  }
  // The ratio is peer time over ours, so above 1 means ours is faster: 0.50 s against 0.25 s
  // prints 2.00.
  std::printf("PDF %zu pages: ours %.1f pages/s, pdftotext %.1f pages/s, ratio %.2f\n", pages,
              pages / median(ours), pages / median(peer), median(peer) / median(ours));

  const fs::path docx = dir / "report50mb.docx";
  const std::string docx_bytes = read_file(docx);
  const double megabytes = docx_bytes.size() / 1048576.0;
  // The vectors are reused; PDF times left in them would skew the DOCX medians.
  ours.clear();
  peer.clear();
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto blocks = convert::docx_blocks(docx_bytes, {});
    ours.push_back(seconds_since(start));
    if (!blocks) std::fprintf(stderr, "docx failed: %s\n", blocks.error().message.c_str());
    // Uses the script's own clock, not `seconds_since`, which would add interpreter start-up.
    peer.push_back(python_seconds(dir / "peer.py", docx));
  }
  std::printf("DOCX %.1f MB, 20000 paragraphs: ours %.1f MB/s (%.0f ms), python-docx %.1f MB/s (%.0f ms), ratio %.2f\n",
              megabytes, megabytes / median(ours), 1000 * median(ours), megabytes / median(peer),
              1000 * median(peer), median(peer) / median(ours));

  const fs::path huge = dir / "report200mb.docx";
  const double huge_mb = fs::file_size(huge) / 1048576.0;
  // Peaks are in kilobytes on Linux, hence the division by 1024 below. With 200 MB only reading
  // and 300 MB converting, the ratio is 1.50.
  const long read_only = child_peak_kb(huge, false);
  const long converted = child_peak_kb(huge, true);
  std::printf("DOCX %.0f MB: peak %.0f MB converting, %.0f MB only reading it, ratio %.2f\n", huge_mb,
              converted / 1024.0, read_only / 1024.0, static_cast<double>(converted) / read_only);

  // With an error code, a failed clean-up neither throws nor changes the exit status.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
