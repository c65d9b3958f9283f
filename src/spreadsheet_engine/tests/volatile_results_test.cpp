// The clock and random functions give a new result at every calculation,
// and so does everything that reads them: a workbook saved on an earlier
// day and opened today must never read, or be saved, with that day's date,
// time or random draws. LibreOffice makes the workbook when the test runs;
// its cached results are then set back to what an earlier day left there.
// Each way the engine answers or writes results is checked against what
// must hold (TODAY is today, a cell reading NOW is NOW + 1, RAND lies in
// [0, 1) and is drawn again at each calculation), and LibreOffice opening
// the saved files, with its default settings and told to calculate
// everything, agrees.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <regex>

#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/tests/sidecar_process.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;

struct VolatileCell {
  std::string name;     // on the first row of sheet "Data"
  std::string formula;  // OpenFormula, as the FODS source holds it; empty for a constant
  std::string aged;     // the cached result an earlier day (serial 40000) left
};

const std::vector<VolatileCell> kCells = {
    {"A1", "NOW()", "40000.25"},
    {"B1", "[.A1]+1", "40001.25"},
    {"C1", "TODAY()", "40000"},
    {"D1", "RAND()", "0.5"},
    // Never 1 whatever RAND draws: a kept 7 can only be a stale result.
    {"E1", "IF(RAND()>2;1;0)", "7"},
    {"F1", "", "3"},
    {"G1", "[.F1]*2", "6"},  // reads nothing volatile: its result stands
    {"H1", "RANDBETWEEN(5;9)", "42"},
    {"I1", "[.C1]-DATE(2000;1;1)", "3474"},
    {"K1", "", "10"},  // the unrelated cell the edits change
    {"L1", "[.K1]*3", "30"},
    {"M1", "INDIRECT(\"C1\")+0", "40000"},
    {"N1", "OFFSET([.A1];0;1)-[.A1]", "1"},
};

