// A saved remote embedding provider as the real program meets it when it
// goes away and when it is switched: an OpenAI-compatible server on
// 127.0.0.1 (fake_provider_server.h) that hashes character trigrams into
// vectors, stopped while the program runs (its port then refuses), the
// program restarted with it still down, and a model switch whose rebuild
// the provider answers slowly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "knowledge/providers/tests/fake_provider_server.h"
#include "test_support/https_update_server.h"
#include "test_support/invoke_cli.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ombrix::knowledge::testing::FakeProviderServer;
using ombrix::knowledge::testing::ScriptedReply;
using ombrix::test_support::invoke_answered;
using ombrix::test_support::OmbrixProcess;
using ombrix::test_support::run_command_line;
using Answer = ombrix::test_support::InvokeAnswer;

json status() { return invoke_answered("knowledge_status").value(); }

template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool index_ready() {
  const json now = status();
  return now.is_object() && now.value("ready", false) && !now.value("indexInvalid", true);
}

std::unique_ptr<FakeProviderServer> hashing_provider() {
  auto provider = std::make_unique<FakeProviderServer>();
  provider->respond_with([](const auto& request) { return ombrix::knowledge::testing::hashed_embeddings(request, 64); });
  return provider;
}

// Saves the provider with this model name and consents to its endpoint.
void save_provider(const std::string& endpoint, const std::string& model) {
  const json embedding = {{"capability", "embedding"}, {"mode", "custom"}, {"endpoint", endpoint}, {"modelName", model}};
  const Answer saved = invoke_answered("knowledge_provider_save", {{"input", embedding}});
  ASSERT_EQ(saved.status, 0) << saved.text;
  const Answer consented =
      invoke_answered("knowledge_provider_consent", {{"input", {{"capability", "embedding"}, {"confirmed", true}}}});
  ASSERT_EQ(consented.status, 0) << consented.text;
}

// A running program that embeds through the provider's first model, its
// index ready.
void start_with_provider(OmbrixProcess& app, const std::string& endpoint) {
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_until([] { return invoke_answered("knowledge_status").status == 0; }));
  save_provider(endpoint, "hashed-trigrams");
  ASSERT_TRUE(wait_until(index_ready, 60s)) << status();
}

// Picks one text file and waits until it is indexed.
void import_text(const OmbrixProcess& app, const std::string& name, const std::string& text,
                 std::chrono::seconds limit = 60s) {
  const fs::path file = app.home() / name;
  ombrix::test_support::write_whole_file(file, text);
  const Answer added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + file.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;
  json listed;
  ASSERT_TRUE(wait_until([&] {
    listed = invoke_answered("knowledge_list_documents").value();
    for (const auto& document : listed["documents"]) {
      if (document["displayName"] == name) return document["parseStatus"] == "ready";
    }
    return false;
  }, limit)) << listed;
}

Answer search(const std::string& query) { return invoke_answered("knowledge_search", {{"input", {{"query", query}}}}); }

// What the user meets once the provider is down: a query the full-text leg
// can answer finds its passage, one it cannot is refused naming the
// provider's failure (never "no evidence"), and the status says the
// provider is unreachable while the library stays ready.
void expect_served_without_the_provider(const std::string& when) {
  SCOPED_TRACE(when);
  const Answer found = search("submarine harbour dawn");
  ASSERT_EQ(found.status, 0) << found.text;
  EXPECT_EQ(found.value()["noEvidence"], false) << found.text;
  ASSERT_FALSE(found.value()["hits"].empty()) << found.text;
  EXPECT_EQ(found.value()["hits"][0]["basename"], "harbour.txt") << found.text;

  const Answer unanswerable = search("zeppelin");
  ASSERT_NE(unanswerable.status, 0) << "an unembedded query was answered: " << unanswerable.text;
  EXPECT_NE(unanswerable.text.find("KNOWLEDGE_NOT_READY"), std::string::npos) << unanswerable.text;
  EXPECT_NE(unanswerable.text.find("嵌入服务无法应答"), std::string::npos) << unanswerable.text;
  EXPECT_NE(unanswerable.text.find("error_kind=connect"), std::string::npos) << unanswerable.text;

  const json now = status();
  EXPECT_EQ(now["ready"], true) << now;
  EXPECT_EQ(now["embeddingProvider"]["reach"], "unreachable") << now;
  EXPECT_NE(now["embeddingProvider"].value("failure", "").find("error_kind=connect"), std::string::npos) << now;
}

TEST(KnowledgeProviderProcess, ADownProviderIsAnsweredFromTheFullTextLegAndShownInTheStatusAlsoAfterARestart) {
  auto provider = hashing_provider();
  const std::string endpoint = provider->base_url();
  OmbrixProcess app;
  ASSERT_NO_FATAL_FAILURE(start_with_provider(app, endpoint));
  import_text(app, "harbour.txt",
              "The submarine left the harbour at dawn.\nGulls followed the fishing boats out past the lighthouse.\n");
  ASSERT_EQ(search("submarine harbour dawn").status, 0);
  EXPECT_EQ(status()["embeddingProvider"]["reach"], "reachable") << status();

  provider.reset();  // its port refuses from now on
  expect_served_without_the_provider("provider stopped while the program runs");

  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  ASSERT_TRUE(wait_until(index_ready, 60s)) << "the engine did not come up without its provider: " << status();
  expect_served_without_the_provider("program restarted with the provider still down");
}

// A model switch rebuilds the index by itself; while it runs the status
// shows its progress and a rebuild request is answered as already running
// instead of as an invalid index.
TEST(KnowledgeProviderProcess, ARebuildAfterASwitchIsShownAndASecondRequestIsAnsweredAsRunning) {
  FakeProviderServer provider;
  provider.respond_with([](const auto& request) {
    ScriptedReply reply = ombrix::knowledge::testing::hashed_embeddings(request, 64);
    const json body = json::parse(request.body, nullptr, false);
    // The re-embedding of the stored chunks under the new model is slow.
    if (body.is_object() && body.value("model", "") == "hashed-slow" && body["input"].size() > 1) reply.delay = 4s;
    return reply;
  });
  OmbrixProcess app;
  ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider.base_url()));
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Line " + std::to_string(i) + " of the tide table for the northern quay.\n";
  import_text(app, "tides.txt", text);

  save_provider(provider.base_url(), "hashed-slow");
  json running;
  ASSERT_TRUE(wait_until([&] {
    running = status();
    return running.contains("rebuild");
  }, 60s)) << "the rebuild never showed: " << running;
  EXPECT_EQ(running["ready"], false) << running;
  EXPECT_GE(running["rebuild"]["total"].get<int>(), 0) << running;

  const Answer again = invoke_answered("knowledge_rebuild_index");
  ASSERT_EQ(again.status, 0) << again.text;
  EXPECT_EQ(again.value()["state"], "running") << again.text;
  EXPECT_TRUE(again.value()["progress"].contains("embedded")) << again.text;

  ASSERT_TRUE(wait_until(index_ready, 60s)) << status();
  EXPECT_FALSE(status().contains("rebuild")) << status();
  const Answer found = search("tide table northern quay");
  ASSERT_EQ(found.status, 0) << found.text;
  EXPECT_EQ(found.value()["hits"][0]["basename"], "tides.txt") << found.text;
}

