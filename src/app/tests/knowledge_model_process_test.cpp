// The local embedding model prepared through the real program: `ombrix
// invoke knowledge_model_download` against a local HTTPS mirror of the hub
// whose file table and trust anchor reach the program through
// OMBRIX_MODEL_HUB_CONFIG, the progress through `ombrix events`, and the
// engine that comes up over the published model and finds an imported file
// through the commands and the MCP tools. A cancelled or corrupted download
// leaves the folder a previous run installed as it was, and an import cut
// by a kill is finished at the next start. The maintenance and provider
// commands (model import, re-index, rebuild, provider save, consent and
// test) run through the same program.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/providers/tests/fake_provider_server.h"
#include "knowledge/runtime/tests/real_model_support.h"
#include "test_support/event_tap.h"
#include "test_support/invoke_cli.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
namespace rt = ombrix::knowledge::runtime;
using namespace std::chrono_literals;
using nlohmann::json;
using ombrix::test_support::EventTap;
using ombrix::test_support::HttpsUpdateServer;
using ombrix::test_support::kOmbrixProgram;
using ombrix::test_support::OmbrixProcess;
using ombrix::test_support::run_command_line;
using ombrix::test_support::ScriptedHttpsReply;
using rt::ModelKind;

using Answer = ombrix::test_support::InvokeAnswer;
using ombrix::test_support::invoke_answered;

json embedding_input() { return json{{"input", {{"capability", "embedding"}}}}; }

// The settings file the program reads its model table from, named in the
// environment for as long as it lives.
class HubSettings {
 public:
  explicit HubSettings(const rt::ModelCatalog& catalog) {
    ombrix::test_support::write_whole_file(dir_.path() / "hub.json", rt::test::hub_settings_document(catalog).dump());
    ::setenv("OMBRIX_MODEL_HUB_CONFIG", (dir_.path() / "hub.json").c_str(), 1);
  }
  ~HubSettings() { ::unsetenv("OMBRIX_MODEL_HUB_CONFIG"); }
  HubSettings(const HubSettings&) = delete;
  HubSettings& operator=(const HubSettings&) = delete;

 private:
  ombrix::test_support::TempDir dir_;
};

