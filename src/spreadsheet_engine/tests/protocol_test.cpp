// The engine program over its standard streams: framing, refusals of
// malformed and reserved requests, answers matched by id, sessions, and
// results that the host's record readers accept.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "wire_records/engine_records.h"
#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/tests/sidecar_process.h"
#include "test_support/inflation_bomb.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;

// Owns one fresh directory for the life of the object and deletes it with its contents afterwards.
// Where a test declares it before the engine process, the reverse order of destruction takes the
// process down first and the folder after it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the six X's in place, so the pattern has to sit in a
    // writable string and path_ can be taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "ombrix-sidecar-XXXXXX").string();
    // A constructor cannot use the ASSERT macros, which return a value-less result from the
    // function, so a failure is thrown and googletest reports it as a failed test.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempFolder() {
    // The overload with an error code keeps a failed removal from throwing, since an exception
    // leaving a destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A small package written here, for the tests that need no real workbook.
std::string small_package(const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipWriter writer;
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. Entries go in
  // as listed, and the manifest and save tests rely on that order.
  for (const auto& [name, content] : entries) EXPECT_TRUE(writer.add_entry(name, content).ok());
  auto bytes = writer.finish();
  // If the writer cannot finish, the caller gets an empty string instead of a package.
  return bytes.ok() ? *bytes : std::string();
}

// Checks the whole envelope of a refusal: version, id, the false flag and the error object. The
// ASSERTs leave only this helper, so a caller goes on to its next check after a failure here.
void expect_error_shape(const json& response, const std::string& id, const std::string& code) {
  SCOPED_TRACE(response.dump());
  ASSERT_TRUE(response.is_object());
  EXPECT_EQ(response["version"], 1);
  EXPECT_EQ(response["requestId"], id);
  EXPECT_EQ(response["ok"], false);
  // Indexing a const json value by key throws if it is not an object, so the kind of "error" is
  // settled before its members are read.
  ASSERT_TRUE(response["error"].is_object());
  EXPECT_EQ(response["error"]["code"], code);
  EXPECT_TRUE(response["error"]["message"].is_string());
}

// Sends all the lines in one go, ends the input, waits for the program to exit and only then sorts
// the answers out by id.
TEST(SidecarProtocol, MalformedRequestsAreAnsweredWithErrors) {
  // An empty answered_id stands for an answer whose requestId is the empty string, expected where
  // the line is not a JSON object or has no id that is a string.
  struct Case {
    std::string line;
    std::string answered_id;
    std::string code;
  };
  // The ids m1 to m12 must stay distinct, because answers are collected in a map and a repeated id
  // would overwrite the earlier one. On versions, the string "1" or none at all is an invalid
  // request, while the numbers 2 and 1.0 are an unsupported version. The m8 line is well formed
  // and fails only at the session lookup.
  const std::vector<Case> cases = {
      {"this is not json", "", "invalid_json"},
      {"{\"version\":1,\"requestId\":\"x\"", "", "invalid_json"},
      {"[1,\"a\",\"open\"]", "", "invalid_request"},
      {R"({"version":1,"command":"engine_read"})", "", "invalid_request"},
      {R"({"version":1,"requestId":7,"command":"open"})", "", "invalid_request"},
      {R"({"requestId":"m1","command":"open","path":"/x"})", "m1", "invalid_request"},
      {R"({"version":"1","requestId":"m2","command":"open"})", "m2", "invalid_request"},
      {R"({"version":2,"requestId":"m3","command":"open","path":"/x"})", "m3", "unsupported_version"},
      {R"({"version":1.0,"requestId":"m4","command":"open"})", "m4", "unsupported_version"},
      {R"({"version":1,"requestId":"m5"})", "m5", "invalid_request"},
      {R"({"version":1,"requestId":"m6","command":"no_such_method"})", "m6", "invalid_request"},
      {R"({"version":1,"requestId":"m7","command":"engine_read"})", "m7", "invalid_request"},
      {R"({"version":1,"requestId":"m8","command":"engine_read","sessionId":"nope","sheetId":"1","range":{"startRow":0,"endRow":0,"startColumn":0,"endColumn":0}})", "m8", "session_not_found"},
      {R"({"version":1,"requestId":"m9","command":"open","path":"/nonexistent/book.xlsx","locale":"zh"})", "m9", "file_unreadable"},
      {R"({"version":1,"requestId":"m10","command":"engine_open","path":42})", "m10", "invalid_request"},
      {R"({"version":1,"requestId":"m11","command":"cancel"})", "m11", "invalid_request"},
      {R"({"version":1,"requestId":"m12","command":"read_entries","path":"/x","entries":"a","outputDir":"/tmp"})", "m12", "invalid_request"},
  };
  SidecarProcess engine;
  for (const auto& c : cases) {
    engine.send_raw(c.line + "\n");
    // Blank lines in between are skipped without an answer.
    engine.send_raw("   \n\n");
  }
  // The end of input is expected to make the program answer what it has accepted and exit with
  // status 0, so the answers are complete when they are counted.
  engine.close_input();
  ASSERT_EQ(engine.wait_exit(), 0);
  const auto lines = engine.lines();
  // Equal counts show two things: each request got one answer, and the blank lines got none.
  ASSERT_EQ(lines.size(), cases.size());
  // Requests that reach a worker may finish in any order; match by id, and
  // the ones without an id in the order sent.
  std::map<std::string, json> by_id;
  std::vector<json> without_id;
  for (const auto& line : lines) {
    if (line["requestId"] == "") without_id.push_back(line);
    else by_id[line["requestId"].get<std::string>()] = line;
  }
  // Walks the answers without an id in step with the cases that expect one: first the two
  // invalid_json lines, then three invalid_request ones.
  std::size_t next_anonymous = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.answered_id.empty()) {
      ASSERT_LT(next_anonymous, without_id.size());
      expect_error_shape(without_id[next_anonymous++], "", c.code);
    } else {
      // Looked up with contains first, as operator[] on the map would insert a null value for a
      // missing id and hide that no answer came.
      ASSERT_TRUE(by_id.contains(c.answered_id));
      expect_error_shape(by_id[c.answered_id], c.answered_id, c.code);
    }
  }
}