// The provider of the two tests below: the stored chunks' re-embedding
// under "hashed-slow" waits a minute while `slow` holds.
std::unique_ptr<FakeProviderServer> switchable_provider(const std::atomic<bool>& slow) {
  auto provider = std::make_unique<FakeProviderServer>();
  provider->respond_with([&slow](const auto& request) {
    ScriptedReply reply = ombrix::knowledge::testing::hashed_embeddings(request, 64);
    const json body = json::parse(request.body, nullptr, false);
    if (slow.load() && body.is_object() && body.value("model", "") == "hashed-slow" && body["input"].size() > 1) {
      reply.delay = 60s;
    }
    return reply;
  });
  return provider;
}

std::string tide_table() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Line " + std::to_string(i) + " of the tide table for the northern quay.\n";
  return text;
}

// Expects the confirmed rebuild to end by itself with the index ready and
// the stored passage found under the new model.
void expect_rebuilt_without_request() {
  ASSERT_TRUE(wait_until(index_ready, 60s)) << "the confirmed rebuild did not go on by itself: " << status();
  const Answer found = search("tide table northern quay");
  ASSERT_EQ(found.status, 0) << found.text;
  ASSERT_FALSE(found.value()["hits"].empty()) << found.text;
  EXPECT_EQ(found.value()["hits"][0]["basename"], "tides.txt") << found.text;
}

// A running program whose index, made by the provider's first model, holds
// the tide table.
void start_with_the_tide_table(OmbrixProcess& app, const FakeProviderServer& provider) {
  ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider.base_url()));
  import_text(app, "tides.txt", tide_table());
}

// The exit command while a switch's rebuild waits on a slow provider: the
// program is gone within seconds, and the next start finishes the
// rebuild without being asked again.
TEST(KnowledgeProviderProcess, ExitDuringARebuildEndsSoonAndTheRebuildIsDoneAtTheNextStart) {
  std::atomic<bool> slow{true};
  auto provider = switchable_provider(slow);
  OmbrixProcess app;
  start_with_the_tide_table(app, *provider);
  if (::testing::Test::HasFatalFailure()) return;

  save_provider(provider->base_url(), "hashed-slow");
  ASSERT_TRUE(wait_until([] { return status().contains("rebuild"); }, 60s)) << "the rebuild never showed: " << status();
  std::this_thread::sleep_for(300ms);  // its re-embedding call is on the wire

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke_answered("desktop_request_exit").text, "null\n");
  EXPECT_EQ(app.wait_exit(), 0);
  // Ten times what an exit takes here under the sanitizers; one that waited
  // for the rebuild would take as long as the slow provider's answers.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "the program took too long to exit while rebuilding";

  slow = false;
  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  expect_rebuilt_without_request();
}

// The index left "rebuilding" under the model that now embeds (a rebuild of
// the same model killed midway, as after switching back mid-rebuild): the
// next start carries it out instead of leaving the index refused as invalid
// until the user asks again.
TEST(KnowledgeProviderProcess, AStoredRebuildingStateIsRebuiltAtTheNextStart) {
  std::atomic<bool> slow{false};
  auto provider = switchable_provider(slow);
  OmbrixProcess app;
  start_with_the_tide_table(app, *provider);
  if (::testing::Test::HasFatalFailure()) return;
  save_provider(provider->base_url(), "hashed-slow");
  ASSERT_TRUE(wait_until(index_ready, 60s)) << status();
  EXPECT_EQ(invoke_answered("desktop_request_exit").text, "null\n");
  ASSERT_EQ(app.wait_exit(), 0);

  // What a kill during that rebuild leaves: the model's own fingerprint,
  // the state still "rebuilding".
  fs::path rag_db;
  for (const auto& entry : fs::recursive_directory_iterator(app.data_root() / "knowledge")) {
    if (entry.path().filename() == "rag.db") rag_db = entry.path();
  }
  ASSERT_FALSE(rag_db.empty());
  const auto marked = run_command_line("sqlite3 '" + rag_db.string() +
                                       "' \"UPDATE engine_metadata SET value = 'rebuilding' WHERE key = 'index_state';"
                                       " SELECT changes();\"");
  ASSERT_EQ(marked.out, "1\n");

  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  expect_rebuilt_without_request();
}

// The listing's entry of each named document, or nothing when one is missing.
std::optional<std::vector<json>> listed_entries(const std::vector<std::string>& names) {
  const json listed = invoke_answered("knowledge_list_documents").value();
  std::vector<json> entries;
  for (const auto& name : names) {
    bool found = false;
    for (const auto& document : listed["documents"]) {
      if (document["displayName"] == name) {
        entries.push_back(document);
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  return entries;
}

bool all_waiting_for_the_provider(const std::vector<std::string>& names) {
  const auto entries = listed_entries(names);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (entry["parseStatus"] != "ready" || entry.value("waitingFor", "") != "embeddingProvider") return false;
  }
  return status().value("documentsWaitingForEmbeddingProvider", 0) == static_cast<int>(names.size());
}

bool all_active_with_vectors(const std::vector<std::string>& names) {
  const auto entries = listed_entries(names);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (entry["parseStatus"] != "ready" || entry.contains("waitingFor")) return false;
  }
  return !status().contains("documentsWaitingForEmbeddingProvider");
}

struct OutageDocument {
  std::string name;
  std::string text;
  std::string query;  // words only this document holds
};

const std::vector<OutageDocument>& outage_documents() {
  static const std::vector<OutageDocument> documents{
      {"kelp.txt", "Kelp forests sway above the otter colony in the cold bay.\n", "otter colony kelp"},
      {"glacier.txt", "The glacier calved an iceberg into the narrow fjord at noon.\n", "glacier calved iceberg"},
      {"orchard.txt", "Quince and medlar ripen late in the walled orchard.\n", "quince medlar orchard"},
  };
  return documents;
}

void expect_found_by_their_words(const std::string& when) {
  SCOPED_TRACE(when);
  for (const auto& document : outage_documents()) {
    const Answer found = search(document.query);
    ASSERT_EQ(found.status, 0) << document.name << ": " << found.text;
    ASSERT_FALSE(found.value()["hits"].empty()) << document.name << ": " << found.text;
    EXPECT_EQ(found.value()["hits"][0]["basename"], document.name) << found.text;
  }
}

// Three documents added while the provider is down: each is active at
// once and found by its own words through the full-text leg, the listing
// and the status say its vectors wait for the provider, and once the
// provider answers again (30 s later, on the same address) every one gets
// its vectors without any user action, also when the program was killed
// and started again meanwhile.
TEST(KnowledgeProviderProcess, DocumentsAddedDuringAnOutageAreSearchedByTheirTextAndEmbeddedOnceTheProviderIsBack) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "killed and started again during the outage" : "running through the outage");
    auto provider = hashing_provider();
    const std::uint16_t port = provider->port();
    OmbrixProcess app;
    ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider->base_url()));

    provider.reset();  // its port refuses from now on
    const auto stopped = std::chrono::steady_clock::now();
    std::vector<std::string> names;
    for (const auto& document : outage_documents()) {
      import_text(app, document.name, document.text);
      names.push_back(document.name);
    }
    ASSERT_TRUE(wait_until([&] { return all_waiting_for_the_provider(names); }, 20s))
        << invoke_answered("knowledge_list_documents").text << status();
    expect_found_by_their_words("provider down");

    if (restarted) {
      ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
      ASSERT_TRUE(wait_until(index_ready, 60s)) << status();
      ASSERT_TRUE(wait_until([&] { return all_waiting_for_the_provider(names); }, 20s))
          << invoke_answered("knowledge_list_documents").text << status();
      expect_found_by_their_words("provider down, program started again");
    }

    std::this_thread::sleep_until(stopped + 30s);
    FakeProviderServer back(port);
    ASSERT_NE(back.port(), 0) << "the provider's port was taken meanwhile";
    back.respond_with([](const auto& request) { return ombrix::knowledge::testing::hashed_embeddings(request, 64); });
    ASSERT_TRUE(wait_until([&] { return all_active_with_vectors(names); }, 90s))
        << invoke_answered("knowledge_list_documents").text << status();

    // The vectors are the documents' own: each text went to the provider.
    std::string sent;
    for (const auto& request : back.requests()) sent += request.body;
    for (const auto& document : outage_documents()) {
      EXPECT_NE(sent.find(document.text.substr(0, 20)), std::string::npos) << document.name << " was never embedded";
    }
    EXPECT_EQ(status()["embeddingProvider"]["reach"], "reachable") << status();
    expect_found_by_their_words("provider back");
  }
}