// The knowledge service registers once the start has migrated the domain
// database; until then its commands answer "not ready".
bool wait_for_service() {
  for (int i = 0; i < 500; ++i) {
    if (invoke_answered("knowledge_status").status == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool wait_engine_ready() {
  for (int i = 0; i < 750; ++i) {
    const json status = invoke_answered("knowledge_status").value();
    if (status.is_object() && status.value("ready", false)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool is_embedding_progress(const json& event) {
  return event.value("event", "") == "knowledge-model-prep-progress" &&
         event["payload"]["preparation"].value("capability", "") == "embedding";
}

auto embedding_status(const std::string& status) {
  return [status](const json& event) {
    return is_embedding_progress(event) && event["payload"]["preparation"].value("status", "") == status;
  };
}

std::vector<json> embedding_progress(const EventTap& events, std::size_t from) {
  std::vector<json> out;
  const auto seen = events.events();
  for (std::size_t i = from; i < seen.size(); ++i) {
    if (is_embedding_progress(seen[i])) out.push_back(seen[i]["payload"]["preparation"]);
  }
  return out;
}

fs::path installed_folder(const OmbrixProcess& app) { return app.data_root() / "knowledge" / "models" / "embed"; }

// Runs the SDK client script against the running program; its one line of
// output, or the reason it gave none.
struct McpRound {
  int status = -1;
  std::string text;
};

McpRound mcp_knowledge_round(const std::string& token, const std::string& query, const std::string& ingest_title = "",
                            const std::string& ingest_content = "") {
  std::string line = "node '" + std::string(OMBRIX_SOURCE_DIR) + "/src/app/tests/knowledge_mcp_client.mjs' '" + token +
                     "' '" + query + "'";
  if (!ingest_title.empty()) line += " '" + ingest_title + "' '" + ingest_content + "'";
  auto ran = run_command_line(line + " 2>&1");
  return McpRound{ran.status, std::move(ran.out)};
}

// Imports a small text file through the add-files dialog, waits until it
// is indexed, and finds it with knowledge_search and, as an AI client, with
// the MCP tools knowledge.search and knowledge.read.
void import_and_find(const OmbrixProcess& app) {
  const fs::path file = app.home() / "harbour.txt";
  ombrix::test_support::write_whole_file(
      file, "The submarine left the harbour at dawn.\nGulls followed the fishing boats out past the lighthouse.\n");
  const Answer added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + file.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;
  ASSERT_EQ(added.value()["files"].size(), 1u) << added.text;
  EXPECT_EQ(added.value()["files"][0]["accepted"], true) << added.text;

  // The import is indexed in the background; the list shows an active
  // document as "ready".
  json document;
  for (int i = 0; i < 750; ++i) {
    const json listed = invoke_answered("knowledge_list_documents").value();
    if (listed.contains("documents") && !listed["documents"].empty()) {
      document = listed["documents"][0];
      if (document["parseStatus"] != "pending") break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(document.value("parseStatus", ""), "ready") << document;
  const std::string doc_id = document["docId"];

  const Answer found = invoke_answered("knowledge_search", {{"input", {{"query", "submarine"}}}});
  ASSERT_EQ(found.status, 0) << found.text;
  const json hits = found.value()["hits"];
  ASSERT_FALSE(hits.empty()) << found.text;
  EXPECT_EQ(hits[0]["basename"], "harbour.txt") << found.text;
  EXPECT_NE(hits[0]["snippet"].get<std::string>().find("submarine"), std::string::npos) << found.text;
  EXPECT_EQ(found.value()["noEvidence"], false) << found.text;

  // The same library through the MCP tools of an AI client.
  const Answer issued = invoke_answered("client_token_create", {{"input", {{"displayName", "knowledge test"}}}});
  ASSERT_EQ(issued.status, 0) << issued.text;
  ASSERT_EQ(invoke_answered("ai_connection_enable", {{"input", {{"enabled", true}}}}).status, 0);
  const McpRound round = mcp_knowledge_round(issued.value()["plaintextToken"], "submarine");
  ASSERT_EQ(round.status, 0) << round.text;
  const json mcp = json::parse(round.text, nullptr, false);
  ASSERT_TRUE(mcp.is_object()) << round.text;
  EXPECT_NE(std::find(mcp["tools"].begin(), mcp["tools"].end(), "knowledge.search"), mcp["tools"].end()) << round.text;
  ASSERT_FALSE(mcp["search"]["fragments"].empty()) << round.text;
  EXPECT_EQ(mcp["search"]["fragments"][0]["doc_id"], doc_id) << round.text;
  ASSERT_TRUE(mcp.contains("read")) << round.text;
  std::string read_text;
  for (const auto& fragment : mcp["read"]["fragments"]) read_text += fragment["snippet"].get<std::string>();
  EXPECT_NE(read_text.find("The submarine left the harbour at dawn."), std::string::npos) << round.text;

  // An AI client adds a text of its own and finds and reads it back.
  const std::string sentence = "The lighthouse keeper counted forty ships in the storm.";
  const McpRound ingested =
      mcp_knowledge_round(issued.value()["plaintextToken"], "lighthouse keeper forty ships", "Keeper log", sentence);
  ASSERT_EQ(ingested.status, 0) << ingested.text;
  const json added_by_ai = json::parse(ingested.text, nullptr, false);
  ASSERT_TRUE(added_by_ai.is_object()) << ingested.text;
  ASSERT_TRUE(added_by_ai["ingest"].contains("doc_id")) << ingested.text;
  ASSERT_TRUE(added_by_ai.contains("read")) << "the ingested text was never found: " << ingested.text;
  std::string ai_text;
  for (const auto& fragment : added_by_ai["read"]["fragments"]) ai_text += fragment["snippet"].get<std::string>();
  EXPECT_NE(ai_text.find(sentence), std::string::npos) << ingested.text;
}

// A one-page PDF whose text is drawn by one literal string.
std::string text_pdf(const std::string& text) {
  const std::string content = "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  return pdf + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

json list_documents() { return invoke_answered("knowledge_list_documents").value(); }

// Every file of one pick was taken: none was refused on the way in.
void expect_all_accepted(const Answer& added) {
  const json answer = added.value();
  ASSERT_TRUE(answer.contains("files")) << added.text;
  for (const auto& file : answer["files"]) EXPECT_EQ(file["accepted"], true) << added.text;
}

// Waits until no listed document is still being indexed.
json settled_documents(std::size_t expected, std::chrono::seconds limit = 60s) {
  json listed;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    listed = list_documents();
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

std::vector<std::string> hit_names(const std::string& query) {
  std::vector<std::string> names;
  const json answer = invoke_answered("knowledge_search", {{"input", {{"query", query}}}}).value();
  if (!answer.contains("hits")) return names;
  for (const auto& hit : answer["hits"]) names.push_back(hit["basename"]);
  return names;
}

// A PDF and a DOCX picked together become active and are each found by a
// sentence of their own; removing one takes it out of the answers.
void import_pdf_and_docx(const OmbrixProcess& app, std::size_t already_listed) {
  const fs::path pdf = app.home() / "glacier.pdf";
  const fs::path docx = app.home() / "orchard.docx";
  ombrix::test_support::write_whole_file(pdf, text_pdf("The glacier moved three metres during the long winter."));
  const std::string make_docx = "/usr/bin/python3 -c 'import docx,sys; d=docx.Document(); "
                                "d.add_heading(\"Harvest\", level=1); "
                                "d.add_paragraph(\"The orchard produced nine hundred pears that autumn.\"); "
                                "d.save(sys.argv[1])' '" + docx.string() + "'";
  ASSERT_EQ(std::system(make_docx.c_str()), 0);

  const Answer added =
      invoke_answered("knowledge_add_files", json::object(), "--pick '" + pdf.string() + "' --pick '" + docx.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;
  expect_all_accepted(added);
  const json listed = settled_documents(already_listed + 2);
  std::string docx_id;
  for (const auto& document : listed["documents"]) {
    EXPECT_EQ(document["parseStatus"], "ready") << document;
    if (document["coarseType"] == "docx") docx_id = document["docId"];
  }
  ASSERT_FALSE(docx_id.empty()) << listed;
  EXPECT_EQ(invoke_answered("knowledge_status").value()["documentCount"], already_listed + 2);

  auto first_hit = [](const std::string& query) {
    const auto names = hit_names(query);
    return names.empty() ? std::string() : names.front();
  };
  EXPECT_EQ(first_hit("glacier moved three metres"), "glacier.pdf");
  EXPECT_EQ(first_hit("orchard produced nine hundred pears"), "orchard.docx");

  const Answer removed =
      invoke_answered("knowledge_document_remove", {{"input", {{"docId", docx_id}}}}, "--yes");
  ASSERT_EQ(removed.status, 0) << removed.text;
  EXPECT_EQ(removed.value(), json::parse(R"({"cancelled":false,"removed":true})"));
  EXPECT_EQ(list_documents()["total"], already_listed + 1);
  const auto after = hit_names("orchard produced nine hundred pears");
  EXPECT_EQ(std::count(after.begin(), after.end(), "orchard.docx"), 0);
}

// Runs knowledge.search through the official MCP SDK client once per query
// over one connection; the answer per query, in order.
json mcp_searches(const std::string& token, const std::vector<std::string>& queries) {
  std::string line = "node '" + std::string(OMBRIX_SOURCE_DIR) + "/src/app/tests/knowledge_mcp_search.mjs' '" + token + "'";
  for (const auto& query : queries) line += " '" + query + "'";
  auto ran = run_command_line(line + " 2>&1");
  EXPECT_EQ(ran.status, 0) << ran.out;
  const json answer = json::parse(ran.out, nullptr, false);
  EXPECT_TRUE(answer.is_object()) << ran.out;
  return answer.is_object() ? answer["searches"] : json::array();
}

std::string mcp_token() {
  const Answer issued = invoke_answered("client_token_create", {{"input", {{"displayName", "search test"}}}});
  EXPECT_EQ(issued.status, 0) << issued.text;
  EXPECT_EQ(invoke_answered("ai_connection_enable", {{"input", {{"enabled", true}}}}).status, 0);
  return issued.value().value("plaintextToken", "");
}

// A Markdown, a PDF, a DOCX and an XLSX file, each made by its own producer
// and holding a sentence of its own, are picked together; each becomes
// active and an AI client finds each one first by its sentence.
void four_formats_found_through_mcp(const OmbrixProcess& app, std::size_t already_listed) {
  struct Sample {
    std::string name;
    std::string sentence;
  };
  const std::vector<Sample> samples = {
      {"survey.md", "The cartographers mapped eleven hidden coves along the basalt coast."},
      {"tides.pdf", "The tide gauge recorded a surge of four metres at midnight."},
      {"granary.docx", "The granary held six thousand sacks of barley after the harvest."},
      {"stock.xlsx", "The warehouse stores seventy brass lanterns for the winter fair."},
  };
  ombrix::test_support::write_whole_file(app.home() / samples[0].name,
                                         "# Survey\n\n" + samples[0].sentence + "\n");
  ombrix::test_support::write_whole_file(app.home() / samples[1].name, text_pdf(samples[1].sentence));
  const std::string make_docx = "/usr/bin/python3 -c 'import docx,sys; d=docx.Document(); "
                                "d.add_heading(\"Granary\", level=1); d.add_paragraph(sys.argv[2]); "
                                "d.save(sys.argv[1])' '" + (app.home() / samples[2].name).string() + "' '" +
                                samples[2].sentence + "'";
  ASSERT_EQ(std::system(make_docx.c_str()), 0);
  const std::string make_xlsx = "/usr/bin/python3 -c 'import openpyxl,sys; wb=openpyxl.Workbook(); ws=wb.active; "
                                "ws.title=\"Stock\"; ws.append([\"Item\", \"Note\"]); "
                                "ws.append([\"Lanterns\", sys.argv[2]]); wb.save(sys.argv[1])' '" +
                                (app.home() / samples[3].name).string() + "' '" + samples[3].sentence + "'";
  ASSERT_EQ(std::system(make_xlsx.c_str()), 0);

  std::string picks;
  for (const auto& sample : samples) picks += " --pick '" + (app.home() / sample.name).string() + "'";
  const Answer added = invoke_answered("knowledge_add_files", json::object(), picks);
  ASSERT_EQ(added.status, 0) << added.text;
  expect_all_accepted(added);
  const json listed = settled_documents(already_listed + samples.size(), 90s);
  std::map<std::string, std::string> ids;
  for (const auto& document : listed["documents"]) ids[document["displayName"]] = document.value("docId", "");
  std::vector<std::string> queries;
  for (const auto& sample : samples) {
    queries.push_back(sample.sentence);
    ASSERT_TRUE(ids.contains(sample.name)) << listed;
    for (const auto& document : listed["documents"]) {
      if (document["displayName"] == sample.name) {
        EXPECT_EQ(document["parseStatus"], "ready") << document;
      }
    }
  }

  const json searches = mcp_searches(mcp_token(), queries);
  ASSERT_EQ(searches.size(), samples.size()) << searches;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i].name);
    const json& fragments = searches[i]["fragments"];
    ASSERT_TRUE(fragments.is_array() && !fragments.empty()) << searches[i];
    EXPECT_EQ(fragments[0]["doc_id"], ids[samples[i].name]) << searches[i];
  }
}

TEST(KnowledgeModelProcess, ADownloadedModelIsPublishedWithProgressEventsAndServesSearch) {
  HttpsUpdateServer hub;
  const rt::ModelCatalog catalog = rt::test::real_model_catalog(hub.origin());
  rt::test::serve_real_models(hub, catalog);
  HubSettings settings(catalog);
  const auto& model = catalog.descriptor(ModelKind::Embedding);

  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  EventTap events(app.home() / "events.jsonl");
  ASSERT_TRUE(events.listening());
  ASSERT_TRUE(wait_for_service());
  EXPECT_EQ(invoke_answered("knowledge_status").value()["ready"], false) << "no model is installed yet";

  const std::size_t mark = events.count();
  const Answer started = invoke_answered("knowledge_model_download", embedding_input());
  ASSERT_EQ(started.status, 0) << started.text;
  const json preparation = started.value()["preparation"];
  EXPECT_EQ(preparation["capability"], "embedding") << started.text;
  EXPECT_EQ(preparation["status"], "downloading") << started.text;
  EXPECT_EQ(preparation["totalBytes"], model.total_bytes()) << started.text;

  ASSERT_TRUE(events.wait_for(embedding_status("loaded"), mark)) << "no loaded event";
  ASSERT_TRUE(wait_engine_ready());

  // Every file fetched once, under its real name from the pinned revision
  // of the real repository, and published byte for byte.
  EXPECT_EQ(hub.targets().size(), model.files.size());
  for (const auto& target : hub.targets()) {
    EXPECT_TRUE(target.starts_with("/gpahal/bge-m3-onnx-int8/resolve/2b34e84df040034d4b9eabb62383a87c18955822/"))
        << target;
  }
  for (const auto& [name, bytes] : rt::test::real_bundle(ModelKind::Embedding)) {
    EXPECT_EQ(ombrix::test_support::read_whole_file(installed_folder(app) / name), bytes) << name;
  }
  EXPECT_FALSE(fs::exists(installed_folder(app).parent_path() / ".staging-embed"));

  // The events tell the story in order; coalescing may drop some steps but
  // never reorders them, and the bytes only grow.
  const auto progress = embedding_progress(events, mark);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["status"], "loaded");
  std::uint64_t last_bytes = 0;
  bool saw_download = false;
  for (const auto& record : progress) {
    if (record["status"] != "downloading") continue;
    saw_download = true;
    EXPECT_GE(record["downloadedBytes"].get<std::uint64_t>(), last_bytes);
    last_bytes = record["downloadedBytes"];
    EXPECT_LE(record["progressPercent"].get<int>(), 100);
  }
  EXPECT_TRUE(saw_download);

  // Asked again, the loaded model is answered as it is: nothing is fetched.
  const Answer again = invoke_answered("knowledge_model_download", embedding_input());
  ASSERT_EQ(again.status, 0) << again.text;
  EXPECT_EQ(again.value()["preparation"]["status"], "loaded") << again.text;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hub.targets().size(), model.files.size());

  import_and_find(app);
  import_pdf_and_docx(app, 2);
  four_formats_found_through_mcp(app, 3);
}

bool wait_index_ready() {
  for (int i = 0; i < 1500; ++i) {
    const json status = invoke_answered("knowledge_status").value();
    if (status.is_object() && status.value("ready", false) && !status.value("indexInvalid", true)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::size_t embedding_requests(const ombrix::knowledge::testing::FakeProviderServer& provider) {
  const auto requests = provider.requests();
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& request) {
    return request.request_line == "POST /v1/embeddings HTTP/1.1";
  }));
}

// With no local model at all, a saved and consented OpenAI-compatible
// embedding provider is what the engine embeds with: the four formats
// become active and are found through the MCP tools. Switching back to
// the local model (downloaded meanwhile) rebuilds the index under it: the
// same files are found again and the provider is asked nothing more.
TEST(KnowledgeModelProcess, ASavedEmbeddingProviderServesWithoutALocalModelAndASwitchBackRebuildsTheIndex) {
  ombrix::knowledge::testing::FakeProviderServer provider;
  provider.respond_with([](const auto& request) {
    return ombrix::knowledge::testing::hashed_embeddings(request, 64);
  });
  HttpsUpdateServer hub;
  const rt::ModelCatalog catalog = rt::test::real_model_catalog(hub.origin());
  rt::test::serve_real_models(hub, catalog);
  HubSettings settings(catalog);

  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  EventTap events(app.home() / "events.jsonl");
  ASSERT_TRUE(events.listening());
  ASSERT_TRUE(wait_for_service());
  EXPECT_EQ(invoke_answered("knowledge_status").value()["ready"], false) << "no model and no provider yet";

  const json embedding = {{"capability", "embedding"}, {"mode", "custom"}, {"endpoint", provider.base_url()},
                          {"modelName", "hashed-trigrams"}};
  const Answer saved = invoke_answered("knowledge_provider_save", {{"input", embedding}});
  ASSERT_EQ(saved.status, 0) << saved.text;
  EXPECT_EQ(embedding_requests(provider), 0u) << "nothing is sent before consent";
  const Answer consented =
      invoke_answered("knowledge_provider_consent", {{"input", {{"capability", "embedding"}, {"confirmed", true}}}});
  ASSERT_EQ(consented.status, 0) << consented.text;
  EXPECT_EQ(consented.value()["embedding"]["consentStatus"], "confirmed") << consented.text;
  ASSERT_TRUE(wait_index_ready()) << invoke_answered("knowledge_status").text;
  EXPECT_FALSE(fs::exists(installed_folder(app))) << "the provider serves without the local model";
  EXPECT_GE(embedding_requests(provider), 1u);

  four_formats_found_through_mcp(app, 0);
  const std::size_t remote_calls = embedding_requests(provider);
  EXPECT_GE(remote_calls, 5u) << "the documents and the queries are embedded by the provider";

  // The local model arrives while the provider still serves.
  std::size_t mark = events.count();
  ASSERT_EQ(invoke_answered("knowledge_model_download", embedding_input()).status, 0);
  ASSERT_TRUE(events.wait_for(embedding_status("loaded"), mark)) << "the local model never loaded";
  ASSERT_TRUE(wait_index_ready());

  // Back to the local model: the engine is built again, finds its index
  // made by the provider, and rebuilds it.
  const Answer local = invoke_answered("knowledge_provider_save", {{"input", {{"capability", "embedding"}, {"mode", "recommended"}}}});
  ASSERT_EQ(local.status, 0) << local.text;
  // The switch runs in the background; it has happened once a search on a
  // ready index no longer asks the provider.
  bool switched = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!switched && std::chrono::steady_clock::now() < deadline) {
    const json status = invoke_answered("knowledge_status").value();
    if (status.is_object() && status.value("ready", false) && !status.value("indexInvalid", true)) {
      const std::size_t before = embedding_requests(provider);
      const Answer probe = invoke_answered("knowledge_search", {{"input", {{"query", "basalt coast"}}}});
      switched = probe.status == 0 && embedding_requests(provider) == before;
    }
    if (!switched) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(switched) << "the provider still answers the queries";
  const std::size_t before_searches = embedding_requests(provider);
  const std::vector<std::string> queries = {
      "The cartographers mapped eleven hidden coves along the basalt coast.",
      "The tide gauge recorded a surge of four metres at midnight.",
      "The granary held six thousand sacks of barley after the harvest.",
      "The warehouse stores seventy brass lanterns for the winter fair.",
  };
  const json listed = list_documents();
  std::map<std::string, std::string> ids;
  for (const auto& document : listed["documents"]) {
    EXPECT_EQ(document["parseStatus"], "ready") << document;
    ids[document["displayName"]] = document.value("docId", "");
  }
  const json searches = mcp_searches(mcp_token(), queries);
  ASSERT_EQ(searches.size(), queries.size()) << searches;
  const std::vector<std::string> names = {"survey.md", "tides.pdf", "granary.docx", "stock.xlsx"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const json& fragments = searches[i]["fragments"];
    ASSERT_TRUE(fragments.is_array() && !fragments.empty()) << searches[i];
    EXPECT_EQ(fragments[0]["doc_id"], ids[names[i]]) << names[i] << ": " << searches[i];
  }
  EXPECT_EQ(embedding_requests(provider), before_searches) << "the local model answers the queries now";
  // Each chunk's vector was made again by the local model: the index holds
  // vectors of its dimension only.
  EXPECT_EQ(provider.requests().size(), embedding_requests(provider)) << "only the embeddings endpoint was used";
}

// The built-in rerank model is published nowhere: its download is refused
// in the answer itself, with the reason, and the runtime log says so too.
// (Saving the local ranking first also shows the program survives a
// ranking change with no engine published.)
TEST(KnowledgeModelProcess, ADownloadThatCouldNeverVerifyIsRefusedAtOnce) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_for_service());
  // The rerank model is only asked for with the ranking set to local.
  const Answer local = invoke_answered("knowledge_provider_save",
                              {{"input", {{"capability", "rerank"}, {"mode", "recommended"}, {"rerankExecutionMode", "local"}}}});
  ASSERT_EQ(local.status, 0) << local.text;
  const Answer refused = invoke_answered("knowledge_model_download", {{"input", {{"capability", "rerank"}}}});
  if (refused.status != 0 && refused.text.find("KNOWLEDGE_NOT_READY") != std::string::npos) {
    GTEST_SKIP() << "this machine's memory keeps local ranking off: " << refused.text;
  }
  ASSERT_EQ(refused.status, 0) << refused.text;
  const json preparation = refused.value()["preparation"];
  EXPECT_EQ(preparation["status"], "failed") << refused.text;
  EXPECT_EQ(preparation["errorTag"], "integrity_failed") << refused.text;
  EXPECT_EQ(preparation["errorDetail"], "the model has no published download source") << refused.text;
  EXPECT_EQ(invoke_answered("knowledge_providers_get").value()["modelPreparation"]["rerank"], preparation);

  std::string logged;
  for (int i = 0; i < 250 && logged.find("knowledge_model_prep_failed") == std::string::npos; ++i) {
    for (const auto& entry : fs::recursive_directory_iterator(app.data_root())) {
      if (entry.path().filename() == "runtime.log") logged = ombrix::test_support::read_whole_file(entry.path());
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(logged.find(R"("event_code":"knowledge_model_prep_failed","error_code":"INTEGRITY_FAILED")"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("capability=rerank detail=the model"), std::string::npos) << logged;
}

// A program killed while a picked file is being indexed finds the import in
// its journal at the next start and finishes it: one active document whose
// last sentence is found.
TEST(KnowledgeModelProcess, AnIngestCutByAKillIsResumedAtTheNextStart) {
  HttpsUpdateServer hub;
  const rt::ModelCatalog catalog = rt::test::real_model_catalog(hub.origin());
  HubSettings settings(catalog);
  OmbrixProcess app(std::nullopt, [](const fs::path& data_root) {
    ombrix::inference::test::write_bundle(data_root / "knowledge" / "models" / "embed",
                                          rt::test::real_bundle(ModelKind::Embedding));
    for (const auto& folder : {data_root, data_root / "knowledge", data_root / "knowledge" / "models"}) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
  });
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_for_service());
  ASSERT_TRUE(wait_engine_ready());

  // Long enough that indexing it takes far longer than the kill that follows.
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    text += "Ledger line " + std::to_string(i) + " records a crate of walnuts shipped from quay " +
            std::to_string(i % 97) + " to the northern warehouse.\n";
  }
  text += "The final entry names the cobalt lantern of Pellworm.\n";
  const fs::path file = app.home() / "ledger.txt";
  ombrix::test_support::write_whole_file(file, text);
  const Answer added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + file.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;
  const json before_kill = list_documents();
  ASSERT_EQ(before_kill["documents"].size(), 1u) << before_kill;
  ASSERT_EQ(before_kill["documents"][0]["parseStatus"], "pending")
      << "the import finished before the kill, so nothing was left to resume";

  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  ASSERT_TRUE(wait_for_service());
  ASSERT_TRUE(wait_engine_ready());
  const json listed = settled_documents(1, 120s);
  ASSERT_EQ(listed["documents"].size(), 1u) << listed;
  EXPECT_EQ(listed["documents"][0]["parseStatus"], "ready") << listed;
  EXPECT_EQ(listed["documents"][0]["docId"], before_kill["documents"][0]["docId"]) << listed;
  const auto names = hit_names("cobalt lantern of Pellworm");
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "ledger.txt");
}

TEST(KnowledgeModelProcess, CancelAndACorruptedMirrorKeepTheInstalledFolder) {
  HttpsUpdateServer hub;
  const rt::ModelCatalog catalog = rt::test::real_model_catalog(hub.origin());
  rt::test::serve_real_models(hub, catalog);
  const auto& model = catalog.descriptor(ModelKind::Embedding);
  const std::string weights_path = rt::test::hub_path(model, "model_quantized.onnx");
  const std::string& weights = rt::test::real_bundle(ModelKind::Embedding).at("model_quantized.onnx");
  auto trickled = ScriptedHttpsReply::ok(weights);
  trickled.trickle = 50ms;
  hub.route(weights_path, trickled);
  HubSettings settings(catalog);

  // A previous run installed an older release: one file differs from the
  // table, so the program wants the new one.
  auto older = rt::test::real_bundle(ModelKind::Embedding);
  older["tokenizer_config.json"] = R"({"model_max_length":4096,"pad_token":"<pad>"})";
  OmbrixProcess app(std::nullopt, [&](const fs::path& data_root) {
    ombrix::inference::test::write_bundle(data_root / "knowledge" / "models" / "embed", older);
    for (const auto& folder : {data_root, data_root / "knowledge", data_root / "knowledge" / "models"}) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
  });
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  EventTap events(app.home() / "events.jsonl");
  ASSERT_TRUE(events.listening());
  ASSERT_TRUE(wait_for_service());
  const auto before = rt::test::folder_snapshot(installed_folder(app));
  ASSERT_EQ(before.size(), model.files.size());

  // Cancelled in the middle of the weights.
  std::size_t mark = events.count();
  ASSERT_EQ(invoke_answered("knowledge_model_download", embedding_input()).status, 0);
  const auto in_weights = events.wait_for([](const json& event) {
    return embedding_status("downloading")(event) &&
           event["payload"]["preparation"].value("currentFile", "") == "model_quantized.onnx" &&
           event["payload"]["preparation"].value("downloadedBytes", 0) > 2000;
  }, mark);
  ASSERT_TRUE(in_weights) << "the weights never started";
  const Answer cancelled = invoke_answered("knowledge_model_cancel", embedding_input());
  ASSERT_EQ(cancelled.status, 0) << cancelled.text;
  EXPECT_EQ(cancelled.value()["cancelled"], true) << cancelled.text;
  ASSERT_TRUE(events.wait_for(embedding_status("not_downloaded"), mark, 10s))
      << "a cancelled job over a folder that does not match the table ends not downloaded";
  EXPECT_EQ(rt::test::folder_snapshot(installed_folder(app)), before);
  EXPECT_FALSE(fs::exists(installed_folder(app).parent_path() / ".staging-embed"));

  // The mirror serves weights of the right size whose bytes differ.
  std::string corrupted = weights;
  corrupted[corrupted.size() / 2] ^= 0x5a;
  hub.route(weights_path, ScriptedHttpsReply::ok(corrupted));
  mark = events.count();
  ASSERT_EQ(invoke_answered("knowledge_model_download", embedding_input()).status, 0);
  const auto failed = events.wait_for(embedding_status("failed"), mark);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["payload"]["preparation"]["errorTag"], "integrity_failed");
  EXPECT_EQ(rt::test::folder_snapshot(installed_folder(app)), before);
  EXPECT_EQ(invoke_answered("knowledge_status").value()["ready"], false);

  // Once the mirror is right, the new release replaces the old one.
  hub.route(weights_path, ScriptedHttpsReply::ok(weights));
  mark = events.count();
  ASSERT_EQ(invoke_answered("knowledge_model_download", embedding_input()).status, 0);
  ASSERT_TRUE(events.wait_for(embedding_status("loaded"), mark));
  for (const auto& [name, bytes] : rt::test::real_bundle(ModelKind::Embedding)) {
    EXPECT_EQ(ombrix::test_support::read_whole_file(installed_folder(app) / name), bytes) << name;
  }
  EXPECT_TRUE(wait_engine_ready());
}

// Every named file under `folder` that holds `needle`.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& needle) {
  std::vector<std::string> holders;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    if (ombrix::test_support::read_whole_file(entry.path()).find(needle) != std::string::npos) {
      holders.push_back(entry.path().string());
    }
  }
  return holders;
}

// A download that cannot reach the hub (nothing listens on its port) says
// why in the knowledge status and the providers listing, each naming the
// offline import; following that step makes the knowledge base ready.
TEST(KnowledgeModelProcess, AFailedDownloadShowsItsReasonAndTheImportThatMendsIt) {
  HubSettings settings(rt::test::real_model_catalog("https://127.0.0.1:1"));
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  EventTap events(app.home() / "events.jsonl");
  ASSERT_TRUE(events.listening());
  ASSERT_TRUE(wait_for_service());

  std::size_t mark = events.count();
  const Answer started = invoke_answered("knowledge_model_download", embedding_input());
  ASSERT_EQ(started.status, 0) << started.text;
  const auto failed = events.wait_for(embedding_status("failed"), mark);
  ASSERT_TRUE(failed) << "the download never failed";
  EXPECT_EQ((*failed)["payload"]["preparation"]["errorTag"], "download_failed") << *failed;
  EXPECT_FALSE((*failed)["payload"]["preparation"].contains("nextStep")) << *failed;

  const json preparation = invoke_answered("knowledge_providers_get").value()["modelPreparation"]["embedding"];
  ASSERT_EQ(preparation.value("status", ""), "failed") << preparation;
  const std::string reason = preparation.value("errorDetail", "");
  ASSERT_FALSE(reason.empty()) << preparation;
  EXPECT_EQ(reason.find("127.0.0.1"), std::string::npos) << "addresses stay out of the record: " << reason;
  const std::string step = preparation.value("nextStep", "");
  EXPECT_NE(step.find("模型下载失败（" + reason + "）"), std::string::npos) << step;
  EXPECT_NE(step.find("ombrix invoke knowledge_model_import '{\"input\":{\"capability\":\"embedding\"}}' --pick"),
            std::string::npos)
      << step;

  const json status = invoke_answered("knowledge_status").value();
  EXPECT_EQ(status["ready"], false) << status;
  EXPECT_EQ(status.value("notReadyReason", ""), step) << status;

  // The step, followed: the verified package is imported and the engine
  // comes up over it; nothing of the failure is left to show.
  const fs::path package = app.home() / "embed-package";
  ombrix::inference::test::write_bundle(package, rt::test::real_bundle(ModelKind::Embedding));
  mark = events.count();
  const Answer imported =
      invoke_answered("knowledge_model_import", embedding_input(), "--pick '" + package.string() + "'");
  ASSERT_EQ(imported.status, 0) << imported.text;
  ASSERT_TRUE(events.wait_for(embedding_status("loaded"), mark)) << "the package was never loaded";
  ASSERT_TRUE(wait_engine_ready());
  const json ready = invoke_answered("knowledge_status").value();
  EXPECT_FALSE(ready.contains("notReadyReason")) << ready;
  const json loaded = invoke_answered("knowledge_providers_get").value()["modelPreparation"]["embedding"];
  EXPECT_EQ(loaded.value("status", ""), "loaded") << loaded;
  EXPECT_FALSE(loaded.contains("nextStep")) << loaded;
}

// The commands of the settings and maintenance side through the real
// program: a document that failed for want of a model is indexed again
// once a model package is imported, an index left by another embedding
// model is rebuilt and still finds it, and provider settings are saved,
// consented to and tested against a local provider while an API key the
// program cannot keep is refused and written nowhere.
TEST(KnowledgeModelProcess, ImportReindexRebuildAndProviderCommands) {
  HttpsUpdateServer hub;
  HubSettings settings(rt::test::real_model_catalog(hub.origin()));
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  EventTap events(app.home() / "events.jsonl");
  ASSERT_TRUE(events.listening());
  ASSERT_TRUE(wait_for_service());

  const json providers = invoke_answered("knowledge_providers_get").value();
  for (const char* capability : {"llm", "embedding", "rerank"}) {
    EXPECT_EQ(providers[capability]["capability"], capability) << providers;
    EXPECT_EQ(providers[capability]["hasCredential"], false) << providers;
    EXPECT_TRUE(providers[capability].contains("consentStatus")) << providers;
  }
  EXPECT_EQ(providers["modelPreparation"]["embedding"]["status"], "not_downloaded") << providers;
  EXPECT_TRUE(providers.contains("ranking")) << providers;

  // Without a model no engine can take the file: it is kept, waiting for
  // one.
  const fs::path file = app.home() / "harbour.txt";
  ombrix::test_support::write_whole_file(file, "The submarine left the harbour at dawn.\n");
  ASSERT_EQ(invoke_answered("knowledge_add_files", json::object(), "--pick '" + file.string() + "'").status, 0);
  json listed;
  for (int i = 0; i < 500; ++i) {
    listed = list_documents();
    if (listed["documents"].size() == 1 && listed["documents"][0].contains("waitingFor")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(listed["documents"][0].value("parseStatus", ""), "pending") << listed;
  EXPECT_EQ(listed["documents"][0].value("waitingFor", ""), "knowledgeEngine") << listed;
  const std::string doc_id = listed["documents"][0]["docId"];

  // A package folder whose files are not the model's is refused; the
  // model's own files are copied in and the engine comes up over them.
  const fs::path wrong = app.home() / "wrong-package";
  const fs::path right = app.home() / "embed-package";
  auto junk = rt::test::real_bundle(ModelKind::Embedding);
  for (auto& [name, bytes] : junk) bytes = "not the model";
  ombrix::inference::test::write_bundle(wrong, junk);
  ombrix::inference::test::write_bundle(right, rt::test::real_bundle(ModelKind::Embedding));
  std::size_t mark = events.count();
  const Answer refused = invoke_answered("knowledge_model_import", embedding_input(), "--pick '" + wrong.string() + "'");
  ASSERT_EQ(refused.status, 0) << refused.text;
  EXPECT_EQ(refused.value()["cancelled"], false) << refused.text;
  const auto failed = events.wait_for(embedding_status("failed"), mark);
  ASSERT_TRUE(failed) << "the wrong package was never refused";
  EXPECT_EQ((*failed)["payload"]["preparation"]["errorTag"], "import_integrity_failed") << *failed;
  EXPECT_FALSE(fs::exists(installed_folder(app)));

  mark = events.count();
  const Answer imported = invoke_answered("knowledge_model_import", embedding_input(), "--pick '" + right.string() + "'");
  ASSERT_EQ(imported.status, 0) << imported.text;
  // A file added while the package is verified and the engine starts is
  // kept and indexed once it is ready, as the one added before.
  std::this_thread::sleep_for(500ms);
  const fs::path during = app.home() / "tides.txt";
  ombrix::test_support::write_whole_file(during, "Spring tides flooded the lower quay at noon.\n");
  ASSERT_EQ(invoke_answered("knowledge_add_files", json::object(), "--pick '" + during.string() + "'").status, 0);
  ASSERT_TRUE(events.wait_for(embedding_status("loaded"), mark)) << "the package was never loaded";
  ASSERT_TRUE(wait_engine_ready());
  for (const auto& [name, bytes] : rt::test::real_bundle(ModelKind::Embedding)) {
    EXPECT_EQ(ombrix::test_support::read_whole_file(installed_folder(app) / name), bytes) << name;
  }
  listed = settled_documents(2);
  ASSERT_EQ(listed["documents"].size(), 2u) << listed;
  for (const auto& document : listed["documents"]) {
    EXPECT_EQ(document.value("parseStatus", ""), "ready") << listed;
    EXPECT_FALSE(document.contains("waitingFor")) << listed;
  }
  EXPECT_EQ(hit_names("submarine harbour"), std::vector<std::string>{"harbour.txt"});
  EXPECT_EQ(hit_names("spring tides lower quay"), std::vector<std::string>{"tides.txt"});

  // A ready document is reindexed too (nothing of it was refused).
  const Answer reindexed = invoke_answered("knowledge_document_reindex", {{"input", {{"docId", doc_id}}}});
  ASSERT_EQ(reindexed.status, 0) << reindexed.text;
  EXPECT_EQ(reindexed.text, "null\n");
  EXPECT_NE(invoke_answered("knowledge_document_reindex", {{"input", {{"docId", "no-such-document"}}}})
                .text.find("KNOWLEDGE_NOT_FOUND"),
            std::string::npos);
  EXPECT_NE(invoke_answered("knowledge_rebuild_index").text.find("无法开始重建索引"), std::string::npos);

  // The index now claims another embedding model built it: after a restart
  // it is invalid until rebuilt, and the rebuilt index finds the document.
  fs::path rag_db;
  for (const auto& entry : fs::recursive_directory_iterator(app.data_root() / "knowledge")) {
    if (entry.path().filename() == "rag.db") rag_db = entry.path();
  }
  ASSERT_FALSE(rag_db.empty());
  const std::string restamp = "/usr/bin/python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=10); "
                              "c.execute(\"UPDATE engine_metadata SET value=? WHERE key=?\", "
                              "(\"another-model\", \"embedding_fingerprint\")); c.commit()' '" + rag_db.string() + "'";
  ASSERT_EQ(std::system(restamp.c_str()), 0);
  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  ASSERT_TRUE(wait_for_service());
  const auto index_invalid = [](const json& status) {
    return status.is_object() && status.value("indexInvalid", false);
  };
  json status;
  for (int i = 0; i < 750 && !index_invalid(status); ++i) {
    status = invoke_answered("knowledge_status").value();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(index_invalid(status)) << status;
  EXPECT_TRUE(hit_names("submarine harbour").empty());
  const Answer rebuilt = invoke_answered("knowledge_rebuild_index");
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.text;
  EXPECT_EQ(rebuilt.value(), json::parse(R"({"state":"ready"})")) << rebuilt.text;
  status = invoke_answered("knowledge_status").value();
  EXPECT_EQ(status["indexInvalid"], false) << status;
  EXPECT_EQ(status["ready"], true) << status;
  EXPECT_EQ(hit_names("submarine harbour"), std::vector<std::string>{"harbour.txt"});

  // A local provider needs no key: saved, consented to and tested.
  ombrix::knowledge::testing::FakeProviderServer provider;
  const json llm = {{"capability", "llm"}, {"mode", "custom"}, {"endpoint", provider.base_url() + "/"},
                    {"modelName", "local-chat"}};
  const Answer saved = invoke_answered("knowledge_provider_save", {{"input", llm}});
  ASSERT_EQ(saved.status, 0) << saved.text;
  EXPECT_EQ(saved.value()["llm"]["endpoint"], provider.base_url()) << saved.text;
  EXPECT_EQ(saved.value()["llm"]["modelName"], "local-chat") << saved.text;
  EXPECT_EQ(saved.value()["llm"]["hasCredential"], false) << saved.text;
  const Answer consented =
      invoke_answered("knowledge_provider_consent", {{"input", {{"capability", "llm"}, {"confirmed", true}}}});
  ASSERT_EQ(consented.status, 0) << consented.text;
  EXPECT_EQ(consented.value()["llm"]["consentStatus"], "confirmed") << consented.text;
  EXPECT_EQ(invoke_answered("knowledge_providers_get").value()["llm"], consented.value()["llm"]);

  provider.script({ombrix::knowledge::testing::ScriptedReply::json(200, "OK", R"({"choices":[]})"),
                   ombrix::knowledge::testing::ScriptedReply::json(401, "Unauthorized", "")});
  const struct {
    const char* name;
    bool connected;
    const char* next_step;
  } probes[] = {{"answers", true, "连接成功 · 服务提供方可达"},
                {"refuses", false, "认证失败（401/403）：请检查 API Key"}};
  for (const auto& probe : probes) {
    const Answer tested = invoke_answered("knowledge_provider_test", {{"input", {{"capability", "llm"}}}});
    ASSERT_EQ(tested.status, 0) << probe.name << ": " << tested.text;
    EXPECT_EQ(tested.value(), json({{"connected", probe.connected}, {"nextStep", probe.next_step}})) << probe.name;
    EXPECT_EQ(invoke_answered("knowledge_providers_get").value()["llm"]["connectionStatus"],
              probe.connected ? "connected" : "failed")
        << probe.name;
  }
  ASSERT_EQ(provider.requests().size(), 2u);
  EXPECT_EQ(provider.requests()[0].request_line, "POST /v1/chat/completions HTTP/1.1");
  EXPECT_EQ(provider.requests()[0].header("Authorization"), "<absent>");

  // Without a system credential store a key cannot be kept: the save is
  // refused and the key is written nowhere in the data folder.
  const std::string key = "sk-process-never-on-disk-5e1a";
  const Answer keyed = invoke_answered("knowledge_provider_save",
                              {{"input", {{"capability", "embedding"}, {"mode", "custom"},
                                          {"endpoint", "https://emb.example.com/v1"}, {"modelName", "e-3"},
                                          {"apiKey", key}}}});
  EXPECT_NE(keyed.status, 0) << keyed.text;
  EXPECT_NE(keyed.text.find("无法保存密钥"), std::string::npos) << keyed.text;
  EXPECT_EQ(keyed.text.find(key), std::string::npos) << keyed.text;
  EXPECT_EQ(invoke_answered("knowledge_providers_get").value()["embedding"]["hasCredential"], false);
  EXPECT_EQ(files_holding(app.data_root(), key), std::vector<std::string>{});
}

}  // namespace
