// The OAuth client and grant commands and the remote-access commands as the
// front end reaches them through the dispatcher, over a started runtime.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/command_dispatch.h"
#include "domain/domain_db.h"
#include "app/runtime_owner.h"
#include "app/runtime_start.h"
#include "core/blake3.h"
#include "core/hex.h"
#include "client_tokens/token_manager.h"
#include "wire_records/access_inputs.h"
#include "platform/credentials/in_memory_credential_store.h"
#include "test_support/io_runner.h"
#include "test_support/temp_dir.h"
#include "tunnel/client_process.h"
#include "tunnel/tunnel_service.h"
#include "tunnel/tests/stand_in_client.h"

namespace ombrix::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Drives commands through the dispatcher as the front end does and compares the answer text word
// for word. Commands sends one command at a time and blocks until its answer arrives;
// StartedRuntime starts the services behind a RuntimeOwner and stops them when it goes out of
// scope. The tests share one RuntimeOwner between the shell and the started runtime, so the same
// command can be checked before the shell manages it, before its services are up and after they
// run.
struct Commands {
  platform::Shell shell{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  CommandPools command_pools;
  // Built from the two members above, so it has to stay declared after them: members are
  // initialised in declaration order.
  std::shared_ptr<CommandDispatcher> dispatcher = std::make_shared<CommandDispatcher>(shell, command_pools);

  // Blocks the calling thread on the future until the callback runs. The callback captures the
  // local promise by reference, which holds because this function does not return before the value
  // is set. A command that never answered would hang the test here.
  platform::CommandAnswer call(const std::string& command, nlohmann::json payload = nlohmann::json::object()) {
    std::promise<platform::CommandAnswer> answer;
    platform::invoke_command(dispatcher.get(), command, std::move(payload), platform::CallContext{},
                             [&](platform::CommandAnswer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }
  // Reduces an answer to one comparable string. An error is either an object with a "message" or a
  // bare JSON string, and both give their text. An accepted answer keeps its raw JSON behind
  // "(accepted) ", so an unexpected success shows up in a failed comparison instead of passing for
  // an error.
  std::string message(const std::string& command, nlohmann::json payload = nlohmann::json::object()) {
    const auto answer = call(command, std::move(payload));
    if (answer.ok) return "(accepted) " + answer.json;
    const auto parsed = nlohmann::json::parse(answer.json);
    return parsed.is_object() ? parsed["message"].get<std::string>() : parsed.get<std::string>();
  }
};

// A runtime started on ephemeral ports; stopped at the end.
struct StartedRuntime {
  // Runs the start coroutine on the runner's threads and waits for it; get() rethrows whatever the
  // start threw, so a constructed object means the start has finished. The data folder and runner
  // are declared before the owner and so already exist when the body uses them.
  explicit StartedRuntime(std::shared_ptr<RuntimeOwner> started_owner) : owner(std::move(started_owner)) {
    asio::co_spawn(runner.executor(), start_runtime(data_root.path(), owner, RuntimeExecutors{runner.executor(), {}}),
                   asio::use_future)
        .get();
  }
  // Draining begins before the stop, and the stop is waited for here because the body runs while
  // the runner is still alive. The members go afterwards in reverse order, so the data folder is
  // the last to be removed.
  ~StartedRuntime() {
    owner->begin_drain();
    asio::co_spawn(runner.executor(), owner->stop(), asio::use_future).get();
  }
  test_support::TempDir data_root;
  test_support::IoRunner runner{3};
  std::shared_ptr<RuntimeOwner> owner;
};

TEST(OAuthCommands, ServedThroughTheDispatcherWithTheirStatesInputsAndAnswers) {
  Commands t;
  // Checked apart from the calls below, so a command dropped from the list is reported by its
  // name.
  const auto served = CommandDispatcher::served_commands();
  for (const char* name : {"oauth_client_list", "oauth_client_add", "oauth_client_preview", "oauth_client_remove",
                           "oauth_client_credential_generate", "oauth_client_preregistration_list",
                           "oauth_client_preregistration_disable", "oauth_client_callback_resolve", "oauth_grant_list",
                           "oauth_grant_revoke", "oauth_grant_revoke_source", "oauth_grant_revoke_all"}) {
    EXPECT_NE(std::find(served.begin(), served.end(), name), served.end()) << name;
  }
  // Nothing is managed yet, so each command answers with the state it lacks, and the two commands
  // name theirs differently: "state" here, "owner" for the callback.
  EXPECT_EQ(t.message("oauth_client_list"), unmanaged_state_text("state", "oauth_client_list"));
  EXPECT_EQ(t.message("oauth_client_callback_resolve"),
            unmanaged_state_text("owner", "oauth_client_callback_resolve"));

  // Port 0 lets the system pick a free port, so runs side by side do not collide.
  auto owner = RuntimeOwner::create(*parse_socket_address("127.0.0.1:0"));
  t.shell.manage(owner);
  EXPECT_EQ(t.message("oauth_client_list"), "OAuth 客户端注册表服务尚未就绪");
  EXPECT_EQ(t.message("oauth_grant_revoke_all"), "授权管理服务尚未就绪");
  EXPECT_EQ(t.message("oauth_client_preview", {{"input", {{"clientId", "https://c.example/m"}}}}),
            "OAuth 客户端注册表服务尚未就绪");
  // A missing or mistyped input is reported even though the services are not ready: the input is
  // read before readiness is looked at. The preview above, whose input is readable, gets as far as
  // the readiness answer.
  EXPECT_EQ(t.message("oauth_client_remove"),
            "invalid args `input` for command `oauth_client_remove`: command oauth_client_remove missing required key "
            "input");
  EXPECT_EQ(t.message("oauth_grant_list", {{"input", {{"sourceClientId", 7}}}}),
            "invalid args `input` for command `oauth_grant_list`: invalid type: integer `7`, expected a string");
  // A null input counts as none given for this command, so it reaches the readiness answer and not
  // an input error.
  EXPECT_EQ(t.message("oauth_grant_list", {{"input", nullptr}}), "授权管理服务尚未就绪");

  // The shell already manages this owner, so the commands find the started services without a
  // second manage().
  StartedRuntime runtime(owner);
  const auto listed = t.call("oauth_client_list");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(nlohmann::json::parse(listed.json)["clients"][0]["source"], "built_in");
  EXPECT_EQ(t.message("oauth_grant_list"), R"((accepted) {"grants":[]})");
  EXPECT_EQ(t.message("oauth_grant_revoke_all"), R"((accepted) {"revokedCount":0})");
  EXPECT_EQ(t.message("oauth_grant_revoke", {{"input", {{"grantId", "nope"}}}}), "未找到该授权记录");
  // The product's fetcher never reaches a private address.
  EXPECT_EQ(t.message("oauth_client_preview", {{"input", {{"clientId", "https://127.0.0.1:9/meta.json"}}}}),
            "无法获取或验证该客户端元数据文档");
  EXPECT_EQ(t.message("oauth_client_preview", {{"input", {{"clientId", "http://client.example/m"}}}}),
            "客户端标识必须是合法的 HTTPS 元数据文档地址");

  auto tokens = owner->with_fields([](const RuntimeOwner::Fields& f) { return f.token_manager; });
  auto issued = tokens->create_token(CreateClientTokenInput{"Remote", true});
  ASSERT_TRUE(issued.ok());
  const std::string source = issued->metadata.client_id;
  // Generating twice for one source replaces the secret but adds no second client: the secrets
  // differ, and the list below still holds one entry.
  const auto first = t.call("oauth_client_credential_generate", {{"input", {{"sourceClientId", source}}}});
  const auto second = t.call("oauth_client_credential_generate", {{"input", {{"sourceClientId", source}}}});
  ASSERT_TRUE(first.ok && second.ok) << first.json;
  EXPECT_NE(nlohmann::json::parse(first.json)["clientSecret"], nlohmann::json::parse(second.json)["clientSecret"]);
  const auto prereg = nlohmann::json::parse(t.call("oauth_client_preregistration_list").json);
  ASSERT_EQ(prereg["clients"].size(), 1u);
  EXPECT_EQ(prereg["clients"][0]["sourceClientId"], source);
  EXPECT_EQ(prereg["clients"][0]["hasCredential"], true);
  // An input with neither identifier is readable but refused by the command itself, hence the
  // plain message without "invalid args".
  EXPECT_EQ(t.message("oauth_client_credential_generate", {{"input", nlohmann::json::object()}}),
            "请只提供来源客户端或预注册客户端其中一个标识");
  const std::string client_id = prereg["clients"][0]["clientId"];
  EXPECT_EQ(t.message("oauth_client_preregistration_disable", {{"input", {{"clientId", client_id}, {"disabled", true}}}}),
            R"((accepted) {"clientId":")" + client_id + R"(","state":"disabled"})");
}

// No owner is managed here, so these refusals come from reading the input alone. As an array, the
// input must have exactly one element: lengths 0 and 2 are each refused with their own words, and
// length 1 passes.
TEST(TunnelCommands, InputsAreReadByTheRecordReaders) {
  Commands t;
  const std::vector<std::pair<std::pair<std::string, nlohmann::json>, std::string>> cases = {
      {{"tunnel_enable", nlohmann::json::object()},
       "invalid args `input` for command `tunnel_enable`: command tunnel_enable missing required key input"},
      {{"tunnel_enable", {{"input", nlohmann::json::array()}}},
       "invalid args `input` for command `tunnel_enable`: invalid length 0, expected struct TunnelEnableInput with 1 "
       "element"},
      {{"tunnel_enable", {{"input", {"quick", "named"}}}},
       "invalid args `input` for command `tunnel_enable`: invalid length 2, expected fewer elements in array"},
      {{"tunnel_enable", {{"input", {{"mode", "fast"}}}}},
       "invalid args `input` for command `tunnel_enable`: unknown variant `fast`, expected `quick` or `named`"},
      {{"tunnel_named_configure", {{"input", {{"hostname", "mcp.example.com"}}}}},
       "invalid args `input` for command `tunnel_named_configure`: missing field `credential`"},
      {{"tunnel_named_configure", {{"input", {{"hostname", 1}, {"credential", "c"}}}}},
       "invalid args `input` for command `tunnel_named_configure`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& [call, expected] : cases) EXPECT_EQ(t.message(call.first, call.second), expected);
  // A readable input goes on to the body: without a tunnel it answers the
  // component error.
  EXPECT_EQ(t.message("tunnel_enable", {{"input", {nullptr}}}), "隧道组件不可用");
}

// Creates a token at four stages with the tunnel already up: no digest set, digest set but no
// stored secret, matching secret, and altered secret. Only the third answer may carry the URL.
TEST(ClientTokenCommands, CarryTheTunnelUrlOnlyWithAVerifiedRemoteAccessSecret) {
  tunnel::testing::StandInClient client({"quick https://token-url.trycloudflare.com"});
  auto store = std::make_shared<platform::InMemoryCredentialStore>();
  tunnel::TunnelServiceOptions options;
  options.credentials = store;
  options.client_path = client.client_path();
  options.token_folder = client.token_folder();
  options.spawner = std::make_shared<tunnel::ProcessTunnelSpawner>(500ms);
  auto tunnel_service = tunnel::TunnelService::create(std::move(options));

  Commands t;
  auto owner = RuntimeOwner::create(*parse_socket_address("127.0.0.1:0"));
  owner->with_fields([&](RuntimeOwner::Fields& f) { f.tunnel = tunnel_service; });
  StartedRuntime runtime(owner);
  t.shell.manage(owner);
  t.shell.manage(owner->with_fields([](const RuntimeOwner::Fields& f) { return f.token_manager; }));
  ASSERT_TRUE(tunnel_service->enable(TunnelMode::Quick, true).ok());

  auto created = [&] {
    return nlohmann::json::parse(t.call("client_token_create", {{"input", {{"displayName", "Remote"}}}}).json);
  };
  EXPECT_FALSE(created().contains("tunnelUrl"));

  const std::string salt = "some salt";
  // The digest covers the label, the salt and the secret, fed in that order with nothing between
  // them. It has to agree with what the runtime computes from the stored secret; another order
  // would give another digest, and the URL expected below would not appear.
  Blake3Hasher hasher;
  hasher.update(std::string_view("ombrix-tunnel-secret-v1"));
  hasher.update(salt);
  hasher.update(std::string_view("remote secret"));
  const Blake3Digest digest = hasher.finalize();
  const auto database = owner->domain_db_path();
  ASSERT_TRUE(database);
  auto connection = domain::open_existing_connection(*database);
  ASSERT_TRUE(connection);
  // Written straight into the runtime's own database over a second connection. The digest goes in
  // as a hex blob literal and the salt is cast so that it is stored as bytes too. Generation 3
  // decides which credential slot is read: "secret-gen-3" below.
  ASSERT_TRUE(connection->exec("UPDATE runtime_settings SET tunnel_secret_digest = X'" + lower_hex(digest) +
                               "', tunnel_secret_salt = CAST('" + salt +
                               "' AS BLOB), tunnel_secret_version = 1, tunnel_secret_generation = 3"));
  EXPECT_FALSE(created().contains("tunnelUrl"));  // the slot is still empty
  ASSERT_TRUE(store->write(tunnel::kCredentialService, "secret-gen-3", "remote secret"));
  EXPECT_EQ(created()["tunnelUrl"], "https://token-url.trycloudflare.com");
  // One letter changes case, so the secret no longer matches the digest. The URL disappears on the
  // next call without a restart, which shows that the stored secret is checked again for each
  // token and not remembered from the earlier match.
  ASSERT_TRUE(store->write(tunnel::kCredentialService, "secret-gen-3", "remote secreT"));
  EXPECT_FALSE(created().contains("tunnelUrl"));
  tunnel_service->shutdown();
}

}  // namespace
}  // namespace ombrix::app