// Ledger lines whose leaves number about five thousand.
constexpr int kFlappingLedgerLines = 24000;

// A text of `lines` ledger lines; every chunk cut from it holds "ledger".
std::string ledger(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "Ledger entry " + std::to_string(i) + ": the harbour master logged cargo bay " + std::to_string(i * 7) +
            " at dusk.\n";
  }
  return text;
}

// What the provider did for the rebuild under "hashed-slow": the stored
// chunks' texts it embedded, in order, with the moment of the program's
// restart between them. Before the restart it stalls once it has answered
// 128 chunks (two of the rebuild's 64-chunk steps), and it delays the first
// call after the restart, so that the resumed rebuild can be watched.
struct RebuildRecord {
  std::mutex mutex;
  bool delay_next = false;
  std::vector<std::string> before;  // chunk texts embedded before the stop
  std::vector<std::string> after;   // and after the restart
  bool restarted = false;
};

std::unique_ptr<FakeProviderServer> recording_provider(RebuildRecord& record) {
  auto provider = std::make_unique<FakeProviderServer>();
  provider->respond_with([&record](const auto& request) {
    ScriptedReply reply = ombrix::knowledge::testing::hashed_embeddings(request, 64);
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || body.value("model", "") != "hashed-slow" || !body["input"].is_array()) return reply;
    std::vector<std::string> chunks;
    for (const auto& text : body["input"]) {
      if (text.is_string() && text.get<std::string>().find("edger") != std::string::npos) chunks.push_back(text);
    }
    if (chunks.empty()) return reply;  // the provider probe or a query
    std::lock_guard lock(record.mutex);
    if (!record.restarted && record.before.size() >= 128) return ScriptedReply::of(ScriptedReply::Kind::Stall);
    if (record.delay_next) {
      reply.delay = 3s;
      record.delay_next = false;
    }
    auto& into = record.restarted ? record.after : record.before;
    into.insert(into.end(), chunks.begin(), chunks.end());
    return reply;
  });
  return provider;
}

// Exit, SIGTERM and SIGKILL while a confirmed rebuild re-embeds: the next
// start goes on with it without a further command, shows it rebuilding with
// the kept chunks counted, refuses searches meanwhile as the running rebuild
// did, and embeds only the chunks not embedded before the stop.
TEST(KnowledgeProviderProcess, ARebuildStoppedByExitSigtermOrSigkillIsFinishedAtTheNextStartFromWhereItWas) {
  enum class Stop { Exit, Sigterm, Sigkill };
  for (const Stop stop : {Stop::Exit, Stop::Sigterm, Stop::Sigkill}) {
    SCOPED_TRACE(stop == Stop::Exit ? "exit" : stop == Stop::Sigterm ? "SIGTERM" : "SIGKILL");
    RebuildRecord record;
    auto provider = recording_provider(record);
    OmbrixProcess app;
    ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider->base_url()));
    import_text(app, "ledger.txt", ledger(1600));

    save_provider(provider->base_url(), "hashed-slow");
    json running;
    ASSERT_TRUE(wait_until([&] {
      running = status();
      std::lock_guard lock(record.mutex);
      return record.before.size() == 128 && running.contains("rebuild") && running["rebuild"]["embedded"] == 128;
    }, 60s)) << "the rebuild never reached its third call: " << running;
    const int total = running["rebuild"]["total"].get<int>();
    ASSERT_GT(total, 192) << running;
    const Answer refused_while_running = search("harbour master cargo");

    switch (stop) {
      case Stop::Exit:
        EXPECT_EQ(invoke_answered("desktop_request_exit").text, "null\n");
        EXPECT_NE(app.wait_exit(), -1) << "the program did not end";
        break;
      case Stop::Sigterm:
        ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        EXPECT_NE(app.wait_exit(), -1) << "the program did not end";
        break;
      case Stop::Sigkill:
        break;  // kill_and_restart kills it
    }
    {
      std::lock_guard lock(record.mutex);
      record.restarted = true;
      record.delay_next = true;
    }
    ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();

    // Resumed by itself: shown rebuilding with what the stopped run kept.
    json resumed;
    ASSERT_TRUE(wait_until([&] {
      resumed = status();
      return resumed.contains("rebuild") && resumed["rebuild"]["total"] == total;
    }, 30s)) << "the rebuild did not go on after the restart: " << resumed;
    EXPECT_EQ(resumed["ready"], false) << resumed;
    EXPECT_GE(resumed["rebuild"]["embedded"].get<int>(), 128) << resumed;
    const Answer refused_while_resumed = search("harbour master cargo");
    EXPECT_EQ(refused_while_resumed.status, refused_while_running.status) << refused_while_resumed.text;
    // Both name the running rebuild (with how far it is, so not the same
    // words) and keep the code; neither asks to confirm it again.
    for (const Answer* refused : {&refused_while_running, &refused_while_resumed}) {
      EXPECT_NE(refused->text.find("INDEX_MODEL_INVALID"), std::string::npos) << refused->text;
      EXPECT_NE(refused->text.find("重建索引已确认并正在进行"), std::string::npos) << refused->text;
      EXPECT_EQ(refused->text.find("请确认重建索引"), std::string::npos) << refused->text;
    }

    ASSERT_TRUE(wait_until(index_ready, 60s)) << "the resumed rebuild did not end: " << status();
    const Answer found = search("harbour master cargo");
    ASSERT_EQ(found.status, 0) << found.text;
    ASSERT_FALSE(found.value()["hits"].empty()) << found.text;
    EXPECT_EQ(found.value()["hits"][0]["basename"], "ledger.txt") << found.text;

    std::lock_guard lock(record.mutex);
    ASSERT_EQ(record.before.size(), 128u);
    EXPECT_EQ(record.after.size(), static_cast<std::size_t>(total - 128))
        << "the resumed rebuild embedded other than the chunks not yet embedded";
    const std::set<std::string> kept(record.before.begin(), record.before.end());
    for (const auto& text : record.after) EXPECT_FALSE(kept.contains(text)) << "embedded again: " << text;
  }
}

