// The knowledge commands through the dispatcher, over the real governed
// library on a migrated domain database, a stand-in runtime whose engine
// accepts every ingest, and scripted dialogs.

#include "app/knowledge_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app/command_dispatch.h"
#include "app/knowledge_setup.h"
#include "domain/domain_db.h"
#include "domain/storage_layout.h"
#include "knowledge/service/governance_library.h"
#include "platform/credentials/in_memory_credential_store.h"
#include "test_support/io_runner.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace kn = ombrix::knowledge;

// Accepts every ingest and delete at once.
class AcceptingSink final : public kn::KnowledgeEngineSink {
 public:
  // Atomic because the fixture hands this sink to a service working on the io runner's executor,
  // while the test thread reads the counters straight from the object.
  std::atomic<int> ingested{0};
  std::atomic<int> deleted{0};
  // Drops all three arguments and completes without suspending, so a document's way from pending
  // to ready depends on the service and the library alone.
  boost::asio::awaitable<kn::GovernanceStatus> ingest(std::string, std::string, FileBytes) override {
    ++ingested;
    co_return Unit{};
  }
  boost::asio::awaitable<kn::GovernanceStatus> delete_document(std::string) override {
    ++deleted;
    co_return Unit{};
  }
};

// A ready runtime whose retrieval finds one chunk per document in scope.
class StandInRuntime final : public kn::KnowledgeRuntimeAccess {
 public:
  kn::KnowledgeRuntimeState state() override { return kn::KnowledgeRuntimeState::Ready; }
  void swap_llm(std::optional<kn::LlmSeed>) override {}
  void switch_embedding(std::optional<kn::EmbeddingSeed>) override {}
  // Treats each key prefix of the request's scope as a whole document id. Scope, documents and
  // prefixes are dereferenced unchecked, so a request must carry all three. Two documents in scope
  // give two hits, which is where the search test's fragment and document counts of 2 come from.
  Result<kn::EngineRetrieval, kn::RuntimeError> retrieve(const kn::RetrievalRequest& request) override {
    kn::EngineRetrieval found;
    const auto& scope = *request.scope->documents->key_prefixes();
    // Copied out because the scope is const; sorting the copy makes the hit order independent of
    // how the prefix container iterates.
    std::vector<std::string> ids(scope.begin(), scope.end());
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
      kn::RetrievalHit hit;
      hit.doc_id = id;
      hit.text = "passage of " + id;
      found.hits.push_back(hit);
    }
    return found;
  }
  // Refuses every rebuild, which lets a test reach the refusal path without a real index.
  Result<kn::RebuildOutcome, std::string> rebuild_index() override { return make_err(std::string("index ready")); }
  std::optional<kn::RebuildProgress> rebuild_progress() override { return std::nullopt; }
  std::optional<kn::EmbeddingProviderReach> embedding_provider_reach() override { return std::nullopt; }
  void reinitialize_ranking(kn::RankingConfig, std::function<void()>) override {}
};

// Reports both model kinds as missing and never becomes busy. Starting a kind only repeats its
// status and cancelling finds nothing to stop, so no test can set off a download.
class NoModels final : public kn::ModelPreparationAccess {
 public:
  ModelPreparationView kind_status(kn::ModelKind kind) override {
    return ModelPreparationView{kind == kn::ModelKind::Embedding ? "embedding" : "rerank", "missing", {}, {}, {}, {},
                                {}, {}};
  }
  ModelPreparationView start_kind(kn::ModelKind kind, std::optional<fs::path>) override { return kind_status(kind); }
  bool cancel_kind(kn::ModelKind) override { return false; }
  bool is_kind_busy(kn::ModelKind) override { return false; }
};