// A reserved name has its own code, unsupported_method, and is refused for its name even with no
// parameters. An unknown name such as no_such_method gets invalid_request instead.
TEST(SidecarProtocol, ReservedMethodsAreRefused) {
  SidecarProcess engine;
  for (const std::string method : {"read_range", "read_media", "scan_entries", "convert_workbook", "engine_invalidate"}) {
    const json response = engine.call(method, json::object());
    SCOPED_TRACE(method);
    EXPECT_EQ(response["ok"], false);
    EXPECT_EQ(response["error"]["code"], "unsupported_method");
  }
}

TEST(SidecarProtocol, OverlongLineIsRefusedAndTheNextLineServed) {
  SidecarProcess engine;
  std::string huge = R"({"version":1,"requestId":"big","command":"open","path":")";
  // Makes the line a little over 17 MiB long, while it remains valid JSON with a proper id, so its
  // length is the reason for the refusal.
  huge.append(17 * 1024 * 1024, 'a');
  huge += "\"}\n";
  engine.send_raw(huge);
  // A cancel needs neither a file nor a session, so its answer depends only on the reader having
  // found the start of the next line. Its target does not run, and that still counts as ok.
  const json after = engine.call("cancel", {{"targetRequestId", "none"}});
  EXPECT_EQ(after["ok"], true);
  const auto lines = engine.lines();
  // Exactly two answers mean that the rest of the long line was not taken for further requests.
  // The refusal comes first and has an empty id, although the line contained "big".
  ASSERT_EQ(lines.size(), 2u);
  expect_error_shape(lines[0], "", "invalid_request");
}

// Shares the generated features workbook among the session tests. Each test starts its own engine
// process, so sessions do not carry over from one test to another.
class EngineSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test sees an empty features_
    // path.
    if (!fixture_set().complete) GTEST_SKIP() << fixture_set().skip_reason;
    features_ = fixture_set().dir / "features.xlsx";
  }

  // Hands back the result itself, not the envelope around it, so callers read "sessionId" or
  // "sheets" directly. Tests that look at "ok" or "error" go through call instead.
  json open(SidecarProcess& engine, const fs::path& path) {
    return engine.result_of("engine_open", {{"path", path.string()}, {"locale", "zh"}});
  }

  fs::path features_;
};

