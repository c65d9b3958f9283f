// Leaving the program while it imports, through the real program over the
// generated local model: a stop (SIGTERM, as the desktop's exit item takes
// the same path) during a long conversion ends the program within seconds,
// and the interrupted file is imported at the next start, however often the
// stop came; files and notes that waited for the engine (behind a long
// import) when the program stopped are all imported at the next start, none
// of them failed.

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/installed_model_program.h"
#include "knowledge/ingest/convert/builtin_converter.h"
#include "test_support/invoke_cli.h"
#include "test_support/ombrix_process.h"
#include "zip/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ombrix::test_support::invoke_answered;
using ombrix::test_support::OmbrixProcess;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  ombrix::ZipWriter writer;
  for (const auto& [name, data] : parts) EXPECT_TRUE(writer.add_entry(name, data)) << name;
  return std::move(writer.finish()).value();
}

// A book of `chapters` chapters, each `chapter_bytes` of markup with one
// sentence of text in it: long to convert, short to index.
std::string markup_heavy_book(int chapters, std::size_t chapter_bytes = std::size_t{1} << 20) {
  std::string manifest;
  std::string spine;
  std::vector<std::pair<std::string, std::string>> parts;
  parts.push_back({"META-INF/container.xml",
                   R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)"});
  std::uint32_t seed = 7;
  for (int c = 0; c < chapters; ++c) {
    const std::string id = "c" + std::to_string(c);
    manifest += R"(<item id=")" + id + R"(" href=")" + id + R"(.xhtml"/>)";
    spine += R"(<itemref idref=")" + id + R"("/>)";
    std::string chapter = "<html><body><p>Chapter " + std::to_string(c) + " of the harbour log.</p>";
    // Class names that do not repeat, so the chapter stores small only
    // as far as real markup does.
    while (chapter.size() < chapter_bytes) {
      seed = seed * 1103515245u + 12345u;
      chapter += R"(<span class="k)" + std::to_string(seed % 1000003) + R"("></span>)";
    }
    chapter += "</body></html>";
    parts.push_back({"OEBPS/" + id + ".xhtml", std::move(chapter)});
  }
  parts.push_back({"OEBPS/content.opf",
                   "<package><manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>"});
  return zip_of(parts);
}

// Seconds one conversion of `bytes` takes in this build, as the program's
// import runs it.
double conversion_seconds(const std::string& bytes, const std::string& name) {
  const auto converter = ombrix::knowledge::make_builtin_converter();
  const auto began = Clock::now();
  const auto parsed = ombrix::knowledge::extract_document_locally(*converter, bytes, name, "en");
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message);
  return seconds(Clock::now() - began);
}

fs::path store_file(const fs::path& data_root, const std::string& name) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(data_root, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() == name) return it->path();
  }
  return {};
}

