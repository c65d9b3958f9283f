// Scan + one paragraph operation against python-docx making the same edit on
// the same file, measured side by side in one run: a text-heavy package of
// about 5 MB (40,000 paragraphs) and a picture-heavy one of about 4.4 MB.
// Each round runs python-docx once (in a fresh /usr/bin/python3, timed inside
// the interpreter after a warm-up edit) and then our scan and apply, so both
// see the same machine load. Our parts are compressed on a pool of four
// threads, the calling one included, like the application's blocking pool.
//
//   ombrix_bench_docx [rounds] [file.docx ...]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "documents/operation_batch.h"
#include "documents/package_scan.h"
#include "documents/paragraph_projection.h"
#include "zip/zip_writer.h"

namespace {

using namespace ombrix;
using namespace ombrix::documents;
namespace fs = std::filesystem;

// Worker threads that take posted work from one shared queue, oldest first. The queue and the stop
// flag are touched only under mutex_; with several workers, work may finish in another order than
// it was posted.
class Pool {
 public:
  explicit Pool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  // Sets the flag under the lock and wakes all workers, then joins them. Workers leave only once
  // the queue is empty, so work already posted still runs before the destructor returns.
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  // The returned function holds a plain pointer to this pool, so the pool must outlive every copy
  // of it. Posting only queues the work and wakes one worker; it does not wait for a result.
  WorkPoster poster() {
    return [this](std::function<void()> work) {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
      }
      ready_.notify_one();
    };
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        // The condition is checked before sleeping and after each wake-up, so work posted while
        // all workers were busy is not missed and a spurious wake-up does no harm.
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // An empty queue here means stopping_ is set, because the wait ends for no other reason.
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs after the lock is released. Holding it here would let one piece of work run at a
      // time, and work that posts more work would deadlock.
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A 32-bit xorshift generator with a fixed seed, so every run builds the same packages. The state
// must never be zero, since shifts and XORs of zero give zero forever.
struct Random {
  std::uint32_t state = 2463534242u;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // Bytes that DEFLATE cannot shrink, like the JPEG and PNG data of pictures.
  std::string picture(std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(next());
    return bytes;
  }
};

// Builds paragraphs of two runs each: a bold "Item <number>", then 14 random words. The
// benchmark's edit therefore lands in the short bold run, not in the long one.
std::string paragraphs(Random& random, int count) {
  static const char* words[] = {"report", "quarterly", "revenue", "growth", "market", "customer",
                                "段落", "数据", "analysis", "forecast", "segment", "margin"};
  std::string body;
  for (int p = 0; p < count; ++p) {
    body += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>Item ";
    body += std::to_string(p);
    // The run's text starts and ends with a space, which a reader may drop without
    // xml:space="preserve".
    body += "</w:t></w:r><w:r><w:t xml:space=\"preserve\"> ";
    for (int w = 0; w < 14; ++w) {
      // The 12 must equal the number of entries in words: a larger value would read past the
      // array, a smaller one would leave the last words unused.
      body += words[random.next() % 12];
      body += ' ';
    }
    body += "</w:t></w:r></w:p>";
  }
  return body;
}

// A package python-docx opens too: the main part's content type and the
// pictures' relationships are declared, so it loads and writes every part.
std::string make_package(int paragraph_count, const std::vector<std::size_t>& picture_sizes) {
  // One generator serves the text first and the pictures afterwards, so changing the paragraph
  // count also changes the picture bytes.
  Random random;
  std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
      paragraphs(random, paragraph_count) +
      "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr></w:body></w:document>";
  std::string relationships =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  // Numbers start at 1 and must agree with the part names added below: the first size gives rId1
  // with target media/image1.png, which is relative to word/ and so names word/media/image1.png.
  for (std::size_t i = 1; i <= picture_sizes.size(); ++i) {
    relationships += "<Relationship Id=\"rId" + std::to_string(i) +
                     "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
                     "Target=\"media/image" + std::to_string(i) + ".png\"/>";
  }
  relationships += "</Relationships>";

  ZipWriter writer;
  // Stops the program on a failed entry, so an incomplete package is never measured.
  auto add = [&](const std::string& name, const std::string& bytes) {
    if (!writer.add_entry(name, bytes)) std::abort();
  };
  add("[Content_Types].xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/"
      "2006/content-types\"><Default Extension=\"rels\" ContentType=\"application/"
      "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
      "ContentType=\"application/xml\"/><Default Extension=\"png\" ContentType=\"image/png\"/>"
      "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  add("_rels/.rels",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/"
      "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
      "officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
  add("word/document.xml", document);
  add("word/_rels/document.xml.rels", relationships);
  for (std::size_t i = 0; i < picture_sizes.size(); ++i) {
    add("word/media/image" + std::to_string(i + 1) + ".png", random.picture(picture_sizes[i]));
  }
  auto archive = writer.finish();
  if (!archive) std::abort();
  return std::move(archive).value();
}

// The same edit as ours: the text goes in front of the first run of the
// middle paragraph; then the package is saved to memory.
constexpr const char* kPythonEdit = R"(import docx, io, sys, time
data = open(sys.argv[1], 'rb').read()
def edit():
    d = docx.Document(io.BytesIO(data))
    ps = d.paragraphs
    r = ps[len(ps) // 2].runs[0]
    r.text = 'Edited by the benchmark: ' + r.text
    out = io.BytesIO()
    d.save(out)
edit()
t0 = time.perf_counter()
edit()
print('%.3f' % ((time.perf_counter() - t0) * 1000))
)";

// Returns the milliseconds the script prints, or -1 on failure, which no real time can be. Both
// checks are needed: a line must have been read, and the interpreter must have exited with status
// 0.
double python_edit_ms(const fs::path& script, const fs::path& package) {
  std::string command = "/usr/bin/python3 '" + script.string() + "' '" + package.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[64] = {};
  bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  int status = ::pclose(pipe);
  return read && status == 0 ? std::atof(line) : -1;
}

// Sorts its own copy, so the caller's order stays. The list must not be empty. Seven values give
// the fourth smallest (index 3); an even count gives the upper of the two middle ones, index 2 of
// four.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The package is held as bytes, not as a path: our code works on it from memory, while python-docx
// reads a copy written to disk.
struct Subject {
  std::string label;
  std::string package;
};

bool measure(const Subject& subject, int rounds, const fs::path& folder, Pool& pool) {
  fs::path file = folder / "subject.docx";
  // The unnamed stream closes at the end of the statement, so the file is complete before Python
  // opens it. Each subject overwrites the one before.
  std::ofstream(file, std::ios::binary).write(subject.package.data(),
                                              static_cast<std::streamsize>(subject.package.size()));
  fs::path script = folder / "edit.py";
  std::ofstream(script) << kPythonEdit;

  // Done once, outside the timed part, to find the middle paragraph. For 40,000 paragraphs the
  // index is 20000, the same as len(ps) // 2 in the Python script.
  auto summary = check_projectable(subject.package);
  std::size_t paragraph_count = summary ? summary->paragraphs.size() : 0;
  std::vector<InputOperation> operations = {InsertText{paragraph_count / 2, 0, "Edited by the benchmark: "}};
  std::vector<double> scan_ms, apply_ms, ours_ms, python_ms;
  for (int round = 0; round < rounds; ++round) {
    double python = python_edit_ms(script, file);
    if (python < 0) {
      std::printf("%s: python-docx failed\n", subject.label.c_str());
      return false;
    }
    python_ms.push_back(python);
    auto t0 = std::chrono::steady_clock::now();
    auto scanned = scan_docx_package(subject.package);
    double scan = ms_since(t0);
    auto t1 = std::chrono::steady_clock::now();
    auto applied = apply_paragraph_operations(subject.package, operations, pool.poster());
    double apply = ms_since(t1);
    // Results are checked only after both clocks have stopped, so the checks cost nothing in the
    // figures. One refusal ends this subject without a table row.
    if (!scanned || *scanned != PackageClass::Supported || !applied) {
      std::printf("%s: scan or apply refused\n", subject.label.c_str());
      return false;
    }
    scan_ms.push_back(scan);
    apply_ms.push_back(apply);
    // Summed per round, so the median printed for scan + apply need not equal the two medians
    // added. Scans of 1, 2, 9 with applies of 9, 1, 2 give sums 10, 3, 11 and a median of 10, not
    // 4.
    ours_ms.push_back(scan + apply);
  }
  double ours = median(ours_ms);
  double python = median(python_ms);
  // Sizes are in decimal megabytes, and a ratio below 1 means that our scan and apply took less
  // time than python-docx.
  std::printf("| %s | %.2f MB | %zu | %.1f | %.1f | %.1f | %.1f | %.2f |\n", subject.label.c_str(),
              static_cast<double>(subject.package.size()) / 1e6, paragraph_count, median(scan_ms),
              median(apply_ms), ours, python, ours / python);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument is the round count even when files follow. Text that is not a number
  // becomes 0 and is then raised to 1, which also keeps median() from getting an empty list.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 1) rounds = 1;
  std::vector<Subject> subjects;
  if (argc > 2) {
    for (int i = 2; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      subjects.push_back({fs::path(argv[i]).filename().string(), std::string(std::istreambuf_iterator<char>(in), {})});
    }
  } else {
    subjects.push_back({"text-heavy", make_package(40000, {1100 * 1024, 1100 * 1024, 1100 * 1024, 1100 * 1024})});
    subjects.push_back({"picture-heavy",
                        make_package(400, {1500 * 1024, 1000 * 1024, 800 * 1024, 500 * 1024, 300 * 1024,
                                           200 * 1024})});
  }

  // mkdtemp writes the folder's final name over the X characters, so this has to be a writable
  // array.
  char pattern[] = "/tmp/ombrix-docx-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  fs::path folder(pattern);
  Pool pool(3);
  std::printf("rounds: %d (medians in ms; ratio = ours / python-docx)\n", rounds);
  std::printf("| file | size | paragraphs | scan | apply | scan + apply | python-docx | ratio |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  bool ok = true;
  // measure() stands before ok, so the remaining subjects are still measured after one has failed.
  for (const Subject& subject : subjects) ok = measure(subject, rounds, folder, pool) && ok;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return ok ? 0 : 1;
}
