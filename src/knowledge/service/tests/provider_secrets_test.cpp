#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "core/event_log.h"
#include "knowledge/service/provider_secrets.h"
#include "platform/credentials/in_memory_credential_store.h"
#include "service_fakes.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

namespace fs = std::filesystem;

// Accepts writes and then forgets them.
class ForgetfulStore final : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>, platform::CredentialStoreError> read(std::string_view, std::string_view) override {
    return std::optional<std::string>();
  }
  Status<platform::CredentialStoreError> write(std::string_view, std::string_view, std::string_view) override {
    return Unit{};
  }
  Status<platform::CredentialStoreError> remove(std::string_view, std::string_view) override { return Unit{}; }
};

struct Events {
  std::vector<InternalEvent> events;
  EventSink previous;
  Events() { previous = set_event_sink([this](const InternalEvent& e) { events.push_back(e); }); }
  ~Events() { set_event_sink(previous); }
};

TEST(ProviderSecrets, KeepsKeysExactlyPerCapability) {
  auto store = std::make_shared<platform::InMemoryCredentialStore>();
  ProviderSecrets secrets(store);
  ASSERT_TRUE(secrets.store("llm", "  sk-with-spaces  ").ok());
  EXPECT_EQ(secrets.read("llm"), "  sk-with-spaces  ");
  EXPECT_EQ(secrets.read("rerank"), std::nullopt);
  EXPECT_EQ(*store->read("ombrix-os-knowledge", "llm").value(), "  sk-with-spaces  ");
  ASSERT_TRUE(secrets.remove("llm").ok());
  EXPECT_EQ(secrets.read("llm"), std::nullopt);
}

TEST(ProviderSecrets, FailuresNameTheStoreButNeverTheKey) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<platform::CredentialStore>()> make;
    std::string store_message, store_next_prefix, store_log;
    std::string remove_next_prefix;
    // A store that is not there is a missing part; one that misbehaves is a fault.
    StableErrorCode code;
  };
  const std::vector<Case> cases = {
      {"unavailable",
       [] {
         auto s = std::make_shared<platform::InMemoryCredentialStore>();
         s->set_unavailable(true);
         return s;
       },
       "无法保存密钥", "系统凭据存储（Secret Service", "keyring Entry::new failed", "系统凭据存储（Secret Service",
       StableErrorCode::RuntimeNotReady},
      {"none reachable", [] { return std::shared_ptr<platform::CredentialStore>(); }, "无法保存密钥",
       "系统凭据存储（Secret Service", "keyring Entry::new failed", "系统凭据存储（Secret Service",
       StableErrorCode::RuntimeNotReady},
      {"forgetful", [] { return std::make_shared<ForgetfulStore>(); }, "API Key 未能保存",
       "系统凭据存储未返回刚保存的密钥", "credential store verification failed", "系统凭据存储删除失败（",
       StableErrorCode::InternalError},
  };
  for (const Case& c : cases) {
    ProviderSecrets secrets(c.make());
    Events events;
    EXPECT_EQ(secrets.read("llm"), std::nullopt) << c.name;
    auto stored = secrets.store("llm", "sk-secret-value");
    ASSERT_FALSE(stored.ok()) << c.name;
    EXPECT_EQ(stored.error().error_code, c.code) << c.name;
    EXPECT_EQ(stored.error().message, c.store_message) << c.name;
    EXPECT_EQ(stored.error().next_step.rfind(c.store_next_prefix, 0), 0u) << c.name << stored.error().next_step;
    auto removed = secrets.remove("llm");
    ASSERT_FALSE(removed.ok()) << c.name;
    EXPECT_EQ(removed.error().message, "无法更新密钥");
    EXPECT_EQ(removed.error().error_code, c.code) << c.name;
    EXPECT_EQ(removed.error().next_step.rfind(c.remove_next_prefix, 0), 0u) << c.name;
    ASSERT_FALSE(events.events.empty());
    EXPECT_EQ(events.events.front().message, c.store_log) << c.name;
    for (const auto& e : events.events) {
      EXPECT_EQ(e.fields.front().name, "capability");
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find("sk-secret"), std::string::npos);
    }
  }
}