// How many documents are being converted now: each conversion under way
// keeps its note in the metadata store.
long conversions_under_way(const fs::path& data_root) {
  const fs::path rag = store_file(data_root, "rag.db");
  sqlite3* db = nullptr;
  long count = -1;
  if (!rag.empty() && sqlite3_open_v2(rag.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM document_conversions WHERE conversion_key = 'conversion in flight'",
                           -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

bool wait_until(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The listed documents by id.
std::map<std::string, json> listed_documents() {
  std::map<std::string, json> by_id;
  const json listed = invoke_answered("knowledge_list_documents").value();
  if (!listed.is_object() || !listed["documents"].is_array()) return by_id;
  for (const json& document : listed["documents"]) by_id[document.value("docId", "")] = document;
  return by_id;
}

// Follows the listing until `count` documents are listed and none is
// pending, for at most `limit`; the listing last seen.
std::map<std::string, json> settled_documents(std::size_t count, Clock::duration limit) {
  std::map<std::string, json> seen;
  (void)wait_until(
      [&] {
        seen = listed_documents();
        if (seen.size() < count) return false;
        for (const auto& [id, document] : seen) {
          if (document.value("parseStatus", "") == "pending") return false;
        }
        return true;
      },
      limit);
  return seen;
}

// Sends SIGTERM and waits for the end: the exit status and how long it took
// (nothing when the program did not end within two minutes).
struct Ended {
  int status = -1;
  Clock::duration took{};
};

Ended terminate(OmbrixProcess& app) {
  Ended ended;
  const auto asked = Clock::now();
  ::kill(app.pid(), SIGTERM);
  for (int i = 0; i < 12 && ended.status < 0; ++i) ended.status = app.wait_exit();
  ended.took = Clock::now() - asked;
  return ended;
}

TEST(KnowledgeExitProcess, AStopDuringALongConversionEndsTheProgramSoonAndTheFileIsImportedAtTheNextStart) {
  ombrix::test_support::InstalledModelHubSettings settings;
  OmbrixProcess app = ombrix::test_support::with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(ombrix::test_support::wait_engine_ready(1500));

  // Sized from this build's own speed, so that its conversion takes about
  // half a minute here.
  const double per_chapter = conversion_seconds(markup_heavy_book(4), "sample.epub") / 4;
  const int chapters = std::clamp(static_cast<int>(30.0 / std::max(per_chapter, 1e-3)), 8, 400);
  const std::string book = markup_heavy_book(chapters);
  const double converting = per_chapter * chapters;
  std::printf("book of %d chapters, %zu bytes: about %.1f s to convert\n", chapters, book.size(), converting);
  ASSERT_GT(converting, 15.0) << "the book converts too fast to stop it midway";
  const fs::path path = app.home() / "harbour-log.epub";
  write_file(path, book);
  const auto added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + path.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;

  // Stopped twice while converting: a stop is no crash, so the file is not
  // refused as one that ends the program.
  for (int stop = 0; stop < 2; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop + 1));
    ASSERT_TRUE(wait_until([&] { return conversions_under_way(app.data_root()) == 1; }, 120s))
        << "the conversion did not begin";
    std::this_thread::sleep_for(1s);
    const Ended ended = terminate(app);
    std::printf("stop %d during the conversion: the program ended in %.2f s\n", stop + 1, seconds(ended.took));
    EXPECT_EQ(ended.status, 0);
    EXPECT_LT(ended.took, 10s) << "the program waited for the conversion";
    EXPECT_EQ(conversions_under_way(app.data_root()), 0) << "the stopped run was noted as one that ended the program";
    ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  }
  const auto settled = settled_documents(1, std::chrono::seconds(static_cast<long>(10 * converting) + 120));
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled.begin()->second.value("parseStatus", ""), "ready") << settled.begin()->second.dump();
}

// One chapter that takes most of the conversion: the stop is seen inside
// it, not when it is done.
TEST(KnowledgeExitProcess, AStopDuringOneLongChapterEndsTheProgramSoonAndTheBookIsImportedAtTheNextStart) {
  ombrix::test_support::InstalledModelHubSettings settings;
  OmbrixProcess app = ombrix::test_support::with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(ombrix::test_support::wait_engine_ready(1500));

  // Sized from this build's own speed, so that its one chapter takes about
  // twenty seconds here.
  constexpr std::size_t kMib = std::size_t{1} << 20;
  const double per_mib = conversion_seconds(markup_heavy_book(1, 2 * kMib), "sample.epub") / 2;
  const std::size_t mib = std::clamp<std::size_t>(static_cast<std::size_t>(20.0 / std::max(per_mib, 1e-3)), 4, 200);
  const std::string book = markup_heavy_book(1, mib * kMib);
  const double converting = per_mib * static_cast<double>(mib);
  std::printf("one chapter of %zu MiB, %zu bytes: about %.1f s to convert\n", mib, book.size(), converting);
  ASSERT_GT(converting, 10.0) << "the chapter converts too fast to stop it midway";
  const fs::path path = app.home() / "one-chapter.epub";
  write_file(path, book);
  const auto added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + path.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;

  ASSERT_TRUE(wait_until([&] { return conversions_under_way(app.data_root()) == 1; }, 120s))
      << "the conversion did not begin";
  std::this_thread::sleep_for(1s);
  const Ended ended = terminate(app);
  std::printf("stop during the chapter: the program ended in %.2f s\n", seconds(ended.took));
  EXPECT_EQ(ended.status, 0);
  EXPECT_LT(ended.took, 10s) << "the program waited for the chapter";
  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  const auto settled = settled_documents(1, std::chrono::seconds(static_cast<long>(10 * converting) + 120));
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled.begin()->second.value("parseStatus", ""), "ready") << settled.begin()->second.dump();
}

// The text of the `n`-th report: words no other report holds.
std::string report_text(int n) {
  return "Report " + std::to_string(n) + " of the harbour office: gauge " + std::to_string(1000 + n) +
         " read at dawn by shift " + std::to_string(n * 7) + ".";
}

