/*
 * Runs KnowledgeService against fake library, runtime and model objects, an in-memory credential
 * store and a real settings file in a temporary folder. The usual path is to write settings or
 * keys, call start(), act through the service, and then check its status answers, the calls the
 * fakes recorded, and the bytes on disk. The fixture shares the fakes with the service, so a test
 * can change memory figures, environment text or failure flags between calls. Recordings in the
 * fakes outlive a restart, so tests that count calls either clear them or count from a known
 * point. The last test needs none of this and checks the endpoint classifier alone.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "knowledge/service/knowledge_service.h"
#include "wire_records/result_writing.h"
#include "service_fakes.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibrary;
using testing::FakeModels;
using testing::FakeRuntime;

// Binary mode keeps the bytes as stored, so expected JSON can be compared exactly. A file that
// cannot be opened gives an empty string and no error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Member order matters here: folder is built from data.path(), so data has to come first.
class ServiceTest : public ::testing::Test {
 protected:
  test_support::TempDir data;
  fs::path folder = data.path() / "knowledge";
  std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
  std::shared_ptr<platform::InMemoryCredentialStore> keys = std::make_shared<platform::InMemoryCredentialStore>();
  // Total memory first, then available memory: 16 GiB and 8 GiB, enough to pass the local rerank
  // gate unless a test lowers them.
  MemoryFigures memory{16ull << 30, 8ull << 30};
  // Stands in for the environment variable; nullopt means it is not set.
  std::optional<std::string> reranker_env;
  // Declared last and so released first, while the members that its memory and environment
  // callbacks read through this still exist.
  std::shared_ptr<KnowledgeService> service;

  KnowledgeServiceDeps deps() {
    KnowledgeServiceDeps d;
    d.library = library;
    d.runtime = runtime;
    d.models = models;
    d.credentials = keys;
    // Reads the member at call time, so assigning memory after start() takes effect without a
    // restart.
    d.memory = [this] { return memory; };
    // Ignores the variable name: whichever variable is asked for, the answer is reranker_env.
    d.environment = [this](const char*) { return reranker_env; };
    return d;
  }
  // Calling this again acts as a restart: a new service reads the same folder and credential
  // store, while the fakes keep what they recorded under the previous one.
  void start() { service = KnowledgeService::apply_saved_llm_provider(deps(), folder); }
  // Takes raw text so a test can supply modes or gaps that a save would not produce. The temporary
  // stream closes at the end of its statement, so the file is complete before start() reads it.
  void write_settings(const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(folder / "provider-settings.json") << text;
  }
  // ASSERT_TRUE needs a void function, and on failure it leaves this helper, not the calling test.
  void store_key(const std::string& capability, const std::string& key) {
    ASSERT_TRUE(keys->write(kKnowledgeSecretService, capability, key).ok());
  }
  // Fills the input by position, so the argument order must match the field order of
  // KnowledgeProviderSaveInput. An omitted argument becomes nullopt, which the service treats
  // differently from an empty string.
  static KnowledgeProviderSaveInput save(std::string capability, std::string mode,
                                         std::optional<std::string> endpoint = std::nullopt,
                                         std::optional<std::string> model = std::nullopt,
                                         std::optional<std::string> key = std::nullopt,
                                         std::optional<std::string> rerank_mode = std::nullopt) {
    return {std::move(capability), std::move(mode), std::move(endpoint), std::move(model), std::move(key),
            std::move(rerank_mode)};
  }
  // Looks consent up by the origin derived from the endpoint, the same derivation the ranking test
  // uses to plant a consent.
  ConsentDecision consent_of(std::string_view endpoint) {
    return library->consent_decision(provider_origin_from_endpoint(endpoint, std::nullopt));
  }
};

// --- Start and the LLM seed ---

TEST_F(ServiceTest, SavedLlmSettingDecidesTheSeedAtStart) {
  // A nullopt seed does not mean that nothing happens: the runtime still gets one swap, carrying
  // no LLM.
  struct Case {
    std::string llm;
    std::optional<LlmSeed> seed;
    bool consent_recorded;
  };
  const std::string local = std::string(kDefaultLocalLlmEndpoint);
  // A seed needs both an endpoint and a model. Recommended mode fills in the local endpoint, so
  // "qwen2" alone is enough, while custom mode with a null endpoint or an empty model gives none.
  // The remote row is seeded with an empty key, but its consent is not recorded, unlike that of
  // the local default.
  const std::vector<Case> cases = {
      {R"({"mode":"recommended","endpoint":null,"model":null})", std::nullopt, false},
      {R"({"mode":"recommended","endpoint":null,"model":"qwen2"})", LlmSeed{local, "", "qwen2"}, true},
      {R"({"mode":"custom","endpoint":"http://192.168.1.20:8080/v1","model":""})", std::nullopt, false},
      {R"({"mode":"custom","endpoint":null,"model":"m"})", std::nullopt, false},
      {R"({"mode":"custom","endpoint":"https://api.example.com/v1","model":"m"})",
       LlmSeed{"https://api.example.com/v1", "", "m"}, false},
  };
  for (const Case& c : cases) {
    // The fakes live through all rows, so without these clears the count of one swap and the
    // consent check would see earlier rows.
    library->consents.clear();
    runtime->swaps.clear();
    write_settings(R"({"llm":)" + c.llm + R"(,"embedding":{"mode":"recommended"},"rerank":{"mode":"recommended"}})");
    start();
    ASSERT_EQ(runtime->swaps.size(), 1u) << c.llm;
    EXPECT_EQ(runtime->swaps.front(), c.seed) << c.llm;
    EXPECT_EQ(!library->consents.empty(), c.consent_recorded) << c.llm;
  }
  // The stored key goes into the seed.
  store_key("llm", "sk-1");
  write_settings(R"({"llm":{"mode":"recommended","model":"qwen2"},"embedding":{"mode":"x"},"rerank":{"mode":"x"}})");
  start();
  // back() is the swap from this last start; the one from the final table row is still in the
  // list.
  EXPECT_EQ(runtime->swaps.back()->api_key, "sk-1");
}

TEST_F(ServiceTest, RankingConfigFollowsTheSavedModeOrTheEnvironment) {
  // Built before any key exists, yet the key stored further down is found through it, so secrets
  // are read from the store on demand.
  const ProviderSecrets secrets(keys);
  write_settings(R"({"llm":{"mode":"x"},"embedding":{"mode":"x"},"rerank":{"mode":"x"}})");
  auto env = [this](const char*) { return reranker_env; };
  EXPECT_EQ(KnowledgeService::resolve_ranking_config(posix_file_system(), folder, secrets, env).mode,
            RerankExecutionMode::Off);
  // The surrounding spaces and the capital letter are ignored, so " Yes " turns local reranking on
  // when no ranking mode is saved.
  reranker_env = " Yes ";
  EXPECT_EQ(KnowledgeService::resolve_ranking_config(posix_file_system(), folder, secrets, env).mode,
            RerankExecutionMode::Local);
  // The environment still says " Yes ", so getting Remote here proves that the saved mode wins
  // over it.
  write_settings(R"({"llm":{"mode":"x"},"embedding":{"mode":"x"},"rerank":{"mode":"x"},"ranking":{"mode":"remote"}})");
  RankingConfig remote = KnowledgeService::resolve_ranking_config(posix_file_system(), folder, secrets, env);
  EXPECT_EQ(remote.mode, RerankExecutionMode::Remote);
  // Without an endpoint or a key the mode stays Remote but there is no provider to call; callers
  // must check for that.
  EXPECT_EQ(remote.remote, std::nullopt);
  store_key("rerank", "rk");
  write_settings(R"({"llm":{"mode":"x"},"embedding":{"mode":"x"},)"
                 R"("rerank":{"mode":"custom","endpoint":"https://rr.example.com/v1"},"ranking":{"mode":"remote"}})");
  remote = KnowledgeService::resolve_ranking_config(posix_file_system(), folder, secrets, env);
  ASSERT_TRUE(remote.remote.has_value());
  // The settings name no model, so the model and the display name here are the service's own
  // defaults.
  EXPECT_EQ(*remote.remote, (RemoteRerankProvider{"https://rr.example.com/v1", "jina-reranker-v3",
                                                  "Knowledge Rerank Provider", "rk"}));
}

// --- Provider status ---

TEST_F(ServiceTest, FreshInstallationStatus) {
  // Neither the settings file nor its folder exists yet, so everything below comes from defaults.
  start();
  const std::string text = result_json_text(service->provider_statuses());
  // Cutting at the embedding entry compares the whole llm object. It therefore also proves that
  // absent values, such as the model name and the masked key, are left out instead of written as
  // null.
  EXPECT_EQ(text.substr(0, text.find(R"(,"embedding")")),
            R"({"llm":{"capability":"llm","mode":"recommended","endpoint":")" + std::string(kDefaultLocalLlmEndpoint) +
                R"(","hasCredential":false,"connectionStatus":"unknown","consentStatus":"not_required"})");
  EXPECT_NE(text.find(R"("embedding":{"capability":"embedding","mode":"recommended","modelName":"bge-m3-int8",)"
                      R"("hasCredential":false,"connectionStatus":"unknown","consentStatus":"not_required",)"
                      R"("loadStatus":"missing"})"),
            std::string::npos)
      << text;
  // The expected text stops inside the advice sentence, so wording after the size figure may
  // change without breaking the test.
  EXPECT_NE(text.find(R"("ranking":{"requestedMode":"off","effectiveMode":"off","modelState":"not_loaded",)"
                      R"("fallbackActive":false,"resourceAdvice":"本地重排序预计常驻约 1.64 GiB)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("source":"default"})"), std::string::npos);
}

TEST_F(ServiceTest, StoredKeysAreMaskedWhateverTheirLength) {
  start();
  // A 3-character and a 300-character key must give the same mask, so the mask shows neither the
  // characters nor the length of the key.
  for (const std::string& key : {std::string("abc"), std::string(300, 'k')}) {
    store_key("embedding", key);
    const KnowledgeProvidersResult status = service->provider_statuses();
    EXPECT_TRUE(status.embedding.has_credential);
    EXPECT_EQ(status.embedding.masked_key, std::string(kMaskedKey));
    EXPECT_EQ(result_json_text(status).find(key), std::string::npos);
  }
}

TEST_F(ServiceTest, ConsentStatusByModeAndEndpoint) {
  // Both llm and embedding are custom without an endpoint, yet they answer differently: llm asks
  // for consent, embedding does not.
  write_settings(R"({"llm":{"mode":"custom"},"embedding":{"mode":"custom"},)"
                 R"("rerank":{"mode":"custom","endpoint":"https://rr.example.com/v1"}})");
  start();
  KnowledgeProvidersResult status = service->provider_statuses();
  EXPECT_EQ(status.llm.consent_status, "required");
  EXPECT_EQ(status.llm.endpoint, std::nullopt);
  EXPECT_EQ(status.embedding.consent_status, "not_required");
  EXPECT_EQ(status.rerank.consent_status, "required");

  // record_consent answers with the complete refreshed provider status, so no second status call
  // is needed to see its effect.
  auto confirmed = service->record_consent("rerank", true);
  ASSERT_TRUE(confirmed.ok());
  EXPECT_EQ(confirmed->rerank.consent_status, "confirmed");
  auto dismissed = service->record_consent("rerank", false);
  ASSERT_TRUE(dismissed.ok());
  // A dismissal is shown as "required" again; the distinct Dismissed decision is visible only in
  // the library.
  EXPECT_EQ(dismissed->rerank.consent_status, "required");
  EXPECT_EQ(consent_of("https://rr.example.com/v1"), ConsentDecision::Dismissed);

  // No endpoint shown: nothing recorded, the status still answered.
  const std::size_t before = library->consents.size();
  ASSERT_TRUE(service->record_consent("embedding", true).ok());
  EXPECT_EQ(library->consents.size(), before);

  // Any other text confirms the endpoint the LLM status shows.
  ASSERT_TRUE(service->save_provider(save("llm", "recommended")).ok());
  ASSERT_TRUE(service->record_consent("other", true).ok());
  EXPECT_EQ(consent_of(kDefaultLocalLlmEndpoint), ConsentDecision::Confirmed);

  // A failed consent write must come back as an error, not as a status that looks updated.
  library->fail_consent_write = true;
  auto failed = service->record_consent("rerank", true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "资料存储未能完成该操作");
}

TEST_F(ServiceTest, RankingStatusAcrossModesMemoryAndSearchOutcome) {
  struct Case {
    std::string name;
    std::string ranking;  // saved mode, empty: none
    std::optional<std::string> env;
    MemoryFigures memory;
    std::string rerank_prep;
    bool consented;
    // nullopt means the row runs no search; true or false is the rerank outcome that the fake
    // engine reports for one.
    std::optional<bool> reranked;
    std::string requested, effective, model_state, source;
    // Expected reason when the memory gate blocks local reranking; nullopt for rows that the gate
    // does not stop, including the blocked remote one.
    std::optional<std::string> gate;
  };
  const MemoryFigures big{16ull << 30, 8ull << 30};
  // The memory gate outranks the model state: with 6 GiB in total the row is blocked although the
  // model is "loaded", and 16 GiB with 1 GiB available fails on the second figure. Local counts as
  // ready once the model is loaded, but remote stays "not_loaded" until a search has reranked. An
  // unknown saved mode gives off with source "default", even though the environment says "1".
  const std::vector<Case> cases = {
      {"env bootstrap", "", " Yes ", big, "missing", false, std::nullopt, "local", "off", "not_loaded", "bootstrap",
       std::nullopt},
      {"odd saved mode", "sideways", "1", big, "missing", false, std::nullopt, "off", "off", "not_loaded", "default",
       std::nullopt},
      {"6 GiB machine", "local", std::nullopt, {6ull << 30, 4ull << 30}, "loaded", false, std::nullopt, "local", "off",
       "blocked", "persisted", "physical_memory_below_8gib"},
      {"low available", "local", std::nullopt, {16ull << 30, 1ull << 30}, "loaded", false, std::nullopt, "local",
       "off", "blocked", "persisted", "available_memory_insufficient"},
      {"probe failed", "local", std::nullopt, {0, 0}, "loaded", false, std::nullopt, "local", "off", "blocked",
       "persisted", "memory_probe_failed"},
      {"local loaded", "local", std::nullopt, big, "loaded", false, std::nullopt, "local", "local", "ready",
       "persisted", std::nullopt},
      {"local fell back", "local", std::nullopt, big, "loaded", false, false, "local", "off", "failed", "persisted",
       std::nullopt},
      {"local downloading", "local", std::nullopt, big, "verifying", false, std::nullopt, "local", "off",
       "downloading", "persisted", std::nullopt},
      {"remote before a search", "remote", std::nullopt, big, "missing", true, std::nullopt, "remote", "off",
       "not_loaded", "persisted", std::nullopt},
      {"remote reranked", "remote", std::nullopt, big, "missing", true, true, "remote", "remote", "ready", "persisted",
       std::nullopt},
      {"remote unconsented", "remote", std::nullopt, big, "missing", false, true, "remote", "off", "blocked",
       "persisted", std::nullopt},
  };
  for (const Case& c : cases) {
    // The fragment carries its own leading comma, so an empty mode drops the whole ranking entry
    // and leaves valid JSON.
    const std::string ranking = c.ranking.empty() ? "" : R"(,"ranking":{"mode":")" + c.ranking + R"("})";
    write_settings(R"({"llm":{"mode":"x"},"embedding":{"mode":"x"},)"
                   R"("rerank":{"mode":"custom","endpoint":"https://rr.example.com/v1"})" +
                   ranking + "}");
    library->consents.clear();
    // Planted directly in the fake under the origin's identity key, so it does not depend on
    // record_consent working.
    if (c.consented) library->consents[provider_origin_from_endpoint("https://rr.example.com/v1", std::nullopt).identity_key()] = ConsentDecision::Confirmed;
    reranker_env = c.env;
    memory = c.memory;
    models->status[ModelKind::Rerank] = c.rerank_prep;
    runtime->answer = EngineRetrieval{{}, c.reranked};
    start();
    // Tests whether an outcome is present, not its value: the "local fell back" row holds false
    // and must still search.
    if (c.reranked) {
      ASSERT_TRUE(service->search("q", 10).ok()) << c.name;
    }
    const RankingView view = service->provider_statuses().ranking;
    EXPECT_EQ(view.requested_mode, c.requested) << c.name;
    EXPECT_EQ(view.effective_mode, c.effective) << c.name;
    EXPECT_EQ(view.model_state, c.model_state) << c.name;
    EXPECT_EQ(view.source, c.source) << c.name;
    EXPECT_EQ(view.hard_gate_reason, c.gate) << c.name;
    // Local requested with off in effect is a fallback; off requested with off in effect is not.
    EXPECT_EQ(view.fallback_active, c.requested != c.effective) << c.name;
    if (c.model_state == "failed") {
      // rfind with position 0 matches only at the start, so this is a prefix check and the rest of
      // the advice is free.
      EXPECT_EQ(view.resource_advice.rfind("重排序未应用", 0), 0u) << c.name;
    }
    if (c.gate) {
      EXPECT_EQ(view.resource_advice.rfind("本地重排序未启动", 0), 0u) << c.name;
    }
  }
}

TEST_F(ServiceTest, SearchWarmUpRetrievesOverTheActiveSetOnlyWhenReadyAndRecordsNothing) {
  struct Case {
    std::string name;
    KnowledgeRuntimeState state;
    bool retrieval_fails;
    std::size_t retrievals;
  };
  const std::vector<Case> cases = {
      {"ready", KnowledgeRuntimeState::Ready, false, 1},
      {"ready, retrieval fails", KnowledgeRuntimeState::Ready, true, 1},
      {"initialising", KnowledgeRuntimeState::Initializing, false, 0},
      {"invalid model", KnowledgeRuntimeState::InvalidModel, false, 0},
  };
  for (const Case& c : cases) {
    library->documents.clear();
    for (const char* id : {"doc-a", "doc-b"}) {
      testing::FakeDocument document;
      document.entry.doc_id = id;
      document.active = true;
      library->documents.push_back(document);
    }
    // Marked as deleting and never set active, so it must stay out of the retrieval scope.
    testing::FakeDocument removed;
    removed.entry.doc_id = "doc-gone";
    removed.deleting = true;
    library->documents.push_back(removed);
    runtime->requests.clear();
    runtime->current = c.state;
    // An empty answer makes the fake retrieval fail. The other rows answer with reranked true, so
    // a warm-up that recorded its outcome would be caught below.
    if (c.retrieval_fails) runtime->answer.reset();
    else runtime->answer = EngineRetrieval{{}, true};
    start();
    service->warm_search_path();
    // The failing row still expects one request: the attempt is made, and its failure does not
    // reach the caller.
    ASSERT_EQ(runtime->requests.size(), c.retrievals) << c.name;
    // A warm-up is no search: the ranking status still reads "before a search".
    EXPECT_EQ(service->last_search_reranked(), std::nullopt) << c.name;
    // Rows without a retrieval have no request to inspect, and front() on an empty list is
    // undefined.
    if (c.retrievals == 0) continue;
    const RetrievalRequest& request = runtime->requests.front();
    EXPECT_FALSE(request.query.empty()) << c.name;
    ASSERT_TRUE(request.scope && request.scope->documents) << c.name;
    EXPECT_EQ(request.scope->documents->size(), 2u) << c.name;
    EXPECT_TRUE(request.scope->documents->contains("doc-a")) << c.name;
    EXPECT_FALSE(request.scope->documents->contains("doc-gone")) << c.name;
  }
}

TEST_F(ServiceTest, LocalRerankGateGuardsTheRerankModelCommands) {
  start();
  // No ranking mode is saved and the variable is unset, so reranking is off and its model is
  // refused, while the embedding model has no such gate.
  auto off = service->download_model("rerank");
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message, "本地重排序未启用");
  EXPECT_TRUE(service->download_model("embedding").ok());

  // Both values are changed without a restart, so the gate has to be evaluated again on every
  // download command.
  reranker_env = "on";
  memory = {6ull << 30, 4ull << 30};
  auto small = service->download_model("rerank");
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().error_code, StableErrorCode::KnowledgeNotReady);
  EXPECT_EQ(small.error().next_step, "本设备物理内存不足 8 GiB，无法使用本地重排序模型");
  memory = {16ull << 30, 8ull << 30};
  auto started = service->download_model("rerank");
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->status, "downloading");
  // The two are the embedding download and the last rerank one; neither refused command reached
  // the models object.
  ASSERT_EQ(models->started.size(), 2u);
}

// --- Provider save ---

TEST_F(ServiceTest, SaveRefusalsChangeNothing) {
  start();
  store_key("rerank", "");  // an empty entry counts as no key
  struct Case {
    KnowledgeProviderSaveInput input;
    std::string message;
  };
  // Capability names are matched exactly, so "LLM" is unknown, whereas " REMOTE " is trimmed and
  // lowercased and fails only for lack of a key. A URL of spaces is refused like an empty one.
  const std::vector<Case> cases = {
      {save("LLM", "custom", "http://10.0.0.1/v1"), "未知的服务提供方类型"},
      {save("llm", "custom", std::nullopt, "m", std::nullopt, "local"), "重排序执行模式只能用于重排序服务"},
      {save("rerank", "custom", std::nullopt, std::nullopt, std::nullopt, "sideways"), "非法的重排序执行模式"},
      {save("llm", "custom", "https://u:p@api.example.com/v1"), "URL 不得包含用户名或密码凭据"},
      {save("llm", "custom", ""), "自定义服务提供方需要 URL"},
      {save("llm", "custom", "   "), "自定义服务提供方需要 URL"},
      {save("llm", "custom", "https://api.example.com/v1", "m"), "远程厂商需要 API Key"},
      {save("rerank", "custom", std::nullopt, std::nullopt, std::nullopt, " REMOTE "), "远程重排序服务需要 API Key"},
      {save("rerank", "custom", "https://rr.example.com/v1"), "远程重排序服务需要 API Key"},
  };
  for (const Case& c : cases) {
    auto result = service->save_provider(c.input);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.error().error_code, StableErrorCode::InvalidArgument);
    EXPECT_EQ(result.error().message, c.message);
  }
  // A refusal must come before any side effect: no file, unchanged settings, and no swap beyond
  // the one from start().
  EXPECT_FALSE(fs::exists(folder / "provider-settings.json"));
  EXPECT_EQ(service->provider_settings(), default_provider_settings());
  EXPECT_EQ(runtime->swaps.size(), 1u);
}

TEST_F(ServiceTest, SelfHostedLlmIsSavedConfirmedAndApplied) {
  start();
  // The trailing slash is dropped before the endpoint is stored, confirmed and seeded, so all
  // three checks below use the form without it.
  auto saved = service->save_provider(save("llm", "custom", "http://192.168.1.20:8080/v1/", "qwen"));
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  // A private address given for the LLM is confirmed by the save itself and needs no key.
  EXPECT_EQ(consent_of("http://192.168.1.20:8080/v1"), ConsentDecision::Confirmed);
  EXPECT_EQ(saved->llm.consent_status, "confirmed");
  EXPECT_EQ(runtime->swaps.back(), (LlmSeed{"http://192.168.1.20:8080/v1", "", "qwen"}));
  // Exact bytes: unset values are written as null, and there is no ranking entry because no
  // ranking mode was ever saved.
  EXPECT_EQ(read_all(folder / "provider-settings.json"),
            R"({"llm":{"mode":"custom","endpoint":"http://192.168.1.20:8080/v1","model":"qwen"},)"
            R"("embedding":{"mode":"recommended","endpoint":null,"model":null},)"
            R"("rerank":{"mode":"recommended","endpoint":null,"model":null}})");
  // The same endpoint as the embedding provider is never confirmed on its own.
  library->consents.clear();
  auto embedding = service->save_provider(save("embedding", "custom", "http://192.168.1.20:8080/v1", "e"));
  ASSERT_TRUE(embedding.ok());
  EXPECT_EQ(embedding->embedding.consent_status, "required");
}

TEST_F(ServiceTest, RemoteLlmKeyFollowsTheEndpoint) {
  start();
  const std::string key = "sk-live-4b1d";
  ASSERT_TRUE(service->save_provider(save("llm", "custom", "https://api.example.com/v1", "m", key)).ok());
  // The new key must already be in the seed of this save, not first after a restart.
  EXPECT_EQ(runtime->swaps.back()->api_key, key);
  // Unchanged endpoint, no new key: the stored key still serves.
  ASSERT_TRUE(service->save_provider(save("llm", "custom", "https://api.example.com/v1", "m2")).ok());
  EXPECT_EQ(service->secrets().read("llm"), key);
  // A different endpoint needs a key of its own.
  auto moved = service->save_provider(save("llm", "custom", "https://other.example.com/v1", "m"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message, "远程厂商需要 API Key");
  // A changed embedding endpoint without a key deletes the stored key.
  store_key("embedding", "ek");
  // Unlike the LLM, a remote embedding provider may be saved without a key, but the old key must
  // not be carried over to the new host.
  ASSERT_TRUE(service->save_provider(save("embedding", "custom", "https://e1.example.com/v1")).ok());
  EXPECT_EQ(service->secrets().read("embedding"), std::nullopt);
  EXPECT_FALSE(service->provider_statuses().embedding.has_credential);
  // No file of the data folder ever holds a key.
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    EXPECT_EQ(read_all(entry.path()).find(key), std::string::npos);
  }
}

TEST_F(ServiceTest, BlankEmbeddingEndpointCountsAsChanged) {
  start();
  store_key("embedding", "ek");
  // Blank text is refused for the LLM but accepted here: it is trimmed to "", which differs from
  // the earlier null endpoint, so the stored key is deleted.
  ASSERT_TRUE(service->save_provider(save("embedding", "custom", "   ")).ok());
  EXPECT_EQ(service->secrets().read("embedding"), std::nullopt);
  EXPECT_NE(read_all(folder / "provider-settings.json").find(R"("embedding":{"mode":"custom","endpoint":"")"),
            std::string::npos);
  // The next start turns the empty endpoint into none.
  start();
  EXPECT_EQ(service->provider_settings().embedding.endpoint, std::nullopt);
}

TEST_F(ServiceTest, KeyStoreFailureLeavesTheCapabilityWithoutEndpoint) {
  start();
  keys->set_unavailable(true);
  // The endpoint, the model and the key arrive together, and it is the key write that fails.
  auto result = service->save_provider(save("embedding", "custom", "https://e.example.com/v1", "e", "ek"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "无法保存密钥");
  keys->set_unavailable(false);
  const ProviderSettingsFile settings = service->provider_settings();
  // The save is not undone as a whole: the custom mode stays, but the endpoint is withheld so that
  // the provider is not left pointing at a host without its key.
  EXPECT_EQ(settings.embedding.mode, "custom");
  EXPECT_EQ(settings.embedding.endpoint, std::nullopt);
  // Memory and file must agree, or the next start would bring back a different state.
  EXPECT_EQ(load_provider_settings(posix_file_system(), folder / "provider-settings.json"), settings);
}

// The engine is handed the embedding provider only once it is saved with
// an endpoint and a model and consented to, with its key from the
// credential store; going back to "recommended" hands back the local model.
TEST_F(ServiceTest, AConsentedEmbeddingProviderIsHandedToTheRuntime) {
  start();
  store_key("embedding", "ek-9");
  ASSERT_TRUE(service->save_provider(save("embedding", "custom", "https://e.example.com/v1/", "e-3", "ek-9")).ok());
  // Starting hands over no embedding provider, so this count of one belongs to the save, which
  // reports a switch even when the result is the local model.
  ASSERT_EQ(runtime->embedding_switches.size(), 1u);
  EXPECT_EQ(runtime->embedding_switches.back(), std::nullopt) << "not consented yet";
  EXPECT_EQ(service->embedding_seed(), std::nullopt);

  auto consented = service->record_consent("embedding", true);
  ASSERT_TRUE(consented.ok());
  // The slash given in the save is gone here too.
  const EmbeddingSeed seed{"https://e.example.com/v1", "ek-9", "e-3"};
  EXPECT_EQ(runtime->embedding_switches.back(), seed);
  EXPECT_EQ(service->embedding_seed(), seed);

  // Without a model name the provider cannot be asked; a dismissal or the
  // recommended mode leave the local model.
  ASSERT_TRUE(service->save_provider(save("embedding", "custom", "https://e.example.com/v1")).ok());
  EXPECT_EQ(runtime->embedding_switches.back(), std::nullopt);
  ASSERT_TRUE(service->save_provider(save("embedding", "custom", "https://e.example.com/v1", "e-3")).ok());
  EXPECT_EQ(runtime->embedding_switches.back()->endpoint, seed.endpoint);
  // Consent changes take effect at once, without another save.
  ASSERT_TRUE(service->record_consent("embedding", false).ok());
  EXPECT_EQ(runtime->embedding_switches.back(), std::nullopt);
  // Confirmed again first, so that the nullopt below comes from the mode change and not from the
  // dismissal.
  ASSERT_TRUE(service->record_consent("embedding", true).ok());
  ASSERT_TRUE(service->save_provider(save("embedding", "recommended")).ok());
  EXPECT_EQ(runtime->embedding_switches.back(), std::nullopt);
  // Other capabilities leave the embedder alone.
  const std::size_t switches = runtime->embedding_switches.size();
  ASSERT_TRUE(service->save_provider(save("llm", "custom", "http://127.0.0.1:8080/v1", "q")).ok());
  EXPECT_EQ(runtime->embedding_switches.size(), switches);
}

TEST_F(ServiceTest, SaveClearsTheConnectionOutcome) {
  start();
  service->record_connection_status("embedding", "connected");
  EXPECT_EQ(service->provider_statuses().embedding.connection_status, "connected");
  // The saved mode was already "recommended", so the outcome is cleared by the act of saving, not
  // by a difference in the settings.
  ASSERT_TRUE(service->save_provider(save("embedding", "recommended")).ok());
  EXPECT_EQ(service->provider_statuses().embedding.connection_status, "unknown");
}

TEST_F(ServiceTest, RerankModeSaveReinitialisesRankingOnlyOnChange) {
  start();
  auto local = service->save_provider(save("rerank", "recommended", std::nullopt, std::nullopt, std::nullopt, "local"));
  ASSERT_TRUE(local.ok());
  ASSERT_EQ(runtime->reinitialised.size(), 1u);
  EXPECT_EQ(runtime->reinitialised.back().mode, RerankExecutionMode::Local);
  // The mode-only save left the rerank provider alone.
  EXPECT_EQ(service->provider_settings().rerank, default_provider_settings().rerank);
  // "LOCAL" normalises to the mode already in force, so the count stays at one. The provider mode
  // "x" is no obstacle, since a save with a rerank mode and no other values touches just the
  // ranking setting.
  ASSERT_TRUE(service->save_provider(save("rerank", "x", std::nullopt, std::nullopt, std::nullopt, "LOCAL")).ok());
  EXPECT_EQ(runtime->reinitialised.size(), 1u);
  // A failed reinitialisation does not fail the save. The attempt is still counted, and the rerank
  // outcome becomes false.
  runtime->fail_reinitialisation = true;
  ASSERT_TRUE(service->save_provider(save("rerank", "x", std::nullopt, std::nullopt, std::nullopt, "off")).ok());
  EXPECT_EQ(runtime->reinitialised.size(), 2u);
  EXPECT_EQ(service->last_search_reranked(), false);

  // Remote with a stored key but no consented endpoint: saved, not started.
  store_key("rerank", "rk");
  runtime->fail_reinitialisation = false;
  // The stored key gets this past the key check, and the mode is saved in normalised form as
  // "remote". Without an endpoint there is nothing to start, so the count stays at two.
  auto remote = service->save_provider(save("rerank", "x", std::nullopt, std::nullopt, std::nullopt, " REMOTE "));
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(service->provider_settings().ranking, RankingSetting{"remote"});
  EXPECT_EQ(runtime->reinitialised.size(), 2u);
  EXPECT_EQ(service->last_search_reranked(), false);
}

// --- Endpoint classes ---

TEST(LocalOrPrivateEndpoint, Classifies) {
  for (const char* yes : {"http://127.1.2.3:8080/v1", "http://LOCALHOST./v1", "http://10.1.1.1", "http://172.31.255.255",
                          "http://169.254.1.1", "http://192.168.1.20:8080", "http://[fe80::1]:8080", "http://[::1]/v1",
                          "http://[fd00::5]"}) {
    EXPECT_TRUE(is_local_or_private_endpoint(yes)) << yes;
  }
  for (const char* no : {"http://172.32.0.1", "http://169.253.1.1", "http://192.169.0.1", "http://0.0.0.0",
                         "http://[2001:db8::1]", "https://api.example.com/v1", "not a url", "http://[fec0::1]"}) {
    EXPECT_FALSE(is_local_or_private_endpoint(no)) << no;
  }
}

}  // namespace
}  // namespace ombrix::knowledge