TEST_F(EngineSessions, ResultsReadAsTheHostReadsThem) {
  SidecarProcess engine;
  const json opened = open(engine, features_);
  auto open_record = from_json_value<EngineOpenResult>(opened);
  ASSERT_TRUE(open_record.ok()) << open_record.error().message;
  // The exact count is asserted before sheets 0 to 2 are indexed below.
  ASSERT_EQ(open_record->sheets.size(), 3u);
  EXPECT_EQ(open_record->sheets[0].name, "Data");
  EXPECT_EQ(open_record->sheets[1].name, "Table 表");
  EXPECT_EQ(open_record->sheets[1].show_grid_lines, false);
  // The tab colour comes back with eight hex digits and no sign, whereas the cell colours in the
  // read test have the form "#FF0000".
  EXPECT_EQ(open_record->sheets[1].tab_color, "FF00B050");
  EXPECT_EQ(open_record->sheets[2].hidden, true);
  EXPECT_EQ(open_record->sheets[0].freeze, (json{{"frozenColumns", 1}, {"frozenRows", 1}}));
  EXPECT_EQ(open_record->can_undo, false);

  const std::string session = open_record->session_id;
  // The hidden third sheet is read and scanned like the others. The range ends are inclusive, so 0
  // to 999 and 0 to 25 cover 1000 rows and 26 columns.
  for (const auto& sheet : open_record->sheets) {
    const json read = engine.result_of("engine_read", {{"sessionId", session}, {"sheetId", sheet.id},
        {"range", {{"startRow", 0}, {"endRow", 999}, {"startColumn", 0}, {"endColumn", 25}}}});
    auto read_record = from_json_value<EngineReadResult>(read);
    ASSERT_TRUE(read_record.ok()) << read_record.error().message;
    EXPECT_FALSE(read_record->cells.empty());
    const json scan = engine.result_of("engine_style_scan", {{"sessionId", session}, {"sheetId", sheet.id}});
    auto scan_record = from_json_value<EngineStyleScanResult>(scan);
    ASSERT_TRUE(scan_record.ok()) << scan_record.error().message;
    EXPECT_TRUE(scan_record->merges && scan_record->rows && scan_record->cols);
    for (const auto& style : scan_record->style_table) EXPECT_GE(style.schema, 2u);
  }
  TempFolder temp;
  const json exported = engine.result_of("engine_export_archive",
      {{"sessionId", session}, {"sourcePath", features_.string()}, {"targetPath", (temp.path() / "out.xlsx").string()}});
  auto export_record = from_json_value<EngineExportArchiveResult>(exported);
  ASSERT_TRUE(export_record.ok()) << export_record.error().message;
  EXPECT_TRUE(export_record->exported);
  // The formula stored without its result was computed on open: its sheet
  // and the workbook's calculation flag are written anew, the rest copied.
  EXPECT_EQ(export_record->entry_count, export_record->preserved_entries.size() + 2);
  EXPECT_TRUE(fs::exists(temp.path() / "out.xlsx"));
}