// The provider goes away while a long document's leaves are being embedded
// and while a confirmed rebuild re-embeds: neither is failed for the
// outage. The document stays searchable by its words and its vectors are
// made once the provider answers again on the same address; the rebuild
// goes on by itself, without a further command.
TEST(KnowledgeProviderProcess, AnOutageInTheMiddleOfAnImportOrARebuildFailsNeither) {
  for (const bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "outage during a rebuild" : "outage during an import");
    std::atomic<int> ledger_chunks{0};
    const auto responder = [&ledger_chunks](const auto& request) {
      ScriptedReply reply = ombrix::knowledge::testing::hashed_embeddings(request, 64);
      const json body = json::parse(request.body, nullptr, false);
      if (body.is_object() && body["input"].is_array()) {
        int chunks = 0;
        for (const auto& text : body["input"]) {
          if (text.is_string() && text.get<std::string>().find("edger") != std::string::npos) ++chunks;
        }
        // Slow enough for the outage to come while the work is under way.
        if (chunks > 0) reply.delay = 300ms;
        ledger_chunks += chunks;
      }
      return reply;
    };
    auto provider = std::make_unique<FakeProviderServer>();
    provider->respond_with(responder);
    const std::uint16_t port = provider->port();
    OmbrixProcess app;
    ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider->base_url()));

    const fs::path file = app.home() / "ledger.txt";
    ombrix::test_support::write_whole_file(file, ledger(3000));
    const Answer added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + file.string() + "'");
    ASSERT_EQ(added.status, 0) << added.text;
    if (rebuild) {
      ASSERT_TRUE(wait_until([] {
        const auto entries = listed_entries({"ledger.txt"});
        return entries && (*entries)[0]["parseStatus"] == "ready" && !(*entries)[0].contains("waitingFor");
      }, 90s)) << invoke_answered("knowledge_list_documents").text;
      ledger_chunks = 0;
      save_provider(provider->base_url(), "hashed-slow");
    }
    ASSERT_TRUE(wait_until([&] { return ledger_chunks.load() >= 64; }, 60s)) << "no leaf was embedded";
    provider.reset();  // its port refuses from now on
    const auto stopped = std::chrono::steady_clock::now();

    std::this_thread::sleep_for(6s);
    const json during = invoke_answered("knowledge_list_documents").value();
    for (const auto& document : during["documents"]) {
      EXPECT_NE(document["parseStatus"], "failed") << "failed by the outage: " << during;
    }
    if (!rebuild) {
      const Answer found = search("harbour master cargo");
      ASSERT_EQ(found.status, 0) << found.text;
      ASSERT_FALSE(found.value()["hits"].empty()) << found.text;
    } else {
      const json now = status();
      EXPECT_FALSE(now.value("indexInvalid", false) && !now.contains("rebuild")) << "invalid with nothing running: " << now;
      const Answer again = invoke_answered("knowledge_rebuild_index");
      ASSERT_EQ(again.status, 0) << again.text;
      EXPECT_EQ(again.value()["state"], "running") << again.text;
    }

    std::this_thread::sleep_until(stopped + 12s);
    FakeProviderServer back(port);
    ASSERT_NE(back.port(), 0) << "the provider's port was taken meanwhile";
    back.respond_with(responder);
    ASSERT_TRUE(wait_until([&] { return index_ready() && all_active_with_vectors({"ledger.txt"}); }, 120s))
        << invoke_answered("knowledge_list_documents").text << status();
    const Answer found = search("harbour master cargo");
    ASSERT_EQ(found.status, 0) << found.text;
    ASSERT_FALSE(found.value()["hits"].empty()) << found.text;
    EXPECT_EQ(found.value()["hits"][0]["basename"], "ledger.txt") << found.text;
  }
}

// A port nothing listens on yet, for a provider started later.
std::uint16_t free_port() {
  FakeProviderServer probe;
  return probe.port();
}

std::string endpoint_on(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

// The provider's origin, as answers name it.
std::string origin_on(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// What the status says while the engine's start waits for the provider:
// not ready, a reason in the user's language naming the endpoint and what
// helps, nothing of the client's own English.
void expect_waiting_for(const std::string& endpoint) {
  json now;
  ASSERT_TRUE(wait_until([&] {
    now = status();
    return now.value("notReadyReason", "").find("正在等待嵌入服务") != std::string::npos;
  }, 30s)) << now;
  EXPECT_EQ(now["ready"], false) << now;
  const std::string reason = now["notReadyReason"];
  EXPECT_NE(reason.find(endpoint + " "), std::string::npos) << reason;
  EXPECT_NE(reason.find("knowledge_provider_save"), std::string::npos) << reason;
  for (const char* fragment : {"error_kind", "embedding request", "请按此处理后重启应用"}) {
    EXPECT_EQ(reason.find(fragment), std::string::npos) << fragment << " in " << reason;
  }
}

// A provider saved while its server is not yet listening (a local model
// server started after the program): the start waits for it and the
// knowledge base is ready once it answers, without any user action; an
// import then works.
TEST(KnowledgeProviderProcess, AProviderSavedWhileDownIsWaitedForAndTheEngineIsReadyOnceItAnswers) {
  const std::uint16_t port = free_port();
  const std::string endpoint = endpoint_on(port);
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_until([] { return invoke_answered("knowledge_status").status == 0; }));
  save_provider(endpoint, "hashed-trigrams");
  ASSERT_NO_FATAL_FAILURE(expect_waiting_for(origin_on(port)));
  const Answer refused = search("anything");
  EXPECT_NE(refused.text.find("KNOWLEDGE_NOT_READY"), std::string::npos) << refused.text;
  EXPECT_NE(refused.text.find("正在等待嵌入服务"), std::string::npos) << refused.text;

  std::this_thread::sleep_for(5s);
  FakeProviderServer provider(port);
  ASSERT_NE(provider.port(), 0) << "the provider's port was taken meanwhile";
  provider.respond_with([](const auto& request) { return ombrix::knowledge::testing::hashed_embeddings(request, 64); });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(index_ready, 30s)) << "not ready 30 s after the provider answered: " << status();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(status().contains("notReadyReason")) << status();

  import_text(app, "harbour.txt", "The submarine left the harbour at dawn.\n");
  ASSERT_TRUE(wait_until([] { return all_active_with_vectors({"harbour.txt"}); }, 30s))
      << invoke_answered("knowledge_list_documents").text;
  const Answer found = search("submarine harbour dawn");
  ASSERT_EQ(found.status, 0) << found.text;
  ASSERT_FALSE(found.value()["hits"].empty()) << found.text;
  EXPECT_EQ(found.value()["hits"][0]["basename"], "harbour.txt") << found.text;
}