// Members are built from top to bottom and destroyed in reverse, so the order matters: the
// dispatcher is constructed from the shell and the pools and must come after them, and the
// temporary folder comes first so that it outlives everything that may hold files in it.
struct Knowledge {
  test_support::TempDir root;
  test_support::IoRunner io;
  platform::Shell shell{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  std::shared_ptr<RuntimeOwner> owner = RuntimeOwner::create({});
  std::shared_ptr<platform::ScriptedDialogService> dialogs = std::make_shared<platform::ScriptedDialogService>();
  std::shared_ptr<AcceptingSink> sink = std::make_shared<AcceptingSink>();
  std::shared_ptr<platform::InMemoryCredentialStore> keys = std::make_shared<platform::InMemoryCredentialStore>();
  std::shared_ptr<kn::KnowledgeGovernance> governance;
  CommandPools command_pools;
  std::shared_ptr<CommandDispatcher> dispatcher = std::make_shared<CommandDispatcher>(shell, command_pools);

  // Migrations run before the library is opened, since it opens the domain database they create.
  // Failures throw because gtest's ASSERT macros cannot be used in a constructor. No knowledge
  // service is registered here, which leaves a fresh fixture in the not-ready state.
  Knowledge() {
    if (!domain::run_domain_migrations(root.path())) throw std::runtime_error("migrations failed");
    // The shell gets the same owner that register_service later fills, so commands find a service
    // registered after the dispatcher was built.
    shell.manage(owner);
    auto opened = kn::KnowledgeGovernance::open(domain::DatabaseHandle::at(domain::StorageLayout::under(root.path()).domain_db),
                                                root.path() / "knowledge" / "staging");
    if (!opened) throw std::runtime_error("governance failed to open");
    governance = std::move(opened).value();
  }
  ~Knowledge() { dispatcher.reset(); }

  // Takes the data root as a parameter so that a test can point it at a folder without a database
  // and get null back. The sink and the key store stay shared with the fixture, which lets tests
  // inspect what the service did to them.
  std::shared_ptr<kn::KnowledgeService> register_service(const fs::path& data_root) {
    KnowledgeServiceParts parts;
    parts.runtime = std::make_shared<StandInRuntime>();
    parts.models = std::make_shared<NoModels>();
    parts.sink = sink;
    parts.executor = io.executor();
    parts.credentials = keys;
    return start_knowledge_service(*owner, data_root, std::move(parts));
  }
  // Returns void because ASSERT_NE needs that; a failure leaves only this helper, and the calling
  // test carries on with the failure recorded.
  void register_service() { ASSERT_NE(register_service(root.path()), nullptr); }

  // Wraps the input as the dispatcher expects it: {"query":"q"} travels as
  // {"input":{"query":"q"}}, while a null input sends an empty object with no "input" key. An
  // empty object is not null and is sent as an input.
  std::pair<bool, json> call(const std::string& command, json input = nullptr) {
    json payload = json::object();
    if (!input.is_null()) payload["input"] = std::move(input);
    std::promise<platform::CommandAnswer> answer;
    platform::CallContext context;
    context.dialogs = dialogs;
    platform::invoke_command(dispatcher.get(), command, std::move(payload), context,
                             [&](platform::CommandAnswer a) { answer.set_value(std::move(a)); });
    // Blocks until the callback has fired, which also keeps the promise it captured by reference
    // alive long enough. There is no timeout, so a command that never answers hangs the test.
    platform::CommandAnswer got = answer.get_future().get();
    return {got.ok, json::parse(got.json)};
  }
  // Uses EXPECT so the answer is still returned after a mismatch; the failure text then carries
  // the whole answer.
  json ok(const std::string& command, json input = nullptr) {
    auto [ok, value] = call(command, std::move(input));
    EXPECT_TRUE(ok) << command << ": " << value.dump();
    return value;
  }
  json refused(const std::string& command, json input = nullptr) {
    auto [ok, value] = call(command, std::move(input));
    EXPECT_FALSE(ok) << command << ": " << value.dump();
    return value;
  }
  // The temporary stream is closed at the end of its statement, so the bytes are on file before
  // the path is returned. Binary mode keeps the length equal to that of the string.
  fs::path source(const std::string& name, const std::string& bytes) {
    fs::create_directories(root.path() / "sources");
    const fs::path path = root.path() / "sources" / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Waits for the background ingests to settle every listed document.
  json settled_list() {
    // At most 200 rounds with 20 ms pauses, about 4 seconds plus the calls themselves. If
    // something is still pending after that, the last list is returned as it is and the caller's
    // own status checks fail. An empty list counts as settled.
    for (int i = 0; i < 200; ++i) {
      json list = ok("knowledge_list_documents");
      bool pending = false;
      for (const json& d : list["documents"]) pending = pending || d["parseStatus"] == "pending";
      if (!pending) return list;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ok("knowledge_list_documents");
  }
};

TEST(KnowledgeCommands, EveryCommandWaitsForTheService) {
  Knowledge k;
  // The inputs are well formed on purpose: a malformed one is refused earlier and with a different
  // kind of answer, as the end of this test shows.
  const std::vector<std::pair<std::string, json>> commands = {
      {"knowledge_status", nullptr},
      {"knowledge_list_documents", nullptr},
      {"knowledge_providers_get", nullptr},
      {"knowledge_provider_save", {{"capability", "llm"}, {"mode", "recommended"}}},
      {"knowledge_provider_consent", {{"capability", "llm"}, {"confirmed", true}}},
      {"knowledge_model_download", {{"capability", "embedding"}}},
      {"knowledge_model_cancel", {{"capability", "rerank"}}},
      {"knowledge_search", {{"query", "q"}}},
      {"knowledge_add_files", nullptr},
      {"knowledge_document_remove", {{"docId", "d"}}},
      {"knowledge_document_reindex", {{"docId", "d"}}},
      {"knowledge_rebuild_index", nullptr},
      {"knowledge_model_import", {{"capability", "embedding"}}},
      {"knowledge_provider_test", {{"capability", "llm"}}},
  };
  for (const auto& [command, input] : commands) {
    // Separates a command that is known but not ready from one the dispatcher does not know at
    // all.
    EXPECT_TRUE(CommandDispatcher::serves(command)) << command;
    json refusal = k.refused(command, input);
    EXPECT_EQ(refusal["errorCode"], "KNOWLEDGE_NOT_READY") << command;
    EXPECT_EQ(refusal["message"], "知识库尚未就绪");
    EXPECT_EQ(refusal["nextStep"], "请等待本地资料引擎准备完成后再试");
  }
  // Nothing asked the user and nothing touched the library.
  EXPECT_TRUE(k.dialogs->requests().empty());
  EXPECT_EQ(k.governance->count_documents().value(), 0);
  // A data folder without a domain database registers no service.
  test_support::TempDir empty;
  EXPECT_EQ(k.register_service(empty.path()), nullptr);
  EXPECT_EQ(k.refused("knowledge_status")["errorCode"], "KNOWLEDGE_NOT_READY");
  // An unreadable input is refused before the service is asked for.
  const json unreadable = k.refused("knowledge_document_remove", json::object());
  // The input {} lacks docId, and its refusal is a plain string instead of an object with an
  // errorCode. The service is still absent here, so getting this answer shows that parsing comes
  // first.
  EXPECT_TRUE(unreadable.is_string()) << unreadable.dump();
}

TEST(KnowledgeCommands, ImportListSearchAndRemoveThroughDialogs) {
  Knowledge k;
  k.register_service();
  const fs::path pdf = k.source("a.pdf", "%PDF-1.4 first");
  const fs::path docx = k.source("b.docx", "PK docx bytes");
  const fs::path doc = k.source("legacy.doc", "old");
  k.dialogs->script_open({pdf, docx, doc});
  json added = k.ok("knowledge_add_files");
  EXPECT_EQ(added["cancelled"], false);
  ASSERT_EQ(added["files"].size(), 3u);
  EXPECT_EQ(added["files"][0]["accepted"], true);
  EXPECT_EQ(added["files"][0]["coarseType"], "pdf");
  // "%PDF-1.4" is 8 bytes, the space 1 and "first" 5, which makes 14.
  EXPECT_EQ(added["files"][0]["byteLength"], 14);
  EXPECT_FALSE(added["files"][0].contains("error"));
  EXPECT_EQ(added["files"][1]["coarseType"], "docx");
  // One unsupported file does not fail the command: its error sits in its own entry and the other
  // two are accepted, hence a total of 2 below.
  EXPECT_EQ(added["files"][2]["accepted"], false);
  EXPECT_EQ(added["files"][2]["error"]["errorCode"], "INVALID_ARGUMENT");
  ASSERT_EQ(k.dialogs->requests().size(), 1u);
  const auto dialog = std::get<platform::OpenFileDialog>(k.dialogs->requests()[0]);
  EXPECT_EQ(dialog.title, "添加文件");
  EXPECT_TRUE(dialog.multiple);
  EXPECT_EQ(dialog.filters.at(0).name, "资料");

  // Accepted files may still be pending when the add command answers, so the ready checks must
  // wait for this.
  json list = k.settled_list();
  ASSERT_EQ(list["total"], 2);
  EXPECT_EQ(list["libraryName"], "本地资料");
  for (const json& d : list["documents"]) EXPECT_EQ(d["parseStatus"], "ready") << d.dump();
  json status = k.ok("knowledge_status");
  EXPECT_EQ(status, json::parse(R"({"ready":true,"indexInvalid":false,"documentCount":2,"llmConfigured":false})"));

  json found = k.ok("knowledge_search", {{"query", "passage"}});
  EXPECT_EQ(found["fragmentCount"], 2);
  EXPECT_EQ(found["documentCount"], 2);
  EXPECT_EQ(found["hits"][0]["locatorLabel"], "位置不可用");

  // Cancel first, then confirm; the box names the document.
  const std::string doc_id = list["documents"][0]["docId"];
  // Taken from the list before the removal, because the dialog title is compared with it
  // afterwards.
  const std::string name = list["documents"][0]["displayName"];
  k.dialogs->script_confirm(platform::Confirmation::cancelled);
  EXPECT_EQ(k.ok("knowledge_document_remove", {{"docId", doc_id}}),
            json::parse(R"({"cancelled":true,"removed":false})"));
  k.dialogs->script_confirm(platform::Confirmation::yes);
  EXPECT_EQ(k.ok("knowledge_document_remove", {{"docId", doc_id}}),
            json::parse(R"({"cancelled":false,"removed":true})"));
  // The last request is the confirmed removal; reading it later would pick up whichever dialog was
  // opened since.
  const auto confirm = std::get<platform::ConfirmDialog>(k.dialogs->requests().back());
  EXPECT_EQ(confirm.title, "移除“" + name + "”？");
  EXPECT_EQ(k.ok("knowledge_status")["documentCount"], 1);
  // Two removals were requested but only one confirmed, so a count of 1 shows that the cancelled
  // one never reached the engine.
  EXPECT_EQ(k.sink->deleted.load(), 1);
  EXPECT_EQ(k.refused("knowledge_document_remove", {{"docId", doc_id}})["errorCode"], "KNOWLEDGE_NOT_FOUND");

  // A cancelled dialog is an answer, not a failure.
  EXPECT_EQ(k.ok("knowledge_add_files"), json::parse(R"({"cancelled":true,"files":[]})"));
  // A document that has not failed cannot be re-indexed; the index is ready,
  // so a rebuild cannot start.
  EXPECT_EQ(k.refused("knowledge_document_reindex", {{"docId", list["documents"][1]["docId"]}})["errorCode"],
            "KNOWLEDGE_NOT_FOUND");
  EXPECT_EQ(k.refused("knowledge_rebuild_index")["message"], "无法开始重建索引");
}

TEST(KnowledgeCommands, ProviderSaveKeepsTheKeyOutOfTheDataFolder) {
  Knowledge k;
  k.register_service();
  const std::string key = "sk-never-on-disk-91c2";
  json saved = k.ok("knowledge_provider_save", {{"capability", "embedding"},
                                                {"mode", "custom"},
                                                {"endpoint", "https://emb.example.com/v1/"},
                                                {"modelName", "e-3"},
                                                {"apiKey", key}});
  // The endpoint was entered with a trailing slash and comes back without it.
  EXPECT_EQ(saved["embedding"]["endpoint"], "https://emb.example.com/v1");
  // Eight dots for a 21-character key: the mask does not give away the length.
  EXPECT_EQ(saved["embedding"]["maskedKey"], "••••••••");
  EXPECT_EQ(saved["embedding"]["consentStatus"], "required");
  EXPECT_EQ(saved.dump().find(key), std::string::npos);
  // Proves that the key was really stored; without this, its absence from the folder would also
  // hold if the save had dropped it.
  EXPECT_EQ(*k.keys->read("ombrix-os-knowledge", "embedding").value(), key);
  json consented = k.ok("knowledge_provider_consent", {{"capability", "embedding"}, {"confirmed", true}});
  EXPECT_EQ(consented["embedding"]["consentStatus"], "confirmed");
  int files = 0;
  // Walks the whole data root while the service is still running and searches the raw bytes of
  // each regular file, whatever its format.
  for (const auto& entry : fs::recursive_directory_iterator(k.root.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(key), std::string::npos) << entry.path();
  }
  // Guards against a walk that found nothing to read, which would pass the search above without
  // testing it.
  EXPECT_GE(files, 2);
  // "llm" is a provider capability but not a model that can be prepared locally, so it is refused,
  // whereas "rerank" is known and merely has nothing running to cancel.
  EXPECT_EQ(k.refused("knowledge_model_cancel", {{"capability", "llm"}})["message"], "未知的模型能力");
  EXPECT_EQ(k.ok("knowledge_model_cancel", {{"capability", "rerank"}}), json::parse(R"({"cancelled":false})"));
}

}  // namespace
}  // namespace ombrix::app
