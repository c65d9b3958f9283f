// The knowledge library of the real program as an AI client reads it back
// and as the desktop stays responsive while it works, over an installed
// local model: every text added (a plain text, Markdown, a DOCX made by
// python-docx, a PDF made by LibreOffice, an inline text under the longest
// Chinese title the tool admits) reads back through knowledge.read exactly
// as it went in; and while twenty large files are being indexed, /health
// and runtime_status on the command socket keep answering promptly (the
// figures, with the threads and resident memory, are printed); and once a
// restarted program says it is ready, its first searches find the library.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/installed_model_program.h"
#include "knowledge/runtime/tests/real_model_support.h"
#include "test_support/invoke_cli.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
namespace rt = ombrix::knowledge::runtime;
using namespace std::chrono_literals;
using nlohmann::json;
using ombrix::test_support::kOmbrixProgram;
using ombrix::test_support::OmbrixProcess;
using ombrix::test_support::run_command_line;

using Answer = ombrix::test_support::InvokeAnswer;
using ombrix::test_support::invoke_answered;

using InstalledModelHubSettings = ombrix::test_support::InstalledModelHubSettings;
using ombrix::test_support::with_installed_model;

bool wait_engine_ready() { return ombrix::test_support::wait_engine_ready(750); }

json settled_documents(std::size_t expected, int attempts = 1500) {
  json listed;
  for (int i = 0; i < attempts; ++i) {
    listed = invoke_answered("knowledge_list_documents").value();
    const json& documents = listed["documents"];
    if (documents.is_array() && documents.size() == expected &&
        std::none_of(documents.begin(), documents.end(),
                     [](const json& document) { return document["parseStatus"] == "pending"; })) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return listed;
}

std::string mcp_token() {
  const Answer issued = invoke_answered("client_token_create", {{"input", {{"displayName", "read test"}}}});
  EXPECT_EQ(issued.status, 0) << issued.text;
  EXPECT_EQ(invoke_answered("ai_connection_enable", {{"input", {{"enabled", true}}}}).status, 0);
  return issued.value().value("plaintextToken", "");
}

// Runs the SDK read client; its JSON line, {"skipped": why} without the
// SDK, or null with the reason printed.
json read_back(const std::string& token, const json& request) {
  const fs::path script = fs::path(OMBRIX_SOURCE_DIR) / "src" / "app" / "tests" / "knowledge_read_client.mjs";
  std::string quoted = request.dump();
  std::string escaped;
  for (char c : quoted) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
  auto ran = run_command_line("node '" + script.string() + "' '" + token + "' '" + escaped + "' 2>&1");
  if (ran.status == 77) return json{{"skipped", ran.out}};
  EXPECT_EQ(ran.status, 0) << ran.out;
  json parsed = json::parse(ran.out, nullptr, false);
  EXPECT_TRUE(parsed.is_object()) << ran.out;
  return parsed.is_object() ? parsed : json(nullptr);
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// What pdftotext, an outside reader, finds in a PDF: its lines with the
// white space at their ends and the page breaks left out.
std::vector<std::string> pdf_lines(const fs::path& pdf) {
  auto ran = run_command_line("pdftotext -layout '" + pdf.string() + "' - 2>/dev/null");
  std::vector<std::string> lines;
  std::string line;
  for (char c : ran.out + "\n") {
    if (c != '\n') {
      if (c != '\f') line += c;
      continue;
    }
    const auto first = line.find_first_not_of(' ');
    if (first != std::string::npos) lines.push_back(line.substr(first, line.find_last_not_of(' ') - first + 1));
    line.clear();
  }
  return lines;
}

TEST(KnowledgeReadProcess, EveryIngestedTextReadsBackExactly) {
  InstalledModelHubSettings settings;
  OmbrixProcess app = with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_engine_ready());

  const std::string plain =
      "The ferry to Hiddensee leaves at seven.\n"
      "Bicycles ride free on weekdays.\n"
      "\n"
      "渡轮每天早上七点从施特拉尔松德出发，周末加开一班。\n";
  const std::string markdown =
      "# Tide tables\n"
      "\n"
      "High water at the north pier comes forty minutes after the harbour.\n"
      "\n"
      "- spring tides: two metres\n"
      "- neap tides: one metre\n";
  const std::vector<std::string> docx_paragraphs = {
      "Orchard survey",
      "The orchard produced nine hundred pears that autumn.",
      "果园今年秋天收获了九百个梨。",
  };
  const std::vector<std::string> pdf_source = {
      "Glacier survey notes",
      "The glacier moved three metres during the long winter.",
      "Measurements were taken every second week.",
  };

  const fs::path text_file = app.home() / "ferry.txt";
  const fs::path markdown_file = app.home() / "tides.md";
  const fs::path docx_file = app.home() / "orchard.docx";
  const fs::path pdf_text = app.home() / "glacier.txt";
  const fs::path pdf_file = app.home() / "glacier.pdf";
  ombrix::test_support::write_whole_file(text_file, plain);
  ombrix::test_support::write_whole_file(markdown_file, markdown);
  json paragraphs = docx_paragraphs;
  std::string make_docx = "/usr/bin/python3 -c 'import docx,json,sys; d=docx.Document(); "
                          "[d.add_paragraph(p) for p in json.loads(sys.argv[2])]; d.save(sys.argv[1])' '" +
                          docx_file.string() + "' '" + paragraphs.dump() + "'";
  ASSERT_EQ(std::system(make_docx.c_str()), 0);
  std::string source_text;
  for (const auto& line : pdf_source) source_text += line + "\n";
  ombrix::test_support::write_whole_file(pdf_text, source_text);
  const std::string make_pdf = "cd '" + app.home().string() + "' && HOME='" + app.home().string() +
                               "' soffice --headless --convert-to pdf glacier.txt >/dev/null 2>&1";
  if (std::system(make_pdf.c_str()) != 0 || !fs::exists(pdf_file)) GTEST_SKIP() << "LibreOffice made no PDF";
  ASSERT_EQ(pdf_lines(pdf_file), pdf_source) << "pdftotext reads the PDF differently from its source";

  const Answer added = invoke_answered("knowledge_add_files", json::object(),
                              "--pick '" + text_file.string() + "' --pick '" + markdown_file.string() + "' --pick '" +
                                  docx_file.string() + "' --pick '" + pdf_file.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;
  const json listed = settled_documents(4);
  ASSERT_EQ(listed["documents"].size(), 4u) << listed;
  std::map<std::string, std::string> ids;  // by display name
  for (const auto& document : listed["documents"]) {
    EXPECT_EQ(document["parseStatus"], "ready") << document;
    ids[document["displayName"]] = document["docId"];
  }

  // A Traditional Chinese passage under a title of 200 Chinese characters,
  // more bytes than a file name holds.
  const std::string passage =
      "臺灣的高山茶多產於海拔一千公尺以上的茶園，日夜溫差大，雲霧繚繞，茶葉生長緩慢，"
      "因此滋味甘醇、香氣清雅。採摘多在春冬兩季，製茶師傅依天氣調整萎凋與發酵的時間。";
  const std::string title = repeat("高山茶園採摘紀錄", 25);
  ASSERT_EQ(title.size(), 600u);
  json request = {{"ingest", json::array({{{"title", title}, {"content", passage}}})},
                  {"read", json::array({ids["ferry.txt"], ids["tides.md"], ids["orchard.docx"], ids["glacier.pdf"]})}};
  const json out = read_back(mcp_token(), request);
  if (out.contains("skipped")) GTEST_SKIP() << out["skipped"];
  ASSERT_TRUE(out.is_object());
  ASSERT_EQ(out["ingested"].size(), 1u) << out;
  ASSERT_TRUE(out["ingested"][0].contains("doc_id")) << "the long title was refused: " << out["ingested"][0];
  const json& reads = out["reads"];

  // Texts with lines read back whole through both windows, each once.
  const std::string inline_id = out["ingested"][0]["doc_id"];
  const struct {
    std::string doc_id;
    std::string text;
  } line_documents[] = {{ids["ferry.txt"], plain}, {ids["tides.md"], markdown}, {inline_id, passage}};
  for (const auto& expected : line_documents) {
    const json& read = reads[expected.doc_id];
    EXPECT_EQ(read["chars"], expected.text) << read;
    EXPECT_EQ(read["lines"], expected.text) << read;
    EXPECT_EQ(read["complete"], true) << read;
  }
  EXPECT_EQ(reads[inline_id]["paragraph_locator"], "第 1-1 段") << reads[inline_id];

  // The DOCX reads as its paragraphs, one to a line.
  std::string docx_text;
  for (const auto& paragraph : docx_paragraphs) docx_text += (docx_text.empty() ? "" : "\n") + paragraph;
  EXPECT_EQ(reads[ids["orchard.docx"]]["chars"], docx_text) << reads[ids["orchard.docx"]];

  // The PDF reads as an outside reader (pdftotext) finds its page, the
  // page's closing form feed included.
  const std::string pdftotext = run_command_line("pdftotext '" + pdf_file.string() + "' - 2>/dev/null").out;
  EXPECT_EQ(reads[ids["glacier.pdf"]]["chars"], pdftotext) << reads[ids["glacier.pdf"]];
}

// Milliseconds one GET /health takes on the MCP port, or -1 when it fails.
long health_millis() {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(17688);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  long elapsed = -1;
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:17688\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 12 && std::string(buffer, 12).find("200") != std::string::npos) {
      elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
  }
  ::close(fd);
  return elapsed;
}

// Milliseconds of one runtime_status through the command socket, as
// `ombrix invoke` sends it (connect, one line out, one line back); -1 when
// it fails.
long command_socket_millis(const fs::path& socket_path) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  long elapsed = -1;
  const std::string request = R"({"type":"invoke","id":1,"command":"runtime_status","payload":{}})" "\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    std::string line;
    char buffer[4096];
    while (line.find('\n') == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    if (line.find(R"("ok":true)") != std::string::npos) {
      elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
  }
  ::close(fd);
  return elapsed;
}

// Milliseconds of one `ombrix invoke runtime_status`, the process start of
// the command-line client included; -1 when it fails.
long runtime_status_millis() {
  const auto start = std::chrono::steady_clock::now();
  const Answer answer = invoke_answered("runtime_status");
  if (answer.status != 0) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

long thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long threads = -1;
  while (status >> key) {
    if (key == "Threads:") status >> threads;
  }
  return threads;
}

// Resident and peak resident memory of a process, in kB.
std::pair<long, long> resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = -1, peak = -1;
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> rss;
    if (key == "VmHWM:") status >> peak;
  }
  return {rss, peak};
}

