// What the engine's work grows with, beside the contest bench: workbooks
// made by openpyxl (make_workbooks.py), the engine program over its line
// protocol and LibreOffice headless on the same files in the same run.
//   lookup N   open + read + export of N exact VLOOKUPs into an N-row table
//   mixed      the same for a 10,000-row file of 50,002 formulas
//   edit N     one cell.set with two dependents in an N-row sheet, after open
//   today      open + read + export of a file with stored results read by
//              200,000 formulas through TODAY(), and of the same file with a
//              number in its place
//   criteria   open + read + export of N COUNTIF "<>", COUNTIF ">" and
//              wildcard MATCH formulas over N rows, at 2,500 and 10,000
//   status     one edit of the column 10,000 COUNTIF(…,"<>done") read, over
//              the open of the book
//   samevalue  a cell read by 200,000 formulas written with the value it holds
//   formulaedit  one formula of 400,000 rewritten
//   firstedit  the first cell.set after the open of a 200,000-row file whose
//              results LibreOffice stored, over that open
// The engine's CPU is the sidecar's own (its user and system time), so the
// driver's work stays out of it; LibreOffice's is that of its process tree.
// One-cell edits are timed over 20 edits, as the CPU clock counts ticks.
// Usage: ombrix_bench_sheets_scaling [--baseline=SIDECAR] [--timeout=S]
// [--skip-office] [cases...] (cases: lookup5k lookup50k lookup200k mixed
// edit50k edit200k today criteria status samevalue formulaedit firstedit; all by
// default).

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds the process's threads have run on a CPU, those that ended
// included.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One engine program, spoken to over its standard streams.
class Sidecar {
 public:
  Sidecar(const fs::path& program, double timeout) : deadline_(timeout) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
    started_ = std::chrono::steady_clock::now();
  }
  ~Sidecar() {
    if (in_ >= 0) ::close(in_);
    if (timed_out_) ::kill(pid_, SIGKILL);
    if (out_ >= 0) ::close(out_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  double cpu() const { return cpu_seconds_of(pid_); }
  bool timed_out() const { return timed_out_; }

  std::optional<json> call(const std::string& command, json params) {
    params["version"] = 1;
    params["requestId"] = std::to_string(++requests_);
    params["command"] = command;
    const std::string line = params.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    for (;;) {
      if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
        json answer = json::parse(pending_.substr(0, newline), nullptr, false);
        pending_.erase(0, newline + 1);
        if (!answer.is_object() || !answer.value("ok", false)) {
          std::cerr << command << ": " << answer.dump().substr(0, 300) << "\n";
          return std::nullopt;
        }
        return answer["result"];
      }
      const double left = deadline_ - seconds_since(started_);
      pollfd wait{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left * 1000) + 1) <= 0) {
        timed_out_ = true;
        return std::nullopt;
      }
      char buffer[65536];
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  double deadline_;
  std::chrono::steady_clock::time_point started_;
  bool timed_out_ = false;
  std::string pending_;
  int requests_ = 0;
};

struct Figure {
  double wall = 0;
  double cpu = 0;
  bool ok = false;
  bool timed_out = false;
  std::string note;
};

std::string shown(const Figure& f) {
  if (f.timed_out) return "> timeout";
  if (!f.ok) return "failed";
  char text[96];
  if (f.wall < 0.1) std::snprintf(text, sizeof text, "%.4f (%.4f)", f.wall, f.cpu);
  else std::snprintf(text, sizeof text, "%.3f (%.3f)", f.wall, f.cpu);
  return text + f.note;
}