std::string report_docx(int n) {
  return zip_of({{"_rels/.rels", R"(<Relationships><Relationship Id="rId1" Type="t/officeDocument" )"
                                 R"(Target="word/document.xml"/></Relationships>)"},
                 {"word/document.xml", R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>)" + report_text(n) +
                                           "</w:t></w:r></w:p></w:body></w:document>"}});
}

// knowledge.ingest through the MCP endpoint; the document id it answered.
std::optional<std::string> ingest_note(const std::string& token, const std::string& title, const std::string& text) {
  const std::string mcp = "curl -s --max-time 30 -H 'Authorization: Bearer " + token +
                          "' -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' "
                          "http://127.0.0.1:17688/mcp -d ";
  const json call{{"jsonrpc", "2.0"},
                  {"id", 2},
                  {"method", "tools/call"},
                  {"params", {{"name", "knowledge.ingest"}, {"arguments", {{"title", title}, {"content", text}}}}}};
  const auto ran = ombrix::test_support::run_command_line(mcp + "'" + call.dump() + "'");
  const json answer = json::parse(ran.out, nullptr, false);
  if (!answer.is_object() || answer["result"].value("isError", true)) {
    ADD_FAILURE() << "knowledge.ingest was not answered: " << ran.out;
    return std::nullopt;
  }
  return answer["result"]["structuredContent"].value("doc_id", "");
}

TEST(KnowledgeExitProcess, FilesAndNotesWaitingWhenTheProgramStopsAreAllImportedAtTheNextStart) {
  constexpr int kFiles = 8;
  constexpr int kNotes = 4;
  ombrix::test_support::InstalledModelHubSettings settings;
  OmbrixProcess app = ombrix::test_support::with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(ombrix::test_support::wait_engine_ready(1500));
  ASSERT_EQ(invoke_answered("ai_connection_enable", json{{"input", {{"enabled", true}}}}).status, 0);
  const json created = invoke_answered("client_token_create", json{{"input", {{"displayName", "exit test"}}}}).value();
  ASSERT_TRUE(created.contains("plaintextToken")) << created;
  const std::string token = created["plaintextToken"];

  // A long import first, so that the rest wait for the engine behind it.
  const fs::path log = app.home() / "gauge-log.csv";
  {
    std::ofstream out(log, std::ios::binary);
    out << "id,site,note\n";
    for (int row = 0; row < 4000; ++row) {
      out << row << ",north-" << row % 97 << ",tide gauge reading " << row * 7 << " taken at dawn by the harbour office\n";
    }
  }
  const auto first = invoke_answered("knowledge_add_files", json::object(), "--pick '" + log.string() + "'");
  ASSERT_EQ(first.status, 0) << first.text;

  std::string picks;
  for (int n = 0; n < kFiles; ++n) {
    const fs::path path = app.home() / ("report-" + std::to_string(n) + ".docx");
    write_file(path, report_docx(n));
    picks += " --pick '" + path.string() + "'";
  }
  const auto added = invoke_answered("knowledge_add_files", json::object(), picks);
  ASSERT_EQ(added.status, 0) << added.text;
  const json files = added.value()["files"];
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kFiles)) << added.text;
  for (const json& file : files) ASSERT_TRUE(file.value("accepted", false)) << file.dump();
  std::vector<std::string> notes;
  for (int n = 0; n < kNotes; ++n) {
    const auto id = ingest_note(token, "note " + std::to_string(n), report_text(100 + n));
    ASSERT_TRUE(id && !id->empty());
    notes.push_back(*id);
  }

  const Ended ended = terminate(app);
  EXPECT_EQ(ended.status, 0);
  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  const auto settled = settled_documents(1 + kFiles + kNotes, 600s);
  EXPECT_EQ(settled.size(), static_cast<std::size_t>(1 + kFiles + kNotes));
  int ready = 0;
  for (const auto& [id, document] : settled) {
    if (document.value("parseStatus", "") == "ready") ++ready;
    EXPECT_EQ(document.value("parseStatus", ""), "ready") << document.dump();
  }
  std::printf("%d of %d files and notes ready after the stop and the next start\n", ready, 1 + kFiles + kNotes);
  for (const std::string& note : notes) EXPECT_TRUE(settled.contains(note)) << "acknowledged note " << note << " lost";
}

}  // namespace