TEST(KnowledgeReadProcess, TheDesktopAnswersWhileTwentyLargeFilesAreIndexed) {
  InstalledModelHubSettings settings;
  OmbrixProcess app = with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_engine_ready());
  const fs::path command_socket = app.home() / "run" / "com.tolv.ombrix" / "command.sock";
  ASSERT_GE(command_socket_millis(command_socket), 0) << command_socket;
  ASSERT_GE(health_millis(), 0);
  const long idle_cli_ms = runtime_status_millis();
  const auto [rss_before, peak_before] = resident_kb(app.pid());

  constexpr int kFiles = 20;
  constexpr std::size_t kFileBytes = 4u << 20;
  std::string picks;
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    text.reserve(kFileBytes + 200);
    for (int line = 0; text.size() < kFileBytes; ++line) {
      text += "File " + std::to_string(f) + " line " + std::to_string(line) +
              " lists a crate of walnuts shipped from quay " + std::to_string(line % 97) + ".\n";
    }
    const fs::path file = app.home() / ("ledger-" + std::to_string(f) + ".txt");
    ombrix::test_support::write_whole_file(file, text);
    picks += " --pick '" + file.string() + "'";
  }
  const Answer added = invoke_answered("knowledge_add_files", json::object(), picks);
  ASSERT_EQ(added.status, 0) << added.text;
  ASSERT_EQ(added.value()["files"].size(), static_cast<std::size_t>(kFiles)) << added.text;

  std::vector<long> health, status, cli;
  long peak_rss = 0, threads = 0;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    health.push_back(health_millis());
    status.push_back(command_socket_millis(command_socket));
    if (cli.size() < 10) cli.push_back(runtime_status_millis());
    peak_rss = std::max(peak_rss, resident_kb(app.pid()).first);
    threads = std::max(threads, thread_count(app.pid()));
    std::this_thread::sleep_for(50ms);
  }
  const json listed = invoke_answered("knowledge_list_documents").value();
  const auto pending = std::count_if(listed["documents"].begin(), listed["documents"].end(),
                                     [](const json& document) { return document["parseStatus"] == "pending"; });
  EXPECT_GT(pending, 0) << "every file was indexed before the measurement ended";

  for (auto* samples : {&health, &status, &cli}) std::sort(samples->begin(), samples->end());
  ASSERT_FALSE(health.empty());
  EXPECT_GE(health.front(), 0) << "a health check failed";
  EXPECT_GE(status.front(), 0) << "a runtime_status call failed";
  // The slowest answers but the worst tenth (the test shares the machine
  // with other builds) come within 100 ms.
  const long health_p90 = health[health.size() * 9 / 10];
  const long status_p90 = status[status.size() * 9 / 10];
  EXPECT_LE(health_p90, 100) << "health answers took up to " << health.back() << " ms";
  EXPECT_LE(status_p90, 100) << "runtime_status answers took up to " << status.back() << " ms";
  std::printf("[ figures ] over %zu samples while ingesting: /health p90 %ld ms, max %ld ms; runtime_status on the "
              "command socket p90 %ld ms, max %ld ms; `ombrix invoke runtime_status` idle %ld ms, busy median %ld ms; "
              "threads up to %ld; resident %ld kB before, up to %ld kB (peak before %ld kB)\n",
              health.size(), health_p90, health.back(), status_p90, status.back(), idle_cli_ms, cli[cli.size() / 2],
              threads, rss_before, peak_rss, peak_before);
}