// A kill in the middle of a confirmed rebuild, and the next start finds the
// provider down: the start waits for it, and once it answers (10 s later,
// on the same address) the rebuild goes on and ends ready without another
// restart.
TEST(KnowledgeProviderProcess, ARebuildKilledMidwayGoesOnOnceTheProviderAnswersAfterTheNextStart) {
  const auto responder = [](const auto& request) {
    ScriptedReply reply = ombrix::knowledge::testing::hashed_embeddings(request, 64);
    const json body = json::parse(request.body, nullptr, false);
    // The re-embedding is slow enough to be caught midway.
    if (body.is_object() && body.value("model", "") == "hashed-slow" && body["input"].size() > 1) reply.delay = 500ms;
    return reply;
  };
  auto provider = std::make_unique<FakeProviderServer>();
  provider->respond_with(responder);
  const std::uint16_t port = provider->port();
  OmbrixProcess app;
  ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider->base_url()));
  import_text(app, "ledger.txt", ledger(1600));
  save_provider(provider->base_url(), "hashed-slow");
  ASSERT_TRUE(wait_until([] {
    const json now = status();
    return now.contains("rebuild") && now["rebuild"].value("embedded", 0) >= 64;
  }, 60s)) << "the rebuild never got under way: " << status();

  provider.reset();  // its port refuses from now on
  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  ASSERT_NO_FATAL_FAILURE(expect_waiting_for(origin_on(port)));

  std::this_thread::sleep_for(10s);
  FakeProviderServer back(port);
  ASSERT_NE(back.port(), 0) << "the provider's port was taken meanwhile";
  back.respond_with(responder);
  ASSERT_TRUE(wait_until(index_ready, 120s)) << "the rebuild did not go on by itself: " << status();
  const Answer found = search("harbour master cargo");
  ASSERT_EQ(found.status, 0) << found.text;
  ASSERT_FALSE(found.value()["hits"].empty()) << found.text;
  EXPECT_EQ(found.value()["hits"][0]["basename"], "ledger.txt") << found.text;
}

// A switch to another model of a provider that is down at that moment: the
// switch waits for it, and once it answers the index is rebuilt under the
// new model by itself, as a switch with the provider up would.
TEST(KnowledgeProviderProcess, ASwitchWhileTheProviderIsDownIsCarriedOutOnceItAnswers) {
  auto provider = hashing_provider();
  const std::uint16_t port = provider->port();
  OmbrixProcess app;
  ASSERT_NO_FATAL_FAILURE(start_with_the_tide_table(app, *provider));
  provider.reset();  // its port refuses from now on
  save_provider(endpoint_on(port), "hashed-slow");
  ASSERT_NO_FATAL_FAILURE(expect_waiting_for(origin_on(port)));

  std::this_thread::sleep_for(5s);
  FakeProviderServer back(port);
  ASSERT_NE(back.port(), 0) << "the provider's port was taken meanwhile";
  back.respond_with([](const auto& request) { return ombrix::knowledge::testing::hashed_embeddings(request, 64); });
  expect_rebuilt_without_request();
  bool new_model_used = false;
  for (const auto& request : back.requests()) {
    new_model_used = new_model_used || request.body.find("\"hashed-slow\"") != std::string::npos;
  }
  EXPECT_TRUE(new_model_used) << "the index was not made by the model switched to";
}

// A provider that refuses, for good, texts holding a marker (a content
// rule): the document's other leaves get their vectors, the listing shows
// the provider's answer as the document's reason, the status no longer
// counts it as waiting, the provider is not asked about the marker again,
// and the refused passage is still found by its words.
TEST(KnowledgeProviderProcess, TextTheProviderRefusesIsToldAndNotAskedForAgainWhileTheRestIsEmbedded) {
  std::atomic<int> marker_requests{0};
  FakeProviderServer provider;
  provider.respond_with([&marker_requests](const auto& request) {
    if (request.body.find("QUARANTINED") != std::string::npos) {
      ++marker_requests;
      return ScriptedReply::json(400, "Bad Request", R"({"error":{"message":"input violates the content policy"}})");
    }
    return ombrix::knowledge::testing::hashed_embeddings(request, 64);
  });
  OmbrixProcess app;
  ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider.base_url()));
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text += "Entry " + std::to_string(i) + ": the pilot boat met the freighter at the outer buoy, tide " +
            (i == 41 ? "QUARANTINED by the port authority" : "running east") + ".\n";
  }
  const fs::path file = app.home() / "pilot.txt";
  ombrix::test_support::write_whole_file(file, text);
  const auto added_at = std::chrono::steady_clock::now();
  ASSERT_EQ(invoke_answered("knowledge_add_files", json::object(), "--pick '" + file.string() + "'").status, 0);

  json entry;
  ASSERT_TRUE(wait_until([&] {
    const auto entries = listed_entries({"pilot.txt"});
    if (!entries) return false;
    entry = (*entries)[0];
    return entry.contains("failureReason") && !entry.contains("waitingFor");
  }, 120s)) << "no reason within two minutes: " << entry << status();
  EXPECT_LT(std::chrono::steady_clock::now() - added_at, 120s);
  EXPECT_EQ(entry["parseStatus"], "ready") << entry;
  const std::string reason = entry["failureReason"];
  EXPECT_NE(reason.find("HTTP 400 Bad Request"), std::string::npos) << reason;
  EXPECT_NE(reason.find("input violates the content policy"), std::string::npos) << reason;
  const json now = status();
  EXPECT_FALSE(now.contains("documentsWaitingForEmbeddingProvider")) << now;
  EXPECT_EQ(now["embeddingProvider"]["reach"], "reachable") << now;

  // The embedded leaves were asked without the marker and answered.
  std::size_t answered_entries = 0;
  for (const auto& request : provider.requests()) {
    if (request.body.find("QUARANTINED") == std::string::npos && request.body.find("pilot boat") != std::string::npos) {
      ++answered_entries;
    }
  }
  EXPECT_GT(answered_entries, 0u);

  const int asked = marker_requests.load();
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(marker_requests.load(), asked) << "the refused text was asked for again";
  const Answer found = search("QUARANTINED port authority");
  ASSERT_EQ(found.status, 0) << found.text;
  ASSERT_FALSE(found.value()["hits"].empty()) << found.text;
  EXPECT_EQ(found.value()["hits"][0]["basename"], "pilot.txt") << found.text;
}