// Open, read the first 1000 x 26 window of the first sheet, export.
Figure open_read_export(const fs::path& program, const fs::path& input, const fs::path& output, double timeout) {
  Figure out;
  const auto start = std::chrono::steady_clock::now();
  Sidecar engine(program, timeout);
  const auto opened = engine.call("engine_open", {{"path", input.string()}, {"locale", "zh"}});
  out.ok = opened.has_value() &&
           engine.call("engine_read", {{"sessionId", (*opened)["sessionId"]}, {"sheetId", "1"},
                                       {"range", {{"startRow", 0}, {"endRow", 999}, {"startColumn", 0}, {"endColumn", 25}}}})
               .has_value() &&
           engine.call("engine_export_archive", {{"sessionId", (*opened)["sessionId"]}, {"sourcePath", input.string()},
                                                 {"targetPath", output.string()}})
               .has_value();
  out.cpu = engine.cpu();
  out.wall = seconds_since(start);
  out.timed_out = engine.timed_out();
  return out;
}

// The mean of `edits` one-cell edits of A1 after the open, each checked by
// reading C1 back.
Figure one_cell_edits(const fs::path& program, const fs::path& input, double timeout, int edits = 20) {
  Figure out;
  Sidecar engine(program, timeout);
  const auto opened = engine.call("engine_open", {{"path", input.string()}, {"locale", "zh"}});
  if (!opened) {
    out.timed_out = engine.timed_out();
    return out;
  }
  const json session = (*opened)["sessionId"];
  double wall = 0, cpu = 0;
  out.ok = true;
  for (int i = 0; i < edits && out.ok; ++i) {
    const int value = 5 + i % 2;
    const double cpu_before = engine.cpu();
    const auto start = std::chrono::steady_clock::now();
    const auto applied = engine.call(
        "engine_apply", {{"sessionId", session}, {"sheetId", "1"}, {"atomic", true},
                         {"operations", json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", value}}})}});
    wall += seconds_since(start);
    cpu += engine.cpu() - cpu_before;
    const auto read = engine.call("engine_read", {{"sessionId", session}, {"sheetId", "1"},
                                                   {"range", {{"startRow", 0}, {"endRow", 0}, {"startColumn", 2}, {"endColumn", 2}}}});
    out.ok = applied.has_value() && read.has_value();
    if (out.ok && read->dump().find(std::to_string(value * 2 + 1)) == std::string::npos) {
      out.note = " (C1 wrong: " + read->dump().substr(0, 200) + ")";
    }
  }
  out.timed_out = engine.timed_out();
  out.wall = wall / edits;
  out.cpu = cpu / edits;
  return out;
}

// The open of `input`, then the mean of `edits` cell.set edits of `range`
// on sheet 1, the values taken in turn from `values`; with `read_first`,
// a read of the first 1,000 rows between them, as a caller looks before
// it edits.
struct OpenAndEdits {
  Figure open;
  Figure read;
  Figure edit;
};
OpenAndEdits open_then_edits(const fs::path& program, const fs::path& input, double timeout, const std::string& range,
                             const std::vector<json>& values, int edits, bool read_first = false) {
  OpenAndEdits out;
  Sidecar engine(program, timeout);
  const auto start = std::chrono::steady_clock::now();
  const auto opened = engine.call("engine_open", {{"path", input.string()}, {"locale", "zh"}});
  out.open.wall = seconds_since(start);
  out.open.cpu = engine.cpu();
  out.open.ok = opened.has_value();
  if (!opened) {
    out.open.timed_out = engine.timed_out();
    return out;
  }
  const json session = (*opened)["sessionId"];
  if (read_first) {
    const double cpu_before = engine.cpu();
    const auto begun = std::chrono::steady_clock::now();
    out.read.ok = engine
                      .call("engine_read", {{"sessionId", session}, {"sheetId", "1"},
                                            {"range", {{"startRow", 0}, {"endRow", 999}, {"startColumn", 0}, {"endColumn", 25}}}})
                      .has_value();
    out.read.wall = seconds_since(begun);
    out.read.cpu = engine.cpu() - cpu_before;
  }
  double wall = 0, cpu = 0;
  out.edit.ok = true;
  for (int i = 0; i < edits && out.edit.ok; ++i) {
    const double cpu_before = engine.cpu();
    const auto begun = std::chrono::steady_clock::now();
    const auto applied = engine.call(
        "engine_apply",
        {{"sessionId", session}, {"sheetId", "1"}, {"atomic", true},
         {"operations", json::array({{{"type", "cell.set"}, {"range", range}, {"value", values[static_cast<std::size_t>(i) % values.size()]}}})}});
    wall += seconds_since(begun);
    cpu += engine.cpu() - cpu_before;
    out.edit.ok = applied.has_value();
  }
  out.edit.timed_out = engine.timed_out();
  out.edit.wall = wall / edits;
  out.edit.cpu = cpu / edits;
  return out;
}

void write_profile(const fs::path& profile, int recalc_mode) {
  fs::create_directories(profile / "user");
  std::ofstream(profile / "user" / "registrymodifications.xcu")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop oor:name=\"OOXMLRecalcMode\" oor:op=\"fuse\">"
         "<value>"
      << recalc_mode << "</value></prop></item>\n</oor:items>\n";
}

// LibreOffice converting `input` to xlsx in `out_dir`, calculating every
// formula on load (mode 0) or keeping stored results (mode 1).
Figure office_convert(const fs::path& input, const fs::path& dir, const fs::path& out_dir, int mode) {
  const fs::path profile = dir / ("profile" + std::to_string(mode));
  if (!fs::exists(profile)) {
    write_profile(profile, mode);
    // The first start of a profile sets it up.
    (void)std::system(("soffice --headless -env:UserInstallation=file://" + profile.string() +
                       " --convert-to csv --outdir " + (dir / "warm").string() + " " + input.string() + " >/dev/null 2>&1")
                          .c_str());
  }
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const auto start = std::chrono::steady_clock::now();
  Figure out;
  out.ok = std::system(("soffice --headless -env:UserInstallation=file://" + profile.string() + " --convert-to xlsx --outdir " +
                        out_dir.string() + " " + input.string() + " >/dev/null 2>&1")
                           .c_str()) == 0;
  out.wall = seconds_since(start);
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  const auto us = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  out.cpu = (us(after) - us(before)) / 1e6;
  return out;
}

bool make(const std::string& kind, const fs::path& out, long rows) {
  const fs::path script = fs::path(OMBRIX_SOURCE_DIR) / "bench" / "sheets_scaling" / "make_workbooks.py";
  return std::system(("/usr/bin/python3 " + script.string() + " " + kind + " " + out.string() + " " + std::to_string(rows)).c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path baseline;
  double timeout = 600;
  bool office = true;
  std::vector<std::string> cases;
  for (int i = 1; i < argc; ++i) {
    const std::string arg(argv[i]);
    if (arg.starts_with("--baseline=")) baseline = arg.substr(11);
    else if (arg.starts_with("--timeout=")) timeout = std::atof(arg.c_str() + 10);
    else if (arg == "--skip-office") office = false;
    else cases.push_back(arg);
  }
  if (cases.empty()) {
    cases = {"lookup5k", "lookup50k", "lookup200k", "mixed",     "edit50k",
             "edit200k", "today",     "criteria",   "status", "samevalue", "formulaedit", "firstedit"};
  }
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path sidecar = self.parent_path().parent_path() / "bin" / "binaries" / "xlsx-sidecar";
  const fs::path dir = fs::temp_directory_path() / ("ombrix-sheets-scaling-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("| case | engine s (CPU s) | baseline s (CPU s) | LibreOffice s (CPU s) | LO/engine wall | LO/engine CPU |\n");
  std::printf("|---|---|---|---|---|---|\n");
  const auto row = [&](const std::string& label, const Figure& engine, const Figure& base, const Figure& lo) {
    std::printf("| %s | %s | %s | %s | %.2f | %.2f |\n", label.c_str(), shown(engine).c_str(),
                baseline.empty() ? "" : shown(base).c_str(), office ? shown(lo).c_str() : "", lo.ok ? lo.wall / engine.wall : 0.0,
                lo.ok ? lo.cpu / engine.cpu : 0.0);
    std::fflush(stdout);
  };
  for (const std::string& c : cases) {
    if (c.starts_with("lookup") || c == "mixed") {
      const long rows = c == "mixed" ? 10'000 : std::atol(c.c_str() + 6) * 1000;
      const fs::path input = dir / (c + ".xlsx");
      if (!make(c == "mixed" ? "mixed" : "lookup", input, rows)) return 1;
      const Figure engine = open_read_export(sidecar, input, dir / "engine-out.xlsx", timeout);
      const Figure base = baseline.empty() ? Figure{} : open_read_export(baseline, input, dir / "base-out.xlsx", timeout);
      const Figure lo = office ? office_convert(input, dir, dir / "lo", 0) : Figure{};
      row(c + " (open, read, export)", engine, base, lo);
    } else if (c.starts_with("edit")) {
      const long rows = std::atol(c.c_str() + 4) * 1000;
      const fs::path input = dir / (c + ".xlsx");
      if (!make("edit", input, rows)) return 1;
      const Figure engine = one_cell_edits(sidecar, input, timeout);
      const Figure base = baseline.empty() ? Figure{} : one_cell_edits(baseline, input, timeout);
      // LibreOffice's recalculation: its convert of its own copy (results
      // stored) calculating on load, less the same convert keeping them.
      Figure lo;
      if (office && office_convert(input, dir, dir / "stored", 0).ok) {
        const fs::path stored = dir / "stored" / input.filename();
        const Figure all = office_convert(stored, dir, dir / "lo", 0);
        const Figure kept = office_convert(stored, dir, dir / "lo", 1);
        lo.ok = all.ok && kept.ok;
        lo.wall = all.wall - kept.wall;
        lo.cpu = all.cpu - kept.cpu;
        lo.note = " full recalculation";
      }
      row(c + " (one cell.set, mean of 20)", engine, base, lo);
    } else if (c == "today") {
      for (const char* kind : {"today", "number"}) {
        const fs::path input = dir / (std::string(kind) + ".xlsx");
        if (!make(kind, input, 200'000)) return 1;
        // Results stored, as LibreOffice writes them.
        if (!office_convert(input, dir, dir / "stored", 0).ok) return 1;
        const fs::path stored = dir / "stored" / input.filename();
        const Figure engine = open_read_export(sidecar, stored, dir / "engine-out.xlsx", timeout);
        const Figure base = baseline.empty() ? Figure{} : open_read_export(baseline, stored, dir / "base-out.xlsx", timeout);
        const Figure lo = office ? office_convert(stored, dir, dir / "lo", 1) : Figure{};
        row(std::string(kind == std::string("today") ? "TODAY() in E1" : "a number in E1") +
                ", 200k readers, results stored (open, read, export)",
            engine, base, lo);
      }
    } else if (c == "criteria") {
      // N formulas of one form over N rows, at 2,500 and 10,000: LibreOffice
      // over the engine at 10,000, and the engine's cost per formula at
      // 10,000 over that at 2,500 (1 when a formula costs the same however
      // long the range, 4 when each reads its whole range).
      for (const char* form : {"criteria_ne", "criteria_gt", "criteria_wild"}) {
        Figure at[2];
        Figure lo_at[2];
        const long sizes[2] = {2'500, 10'000};
        for (int k = 0; k < 2; ++k) {
          const fs::path input = dir / (std::string(form) + std::to_string(sizes[k]) + ".xlsx");
          if (!make(form, input, sizes[k])) return 1;
          at[k] = open_read_export(sidecar, input, dir / "engine-out.xlsx", timeout);
          const Figure base = baseline.empty() ? Figure{} : open_read_export(baseline, input, dir / "base-out.xlsx", timeout);
          lo_at[k] = office ? office_convert(input, dir, dir / "lo", 0) : Figure{};
          row(std::string(form) + " " + std::to_string(sizes[k]) + " (open, read, export)", at[k], base, lo_at[k]);
        }
        std::printf("| %s: per formula at 10,000 / at 2,500 | %.2f wall | %.2f CPU | | | |\n", form,
                    (at[1].wall / 10'000) / (at[0].wall / 2'500), (at[1].cpu / 10'000) / (at[0].cpu / 2'500));
      }
    } else if (c == "status") {
      const fs::path input = dir / "status.xlsx";
      if (!make("status", input, 10'000)) return 1;
      const OpenAndEdits engine = open_then_edits(sidecar, input, timeout, "A2", {"done", "open"}, 10);
      const OpenAndEdits base =
          baseline.empty() ? OpenAndEdits{} : open_then_edits(baseline, input, timeout, "A2", {"done", "open"}, 10);
      row("status 10k: open", engine.open, base.open, {});
      row("status 10k: one edit of the searched column (mean of 10)", engine.edit, base.edit, {});
      std::printf("| status 10k: edit / open | %.3f wall | %.3f CPU | | | |\n", engine.edit.wall / engine.open.wall,
                  engine.edit.cpu / engine.open.cpu);
    } else if (c == "samevalue") {
      const fs::path input = dir / "samevalue.xlsx";
      if (!make("edit", input, 200'000)) return 1;
      // E1 holds 1 and 200,000 formulas read it.
      const OpenAndEdits same = open_then_edits(sidecar, input, timeout, "E1", {1}, 20);
      const OpenAndEdits other = open_then_edits(sidecar, input, timeout, "E1", {2, 1}, 20);
      const OpenAndEdits base = baseline.empty() ? OpenAndEdits{} : open_then_edits(baseline, input, timeout, "E1", {1}, 20);
      const OpenAndEdits base_other =
          baseline.empty() ? OpenAndEdits{} : open_then_edits(baseline, input, timeout, "E1", {2, 1}, 20);
      row("E1 written with the value it holds, 200k readers (mean of 20)", same.edit, base.edit, {});
      row("E1 written with another value, 200k readers (mean of 20)", other.edit, base_other.edit, {});
      std::printf("| same value: %.2f ms wall, %.2f ms CPU; another / same: %.0f wall | | | | | |\n", same.edit.wall * 1e3,
                  same.edit.cpu * 1e3, other.edit.wall / same.edit.wall);
    } else if (c == "formulaedit") {
      const fs::path input = dir / "formulaedit.xlsx";
      if (!make("edit", input, 200'000)) return 1;
      const std::vector<json> formulas = {"=A1*3", "=A1*2"};
      const OpenAndEdits engine = open_then_edits(sidecar, input, timeout, "B1", formulas, 10);
      const OpenAndEdits base =
          baseline.empty() ? OpenAndEdits{} : open_then_edits(baseline, input, timeout, "B1", formulas, 10);
      row("a formula rewritten among 400k formulas (mean of 10)", engine.edit, base.edit, {});
    } else if (c == "firstedit") {
      const fs::path input = dir / "firstedit.xlsx";
      if (!make("edit", input, 200'000)) return 1;
      // Results stored, as LibreOffice writes them: the open calculates
      // nothing, so what the edit needs of the formulas is not there yet.
      if (!office_convert(input, dir, dir / "stored", 0).ok) return 1;
      const fs::path stored = dir / "stored" / input.filename();
      // The edit at once after the open, and after a read of the first rows.
      for (const bool read_first : {false, true}) {
        const OpenAndEdits engine = open_then_edits(sidecar, stored, timeout, "A1", {7}, 1, read_first);
        const OpenAndEdits base =
            baseline.empty() ? OpenAndEdits{} : open_then_edits(baseline, stored, timeout, "A1", {7}, 1, read_first);
        const std::string label = read_first ? "results stored, 200k rows, read before the edit: " : "results stored, 200k rows: ";
        row(label + "open", engine.open, base.open, {});
        if (read_first) row(label + "read of 1,000 rows", engine.read, base.read, {});
        row(label + "first cell.set", engine.edit, base.edit, {});
        std::printf("| %sfirst edit / open | %.3f wall | %.3f CPU | | | |\n", label.c_str(), engine.edit.wall / engine.open.wall,
                    engine.edit.cpu / engine.open.cpu);
      }
    } else {
      std::cerr << "unknown case " << c << "\n";
    }
  }
  fs::remove_all(dir);
  return 0;
}
