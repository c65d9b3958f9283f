// The four client-token commands through the dispatcher, and the local
// "/mcp" behind the runtime gate once a token exists.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/command_dispatch.h"
#include "app/runtime_owner.h"
#include "app/runtime_start.h"
#include "mcp/tests/domain_db_fixture.h"
#include "mcp/tests/mcp_test_support.h"
#include "client_tokens/token_manager.h"
#include "test_support/io_runner.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

using client_tokens::TokenManager;

namespace asio = boost::asio;

// The dispatcher's initializer takes the shell and the pools, so both must be declared before it,
// and destruction in reverse order then ends the dispatcher first. The token manager is built here
// but not handed to the shell, which lets a test see the answers from before and after `manage`.
struct TokenCommands {
  platform::Shell shell{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  CommandPools command_pools;
  std::shared_ptr<CommandDispatcher> dispatcher = std::make_shared<CommandDispatcher>(shell, command_pools);
  mcp::testing::MigratedDomainDb db;
  std::shared_ptr<TokenManager> tokens =
      std::make_shared<TokenManager>(mcp::ClientCredentialSet::new_locked());

  // Turns the callback answer into a return value. The promise lives on this stack frame and is
  // captured by reference, so the function must block on the future until the callback has run. A
  // command that gave no answer would hang the test here.
  platform::CommandAnswer call(const std::string& command, nlohmann::json payload = nlohmann::json::object()) {
    std::promise<platform::CommandAnswer> answer;
    platform::invoke_command(dispatcher.get(), command, std::move(payload), platform::CallContext{},
                             [&](platform::CommandAnswer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }
};

TEST(ClientTokenCommands, CreateListRotateRevoke) {
  TokenCommands t;
  // Nothing is managed yet, so the reply is plain text. Wrapping it in a json value and dumping it
  // adds the quotes and escapes the wire form has.
  EXPECT_EQ(t.call("client_token_list").json,
            nlohmann::json(unmanaged_state_text("state", "client_token_list")).dump());
  t.shell.manage(t.tokens);
  // Managed but not started is a different case: the command is reached and rejects with an error
  // record (an object) instead of a JSON string.
  const auto not_ready = t.call("client_token_create", {{"input", {{"displayName", "A"}}}});
  EXPECT_FALSE(not_ready.ok);
  EXPECT_EQ(not_ready.json,
            R"({"dataAffected":false,"errorCode":"RUNTIME_NOT_READY","message":"Token 运行时尚未就绪","nextStep":"请等待运行时启动完成后重试"})");

  ASSERT_TRUE(t.tokens->start(t.db.open()).ok());
  const auto created = t.call("client_token_create", {{"input", {{"displayName", "Claude"}}}});
  ASSERT_TRUE(created.ok) << created.json;
  const auto issued = nlohmann::json::parse(created.json);
  const std::string client_id = issued["metadata"]["clientId"];
  const std::string token = issued["plaintextToken"];
  EXPECT_EQ(token.size(), 43u);
  EXPECT_FALSE(issued.contains("tunnelUrl"));
  // The plaintext resolves to its client id straight after creation, so the live credential set is
  // updated by the command itself, without another start.
  EXPECT_EQ(t.tokens->credentials().lookup(token), client_id);

  const auto listed = t.call("client_token_list");
  ASSERT_TRUE(listed.ok);
  // Searches the whole reply text rather than one key, so a plaintext token leaking under any
  // field name fails the test.
  EXPECT_EQ(listed.json.find(token), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(listed.json)["items"][0]["displayName"], "Claude");

  const auto rotated = t.call("client_token_rotate", {{"input", {{"clientId", client_id}}}});
  ASSERT_TRUE(rotated.ok);
  const std::string rotated_token = nlohmann::json::parse(rotated.json)["plaintextToken"];
  EXPECT_NE(rotated_token, token);
  // Rotation keeps the client id but must drop the old plaintext from the live set. A new token
  // alone would not prove that the old one stopped working.
  EXPECT_FALSE(t.tokens->credentials().lookup(token));

  const auto revoked = t.call("client_token_revoke", {{"input", {{"clientId", client_id}}}});
  ASSERT_TRUE(revoked.ok);
  EXPECT_EQ(nlohmann::json::parse(revoked.json)["metadata"]["state"], "revoked");
  // Revoking is not idempotent: the second call with the same id fails, and its message covers an
  // unknown id and a revoked one alike.
  const auto again = t.call("client_token_revoke", {{"input", {{"clientId", client_id}}}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(nlohmann::json::parse(again.json)["message"], "clientId 不存在或已撤销");

  // The input lacks its required field, so decoding it fails and the reply is a JSON string naming
  // the field, not an error record.
  const auto unreadable = t.call("client_token_create", {{"input", {{"generateOAuthCredential", true}}}});
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.json,
            R"("invalid args `input` for command `client_token_create`: missing field `displayName`")");
}

TEST(LocalMcpIngress, ATokenReachesTheEndpointOnlyWhileTheRuntimeIsReady) {
  // Declared before the runner and the owner so that the folder outlives both of them.
  test_support::TempDir data_root;
  test_support::IoRunner runner{3};
  auto owner = RuntimeOwner::create(*parse_socket_address("127.0.0.1:0"));
  // `use_future` makes this thread wait for the start to finish and rethrows what it threw. The
  // fields read below, such as the listen endpoint that is dereferenced unchecked, rely on that
  // wait.
  asio::co_spawn(runner.executor(), start_runtime(data_root.path(), owner, RuntimeExecutors{runner.executor(), {}}), asio::use_future).get();
  // The owner was given port 0, so the kernel picked a free one and the real number has to be read
  // back.
  const unsigned short port =
      owner->with_fields([](const RuntimeOwner::Fields& f) { return f.local_listen_endpoint->port(); });
  auto tokens = owner->with_fields([](const RuntimeOwner::Fields& f) { return f.token_manager; });
  auto issued = tokens->create_token(CreateClientTokenInput{"Test client", false});
  ASSERT_TRUE(issued.ok());
  const mcp::testing::HeaderChanges bearer{{"Authorization", "Bearer " + issued->plaintext_token}};
  const std::string initialize = mcp::testing::rpc("initialize", {{"protocolVersion", "2025-06-18"}});

  // Ready-locked: the gate answers before the token is looked at.
  const auto locked = mcp::testing::post_mcp(port, initialize, bearer);
  EXPECT_EQ(locked.status, 503);
  EXPECT_EQ(nlohmann::json::parse(locked.body)["error"]["errorCode"], "RUNTIME_NOT_READY");

  // Only the switch changes: the request and token that just got 503 now get 200.
  ASSERT_TRUE(owner->set_ai_connection_enabled(true).ok());
  const auto served = mcp::testing::post_mcp(port, initialize, bearer);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.json()["result"]["serverInfo"], (nlohmann::json{{"name", "OmbrixOS"}, {"version", "0.1.9"}}));
  EXPECT_EQ(mcp::testing::post_mcp(port, mcp::testing::rpc("tools/list"), bearer).json()["result"]["tools"],
            nlohmann::json::array());
  // With the gate open an unknown token gets 401, which separates a credential refusal from the
  // 503 of a closed gate.
  EXPECT_EQ(mcp::testing::post_mcp(port, initialize, {{"Authorization", "Bearer nope"}}).status, 401);

  // Pausing closes the gate again, even for a token that was served a moment ago.
  ASSERT_TRUE(owner->pause().ok());
  EXPECT_EQ(mcp::testing::post_mcp(port, initialize, bearer).status, 503);

  // Draining begins before the stop, and the stop is awaited while the runner still exists,
  // because its coroutine runs on that executor.
  owner->begin_drain();
  asio::co_spawn(runner.executor(), owner->stop(), asio::use_future).get();
}

}  // namespace
}  // namespace ombrix::app