// A file added on a fresh data folder, before any embedder is set up: it is
// kept, listed as waiting with the true reason (no embedder yet, and the
// commands that get one), never as a file that cannot be read; once a
// provider is saved it is indexed without any user action.
TEST(KnowledgeProviderProcess, AFileAddedBeforeAnyEmbedderIsKeptWithTheTrueReasonAndIndexedOnceOneIsSetUp) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_until([] { return invoke_answered("knowledge_status").status == 0; }));
  const fs::path file = app.home() / "early.txt";
  ombrix::test_support::write_whole_file(file, "Notes written before the knowledge base had a model.\n");
  const Answer added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + file.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;

  json entry;
  ASSERT_TRUE(wait_until([&] {
    const auto entries = listed_entries({"early.txt"});
    if (!entries) return false;
    entry = (*entries)[0];
    return entry.contains("failureReason");
  }, 30s)) << entry;
  EXPECT_EQ(entry["parseStatus"], "pending") << entry;
  EXPECT_EQ(entry.value("waitingFor", ""), "knowledgeEngine") << entry;
  const std::string reason = entry.value("failureReason", "");
  EXPECT_NE(reason.find("尚未设置可用的嵌入模型"), std::string::npos) << entry;
  for (const char* command : {"knowledge_model_download", "knowledge_model_import", "knowledge_provider_save"}) {
    EXPECT_NE(reason.find(command), std::string::npos) << command << " missing in " << entry;
  }
  EXPECT_EQ(entry.value("failureMessage", "").find("无法读取此文件"), std::string::npos) << entry;

  auto provider = hashing_provider();
  save_provider(provider->base_url(), "hashed-trigrams");
  ASSERT_TRUE(wait_until([] { return all_active_with_vectors({"early.txt"}); }, 60s))
      << invoke_answered("knowledge_list_documents").text << status();
  const Answer found = search("notes written before the model");
  ASSERT_EQ(found.status, 0) << found.text;
  ASSERT_FALSE(found.value()["hits"].empty()) << found.text;
  EXPECT_EQ(found.value()["hits"][0]["basename"], "early.txt") << found.text;
}

// `lines` numbered lines about `topic`, each long enough to be a leaf of its
// own neighbourhood; the file is cut into several leaves.
std::string numbered_lines(const std::string& topic, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "Entry " + std::to_string(i) + " of the " + topic + " log: the crew noted wind, swell and cargo " +
            std::to_string(i * 11) + " before the watch changed.\n";
  }
  return text;
}

// A provider that, while `faulty` holds, answers 400 to every request (a
// gateway fault, a bad deploy), and otherwise hashes.
std::unique_ptr<FakeProviderServer> faulty_provider(const std::atomic<bool>& faulty) {
  auto provider = std::make_unique<FakeProviderServer>();
  provider->respond_with([&faulty](const auto& request) {
    if (faulty.load()) {
      return ScriptedReply::json(400, "Bad Request", R"({"error":{"message":"upstream deployment failed"}})");
    }
    return ombrix::knowledge::testing::hashed_embeddings(request, 64);
  });
  return provider;
}

// 400 for every text for ten seconds is the provider's fault, not the
// texts': the two documents added meanwhile wait for it with its reason
// shown (the status never says "reachable"), none of their leaves is marked
// refused, and once it recovers both get every vector within a minute.
TEST(KnowledgeProviderProcess, AProviderRefusingEveryTextForAWhileIsWaitedOutAndNoLeafIsMarked) {
  std::atomic<bool> faulty{false};
  auto provider = faulty_provider(faulty);
  OmbrixProcess app;
  ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider->base_url()));

  faulty = true;
  const auto fault_began = std::chrono::steady_clock::now();
  const std::vector<std::string> names{"north.txt", "south.txt"};
  for (const auto& name : names) import_text(app, name, numbered_lines(name, 30));
  ASSERT_TRUE(wait_until([&] { return all_waiting_for_the_provider(names); }, 20s))
      << invoke_answered("knowledge_list_documents").text << status();
  json now;
  ASSERT_TRUE(wait_until([&] {
    now = status();
    return now["embeddingProvider"].value("reach", "") == "refused";
  }, 20s)) << now;
  const std::string reason = now["embeddingProvider"].value("failure", "");
  EXPECT_NE(reason.find("upstream deployment failed"), std::string::npos) << reason;
  EXPECT_NE(reason.find("knowledge_provider_save"), std::string::npos) << reason;
  const auto waiting = listed_entries(names);
  ASSERT_TRUE(waiting);
  for (const auto& entry : *waiting) EXPECT_EQ(entry.value("failureReason", ""), reason) << entry;

  std::this_thread::sleep_until(fault_began + 10s);
  faulty = false;
  const auto recovered = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] {
    if (!all_active_with_vectors(names)) return false;
    const auto entries = listed_entries(names);
    if (!entries) return false;
    for (const auto& entry : *entries) {
      if (entry.contains("failureReason")) return false;
    }
    return true;
  }, 60s)) << invoke_answered("knowledge_list_documents").text << status();
  EXPECT_LT(std::chrono::steady_clock::now() - recovered, 60s);
  EXPECT_EQ(status()["embeddingProvider"]["reach"], "reachable") << status();
}

// A provider that refuses, for good, texts holding a marker while `refuse`
// holds; it counts the requests that held the marker.
std::unique_ptr<FakeProviderServer> marker_provider(const std::atomic<bool>& refuse, std::atomic<int>& asked) {
  auto provider = std::make_unique<FakeProviderServer>();
  provider->respond_with([&refuse, &asked](const auto& request) {
    if (request.body.find("QUARANTINED") != std::string::npos) {
      ++asked;
      if (refuse.load()) {
        return ScriptedReply::json(400, "Bad Request", R"({"error":{"message":"input violates the content policy"}})");
      }
    }
    return ombrix::knowledge::testing::hashed_embeddings(request, 64);
  });
  return provider;
}

std::string pilot_log() {
  std::string text;
  for (int i = 0; i < 60; ++i) {
    text += "Entry " + std::to_string(i) + ": the pilot boat met the freighter at the outer buoy, tide " +
            (i == 41 ? "QUARANTINED by the port authority" : "running east") + ".\n";
  }
  return text;
}

// Whether pilot.txt is listed with the provider's refusal as its reason and
// no longer waits.
bool pilot_refusal_told() {
  const auto entries = listed_entries({"pilot.txt"});
  return entries && (*entries)[0].contains("failureReason") && !(*entries)[0].contains("waitingFor");
}

// A running program on `provider` where pilot.txt was added and its marked
// leaves refused: the file and the document's id.
void add_pilot_until_refused(OmbrixProcess& app, const FakeProviderServer& provider, fs::path& file,
                             std::string& doc_id) {
  ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider.base_url()));
  file = app.home() / "pilot.txt";
  ombrix::test_support::write_whole_file(file, pilot_log());
  ASSERT_EQ(invoke_answered("knowledge_add_files", json::object(), "--pick '" + file.string() + "'").status, 0);
  ASSERT_TRUE(wait_until(pilot_refusal_told, 120s)) << invoke_answered("knowledge_list_documents").text;
  doc_id = (*listed_entries({"pilot.txt"}))[0]["docId"];
}

