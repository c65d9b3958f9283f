#pragma once
// Workbooks for the engine tests, made once per build by openpyxl and
// re-saved by LibreOffice, and small helpers around files and commands.
// Several test processes may ask at once; a file lock lets one make them.

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ombrix::spreadsheet_engine::testing {

namespace fs = std::filesystem;

inline const fs::path kScripts = fs::path(OMBRIX_SOURCE_DIR) / "src" / "spreadsheet_engine" / "tests" / "fixtures";

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

inline bool have_openpyxl() {
  return fs::exists("/usr/bin/python3") &&
         run("/usr/bin/python3 -c 'import openpyxl, PIL' >/dev/null 2>&1");
}

inline bool have_soffice() { return run("command -v soffice >/dev/null 2>&1"); }

// Converts every file of `inputs` to XLSX in `out_dir` with one LibreOffice
// call (each call costs seconds).
inline bool soffice_convert(const std::vector<fs::path>& inputs, const fs::path& out_dir) {
  fs::create_directories(out_dir);
  std::string command = "cd " + out_dir.string() + " && soffice --headless -env:UserInstallation=file://" +
                        (out_dir / "profile").string() + " --convert-to xlsx --outdir " + out_dir.string();
  for (const auto& input : inputs) command += " '" + input.string() + "'";
  return run(command + " >/dev/null 2>&1");
}

// Converts `input` to XLSX in `out_dir` with LibreOffice calculating every
// formula as it loads: it keeps the cached results of an XLSX file unless
// its profile says otherwise.
inline bool soffice_recalculate(const fs::path& input, const fs::path& out_dir) {
  const fs::path profile = out_dir / "profile";
  fs::create_directories(profile / "user");
  write_file(profile / "user" / "registrymodifications.xcu",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
             "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
             "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop oor:name=\"OOXMLRecalcMode\" "
             "oor:op=\"fuse\"><value>0</value></prop></item>\n"
             "</oor:items>\n");
  return run("cd " + out_dir.string() + " && soffice --headless -env:UserInstallation=file://" + profile.string() +
             " --convert-to xlsx --outdir " + out_dir.string() + " '" + input.string() + "' >/dev/null 2>&1");
}

struct FixtureSet {
  fs::path dir;             // features.xlsx and lo_features.xlsx
  bool complete = false;    // both made
  std::string skip_reason;  // why not
};

// The fixtures of this build, made on first use.
inline const FixtureSet& fixture_set() {
  static const FixtureSet set = [] {
    FixtureSet made;
    if (!have_openpyxl()) {
      made.skip_reason = "python3-openpyxl or python3-pil is not installed";
      return made;
    }
    if (!have_soffice()) {
      made.skip_reason = "LibreOffice (soffice) is not installed";
      return made;
    }
    const std::string script = read_file(kScripts / "make_fixtures.py");
    made.dir = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_fixtures" /
               std::to_string(std::hash<std::string>{}(script));
    fs::create_directories(made.dir);
    const int lock = ::open((made.dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    if (!fs::exists(made.dir / ".done")) {
      const bool ok =
          run("/usr/bin/python3 " + (kScripts / "make_fixtures.py").string() + " " + made.dir.string()) &&
          soffice_convert({made.dir / "features.xlsx"}, made.dir / "lo") &&
          fs::exists(made.dir / "lo" / "features.xlsx");
      if (ok) {
        fs::copy_file(made.dir / "lo" / "features.xlsx", made.dir / "lo_features.xlsx",
                      fs::copy_options::overwrite_existing);
        write_file(made.dir / ".done", "");
      }
    }
    made.complete = fs::exists(made.dir / ".done");
    if (!made.complete) made.skip_reason = "the fixture workbooks could not be made";
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return made;
  }();
  return set;
}

inline std::vector<fs::path> fixture_workbooks() {
  const auto& set = fixture_set();
  return {set.dir / "features.xlsx", set.dir / "lo_features.xlsx"};
}

}  // namespace ombrix::spreadsheet_engine::testing
