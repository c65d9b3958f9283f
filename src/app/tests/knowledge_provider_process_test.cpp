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
#include <memory>
#include <string>
#include <thread>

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

// Picks one text file and waits until it is indexed.
void import_text(const OmbrixProcess& app, const std::string& name, const std::string& text) {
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
  }, 60s)) << listed;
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
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_until([] { return invoke_answered("knowledge_status").status == 0; }));
  save_provider(endpoint, "hashed-trigrams");
  ASSERT_TRUE(wait_until(index_ready, 60s)) << status();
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
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_until([] { return invoke_answered("knowledge_status").status == 0; }));
  save_provider(provider.base_url(), "hashed-trigrams");
  ASSERT_TRUE(wait_until(index_ready, 60s)) << status();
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

// Asks for the rebuild and expects it to end with the index ready and the
// stored passage found under the new model.
void expect_rebuilt_on_request() {
  const Answer rebuilt = invoke_answered("knowledge_rebuild_index");
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.text;
  EXPECT_NE(rebuilt.value()["state"], "failed") << rebuilt.text;
  ASSERT_TRUE(wait_until(index_ready, 60s)) << status();
  const Answer found = search("tide table northern quay");
  ASSERT_EQ(found.status, 0) << found.text;
  ASSERT_FALSE(found.value()["hits"].empty()) << found.text;
  EXPECT_EQ(found.value()["hits"][0]["basename"], "tides.txt") << found.text;
}

// A running program whose index, made by the provider's first model, holds
// the tide table.
void start_with_the_tide_table(OmbrixProcess& app, const FakeProviderServer& provider) {
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(wait_until([] { return invoke_answered("knowledge_status").status == 0; }));
  save_provider(provider.base_url(), "hashed-trigrams");
  ASSERT_TRUE(wait_until(index_ready, 60s)) << status();
  import_text(app, "tides.txt", tide_table());
}

// The exit command while a switch's rebuild waits on a slow provider: the
// program is gone within five seconds, and at the next start the index is
// shown invalid and rebuilt on request.
TEST(KnowledgeProviderProcess, ExitDuringARebuildEndsWithinFiveSecondsAndTheRebuildIsDoneAtTheNextStart) {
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
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the program took too long to exit while rebuilding";

  slow = false;
  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  ASSERT_TRUE(wait_until([] { return status().value("indexInvalid", false); }, 60s))
      << "an unfinished rebuild was shown as a ready index: " << status();
  expect_rebuilt_on_request();
}

// The index left "rebuilding" under the model that now embeds (a rebuild of
// the same model killed midway, as after switching back mid-rebuild): a
// rebuild request carries it out instead of being refused as an invalid
// index until some later start.
TEST(KnowledgeProviderProcess, AStoredRebuildingStateWithNoRebuildRunningIsRebuiltOnRequest) {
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
  ASSERT_TRUE(wait_until([] { return status().value("indexInvalid", false); }, 60s)) << status();
  expect_rebuilt_on_request();
}

}  // namespace