// Leaves the provider refused for a marker are not lost: reindexing the
// ready document asks for them again (the command succeeds), and once the
// provider takes the marker a model switch's rebuild embeds every leaf and
// the reason is gone.
TEST(KnowledgeProviderProcess, RefusedLeavesAreAskedAgainOnReindexAndAfterAModelSwitch) {
  std::atomic<bool> refuse{true};
  std::atomic<int> asked{0};
  auto provider = marker_provider(refuse, asked);
  OmbrixProcess app;
  fs::path file;
  std::string doc_id;
  ASSERT_NO_FATAL_FAILURE(add_pilot_until_refused(app, *provider, file, doc_id));

  const int before_reindex = asked.load();
  const Answer reindexed = invoke_answered("knowledge_document_reindex", {{"input", {{"docId", doc_id}}}});
  ASSERT_EQ(reindexed.status, 0) << reindexed.text;
  EXPECT_EQ(reindexed.text, "null\n");
  ASSERT_TRUE(wait_until([&] { return asked.load() > before_reindex && pilot_refusal_told(); }, 60s))
      << "the refused leaves were not asked for again: " << invoke_answered("knowledge_list_documents").text;

  refuse = false;
  const int before_switch = asked.load();
  save_provider(provider->base_url(), "hashed-slow");
  ASSERT_TRUE(wait_until([] {
    if (!index_ready()) return false;
    const auto entries = listed_entries({"pilot.txt"});
    return entries && !(*entries)[0].contains("failureReason") && !(*entries)[0].contains("waitingFor");
  }, 90s)) << invoke_answered("knowledge_list_documents").text << status();
  EXPECT_GT(asked.load(), before_switch) << "the refused leaves were not sent under the new model";
  EXPECT_FALSE(status().contains("documentsWaitingForEmbeddingProvider")) << status();

  // A healthy ready document is reindexed too, answering null.
  const Answer healthy = invoke_answered("knowledge_document_reindex", {{"input", {{"docId", doc_id}}}});
  ASSERT_EQ(healthy.status, 0) << healthy.text;
  EXPECT_EQ(healthy.text, "null\n");
}

// Adding the same file again, unchanged, is how a user retries what the
// provider refused of it: once the provider takes the marker, the add asks
// for the refused leaves anew, the reason is gone, and the document keeps
// its one entry.
TEST(KnowledgeProviderProcess, AddingTheSameContentAgainAsksForTheRefusedLeavesAnew) {
  std::atomic<bool> refuse{true};
  std::atomic<int> asked{0};
  auto provider = marker_provider(refuse, asked);
  OmbrixProcess app;
  fs::path file;
  std::string doc_id;
  ASSERT_NO_FATAL_FAILURE(add_pilot_until_refused(app, *provider, file, doc_id));

  refuse = false;
  const int before = asked.load();
  const Answer again = invoke_answered("knowledge_add_files", json::object(), "--pick '" + file.string() + "'");
  ASSERT_EQ(again.status, 0) << again.text;
  EXPECT_EQ(again.value()["files"][0]["accepted"], true) << again.text;
  ASSERT_TRUE(wait_until([] {
    const auto entries = listed_entries({"pilot.txt"});
    return entries && !(*entries)[0].contains("failureReason") && all_active_with_vectors({"pilot.txt"});
  }, 60s)) << "the refused leaves were not asked for again: " << invoke_answered("knowledge_list_documents").text
           << status();
  EXPECT_GT(asked.load(), before);

  const json listed = invoke_answered("knowledge_list_documents").value();
  std::vector<json> named;
  for (const auto& document : listed["documents"]) {
    if (document["displayName"] == "pilot.txt") named.push_back(document);
  }
  ASSERT_EQ(named.size(), 1u) << listed;
  EXPECT_EQ(named[0]["docId"], doc_id);
  EXPECT_EQ(status()["documentCount"], 1) << status();
}

// A provider that refuses the model "hashed-trigrams" with `status` while
// `refusing` holds, and hashes otherwise.
std::unique_ptr<FakeProviderServer> refusing_provider(const std::atomic<int>& refusing) {
  auto provider = std::make_unique<FakeProviderServer>();
  provider->respond_with([&refusing](const auto& request) {
    const int status = refusing.load();
    if (status != 0) {
      const char* reason = status == 401 ? "Unauthorized" : status == 403 ? "Forbidden"
                         : status == 404 ? "Not Found" : "Unprocessable Entity";
      return ScriptedReply::json(status, reason, R"({"error":{"message":"refused by the test provider"}})");
    }
    return ombrix::knowledge::testing::hashed_embeddings(request, 64);
  });
  return provider;
}

// A start that meets an answer meaning the caller is wrong (401, 403, 404,
// 422) waits: the reason names the key or the model and the command that
// mends it, never a restart, and the engine is ready by itself within 30 s
// of the provider answering again.
TEST(KnowledgeProviderProcess, AStartRefusedForTheCallerNamesWhatToMendAndIsReadyOnceTheProviderAnswers) {
  struct Case {
    int status;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {401, {"API Key", "HTTP 401"}},
      {403, {"API Key", "hashed-trigrams", "HTTP 403"}},
      {404, {"hashed-trigrams", "HTTP 404"}},
      {422, {"hashed-trigrams", "HTTP 422", "每一段文本"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::atomic<int> refusing{c.status};
    auto provider = refusing_provider(refusing);
    OmbrixProcess app;
    ASSERT_TRUE(app.ready()) << app.skip_reason();
    ASSERT_TRUE(wait_until([] { return invoke_answered("knowledge_status").status == 0; }));
    save_provider(provider->base_url(), "hashed-trigrams");
    json now;
    ASSERT_TRUE(wait_until([&] {
      now = status();
      return now.value("notReadyReason", "").find("knowledge_provider_save") != std::string::npos;
    }, 30s)) << now;
    EXPECT_EQ(now["ready"], false) << now;
    const std::string reason = now["notReadyReason"];
    for (const auto& part : c.named) EXPECT_NE(reason.find(part), std::string::npos) << part << " in " << reason;
    EXPECT_EQ(reason.find("重启应用"), std::string::npos) << reason;

    std::this_thread::sleep_for(3s);
    refusing = 0;
    const auto fixed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(index_ready, 30s)) << "not ready 30 s after the provider answered: " << status();
    EXPECT_LT(std::chrono::steady_clock::now() - fixed, 30s);
    EXPECT_FALSE(status().contains("notReadyReason")) << status();
  }
}

// With the engine ready, a provider that starts refusing the caller leaves
// the waiting documents with its reason, and the status says "refused",
// never "reachable", until it answers again.
TEST(KnowledgeProviderProcess, AKeyRevokedWhileReadyIsShownAsTheReasonDocumentsWait) {
  std::atomic<int> refusing{0};
  auto provider = refusing_provider(refusing);
  OmbrixProcess app;
  ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider->base_url()));
  refusing = 401;
  import_text(app, "revoked.txt", numbered_lines("revoked", 12));
  json now;
  ASSERT_TRUE(wait_until([&] {
    now = status();
    return now.value("documentsWaitingForEmbeddingProvider", 0) == 1 &&
           now["embeddingProvider"].value("reach", "") == "refused";
  }, 30s)) << now;
  EXPECT_NE(now["embeddingProvider"].value("failure", "").find("API Key"), std::string::npos) << now;
  const auto entry = (*listed_entries({"revoked.txt"}))[0];
  EXPECT_EQ(entry.value("waitingFor", ""), "embeddingProvider") << entry;
  EXPECT_NE(entry.value("failureReason", "").find("knowledge_provider_save"), std::string::npos) << entry;

  refusing = 0;
  ASSERT_TRUE(wait_until([] { return all_active_with_vectors({"revoked.txt"}); }, 60s))
      << invoke_answered("knowledge_list_documents").text << status();
  EXPECT_EQ(status()["embeddingProvider"]["reach"], "reachable") << status();
}

