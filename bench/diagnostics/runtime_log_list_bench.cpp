// Reading six full runtime log files back, as runtime_log_list does, with the
// largest limit. Each case runs in a child process of its own, so its wall
// time and peak resident memory are its own. Beside each figure stands a
// bare loop in the same child: reading the same files in blocks and counting
// their lines.
// Usage: ombrix_bench_runtime_log_list [scratch-folder]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "core/file_system.h"
#include "diagnostics/runtime_log_reader.h"

namespace {

namespace fs = std::filesystem;

// Six files of `bytes` each of well-formed lines in shuffled time order,
// every fourth with a message, as a crafted or long-lived log may hold.
void write_logs(const fs::path& folder, std::size_t bytes) {
  fs::create_directories(folder);
  std::mt19937_64 random(42);
  for (int index = 0; index <= 5; ++index) {
    const std::string name = index == 0 ? "runtime.log" : "runtime.log." + std::to_string(index);
    std::ofstream out(folder / name, std::ios::binary);
    std::size_t written = 0;
    std::size_t line = 0;
    while (true) {
      std::string text = "{\"timestamp_ms\":" + std::to_string(1'700'000'000'000 + random() % 1'000'000'000) +
                         ",\"level\":\"info\",\"target\":\"ombrix_runtime_safe\",\"event_code\":\"runtime_state_ready\"";
      if (++line % 4 == 0) text += ",\"message\":\"kind=x reason=y " + std::to_string(line) + "\"";
      text += "}\n";
      if (written + text.size() > bytes) break;
      out << text;
      written += text.size();
    }
  }
}

struct Figures {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs `body` in a child process; its wall time and peak resident memory.
Figures in_child(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return Figures{took.count(), usage.ru_maxrss};
}

void bare_loop(const fs::path& folder) {
  std::size_t lines = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)ombrix::read_file_blocks(entry.path(), [&](std::string_view block) {
      for (char c : block) lines += c == '\n';
    });
  }
  if (lines == 0) std::_Exit(1);
}

void list(const fs::path& folder, std::size_t limit) {
  ombrix::diagnostics::RuntimeLogQuery query;
  query.until_ms = std::numeric_limits<std::int64_t>::max();
  query.limit = limit;
  const auto read = ombrix::diagnostics::read_runtime_log_records(folder, query);
  if (read.records.size() != limit || !read.unreadable_files.empty()) std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ombrix-runtime-log-bench";
  std::printf("%-22s %-7s %12s %12s %14s %12s\n", "files", "limit", "list s", "list peak", "bare loop s", "ratio");
  for (std::size_t mib : {5, 16}) {
    const fs::path folder = scratch / (std::to_string(mib) + "mib");
    write_logs(folder, mib * 1024 * 1024);
    for (std::size_t limit : {500, 2000}) {
      const Figures bare = in_child([&] { bare_loop(folder); });
      const Figures listed = in_child([&] { list(folder, limit); });
      std::printf("6 x %2zu MiB %-11s %-7zu %12.3f %9ld KiB %14.3f %11.1fx\n", mib, "", limit, listed.seconds,
                  listed.peak_kib, bare.seconds, listed.seconds / bare.seconds);
    }
  }
  fs::remove_all(scratch);
  return 0;
}