// The cells of the features workbook as a reader sees them.
TEST_F(EngineSessions, ReadReportsValuesTextsFormulasAndLayout) {
  SidecarProcess engine;
  const json opened = open(engine, features_);
  const std::string session = opened["sessionId"];
  const json read = engine.result_of("engine_read", {{"sessionId", session}, {"sheetId", "1"},
      {"range", {{"startRow", 0}, {"endRow", 20}, {"startColumn", 0}, {"endColumn", 9}}}});
  // Keyed by zero-based row and column, so the checks do not depend on the order in which the
  // engine lists the cells.
  std::map<std::pair<int, int>, json> cells;
  for (const auto& cell : read["cells"]) cells[{cell["row"].get<int>(), cell["column"].get<int>()}] = cell;

  struct Expect {
    int row, column;
    std::string kind, formatted;
    json value;
    // Empty for a plain cell. When set, it is the formula text with its leading equals sign, and
    // isFormula must be true.
    std::optional<std::string> formula;
  };
  // Positions are zero-based, so {1, 4} is E2. Column B holds (row + 1) * 1.25: B2 is 2 * 1.25 =
  // 2.5 and B11 is 11 * 1.25 = 13.75. From that follow E7 = 8.75 * 2 = 17.5 and the sum of B2:B11
  // = 1.25 * 65 = 81.25. The date is compared as its serial number, 45293, and only its formatted
  // text shows a calendar date.
  const std::vector<Expect> expected = {
      {0, 0, "string", "Name", "Name", std::nullopt},
      {1, 0, "string", "item 2 & <co>", "item 2 & <co>", std::nullopt},
      {1, 1, "number", "2.50", 2.5, std::nullopt},
      {10, 1, "number", "13.75", 13.75, std::nullopt},
      {1, 2, "number", "2024-01-02", 45293, std::nullopt},
      {1, 3, "boolean", "TRUE", true, std::nullopt},
      {2, 3, "boolean", "FALSE", false, std::nullopt},
      {1, 4, "number", "5", 5, "=B2*2"},
      {6, 4, "number", "17.5", 17.5, "=B7*2"},  // a follower of the shared formula
      {1, 5, "number", "28.57%", 2.0 / 7, std::nullopt},
      {1, 6, "number", "81.25", 81.25, "=SUM(B2:B11)"},  // stored without a result, computed on open
      // An array formula over H2:H3 stored without a result, computed on
      // open: its first cell shows the first element.
      {1, 7, "number", "5", 5, "=B2:B3*2"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(std::to_string(e.row) + "," + std::to_string(e.column));
    ASSERT_TRUE(cells.contains({e.row, e.column}));
    const json& cell = cells[{e.row, e.column}];
    EXPECT_EQ(cell["kind"], e.kind);
    EXPECT_EQ(cell["formatted"], e.formatted);
    // The default turns a missing "value" into null, which then fails the comparison. Whole and
    // fractional json numbers compare by value, so 5 matches 5.0.
    EXPECT_EQ(cell.value("value", json()), e.value);
    EXPECT_EQ(cell["isFormula"], e.formula.has_value());
    // The key is read only for cells expected to have a formula, because plain cells need not
    // carry it.
    if (e.formula) {
      EXPECT_EQ(cell["formula"], *e.formula);
    }
    EXPECT_EQ(cell["sheet"], "1");
  }
  // The styles are taken from the header row: font from A1, fill from C1, alignment from D1 and
  // the bottom border from E1.
  const json& title = cells[std::pair{0, 0}]["style"];
  EXPECT_EQ(title["bold"], true);
  EXPECT_EQ(title["fontSize"], 14);
  EXPECT_EQ(title["fontFamily"], "Arial");
  EXPECT_EQ(title["textColor"], "#FF0000");
  const json& fill = cells[std::pair{0, 2}]["style"];
  EXPECT_EQ(fill["backgroundColor"], "#FFFF00");
  const json& aligned = cells[std::pair{0, 3}]["style"];
  EXPECT_EQ(aligned["horizontalAlign"], "center");
  EXPECT_EQ(aligned["wrap"], true);
  const json& bordered = cells[std::pair{0, 4}]["style"];
  EXPECT_EQ(bordered["border"]["bottom"], (json{{"style", "double"}, {"color", "#0000FF"}}));

  // In sheet notation this is A13:C14; the end row and end column belong to the merge.
  EXPECT_EQ(read["merges"], json::parse(R"([{"startRow":12,"startColumn":0,"endRow":13,"endColumn":2}])"));
  std::map<int, json> rows;
  // Rows are keyed by index as well. One missing from the answer reads as null below and fails the
  // comparison instead of throwing.
  for (const auto& row : read["rows"]) rows[row["row"].get<int>()] = row;
  EXPECT_EQ(rows[4]["height"], 30);
  EXPECT_EQ(rows[4]["customHeight"], true);
  EXPECT_EQ(rows[6]["hidden"], true);

  // Rich text reads as its plain text; a window without cells reads empty.
  const json hidden = engine.result_of("engine_read", {{"sessionId", session}, {"sheetId", "3"},
      {"range", {{"startRow", 0}, {"endRow", 0}, {"startColumn", 0}, {"endColumn", 0}}}});
  ASSERT_EQ(hidden["cells"].size(), 1u);
  EXPECT_EQ(hidden["cells"][0]["value"], "rich");
  const json empty = engine.result_of("engine_read", {{"sessionId", session}, {"sheetId", "1"},
      {"range", {{"startRow", 500}, {"endRow", 600}, {"startColumn", 0}, {"endColumn", 25}}}});
  EXPECT_TRUE(empty["cells"].empty());
}

// Goes through refusals on a live session, then closes it and checks that its id is dead. The last
// part does the same for the other kind of session.
TEST_F(EngineSessions, RefusesBadReadsAndClosedSessions) {
  SidecarProcess engine;
  const std::string session = open(engine, features_)["sessionId"];
  const json window = {{"startRow", 0}, {"endRow", 5}, {"startColumn", 0}, {"endColumn", 5}};
  struct Case {
    std::string command;
    json params;
    std::string code;
  };
  // Rows are zero-based and a sheet has 1048576 of them, so 1048575 is the last valid index and an
  // endRow of 1048576 is one too far. An unknown sheet is an invalid request, in contrast to an
  // unknown session, which has a code of its own.
  const std::vector<Case> cases = {
      {"engine_read", {{"sessionId", session}, {"sheetId", "9"}, {"range", window}}, "invalid_request"},
      {"engine_read", {{"sessionId", session}, {"sheetId", "1"}, {"range", {{"startRow", 5}, {"endRow", 1}, {"startColumn", 0}, {"endColumn", 0}}}}, "invalid_request"},
      {"engine_read", {{"sessionId", session}, {"sheetId", "1"}, {"range", {{"startRow", 0}, {"endRow", 1048576}, {"startColumn", 0}, {"endColumn", 0}}}}, "invalid_request"},
      {"engine_read", {{"sessionId", session}, {"sheetId", "1"}, {"range", {{"startRow", -1}, {"endRow", 1}, {"startColumn", 0}, {"endColumn", 0}}}}, "invalid_request"},
      {"engine_read", {{"sessionId", session}, {"sheetId", "1"}, {"range", "A1:B2"}}, "invalid_request"},
      {"engine_style_scan", {{"sessionId", session}, {"sheetId", "nope"}}, "invalid_request"},
      // A session of "engine_open" is not one of "open".
      {"close", {{"sessionId", session}}, "session_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const json response = engine.call(c.command, c.params);
    EXPECT_EQ(response["ok"], false);
    EXPECT_EQ(response["error"]["code"], c.code);
  }
  // This close succeeds only if the session outlived all the refusals above, including the attempt
  // to end it with "close".
  EXPECT_EQ(engine.call("engine_close", {{"sessionId", session}})["ok"], true);
  const json after = engine.call("engine_read", {{"sessionId", session}, {"sheetId", "1"}, {"range", window}});
  EXPECT_EQ(after["error"]["code"], "session_not_found");
  EXPECT_EQ(engine.call("engine_close", {{"sessionId", session}})["error"]["code"], "session_not_found");

  // "open" sessions answer their id and sheets and are closed with "close".
  const json source = engine.result_of("open", {{"path", features_.string()}, {"locale", "zh"}});
  EXPECT_EQ(source["sheets"].size(), 3u);
  // Closing with the wrong method must leave the session in place, or the proper close on the next
  // line would fail.
  EXPECT_EQ(engine.call("engine_close", {{"sessionId", source["sessionId"]}})["error"]["code"], "session_not_found");
  EXPECT_EQ(engine.call("close", {{"sessionId", source["sessionId"]}})["ok"], true);
}

TEST_F(EngineSessions, ManyRequestsInFlightAreAnsweredUnderTheirIds) {
  SidecarProcess engine;
  const std::string session = open(engine, features_)["sessionId"];
  // Reads of single cells, scans and manifests interleaved, all sent before
  // any answer is awaited.
  constexpr int kReads = 60;
  // Sends 60 reads, 6 scans (i = 0, 10, ... 50) and 4 manifests (i = 0, 15, 30, 45), 70 requests
  // in all. The row runs through 1 to 10, so neighbouring reads expect different values.
  for (int i = 0; i < kReads; ++i) {
    const int row = 1 + i % 10;
    engine.send("read-" + std::to_string(i), "engine_read", {{"sessionId", session}, {"sheetId", "1"},
        {"range", {{"startRow", row}, {"endRow", row}, {"startColumn", 1}, {"endColumn", 1}}}});
    if (i % 10 == 0) engine.send("scan-" + std::to_string(i), "engine_style_scan", {{"sessionId", session}, {"sheetId", "1"}});
    if (i % 15 == 0) engine.send("manifest-" + std::to_string(i), "archive_manifest", {{"path", features_.string()}});
  }
  // Waits in the order of sending, whatever order the answers arrive in, since wait_for picks them
  // by id.
  for (int i = 0; i < kReads; ++i) {
    const json response = engine.wait_for("read-" + std::to_string(i));
    ASSERT_EQ(response["ok"], true);
    const int row = 1 + i % 10;
    ASSERT_EQ(response["result"]["cells"].size(), 1u);
    EXPECT_EQ(response["result"]["cells"][0]["row"], row);
    // Row 1 must give 2 * 1.25 = 2.5 and row 10 must give 13.75, so an answer filed under a
    // neighbour's id shows up as a wrong value.
    EXPECT_EQ(response["result"]["cells"][0]["value"], (row + 1) * 1.25);
    if (i % 10 == 0) {
      EXPECT_EQ(engine.wait_for("scan-" + std::to_string(i))["ok"], true);
    }
    if (i % 15 == 0) {
      EXPECT_EQ(engine.wait_for("manifest-" + std::to_string(i))["ok"], true);
    }
  }
  // A cancel for a request that is not running says so.
  EXPECT_EQ(engine.result_of("cancel", {{"targetRequestId", "read-0"}})["cancelled"], false);
}

// A workbook of one sheet with `rows` rows of ten numbers, written here.
std::string generated_workbook(int rows) {
  std::string sheet = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  for (int r = 1; r <= rows; ++r) {
    sheet += "<row r=\"" + std::to_string(r) + "\">";
    for (char c = 'A'; c <= 'J'; ++c) {
      // Each value is ten times the row plus the column's offset, so A1 is 10, J1 is 19 and A2 is
      // 20, and no two cells are equal.
      sheet += "<c r=\"" + std::string(1, c) + std::to_string(r) + "\"><v>" + std::to_string(r * 10 + (c - 'A')) + "</v></c>";
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  // The package holds just the workbook, its relationships and one sheet; the engine is expected
  // to open it without styles or shared strings.
  return small_package({
      {"xl/workbook.xml", R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Big" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", sheet},
  });
}

// While one worker opens a large workbook, the others keep answering: a
// read of another session, sent after the open, is answered before it.
TEST_F(EngineSessions, ALongOpenDoesNotHoldUpOtherRequests) {
  TempFolder temp;
  write_file(temp.path() / "big.xlsx", generated_workbook(40'000));
  SidecarProcess engine;
  const std::string small = open(engine, features_)["sessionId"];
  // send returns without waiting for an answer, so the open is already under way or queued when
  // the three small reads follow it.
  engine.send("big-open", "engine_open", {{"path", (temp.path() / "big.xlsx").string()}, {"locale", "zh"}});
  for (int i = 0; i < 3; ++i) {
    engine.send("small-" + std::to_string(i), "engine_read", {{"sessionId", small}, {"sheetId", "1"},
        {"range", {{"startRow", 0}, {"endRow", 0}, {"startColumn", 0}, {"endColumn", 0}}}});
  }
  // Waiting for the large open first does not affect the verdict, which is taken from the order of
  // the received lines below.
  const json big = engine.wait_for("big-open");
  ASSERT_EQ(big["ok"], true);
  EXPECT_EQ(big["result"]["sheets"][0]["rowCount"], 40'000);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.wait_for("small-" + std::to_string(i))["ok"], true);
  std::vector<std::string> order;
  for (const auto& line : engine.lines()) order.push_back(line["requestId"]);
  // An id that never arrived gets the position past the end, which is not less than that of
  // "big-open", so the check fails for it too.
  const auto position = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  // This rests on 400,000 cells taking longer to open than three one-cell reads take to answer.
  for (int i = 0; i < 3; ++i) EXPECT_LT(position("small-" + std::to_string(i)), position("big-open"));
}

TEST_F(EngineSessions, ExportToAFolderThatIsNotThereFailsCleanly) {
  TempFolder temp;
  SidecarProcess engine;
  const std::string session = open(engine, features_)["sessionId"];
  const json response = engine.call("engine_export_archive", {{"sessionId", session},
      {"sourcePath", features_.string()}, {"targetPath", (temp.path() / "missing" / "out.xlsx").string()}});
  EXPECT_EQ(response["error"]["code"], "write_failed");
  // The session is still usable afterwards.
  const json again = engine.call("engine_export_archive", {{"sessionId", session},
      {"sourcePath", features_.string()}, {"targetPath", (temp.path() / "out.xlsx").string()}});
  EXPECT_EQ(again["ok"], true);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(temp.path())) left.push_back(entry.path().filename());
  // The exact listing shows that neither the failed export nor the good one left a temporary file
  // beside the target.
  EXPECT_EQ(left, std::vector<fs::path>{"out.xlsx"});
}

TEST_F(EngineSessions, ExportOfAChangedBaseIsStale) {
  TempFolder temp;
  // Works on a copy, because the file is overwritten below and the fixtures are shared with other
  // tests.
  const fs::path copy = temp.path() / "book.xlsx";
  fs::copy_file(features_, copy);
  SidecarProcess engine;
  const std::string session = open(engine, copy)["sessionId"];
  // The path stays the same while its content becomes another workbook, so the export has to
  // notice the bytes and not just the name.
  fs::copy_file(fixture_set().dir / "lo_features.xlsx", copy, fs::copy_options::overwrite_existing);
  const json response = engine.call("engine_export_archive", {{"sessionId", session},
      {"sourcePath", copy.string()}, {"targetPath", (temp.path() / "out.xlsx").string()}});
  EXPECT_EQ(response["error"]["code"], "session_stale");
  EXPECT_FALSE(fs::exists(temp.path() / "out.xlsx"));
}

// A base whose bytes were digested long after it last changed is not
// digested again while it keeps its identity; written over in place with
// the same size, it has another change time, and is found changed.
TEST_F(EngineSessions, ABaseRewrittenInPlaceWithItsSizeKeptIsStale) {
  TempFolder temp;
  const fs::path copy = temp.path() / "book.xlsx";
  fs::copy_file(features_, copy);
  // Older than the file system's clock ticks by far when it is opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  SidecarProcess engine;
  const std::string session = open(engine, copy)["sessionId"];
  const json export_request = {{"sessionId", session}, {"sourcePath", copy.string()},
                               {"targetPath", (temp.path() / "out.xlsx").string()}};
  // The second export repeats the first over the same target with the base untouched, and both
  // must succeed before the base is altered.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(engine.call("engine_export_archive", export_request)["ok"], true);

  std::string bytes;
  {
    std::ifstream in(copy, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), 100u);
  // XOR with a value other than zero always changes the byte, whatever it was, and the length
  // stays as it is.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  {
    // Opening for both input and output keeps the existing file and does not truncate it, so the
    // bytes are written over in place. The inner block closes the stream, which flushes it before
    // the size is checked.
    std::ofstream out(copy, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_EQ(fs::file_size(copy), bytes.size());
  // The earlier exports left this file behind. Without removing it, the last check could not tell
  // whether the refused export wrote one.
  fs::remove(temp.path() / "out.xlsx");
  EXPECT_EQ(engine.call("engine_export_archive", export_request)["error"]["code"], "session_stale");
  EXPECT_FALSE(fs::exists(temp.path() / "out.xlsx"));
}

TEST(EngineArchives, ManifestListsEntriesWithTheFileDigest) {
  TempFolder temp;
  const std::string package = small_package({{"b.xml", "<b/>"}, {"a/c.bin", std::string(1000, 'x')}});
  write_file(temp.path() / "p.zip", package);
  SidecarProcess engine;
  const json manifest = engine.result_of("archive_manifest", {{"path", (temp.path() / "p.zip").string()}});
  ASSERT_EQ(manifest["entries"].size(), 2u);
  EXPECT_EQ(manifest["entries"][0]["name"], "b.xml");
  EXPECT_EQ(manifest["entries"][1]["name"], "a/c.bin");
  EXPECT_EQ(manifest["entries"][1]["uncompressedSize"], 1000);
  // A SHA-256 digest is 32 bytes, two hex digits for each, hence 64 characters.
  EXPECT_EQ(manifest["sourceSha256"].get<std::string>().size(), 64u);
  write_file(temp.path() / "not.zip", "plain text");
  EXPECT_EQ(engine.call("archive_manifest", {{"path", (temp.path() / "not.zip").string()}})["error"]["code"],
            "package_unreadable");
}

TEST(EngineArchives, ReadEntriesNeverTurnsEntryNamesIntoPaths) {
  TempFolder temp;
  fs::create_directories(temp.path() / "out");
  write_file(temp.path() / "p.zip", small_package({{"../../escape.txt", "outside?"}, {"xl/x.xml", "<x/>"}}));
  SidecarProcess engine;
  const json read = engine.result_of("read_entries", {{"path", (temp.path() / "p.zip").string()},
      {"entries", {"../../escape.txt", "xl/x.xml"}}, {"outputDir", (temp.path() / "out").string()}});
  ASSERT_EQ(read["entries"].size(), 2u);
  for (const auto& entry : read["entries"]) {
    const fs::path written = entry["path"].get<std::string>();
    // Whatever the entry is called, its content must land directly in the output folder, so
    // "xl/x.xml" makes no subfolder either.
    EXPECT_EQ(written.parent_path(), temp.path() / "out");
  }
  // The results come in the order in which the entries were asked for, and the returned path is
  // the way to find each one's content.
  EXPECT_EQ(read_file(read["entries"][0]["path"].get<std::string>()), "outside?");
  EXPECT_EQ(read_file(read["entries"][1]["path"].get<std::string>()), "<x/>");
  // Joined naively, out/../../escape.txt would climb from "out" past the temporary folder into its
  // parent, which is the place checked here.
  EXPECT_FALSE(fs::exists(temp.path().parent_path() / "escape.txt"));
  const json missing = engine.call("read_entries", {{"path", (temp.path() / "p.zip").string()},
      {"entries", {"nope"}}, {"outputDir", (temp.path() / "out").string()}});
  EXPECT_EQ(missing["error"]["code"], "entry_missing");
}

// A workbook of one megabyte whose sheet inflates to a gigabyte, handed to
// the engine program by path: every method that would inflate it refuses it
// as too large at once, naming the ratio, and the program never holds more
// than a small part of it.
TEST(EngineArchives, AnInflationBombIsRefusedByEveryReadWithoutBeingInflated) {
  TempFolder temp;
  fs::create_directories(temp.path() / "out");
  const fs::path bomb = temp.path() / "bomb.xlsx";
  write_file(bomb, ombrix::test_support::inflating_xlsx(1000));
  SidecarProcess engine;
  const struct {
    const char* command;
    json params;
  } calls[] = {
      {"open", {{"locale", "zh"}, {"path", bomb.string()}}},
      {"engine_open", {{"locale", "zh"}, {"path", bomb.string()}}},
      {"read_entries",
       {{"path", bomb.string()}, {"entries", {"xl/worksheets/sheet1.xml"}}, {"outputDir", (temp.path() / "out").string()}}},
  };
  // All three calls go to one process, so the peak memory read afterwards covers them together.
  for (const auto& c : calls) {
    SCOPED_TRACE(c.command);
    const auto started = std::chrono::steady_clock::now();
    const json answer = engine.call(c.command, c.params);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(answer["error"]["code"], "package_too_large") << answer;
    EXPECT_NE(answer["error"]["message"].get<std::string>().find("超过 200 倍的压缩比上限"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(temp.path() / "out"));
  // The status file exists only while the process does, so it is read with the engine still
  // running.
  std::ifstream status(fs::path("/proc") / std::to_string(engine.pid()) / "status");
  std::uint64_t peak_kib = 0;
  for (std::string line; std::getline(status, line);) {
    // VmHWM is the peak resident size in kB. Dropping the six characters of the label leaves
    // blanks, which stoull skips, then the number; it stops at the unit.
    if (line.starts_with("VmHWM:")) peak_kib = std::stoull(line.substr(6));
  }
  // A peak of zero would mean the line was not found, and the upper bound below would then pass
  // without having measured anything.
  EXPECT_GT(peak_kib, 0u);
  EXPECT_LT(peak_kib, 200u * 1024);
}

TEST(EngineArchives, SaveArchiveReplacesRemovesAndAdds) {
  TempFolder temp;
  const std::string source = small_package({{"keep.xml", std::string(5000, 'k')}, {"swap.xml", "<old/>"},
                                            {"drop.xml", "<drop/>"}});
  write_file(temp.path() / "src.xlsx", source);
  write_file(temp.path() / "repl-0.bin", "<new/>");
  write_file(temp.path() / "add-0.bin", "added");
  SidecarProcess engine;
  // One replacement, two removals and one addition on three entries: 3 - 1 + 1 = 3. Removing a
  // name the package lacks is accepted, while replacing one is refused in the cases below.
  const json saved = engine.result_of("save_archive", {{"sourcePath", (temp.path() / "src.xlsx").string()},
      {"targetPath", (temp.path() / "out.xlsx").string()},
      {"replacements", {{{"name", "swap.xml"}, {"contentPath", (temp.path() / "repl-0.bin").string()}}}},
      {"removals", {"drop.xml", "never-there.xml"}},
      {"additions", {{{"name", "extra/new.bin"}, {"contentPath", (temp.path() / "add-0.bin").string()}}}}});
  EXPECT_EQ(saved["entryCount"], 3);
  const std::string out = read_file(temp.path() / "out.xlsx");
  auto reader = ZipReader::open(out);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(reader->entry_count(), 3u);
  // Kept and replaced entries hold their places, and the added one goes to the end.
  EXPECT_EQ(reader->entry(0).name, "keep.xml");
  EXPECT_EQ(reader->entry(1).name, "swap.xml");
  EXPECT_EQ(reader->entry(2).name, "extra/new.bin");
  EXPECT_EQ(*reader->read_entry(1, 100), "<new/>");
  EXPECT_EQ(*reader->read_entry(2, 100), "added");
  // The kept entry is copied as stored.
  auto original = ZipReader::open(source);
  // Equal compressed size and checksum are what a copy without recompression gives; 5000 equal
  // letters shrink a lot, so an entry stored some other way would likely differ in size.
  EXPECT_EQ(reader->entry(0).compressed_size, original->entry(0).compressed_size);
  EXPECT_EQ(reader->entry(0).crc32, original->entry(0).crc32);

  struct Case {
    json replacements, removals, additions;
    std::string code;
  };
  // This file exists, so the first two cases below can fail only over the entry name and not over
  // the content.
  const json staged = (temp.path() / "repl-0.bin").string();
  // The lists are spelled json::array() because empty braces would make a null value instead of an
  // empty list. In turn the cases replace an absent entry, add one already there, name an
  // unreadable content file and leave out contentPath.
  const std::vector<Case> refused = {
      {json::array({{{"name", "absent.xml"}, {"contentPath", staged}}}), json::array(), json::array(), "entry_missing"},
      {json::array(), json::array(), json::array({{{"name", "keep.xml"}, {"contentPath", staged}}}), "entry_exists"},
      {json::array({{{"name", "swap.xml"}, {"contentPath", "/nonexistent"}}}), json::array(), json::array(), "file_unreadable"},
      {json::array({{{"name", "swap.xml"}}}), json::array(), json::array(), "invalid_request"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.code);
    const json response = engine.call("save_archive", {{"sourcePath", (temp.path() / "src.xlsx").string()},
        {"targetPath", (temp.path() / "refused.xlsx").string()}, {"replacements", c.replacements},
        {"removals", c.removals}, {"additions", c.additions}});
    EXPECT_EQ(response["error"]["code"], c.code);
    // The target name is used by no successful save, so its absence shows that a refusal leaves no
    // output behind.
    EXPECT_FALSE(fs::exists(temp.path() / "refused.xlsx"));
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