std::string fods() {
  std::string cells;
  for (const VolatileCell& cell : kCells) {
    std::string formula = cell.formula;
    for (std::size_t at = 0; (at = formula.find_first_of("<>\"", at)) != std::string::npos;) {
      const char c = formula[at];
      formula.replace(at, 1, c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&quot;");
      ++at;
    }
    cells += "<table:table-cell" + (formula.empty() ? std::string() : " table:formula=\"of:=" + formula + "\"") +
             " office:value-type=\"float\" office:value=\"" + cell.aged + "\"/>";
    if (cell.name == "I1") cells += "<table:table-cell/>";  // J1 stays empty
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\" office:version=\"1.2\" "
         "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body><office:spreadsheet>"
         "<table:table table:name=\"Data\"><table:table-row>" +
         cells + "</table:table-row></table:table></office:spreadsheet></office:body></office:document>\n";
}

// A time as a spreadsheet serial in local time, as NOW reads it.
double serial_of(std::time_t at) {
  std::tm local{};
  ::localtime_r(&at, &local);
  return static_cast<double>(::timegm(&local)) / 86400.0 + 25569.0;
}

// The numbers a saved file caches on the first row of its first sheet.
std::map<std::string, double> cached_row(const fs::path& xlsx) {
  const fs::path sheet = xlsx.string() + ".sheet1.xml";
  std::map<std::string, double> out;
  if (!run("unzip -p '" + xlsx.string() + "' xl/worksheets/sheet1.xml > '" + sheet.string() + "'")) return out;
  const std::string xml = read_file(sheet);
  const std::regex cell(R"re(<c r="([A-Z]+1)"([^>]*)>(?:<f[^>]*>[^<]*</f>|<f[^>]*/>)?<v>([^<]*)</v>)re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), cell); it != std::sregex_iterator(); ++it) {
    if ((*it)[2].str().find("t=\"") != std::string::npos && (*it)[2].str().find("t=\"n\"") == std::string::npos) {
      continue;  // an error or a text: no number
    }
    out[(*it)[1].str()] = std::stod((*it)[3].str());
  }
  return out;
}

bool close_to(double a, double b, double tolerance = 1e-9) {
  return std::fabs(a - b) <= tolerance * std::max({1.0, std::fabs(a), std::fabs(b)});
}

// What must hold of the row's results when they were calculated between
// `from` and `to`, whoever calculated them.
void expect_current(const std::map<std::string, double>& row, std::time_t from, std::time_t to,
                    double now_slack_days = 2.0 / 86400) {
  bool complete = true;
  for (const VolatileCell& cell : kCells) {
    if (row.contains(cell.name)) continue;
    ADD_FAILURE() << cell.name << " has no number";
    complete = false;
  }
  if (!complete) return;
  const double now = row.at("A1"), today = row.at("C1");
  EXPECT_GE(now, serial_of(from) - now_slack_days) << "NOW kept an earlier time";
  EXPECT_LE(now, serial_of(to) + now_slack_days);
  EXPECT_TRUE(today == std::floor(serial_of(from)) || today == std::floor(serial_of(to))) << "TODAY is " << today;
  EXPECT_TRUE(close_to(row.at("B1"), now + 1)) << "B1 " << row.at("B1") << " after NOW " << now;
  EXPECT_GE(row.at("D1"), 0.0);
  EXPECT_LT(row.at("D1"), 1.0);
  EXPECT_NE(row.at("D1"), 0.5) << "RAND kept the earlier draw";
  EXPECT_EQ(row.at("E1"), 0);
  EXPECT_EQ(row.at("G1"), 6);
  const double drawn = row.at("H1");
  EXPECT_TRUE(drawn >= 5 && drawn <= 9 && drawn == std::floor(drawn)) << "RANDBETWEEN gave " << drawn;
  EXPECT_EQ(row.at("I1"), today - 36526);
  EXPECT_EQ(row.at("M1"), today);
  EXPECT_TRUE(close_to(row.at("N1"), 1, 1e-6));
}

class VolatileResults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
    dir_ = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_volatile_results" / std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file(dir_ / "volatile.fods", fods());
    ASSERT_TRUE(soffice_convert({dir_ / "volatile.fods"}, dir_ / "made"));
    std::string aged = "/usr/bin/python3 " + (kScripts / "age_cached_results.py").string() + " '" +
                       (dir_ / "made" / "volatile.xlsx").string() + "' '" + aged_.string() + "'";
    for (const VolatileCell& cell : kCells) {
      if (!cell.formula.empty()) aged += " " + cell.name + "=" + cell.aged;
    }
    ASSERT_TRUE(run(aged));
    // The aged file says the earlier day, or the checks below prove nothing.
    const auto stored = cached_row(aged_);
    ASSERT_EQ(stored.at("A1"), 40000.25);
    ASSERT_EQ(stored.at("E1"), 7);
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  // The first row as engine_read answers it: numbers by A1 name.
  std::map<std::string, double> read_row(const std::string& session) {
    const json answer = engine_.result_of("engine_read", {{"sessionId", session}, {"sheetId", "1"},
        {"range", {{"startRow", 0}, {"endRow", 0}, {"startColumn", 0}, {"endColumn", 13}}}});
    std::map<std::string, double> row;
    for (const json& cell : answer["cells"]) {
      const json value = cell.value("value", json());
      if (value.is_number()) row[std::string(1, static_cast<char>('A' + cell["column"].get<int>())) + "1"] = value;
    }
    return row;
  }

  SidecarProcess engine_;
  fs::path dir_;
  fs::path aged_ = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_volatile_results" / std::to_string(::getpid()) /
                   "aged.xlsx";
};

TEST_F(VolatileResults, NoReadOrSavedFileKeepsAnEarlierDaysClockOrRandomResult) {
  const std::time_t start = std::time(nullptr);
  std::vector<std::pair<std::string, fs::path>> saved;  // how, and the file written

  // An editing session: read as opened, read after an edit of an unrelated
  // cell, saved.
  const json opened = engine_.result_of("engine_open", {{"path", aged_.string()}, {"locale", "zh"}});
  const std::string session = opened.value("sessionId", "");
  ASSERT_FALSE(session.empty());
  const auto as_opened = read_row(session);
  {
    SCOPED_TRACE("read as opened");
    expect_current(as_opened, start, std::time(nullptr));
  }
  const json applied = engine_.result_of("engine_apply", {{"sessionId", session}, {"sheetId", "1"}, {"atomic", true},
      {"operations", json::parse(R"([{"type":"cell.set","range":"K1","value":11}])")}});
  ASSERT_TRUE(applied.contains("revision")) << applied.dump();
  const auto edited = read_row(session);
  {
    SCOPED_TRACE("read after an unrelated edit");
    expect_current(edited, start, std::time(nullptr));
    EXPECT_EQ(edited.at("L1"), 33);
    // The edit's calculation draws again.
    EXPECT_NE(edited.at("D1"), as_opened.at("D1"));
    EXPECT_GE(edited.at("A1"), as_opened.at("A1"));
  }
  const fs::path exported = dir_ / "exported.xlsx";
  const json written = engine_.result_of("engine_export_archive",
      {{"sessionId", session}, {"sourcePath", aged_.string()}, {"targetPath", exported.string()}});
  ASSERT_EQ(written.value("exported", false), true) << written.dump();
  saved.push_back({"exported session", exported});

  // The save's journal recalculation on a copy of the file.
  const fs::path journal = dir_ / "journal.xlsx";
  fs::copy_file(aged_, journal);
  const json recalculated = engine_.result_of("recalc_cells", {{"path", journal.string()},
      {"edits", {{{"sheet", "Data"}, {"row", 0}, {"column", 10}, {"input", "=5+6"}}}},
      {"reads", {{{"sheet", "Data"}, {"range", {{"startRow", 0}, {"endRow", 0}, {"startColumn", 0}, {"endColumn", 13}}}}}}});
  ASSERT_EQ(recalculated["reads"].size(), 1u) << recalculated.dump();
  {
    SCOPED_TRACE("journal recalculation's read");
    std::map<std::string, double> row;
    const json& values = recalculated["reads"][0]["values"][0];
    for (std::size_t c = 0; c < values.size(); ++c) {
      if (values[c].is_number()) row[std::string(1, static_cast<char>('A' + c)) + "1"] = values[c];
    }
    expect_current(row, start, std::time(nullptr));
  }
  saved.push_back({"journal recalculation", journal});

  // A session opened for reading formulas only.
  const json listing = engine_.result_of("open", {{"path", aged_.string()}, {"locale", "zh"}});
  const json formulas = engine_.result_of("read_formula_cells", {{"sessionId", listing["sessionId"]}, {"sheetId", "1"}});
  {
    SCOPED_TRACE("formula listing");
    std::map<std::string, double> row = {{"F1", 3}, {"K1", 10}};
    for (const json& cell : formulas["cells"]) {
      if (cell["row"] == 0 && cell["value"].is_number()) {
        row[std::string(1, static_cast<char>('A' + cell["column"].get<int>())) + "1"] = cell["value"];
      }
    }
    expect_current(row, start, std::time(nullptr));
  }
  const std::time_t end = std::time(nullptr);

  std::vector<fs::path> files;
  for (const auto& [how, file] : saved) {
    SCOPED_TRACE(how);
    const auto row = cached_row(file);
    expect_current(row, start, end);
    if (row.contains("L1")) {
      EXPECT_EQ(row.at("L1"), 33);
    }
    files.push_back(file);
  }

  // LibreOffice, as a user opens the saved files and told to calculate
  // everything: the same day, the same dependent results.
  ASSERT_TRUE(soffice_convert(files, dir_ / "shown"));
  ASSERT_TRUE(run("mkdir -p '" + (dir_ / "truth").string() + "'"));
  for (const fs::path& file : files) {
    ASSERT_TRUE(soffice_recalculate(file, dir_ / "truth"));
  }
  const std::time_t checked = std::time(nullptr);
  for (const auto& [how, file] : saved) {
    SCOPED_TRACE(how);
    const auto ours = cached_row(file);
    for (const std::string office : {"shown", "truth"}) {
      SCOPED_TRACE("LibreOffice " + office);
      const auto theirs = cached_row(dir_ / office / file.filename());
      expect_current(theirs, start, checked);
      for (const std::string name : {"A1", "C1", "E1", "G1", "I1", "L1", "M1"}) {
        if (!ours.contains(name) || !theirs.contains(name)) {
          ADD_FAILURE() << name << " has no number";
        } else if (name == "A1") {
          // Calculated moments apart.
          EXPECT_LT(std::fabs(ours.at(name) - theirs.at(name)), 600.0 / 86400) << ours.at(name);
        } else {
          EXPECT_EQ(ours.at(name), theirs.at(name)) << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