// The official SDK client's knowledge.search, one call per query over one
// connection: {"searches": [...]} as knowledge_mcp_search.mjs prints it.
json mcp_searches(const std::string& token, const std::vector<std::string>& queries) {
  std::string line = "node '" + std::string(OMBRIX_SOURCE_DIR) + "/src/app/tests/knowledge_mcp_search.mjs' '" + token + "'";
  for (const auto& query : queries) line += " '" + query + "'";
  auto ran = run_command_line(line + " 2>&1");
  if (ran.status == 77) return json{{"skipped", ran.out}};
  EXPECT_EQ(ran.status, 0) << ran.out;
  const json answer = json::parse(ran.out, nullptr, false);
  EXPECT_TRUE(answer.is_object()) << ran.out;
  return answer.is_object() ? answer : json(nullptr);
}

// A restarted program that says it is ready answers its first searches from
// the library, on the desktop and to an AI client, instead of refusing them
// as "not ready" while its index loads.
TEST(KnowledgeReadProcess, TheFirstSearchesAfterARestartFindTheLibrary) {
  InstalledModelHubSettings settings;
  OmbrixProcess app = with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_engine_ready());
  const fs::path file = app.home() / "harbour.txt";
  ombrix::test_support::write_whole_file(file, "The submarine left the harbour at dawn.\n");
  const Answer added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + file.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;
  const json listed = settled_documents(1);
  ASSERT_EQ(listed["documents"].size(), 1u) << listed;
  ASSERT_EQ(listed["documents"][0]["parseStatus"], "ready") << listed;
  const std::string doc_id = listed["documents"][0]["docId"];
  const std::string token = mcp_token();

  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  const Answer found = invoke_answered("knowledge_search", {{"input", {{"query", "submarine"}}}});
  ASSERT_EQ(found.status, 0) << found.text;
  ASSERT_FALSE(found.value()["hits"].empty()) << found.text;
  EXPECT_EQ(found.value()["hits"][0]["basename"], "harbour.txt") << found.text;

  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  const json searched = mcp_searches(token, {"submarine"});
  if (searched.contains("skipped")) GTEST_SKIP() << searched["skipped"];
  ASSERT_TRUE(searched.is_object());
  const json& first = searched["searches"][0];
  ASSERT_FALSE(first.value("isError", false)) << first;
  ASSERT_FALSE(first["fragments"].empty()) << first;
  EXPECT_EQ(first["fragments"][0]["doc_id"], doc_id) << first;
}

}  // namespace
