// Open + read + export of generated workbooks of 100,000 and 1,000,000
// cells: the engine program over its line protocol, the engine library with
// every worksheet written from the model, LibreOffice headless converting
// the same file, and openpyxl loading and saving it, all in one run. Time
// is wall time; memory is the peak resident set of the process tree that
// did the work; "bare cells" is the cells' own records (sizeof(Cell) each),
// the least any model of them could hold. The engine program also opens
// LibreOffice's copy, which stores every formula's result (openpyxl's
// stores none, so the engine calculates them on open). Usage:
// ombrix_bench_sheets_engine [cells...]; with --contest (see main) every
// contender takes both files in turns and only times are reported.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/sheet_views.h"
#include "spreadsheet_engine/workbook_loader.h"

namespace fs = std::filesystem;
using namespace ombrix::spreadsheet_engine;

namespace {

struct Measure {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time, less at the mercy of a loaded machine
  double peak_mib = 0;
  bool ok = false;
};

// Runs `work` in a child process and reports its wall time and the peak
// resident set of the process that did the work: the child itself when the
// work runs in it, else the largest of the processes it started and waited
// for (a driver's own memory, such as the parsed answers, is not counted).
Measure measure(const std::function<bool()>& work, bool in_process = false) {
  int channel[2];
  if (::pipe(channel) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    const bool ok = work();
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    const long peak_kib = in_process ? self.ru_maxrss : children.ru_maxrss;
    const rusage& used = in_process ? self : children;
    const long cpu_us = (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1'000'000L + used.ru_utime.tv_usec +
                        used.ru_stime.tv_usec;
    const long message[3] = {ok ? 1L : 0L, peak_kib, cpu_us};
    (void)!::write(channel[1], message, sizeof message);
    ::_exit(0);
  }
  ::close(channel[1]);
  long message[3] = {0, 0, 0};
  (void)!::read(channel[0], message, sizeof message);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measure out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.peak_mib = static_cast<double>(message[1]) / 1024.0;
  out.ok = message[0] == 1;
  out.cpu_seconds = static_cast<double>(message[2]) / 1e6;
  return out;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The engine program: one open, one read of the first 1000 x 26 window and
// one export, over its standard streams.
bool engine_program(const fs::path& sidecar, const fs::path& input, const fs::path& output) {
  int to_engine[2], from_engine[2];
  if (::pipe(to_engine) != 0 || ::pipe(from_engine) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_engine[0], 0);
    ::dup2(from_engine[1], 1);
    ::close(to_engine[1]);
    ::close(from_engine[0]);
    ::execl(sidecar.c_str(), sidecar.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_engine[0]);
  ::close(from_engine[1]);
  std::string pending;
  const auto send = [&](const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    return ::write(to_engine[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  // The answer's line as text: only the open's small answer is parsed, so
  // the driver's own JSON parsing stays out of the figures.
  std::size_t scanned = 0;  // bytes of `pending` known to hold no line end
  const auto receive_line = [&]() -> std::string {
    char buffer[65536];
    for (;;) {
      const std::size_t newline = pending.find('\n', scanned);
      if (newline != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        scanned = 0;
        return line;
      }
      scanned = pending.size();
      const ssize_t got = ::read(from_engine[0], buffer, sizeof buffer);
      if (got <= 0) return {};
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  };
  const auto answered_ok = [&](std::string_view id) {
    const std::string line = receive_line();
    return line.starts_with(R"({"version":1,"requestId":")" + std::string(id) + R"(","ok":true)");
  };
  bool ok = send({{"version", 1}, {"requestId", "o"}, {"command", "engine_open"}, {"path", input.string()}, {"locale", "zh"}});
  const nlohmann::json opened = ok ? nlohmann::json::parse(receive_line(), nullptr, false) : nlohmann::json();
  ok = ok && opened.is_object() && opened.value("ok", false);
  if (ok) {
    const std::string session = opened["result"]["sessionId"];
    ok = send({{"version", 1}, {"requestId", "r"}, {"command", "engine_read"}, {"sessionId", session}, {"sheetId", "1"},
               {"range", {{"startRow", 0}, {"endRow", 999}, {"startColumn", 0}, {"endColumn", 25}}}}) &&
         answered_ok("r") &&
         send({{"version", 1}, {"requestId", "x"}, {"command", "engine_export_archive"}, {"sessionId", session},
               {"sourcePath", input.string()}, {"targetPath", output.string()}}) &&
         answered_ok("x");
  }
  ::close(to_engine[1]);
  ::close(from_engine[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ok;
}

// The library with every worksheet written from the model: the cost of an
// export after edits.
bool engine_rewrite(const fs::path& input, const fs::path& output) {
  auto workbook = load_workbook(read_file(input));
  if (!workbook) return false;
  const StyleContext styles = make_style_context(*workbook, "");
  auto read = write_read_result(*workbook, styles, workbook->sheets[0], CellWindow{0, 999, 0, 25}, 0, 1'000'000);
  if (!read) return false;
  auto written = export_workbook(*workbook, workbook->package, ExportOptions{true});
  if (!written) return false;
  std::ofstream(output, std::ios::binary) << written->bytes;
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Open + read + export of one input by every contender, `rounds` times in
// turn so that a change in the machine's load falls on all of them alike;
// the medians are reported.
struct Contest {
  std::vector<double> engine, baseline, lo, py;
  std::vector<double> engine_cpu, baseline_cpu, lo_cpu, py_cpu;
  double engine_peak = 0;
  bool ok = true;
  std::string failed;  // the contenders that had a run fail
};

Contest contest(const fs::path& sidecar, const fs::path& baseline, const fs::path& input, const fs::path& dir,
                int rounds) {
  Contest out;
  for (int round = 0; round < rounds; ++round) {
    const Measure engine = measure([&] { return engine_program(sidecar, input, dir / "engine-out.xlsx"); });
    out.engine.push_back(engine.seconds);
    out.engine_cpu.push_back(engine.cpu_seconds);
    out.engine_peak = std::max(out.engine_peak, engine.peak_mib);
    out.ok = out.ok && engine.ok;
    if (!engine.ok) out.failed += " engine";
    if (!baseline.empty()) {
      const Measure base = measure([&] { return engine_program(baseline, input, dir / "baseline-out.xlsx"); });
      out.baseline.push_back(base.seconds);
      out.baseline_cpu.push_back(base.cpu_seconds);
      out.ok = out.ok && base.ok;
      if (!base.ok) out.failed += " baseline";
    }
    const Measure lo = measure([&] {
      return run("soffice --headless -env:UserInstallation=file://" + (dir / "profile").string() +
                 " --convert-to xlsx --outdir " + (dir / "lo-out").string() + " " + input.string() + " >/dev/null 2>&1");
    });
    out.lo.push_back(lo.seconds);
    out.lo_cpu.push_back(lo.cpu_seconds);
    const Measure py = measure([&] {
      return run("/usr/bin/python3 -c \"import sys; from openpyxl import load_workbook; "
                 "wb = load_workbook(sys.argv[1]); ws = wb.active; "
                 "[[c.value for c in r] for r in ws.iter_rows()]; "
                 "wb.save(sys.argv[2])\" " + input.string() + " " + (dir / "py-out.xlsx").string());
    });
    out.py.push_back(py.seconds);
    out.py_cpu.push_back(py.cpu_seconds);
    out.ok = out.ok && lo.ok && py.ok;
    if (!lo.ok) out.failed += " LibreOffice";
    if (!py.ok) out.failed += " openpyxl";
  }
  return out;
}

}  // namespace

// Usage: ombrix_bench_sheets_engine [--contest [--rounds=N] [--baseline=SIDECAR]] [cells...]
// --contest: for each size, the file openpyxl writes (formulas without
// results) and LibreOffice's copy of it (results stored), each opened,
// read whole (openpyxl) or by a window (the engine) and saved by every
// contender in turn; --baseline adds another engine program, such as an
// earlier build, to the same turns.
int main(int argc, char** argv) {
  std::vector<long> sizes;
  bool contest_mode = false;
  int rounds = 3;
  fs::path baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--contest") contest_mode = true;
    else if (arg.starts_with("--rounds=")) rounds = std::atoi(argv[i] + 9);
    else if (arg.starts_with("--baseline=")) baseline = std::string(arg.substr(11));
    else sizes.push_back(std::atol(argv[i]));
  }
  if (sizes.empty()) sizes = {100'000, 1'000'000};
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path sidecar = self.parent_path().parent_path() / "bin" / "binaries" / "xlsx-sidecar";
  const fs::path dir = fs::temp_directory_path() / ("ombrix-sheets-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = fs::path(OMBRIX_SOURCE_DIR) / "bench" / "sheets_engine" / "make_workbook.py";
  if (contest_mode) {
    std::printf("| cells | stored results | engine s | baseline s | LibreOffice s | openpyxl s | LO/engine | "
                "openpyxl/engine | LO/baseline | openpyxl/baseline | engine peak MiB | CPU s: engine, baseline, LO, openpyxl |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const long cells : sizes) {
      const fs::path input = dir / ("book-" + std::to_string(cells) + ".xlsx");
      if (!run("/usr/bin/python3 " + script.string() + " " + input.string() + " " + std::to_string(cells))) return 1;
      const fs::path stored_dir = dir / "stored";
      if (!run("soffice --headless -env:UserInstallation=file://" + (dir / "profile").string() +
               " --convert-to xlsx --outdir " + stored_dir.string() + " " + input.string() + " >/dev/null 2>&1")) {
        return 1;
      }
      for (const bool stored : {false, true}) {
        const Contest c = contest(sidecar, baseline, stored ? stored_dir / input.filename() : input, dir, rounds);
        const double engine = median(c.engine), base = median(c.baseline), lo = median(c.lo), py = median(c.py);
        std::printf("| %ld | %s | %.3f | %.3f | %.3f | %.3f | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f, %.2f, %.2f, %.2f |%s\n",
                    cells, stored ? "yes" : "no", engine, base, lo, py, lo / engine, py / engine,
                    base > 0 ? lo / base : 0, base > 0 ? py / base : 0, c.engine_peak, median(c.engine_cpu),
                    median(c.baseline_cpu), median(c.lo_cpu), median(c.py_cpu),
                    c.ok ? "" : (" (a run failed:" + c.failed + ")").c_str());
        std::fflush(stdout);
      }
    }
    fs::remove_all(dir);
    return 0;
  }
  const Measure idle = measure([&] { return run("echo | " + sidecar.string() + " >/dev/null"); });

  std::printf("| cells | file MB | engine program s (CPU s) | engine rewrite s (CPU s) | LibreOffice s (CPU s) | "
              "openpyxl s (CPU s) | LO/engine | openpyxl/engine | LO/engine CPU | openpyxl/engine CPU | "
              "engine peak MiB | B/cell (peak) | B/cell (over idle) | peak / bare cells | rewrite peak MiB | LO peak MiB | "
              "openpyxl peak MiB | stored results: engine s (CPU s) | stored results: peak MiB | stored results: B/cell |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const long cells : sizes) {
    const fs::path input = dir / ("book-" + std::to_string(cells) + ".xlsx");
    if (!run("/usr/bin/python3 " + script.string() + " " + input.string() + " " + std::to_string(cells))) {
      std::fprintf(stderr, "could not make %s\n", input.c_str());
      return 1;
    }
    const double file_mb = static_cast<double>(fs::file_size(input)) / 1e6;
    const Measure engine = measure([&] { return engine_program(sidecar, input, dir / "engine-out.xlsx"); });
    const Measure rewrite = measure([&] { return engine_rewrite(input, dir / "rewrite-out.xlsx"); }, true);
    const fs::path lo_out = dir / "lo";
    const Measure lo = measure([&] {
      return run("soffice --headless -env:UserInstallation=file://" + (dir / "profile").string() +
                 " --convert-to xlsx --outdir " + lo_out.string() + " " + input.string() + " >/dev/null 2>&1");
    });
    const Measure py = measure([&] {
      return run("/usr/bin/python3 -c \"import sys; from openpyxl import load_workbook; "
                 "wb = load_workbook(sys.argv[1]); ws = wb.active; "
                 "[[c.value for c in r] for r in ws.iter_rows(min_row=1, max_row=1000, max_col=26)]; "
                 "wb.save(sys.argv[2])\" " + input.string() + " " + (dir / "py-out.xlsx").string());
    });
    const Measure stored = measure([&] {
      return engine_program(sidecar, lo_out / input.filename(), dir / "engine-stored-out.xlsx");
    });
    const auto cell = [](const Measure& m) {
      char text[64];
      std::snprintf(text, sizeof text, "%.3f (%.3f)%s", m.seconds, m.cpu_seconds, m.ok ? "" : " failed");
      return std::string(text);
    };
    std::printf("| %ld | %.1f | %s | %s | %s | %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.0f | %.0f | %.1f | %.1f | %.1f | %.1f "
                "| %s | %.1f | %.0f |\n",
                cells, file_mb, cell(engine).c_str(), cell(rewrite).c_str(), cell(lo).c_str(), cell(py).c_str(),
                lo.seconds / engine.seconds, py.seconds / engine.seconds, lo.cpu_seconds / engine.cpu_seconds,
                py.cpu_seconds / engine.cpu_seconds, engine.peak_mib,
                engine.peak_mib * 1048576.0 / static_cast<double>(cells),
                (engine.peak_mib - idle.peak_mib) * 1048576.0 / static_cast<double>(cells),
                engine.peak_mib * 1048576.0 / (static_cast<double>(cells) * sizeof(Cell)), rewrite.peak_mib,
                lo.peak_mib, py.peak_mib, cell(stored).c_str(), stored.peak_mib,
                stored.peak_mib * 1048576.0 / static_cast<double>(cells));
    std::fflush(stdout);
  }
  std::printf("\nidle engine program peak: %.1f MiB\n", idle.peak_mib);
  fs::remove_all(dir);
  return 0;
}