// How long a switch's rebuild of the stored leaves takes, from the save to
// an index ready under the model, once `answered` (the provider's count of
// requests under that model) has moved.
std::chrono::milliseconds timed_switch(const FakeProviderServer& provider, const std::string& model,
                                       const std::atomic<int>& answered, std::int64_t& leaves) {
  const auto began = std::chrono::steady_clock::now();
  save_provider(provider.base_url(), model);
  EXPECT_TRUE(wait_until([&] {
    const json now = status();
    if (now.contains("rebuild")) leaves = std::max<std::int64_t>(leaves, now["rebuild"].value("total", 0));
    return answered.load() > 1 && now.value("ready", false) && !now.value("indexInvalid", true);
  }, 900s)) << status();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
}

// A provider that is up three seconds and down (503) three seconds, over
// and over, while the switch to "hashed-flapping" rebuilds the stored
// leaves: the requests that pass carry the rebuild on, and it ends within
// three times what the same rebuild takes against a healthy provider.
TEST(KnowledgeProviderProcess, ARebuildAgainstAFlappingProviderProgressesAtTheRateItAllows) {
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> steady{0};
  std::atomic<int> flapping{0};
  FakeProviderServer provider;
  provider.respond_with([&](const auto& request) {
    const json body = json::parse(request.body, nullptr, false);
    const std::string model = body.is_object() ? body.value("model", "") : "";
    if (model == "hashed-steady") ++steady;
    if (model == "hashed-flapping") {
      const auto phase = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if ((phase.count() / 3000) % 2 == 1) return ScriptedReply::json(503, "Service Unavailable", "{}");
      ++flapping;
    }
    return ombrix::knowledge::testing::hashed_embeddings(request, 64);
  });
  OmbrixProcess app;
  ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider.base_url()));
  import_text(app, "ledger.txt", ledger(kFlappingLedgerLines), 600s);

  std::int64_t leaves = 0;
  const auto healthy = timed_switch(provider, "hashed-steady", steady, leaves);
  const auto flapped = timed_switch(provider, "hashed-flapping", flapping, leaves);
  std::cout << "rebuild of " << leaves << " leaves: healthy " << healthy.count() << " ms, flapping " << flapped.count()
            << " ms\n";
  EXPECT_GE(leaves, 5000);
  EXPECT_LT(flapped.count(), 3 * std::max<std::int64_t>(healthy.count(), 6000))
      << "healthy " << healthy.count() << " ms, flapping " << flapped.count() << " ms";
  const Answer found = search("harbour master cargo");
  ASSERT_EQ(found.status, 0) << found.text;
  ASSERT_FALSE(found.value()["hits"].empty()) << found.text;
}

// A changed file added again under the same name replaces the old entry:
// one entry, with the new size, in the listing and the counts, also after
// a restart, and the old text is no longer found.
TEST(KnowledgeProviderProcess, ReaddingAChangedFileLeavesOneEntry) {
  auto provider = hashing_provider();
  OmbrixProcess app;
  ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider->base_url()));
  import_text(app, "notes.txt", "The lighthouse keeper painted the lamp room blue.\n");
  const std::string second = "The harbour pilot charted the new sandbar north of the breakwater, twice.\n";
  const fs::path file = app.home() / "notes.txt";
  ombrix::test_support::write_whole_file(file, second);
  ASSERT_EQ(invoke_answered("knowledge_add_files", json::object(), "--pick '" + file.string() + "'").status, 0);

  const auto one_new_entry = [&] {
    const json listed = invoke_answered("knowledge_list_documents").value();
    std::vector<json> named;
    for (const auto& document : listed["documents"]) {
      if (document["displayName"] == "notes.txt") named.push_back(document);
    }
    return named.size() == 1 && named[0]["parseStatus"] == "ready" &&
           named[0]["byteLength"] == static_cast<int>(second.size()) && status()["documentCount"] == 1;
  };
  ASSERT_TRUE(wait_until(one_new_entry, 60s)) << invoke_answered("knowledge_list_documents").text << status();
  // The old text is gone: no passage found holds it.
  const Answer old_words = search("lighthouse keeper lamp room");
  ASSERT_EQ(old_words.status, 0) << old_words.text;
  EXPECT_EQ(old_words.text.find("lighthouse"), std::string::npos) << old_words.text;
  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  ASSERT_TRUE(wait_until(index_ready, 60s)) << status();
  EXPECT_TRUE(one_new_entry()) << invoke_answered("knowledge_list_documents").text << status();
}

}  // namespace

// Files added one after another while a provider switch waits for the
// import under way to end before it builds the engine again (admission is
// closed meanwhile): none is failed for the moment it came, every one is
// indexed once the new engine is ready, without any user action.
TEST(KnowledgeProviderProcess, FilesAddedWhileASwitchBuildsTheEngineAgainAreIndexedWithoutAStep) {
  std::atomic<bool> slow{false};
  std::atomic<int> ledger_requests{0};
  FakeProviderServer provider;
  provider.respond_with([&](const auto& request) {
    if (request.body.find("Ledger entry") != std::string::npos) {
      ++ledger_requests;
      if (slow) std::this_thread::sleep_for(500ms);
    }
    return ombrix::knowledge::testing::hashed_embeddings(request, 64);
  });
  OmbrixProcess app;
  ASSERT_NO_FATAL_FAILURE(start_with_provider(app, provider.base_url()));

  slow = true;
  const fs::path long_file = app.home() / "ledger.txt";
  ombrix::test_support::write_whole_file(long_file, ledger(3000));
  ASSERT_EQ(invoke_answered("knowledge_add_files", json::object(), "--pick '" + long_file.string() + "'").status, 0);
  ASSERT_TRUE(wait_until([&] { return ledger_requests.load() > 0; }, 60s));

  std::vector<std::string> names{"ledger.txt"};
  std::thread switcher([&] { save_provider(provider.base_url(), "hashed-other"); });
  for (int i = 0; i < 8; ++i) {
    const std::string name = "during-" + std::to_string(i) + ".txt";
    const fs::path file = app.home() / name;
    ombrix::test_support::write_whole_file(file, "Entry " + std::to_string(i) + ": the ferry left the quay at noon.\n");
    const Answer added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + file.string() + "'");
    EXPECT_EQ(added.status, 0) << added.text;
    names.push_back(name);
    std::this_thread::sleep_for(250ms);
  }
  switcher.join();
  slow = false;

  std::optional<std::vector<json>> entries;
  ASSERT_TRUE(wait_until([&] {
    entries = listed_entries(names);
    if (!entries) return false;
    for (const auto& entry : *entries) {
      if (entry["parseStatus"] == "failed") return true;  // fails below at once
      if (entry["parseStatus"] != "ready" || entry.contains("waitingFor")) return false;
    }
    return true;
  }, 180s)) << (entries ? json(*entries).dump() : "missing") << status();
  for (const auto& entry : *entries) EXPECT_EQ(entry["parseStatus"], "ready") << entry;
}