// Without any credential store a restart alone brings none: the next step
// says what to start first, and what works without a key.
TEST(ProviderSecrets, NoStoreSaysWhatToStartBeforeTheRestart) {
  ProviderSecrets secrets(nullptr);
  auto stored = secrets.store("embedding", "sk-secret-value");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message, "无法保存密钥");
  EXPECT_EQ(stored.error().next_step,
            "系统凭据存储（Secret Service，例如 gnome-keyring）在当前会话中不可用：请在图形桌面会话中启动 ombrix；"
            "没有桌面时，先运行 dbus-run-session -- bash，在其中运行 gnome-keyring-daemon --unlock "
            "--components=secrets，输入一个钥匙环密码后按 Ctrl-D，再在同一终端中重新启动 ombrix，然后重试；"
            "或改用不需要密钥的本地模型（ombrix invoke knowledge_model_download '{\"input\":{\"capability\":\"embedding\"}}'）");
}

// --- The real Secret Service, in a private session bus ---

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The service saves a remote provider with a key; the key must be readable
// from the keyring and absent from every file of the data folder.
TEST(ProviderSecretsChild, DISABLED_RealKeyringSave) {
  ASSERT_NE(std::getenv("OMBRIX_PROVIDER_SECRET_CHILD"), nullptr);
  auto opened = platform::open_secret_service_store();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::shared_ptr<platform::CredentialStore> store = std::move(opened).value();
  test_support::TempDir data;
  KnowledgeServiceDeps deps;
  deps.library = std::make_shared<testing::FakeLibrary>();
  deps.runtime = std::make_shared<testing::FakeRuntime>();
  deps.models = std::make_shared<testing::FakeModels>();
  deps.credentials = store;
  auto service = KnowledgeService::apply_saved_llm_provider(deps, data.path() / "knowledge");
  const std::string key = "sk-real-keyring-7f3a9c";
  KnowledgeProviderSaveInput save{"llm", "custom", "https://api.example.com/v1", "gpt-x", key, std::nullopt};
  auto saved = service->save_provider(save);
  ASSERT_TRUE(saved.ok()) << saved.error().message << saved.error().next_step;
  EXPECT_TRUE(saved->llm.has_credential);
  EXPECT_EQ(saved->llm.masked_key, std::string(kMaskedKey));
  EXPECT_EQ(*store->read(kKnowledgeSecretService, "llm").value(), key);
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(read_all(entry.path()).find(key), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 1);
  ASSERT_TRUE(ProviderSecrets(store).remove("llm").ok());
}

TEST(ProviderSecrets, RealKeyringKeepsTheKeyOutOfTheDataFolder) {
  std::string data_home = (fs::temp_directory_path() / "ombrix-keyring-XXXXXX").string();
  ASSERT_NE(mkdtemp(data_home.data()), nullptr);
  // Waits until the unlocked daemon owns the name, so that the bus does not
  // start a second, locked one for the child.
  const std::string setup =
      "export XDG_DATA_HOME=" + data_home +
      "; printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1;"
      " for i in $(seq 200); do dbus-send --session --print-reply --dest=org.freedesktop.DBus"
      " /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets"
      " 2>/dev/null | grep -q true && break; sleep 0.05; done;";
  const std::string command = "OMBRIX_PROVIDER_SECRET_CHILD=1 timeout 60 dbus-run-session -- sh -c '" + setup +
                              " exec /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_also_run_disabled_tests "
                              "--gtest_filter=ProviderSecretsChild.DISABLED_RealKeyringSave' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    pclose(pipe);
  }
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  fs::remove_all(data_home);
}

}  // namespace
}  // namespace ombrix::knowledge
