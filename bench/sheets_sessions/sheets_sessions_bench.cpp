// What each further session of one workbook costs an engine program:
// 1..N sessions of one file of 400,000 formulas opened in one program, and
// the same of its values-only twin (every formula's result written as a
// number). The file comes twice: as openpyxl writes it, without results
// (the open calculates them), and as the engine exports it, with them (the
// open calculates nothing and builds the formulas' graph after answering;
// those sessions are opened two seconds apart, as a user opens them).
// After each open the program's resident set is read from /proc; the
// figures are the first session's cost, the mean cost of each further
// one, and the ratio of the formula file's further cost to the twin's.
// Last, what a shared graph costs the edits: the first and the second
// one-cell edit in the second of two sessions (the first edit takes the
// session's own copy of what it shared).
// Usage: ombrix_bench_sheets_sessions [--sessions=N] [--rows=R]
// [--baseline=SIDECAR] (another engine program measured the same way).

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The resident set of `pid` in MiB.
double resident_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// One engine program, spoken to over its standard streams.
class Sidecar {
 public:
  explicit Sidecar(const fs::path& program) {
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
  }
  ~Sidecar() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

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
      char buffer[65536];
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  int requests_ = 0;
};

// The resident set before any session and after each of `sessions` opens
// of `input`. Each session is read once (a window of its first rows, and
// the cell the last row's formula stands in) so that what a read brings in
// counts too; an export finishes any graph still being built.
std::vector<double> resident_after_opens(const fs::path& program, const fs::path& input, int sessions, long rows,
                                         int pause_seconds) {
  std::vector<double> out;
  Sidecar engine(program);
  out.push_back(resident_mib(engine.pid()));
  const fs::path exported = input.parent_path() / "exported.xlsx";
  for (int i = 0; i < sessions; ++i) {
    if (i > 0 && pause_seconds > 0) ::sleep(static_cast<unsigned>(pause_seconds));
    const auto opened = engine.call("engine_open", {{"path", input.string()}, {"locale", "zh"}});
    if (!opened) return {};
    const json session = (*opened)["sessionId"];
    const auto last = static_cast<std::uint64_t>(rows - 1);
    if (!engine.call("engine_read", {{"sessionId", session}, {"sheetId", "1"},
                                     {"range", {{"startRow", 0}, {"endRow", 99}, {"startColumn", 0}, {"endColumn", 4}}}}) ||
        !engine.call("engine_read", {{"sessionId", session}, {"sheetId", "1"},
                                     {"range", {{"startRow", last}, {"endRow", last}, {"startColumn", 2}, {"endColumn", 2}}}}) ||
        !engine.call("engine_export_archive",
                     {{"sessionId", session}, {"sourcePath", input.string()}, {"targetPath", exported.string()}})) {
      return {};
    }
    out.push_back(resident_mib(engine.pid()));
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds of the first and the second cell.set of A1 in the second of two
// sessions of `input`; negative where one failed.
std::pair<double, double> edits_in_second_session(const fs::path& program, const fs::path& input) {
  Sidecar engine(program);
  std::optional<json> opened;
  for (int i = 0; i < 2; ++i) opened = engine.call("engine_open", {{"path", input.string()}, {"locale", "zh"}});
  if (!opened) return {-1, -1};
  double times[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto applied = engine.call(
        "engine_apply", {{"sessionId", (*opened)["sessionId"]}, {"sheetId", "1"}, {"atomic", true},
                         {"operations", json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", 5 + i}}})}});
    if (!applied) return {-1, -1};
    times[i] = seconds_since(start);
  }
  return {times[0], times[1]};
}

bool make(const std::string& kind, const fs::path& out, long rows) {
  const fs::path script = fs::path(OMBRIX_SOURCE_DIR) / "bench" / "sheets_scaling" / "make_workbooks.py";
  return std::system(("/usr/bin/python3 " + script.string() + " " + kind + " " + out.string() + " " + std::to_string(rows)).c_str()) == 0;
}

struct Costs {
  double first = 0;    // MiB the first session added
  double further = 0;  // mean MiB each further one added
};

Costs costs_of(const std::vector<double>& resident) {
  Costs out;
  if (resident.size() < 2) return out;
  out.first = resident[1] - resident[0];
  if (resident.size() > 2) out.further = (resident.back() - resident[1]) / static_cast<double>(resident.size() - 2);
  return out;
}

void report(const std::string& name, const fs::path& program, const fs::path& formulas, const fs::path& values,
            int sessions, long rows, int pause_seconds) {
  const std::vector<double> with_formulas = resident_after_opens(program, formulas, sessions, rows, pause_seconds);
  const std::vector<double> values_only = resident_after_opens(program, values, sessions, rows, 0);
  if (with_formulas.empty() || values_only.empty()) {
    std::printf("%s: an open or read failed\n", name.c_str());
    return;
  }
  std::printf("\n%s, %s: resident MiB after each open (%ld rows, %ld formulas)\n", name.c_str(),
              formulas.filename().c_str(), rows, rows * 2);
  std::printf("| sessions | formulas | values only |\n|---|---|---|\n");
  for (std::size_t i = 0; i < with_formulas.size(); ++i) {
    std::printf("| %zu | %.1f | %.1f |\n", i, with_formulas[i], values_only[i]);
  }
  const Costs f = costs_of(with_formulas);
  const Costs v = costs_of(values_only);
  std::printf("first session: formulas %.1f MiB, values only %.1f MiB (ratio %.2f)\n", f.first, v.first,
              v.first > 0 ? f.first / v.first : 0.0);
  std::printf("each further session: formulas %.1f MiB, values only %.1f MiB (ratio %.2f)\n", f.further, v.further,
              v.further > 0 ? f.further / v.further : 0.0);
  std::printf("bytes per formula in each further session beyond the twin's: %.0f\n",
              (f.further - v.further) * 1024.0 * 1024.0 / static_cast<double>(rows * 2));
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 10;
  long rows = 200'000;
  fs::path baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string arg(argv[i]);
    if (arg.starts_with("--sessions=")) sessions = std::max(2, std::atoi(arg.c_str() + 11));
    else if (arg.starts_with("--rows=")) rows = std::max(1L, std::atol(arg.c_str() + 7));
    else if (arg.starts_with("--baseline=")) baseline = arg.substr(11);
  }
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path sidecar = self.parent_path().parent_path() / "bin" / "binaries" / "xlsx-sidecar";
  const fs::path dir = fs::temp_directory_path() / ("ombrix-sheets-sessions-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path formulas = dir / "formulas.xlsx";
  const fs::path values = dir / "values.xlsx";
  const fs::path stored = dir / "stored-results.xlsx";
  if (!make("edit", formulas, rows) || !make("edit_values", values, rows)) return 1;
  {
    Sidecar engine(sidecar);
    const auto opened = engine.call("engine_open", {{"path", formulas.string()}, {"locale", "zh"}});
    if (!opened || !engine.call("engine_export_archive", {{"sessionId", (*opened)["sessionId"]},
                                                          {"sourcePath", formulas.string()}, {"targetPath", stored.string()}})) {
      return 1;
    }
  }
  for (const fs::path& program : {sidecar, baseline}) {
    if (program.empty()) continue;
    const std::string name = program == sidecar ? "engine" : "baseline";
    report(name, program, formulas, values, sessions, rows, 0);
    report(name, program, stored, values, sessions, rows, 2);
    const auto [first, second] = edits_in_second_session(program, formulas);
    std::printf("%s: one-cell edits in the second session of formulas.xlsx: first %.1f ms, second %.1f ms\n",
                name.c_str(), first * 1e3, second * 1e3);
  }
  fs::remove_all(dir);
  return 0;
}
