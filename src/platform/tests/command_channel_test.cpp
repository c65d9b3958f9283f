/*
 * Runs a command channel over a Unix socket and checks what clients read back: one JSON message
 * per line, for answers, errors, events, acks and dialog questions. The socket tests give a
 * handler to start_channel(), send lines and read the replies in order, so a stray or missing line
 * shows up as a mismatch at the next read. A handler whose answer must come later parks its
 * CommandResponder in a promise, and the test takes it from the future. One test leaves out the
 * socket and calls invoke_command() directly.
 */
#include "platform/command_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>

#include "channel_test_support.h"

namespace ombrix::platform::testing {
namespace {

// Splices its arguments in unescaped: command must need no JSON escaping, and payload_json must
// already be JSON text. invoke_line(3, "Echo", "{}") gives
// {"type":"invoke","id":3,"command":"Echo","payload":{}}, with the id as a number and no line end.
std::string invoke_line(int id, std::string_view command, std::string_view payload_json) {
  return "{\"type\":\"invoke\",\"id\":" + std::to_string(id) + ",\"command\":\"" + std::string(command) +
         "\",\"payload\":" + std::string(payload_json) + "}";
}

using CommandChannelTest = ChannelFixture;

TEST_F(CommandChannelTest, InvokeAnswersResultsRejectionsAndUnknownCommands) {
  start_channel(echo_or_fail);
  CommandSocketClient client = connect();

  ASSERT_TRUE(client.send_line(invoke_line(1, "echo", R"({"input":{"workbookId":"w1"}})")));
  EXPECT_EQ(next_line(client),
            R"({"type":"result","id":1,"ok":true,"value":{"input":{"workbookId":"w1"}}})");

  ASSERT_TRUE(client.send_line(invoke_line(2, "fail", R"({"errorCode":"INVALID_ARGUMENT"})")));
  EXPECT_EQ(next_line(client),
            R"({"type":"result","id":2,"ok":false,"error":{"errorCode":"INVALID_ARGUMENT"}})");

  ASSERT_TRUE(client.send_line(invoke_line(3, "Echo", "{}")));
  EXPECT_EQ(next_line(client), R"({"type":"result","id":3,"ok":false,"error":"command Echo not found"})");

  // No payload counts as an empty argument object; a non-object is refused.
  ASSERT_TRUE(client.send_line(R"({"type":"invoke","id":4,"command":"echo"})"));
  EXPECT_EQ(next_line(client), R"({"type":"result","id":4,"ok":true,"value":{}})");
  ASSERT_TRUE(client.send_line(invoke_line(5, "echo", "[1]")));
  auto refused = next_message(client);
  EXPECT_EQ(refused["id"], 5);
  EXPECT_EQ(refused["ok"], false);
}

TEST_F(CommandChannelTest, AnswersAreKeptApartAndSettleOnce) {
  // Keeps the responder of "later" beyond its handler call, so that the test can answer it after a
  // younger request has been answered.
  std::promise<CommandResponder> parked;
  start_channel([&](const std::string& command, nlohmann::json, CallContext, CommandResponder responder) {
    if (command == "later") {
      parked.set_value(std::move(responder));
    } else if (command == "twice") {
      // The first answer wins: later calls, whether resolve() or reject(), return false and send
      // nothing. A second line for id 11 would be read where the answer to id 10 is expected
      // below.
      EXPECT_TRUE(responder.resolve("1"));
      EXPECT_FALSE(responder.resolve("2"));
      EXPECT_FALSE(responder.reject("late"));
    } else if (command == "pretty") {
      // Line breaks in a result must not break the line framing.
      responder.resolve("{\n  \"a\": [1,\n 2]\n}");
    } else if (command == "garbage") {
      responder.resolve("{not json");
    } else if (command == "dropped") {
      // Returns without answering: the channel answers for it.
    } else if (command == "throws") {
      // The responder goes away unanswered as the exception leaves the handler, yet the client
      // must get the exception's text and not the "ended without an answer" message.
      throw std::runtime_error("boom");
    }
    return true;
  });
  CommandSocketClient client = connect();
  ASSERT_TRUE(client.send_line(invoke_line(10, "later", "{}")));
  ASSERT_TRUE(client.send_line(invoke_line(11, "twice", "{}")));
  // Id 11 is answered while id 10 is still parked, so a client has to match answers by id, not by
  // the order of its requests.
  EXPECT_EQ(next_line(client), R"({"type":"result","id":11,"ok":true,"value":1})");
  auto later = parked.get_future();
  ASSERT_EQ(later.wait_for(2s), std::future_status::ready);
  CommandResponder responder = later.get();
  responder.resolve(R"({"done":true})");
  EXPECT_EQ(next_line(client), R"({"type":"result","id":10,"ok":true,"value":{"done":true}})");

  ASSERT_TRUE(client.send_line(invoke_line(12, "pretty", "{}")));
  // The result is parsed and written again in compact form, which removes the line breaks: the
  // four-line text comes back as {"a":[1,2]}.
  EXPECT_EQ(next_line(client), R"({"type":"result","id":12,"ok":true,"value":{"a":[1,2]}})");
  ASSERT_TRUE(client.send_line(invoke_line(13, "garbage", "{}")));
  EXPECT_EQ(next_line(client),
            R"({"type":"result","id":13,"ok":false,"error":"command garbage produced a result that is not JSON"})");
  ASSERT_TRUE(client.send_line(invoke_line(14, "dropped", "{}")));
  EXPECT_EQ(next_line(client),
            R"({"type":"result","id":14,"ok":false,"error":"command dropped ended without an answer"})");
  ASSERT_TRUE(client.send_line(invoke_line(15, "throws", "{}")));
  EXPECT_EQ(next_line(client), R"({"type":"result","id":15,"ok":false,"error":"command throws failed: boom"})");
}

// The answers are gathered in a plain vector without a lock and counted right after the calls, so
// this relies on invoke_command() having answered by the time it returns.
TEST(InvokeCommand, AnswersInProcessCallsTheWayTheSocketDoes) {
  std::vector<CommandAnswer> answers;
  auto collect = [&](CommandAnswer answer) { answers.push_back(std::move(answer)); };
  FunctionHandler handler(echo_or_fail);
  invoke_command(&handler, "echo", nlohmann::json{{"a", 1}}, CallContext{}, collect);
  invoke_command(&handler, "fail", "nope", CallContext{}, collect);
  invoke_command(&handler, "missing", nlohmann::json::object(), CallContext{}, collect);
  invoke_command(nullptr, "echo", nlohmann::json::object(), CallContext{}, collect);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].json, R"({"a":1})");
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].json, R"("nope")");
  EXPECT_EQ(answers[2].json, R"("command missing not found")");
  EXPECT_EQ(answers[3].json, R"("no command handler is installed")");
}

TEST_F(CommandChannelTest, MalformedLinesGetAnErrorAndTheConnectionStaysUsable) {
  start_channel(echo_or_fail);
  CommandSocketClient client = connect();
  // In turn: not JSON, JSON but no object, no type, an unknown type, an id that is a string, 200
  // nested arrays, and an answer to a dialog that was never asked. The nested line is well-formed
  // and 400 bytes long, so neither syntax nor length is what refuses it.
  const std::vector<std::string> bad_lines = {
      "{not json",
      "[1,2]",
      R"({"kind":"invoke"})",
      R"({"type":"reboot"})",
      R"({"type":"invoke","id":"7","command":"echo"})",
      std::string(200, '[') + std::string(200, ']'),
      R"({"type":"dialog_answer","dialogId":99,"cancelled":true})",
  };
  for (const auto& bad : bad_lines) {
    ASSERT_TRUE(client.send_line(bad));
    auto answer = next_message(client);
    EXPECT_EQ(answer["type"], "error") << bad;
    EXPECT_TRUE(answer["message"].is_string()) << bad;
  }
  // Were this line answered, the error would be read in place of the echo result below, and "ok"
  // would be missing from it.
  ASSERT_TRUE(client.send_line("\r"));  // blank lines are skipped
  ASSERT_TRUE(client.send_line(invoke_line(1, "echo", "{}")));
  EXPECT_EQ(next_message(client)["ok"], true);
}

TEST_F(CommandChannelTest, LineLengthLimitIsExact) {
  // The boundary with a small limit, so the test stays fast.
  CommandChannelOptions options;
  options.max_line_bytes = 4096;
  start_channel(echo_or_fail, options);
  const std::string head = R"({"type":"invoke","id":1,"command":"echo","payload":{"s":")";
  const std::string tail = "\"}}";
  // Pads the payload so that the whole line is exactly at the limit: head has 57 bytes and tail 3,
  // which leaves 4036 for the x's. The line end is not counted.
  const std::string at_limit = head + std::string(4096 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), 4096u);
  CommandSocketClient client = connect();
  ASSERT_TRUE(client.send_line(at_limit));
  EXPECT_EQ(next_message(client)["ok"], true);
  // The added space leaves the JSON valid, so at 4097 bytes only the length can cause the refusal.
  // Unlike a malformed line, an overlong one ends the connection after its error is sent.
  ASSERT_TRUE(client.send_line(at_limit + " "));
  EXPECT_EQ(next_message(client)["message"], "line longer than 4096 bytes");
  EXPECT_TRUE(closed_by_server(client));
  // Other clients are served as before.
  CommandSocketClient next = connect();
  ASSERT_TRUE(next.send_line(invoke_line(2, "echo", "{}")));
  EXPECT_EQ(next_message(next)["ok"], true);
}

// The constant plus one makes 8388609 spaces, while the expected message spells out the limit: 8 *
// 1024 * 1024 = 8388608. A change to kMaxCommandLineBytes needs the text changed too.
TEST_F(CommandChannelTest, DefaultLimitIsEightMebibytes) {
  start_channel(echo_or_fail);
  CommandSocketClient client = connect();
  ASSERT_TRUE(client.send_line(std::string(kMaxCommandLineBytes + 1, ' ')));
  auto refusal = next_message(client);
  EXPECT_EQ(refusal["type"], "error");
  EXPECT_EQ(refusal["message"], "line longer than 8388608 bytes");
  EXPECT_TRUE(closed_by_server(client));
}

TEST_F(CommandChannelTest, EventsReachEverySubscriberAndOnlySubscribers) {
  start_channel(echo_or_fail);
  CommandSocketClient first = connect();
  CommandSocketClient second = connect();
  CommandSocketClient bystander = connect();
  for (auto* client : {&first, &second}) {
    ASSERT_TRUE(client->send_line(R"({"type":"subscribe"})"));
    // The ack has to be read before anything is emitted: an event sent while the subscription is
    // still under way could miss this client.
    EXPECT_EQ(next_line(*client), R"({"type":"ack","request":"subscribe"})");
  }
  shell_->emit("brisko-document-content-updated", R"({"documentId":"d1","contentVersion":3})");
  shell_->emit("knowledge-model-prep-progress", "{\n\"preparation\": null}");
  for (auto* client : {&first, &second}) {
    EXPECT_EQ(next_line(*client),
              R"({"type":"event","event":"brisko-document-content-updated","payload":{"documentId":"d1","contentVersion":3}})");
    EXPECT_EQ(next_line(*client),
              R"({"type":"event","event":"knowledge-model-prep-progress","payload":{"preparation":null}})");
  }
  // The bystander's next line is the answer to its own request.
  ASSERT_TRUE(bystander.send_line(invoke_line(1, "echo", "{}")));
  EXPECT_EQ(next_message(bystander)["type"], "result");
}

TEST_F(CommandChannelTest, SlowSubscriberIsDroppedWithoutHoldingBackOthers) {
  CommandChannelOptions options;
  // Small enough to overrun quickly: 64 events of 16 KiB make 1 MiB, while eight queued lines hold
  // about 128 KiB, and the rest has to exceed what the socket's own buffers take in.
  options.max_queued_lines = 8;
  start_channel(echo_or_fail, options);
  CommandSocketClient slow = connect();
  CommandSocketClient fast = connect();
  for (auto* client : {&slow, &fast}) {
    ASSERT_TRUE(client->send_line(R"({"type":"subscribe"})"));
    next_line(*client);
  }
  // The fast subscriber reads each event before the next is sent, so only
  // the slow one, which reads nothing, falls behind.
  const std::string payload = "\"" + std::string(16 * 1024, 'p') + "\"";
  for (int i = 0; i < 64; ++i) {
    shell_->emit("tick", payload);
    auto line = fast.read_line(2s);
    ASSERT_TRUE(line && *line) << "event " << i;
  }
  EXPECT_TRUE(closed_by_server(slow));
}

TEST_F(CommandChannelTest, ClientLeavingMidCommandLosesOnlyItsAnswer) {
  std::promise<CommandResponder> parked;
  start_channel([&](const std::string& command, nlohmann::json payload, CallContext context,
                    CommandResponder responder) {
    if (command == "park") {
      parked.set_value(std::move(responder));
      return true;
    }
    return echo_or_fail(command, std::move(payload), std::move(context), std::move(responder));
  });
  {
    CommandSocketClient leaving = connect();
    // The client is destroyed at the end of this block, but the line it sent stays readable for
    // the server, so the command still runs.
    ASSERT_TRUE(leaving.send_line(invoke_line(1, "park", "{}")));
  }
  auto future = parked.get_future();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  CommandResponder responder = future.get();
  // True means that this was the command's first answer, not that someone received it: the client
  // has gone.
  EXPECT_TRUE(responder.resolve("true"));
  CommandSocketClient staying = connect();
  ASSERT_TRUE(staying.send_line(invoke_line(2, "echo", "{}")));
  EXPECT_EQ(next_message(staying)["id"], 2);
}

TEST_F(CommandChannelTest, ClientThatStopsSendingStillGetsItsAnswer) {
  start_channel(echo_or_fail);
  CommandSocketClient client = connect();
  ASSERT_TRUE(client.send_line(invoke_line(1, "echo", R"({"a":1})")));
  // Half-close: nothing more comes from the client, yet the answer is owed.
  // The descriptor is not reachable through the client, so shut down a
  // second connection made by hand.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder_ / kCommandSocketName).string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = invoke_line(7, "echo", "{}") + "\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char chunk[256];
  // An answer may come in pieces, so this reads until the server closes. The loop has no time
  // limit: it ends only because the server closes the connection once the owed answer is sent.
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  EXPECT_EQ(received, "{\"type\":\"result\",\"id\":7,\"ok\":true,\"value\":{}}\n");
  EXPECT_EQ(next_message(client)["id"], 1);
}

TEST_F(CommandChannelTest, DialogsAreForwardedToTheCallerAndCancelledWhenItLeaves) {
  std::promise<PickedPaths> orphaned;
  start_channel([&](const std::string& command, nlohmann::json, CallContext context, CommandResponder responder) {
    if (command == "import") {
      // Blocks the handler until the client answers, so the channel has to go on reading this
      // connection while the command runs; otherwise the dialog_answer line could not get through.
      PickedPaths picked = open_file_and_wait(
          *context.dialogs, OpenFileDialog{"导入 Word 文档", {{"Word", {"docx", "doc"}}}, false, false});
      auto saved = save_file_and_wait(*context.dialogs, SaveFileDialog{"另存为", {}, "a.docx"});
      Confirmation confirmed = confirm_and_wait(*context.dialogs, ConfirmDialog{"移除？", "确定吗"});
      nlohmann::json value = {{"picked", picked.empty() ? "" : picked.front().string()},
                              {"saved", saved ? saved->string() : ""},
                              {"confirmed", confirmed == Confirmation::yes}};
      responder.resolve(value.dump());
    } else if (command == "orphan") {
      // Answers first and asks afterwards: the dialog service in the context stays usable after
      // the command has been settled.
      responder.resolve("null");
      orphaned.set_value(open_file_and_wait(*context.dialogs, OpenFileDialog{"t", {}, true, false}));
    }
    return true;
  });
  CommandSocketClient client = connect();
  ASSERT_TRUE(client.send_line(invoke_line(1, "import", "{}")));
  EXPECT_EQ(next_line(client),
            R"({"type":"dialog","dialogId":1,"kind":"open_file","title":"导入 Word 文档","filters":[{"name":"Word","extensions":["docx","doc"]}],"multiple":false,"directory":false})");
  ASSERT_TRUE(client.send_line(R"({"type":"dialog_answer","dialogId":1,"path":"/home/u/a.docx"})"));
  EXPECT_EQ(next_line(client),
            R"({"type":"dialog","dialogId":2,"kind":"save_file","title":"另存为","filters":[],"fileName":"a.docx"})");
  // A relative save path is passed on, not taken for a cancel: the command
  // refuses it as an unusable destination.
  ASSERT_TRUE(client.send_line(R"({"type":"dialog_answer","dialogId":2,"path":"b.docx"})"));
  EXPECT_EQ(next_line(client), R"({"type":"dialog","dialogId":3,"kind":"confirm","title":"移除？","message":"确定吗"})");
  ASSERT_TRUE(client.send_line(R"({"type":"dialog_answer","dialogId":3,"confirmed":true})"));
  auto result = next_message(client);
  EXPECT_EQ(result["value"], (nlohmann::json{{"picked", "/home/u/a.docx"}, {"saved", "b.docx"}, {"confirmed", true}}));

  {
    CommandSocketClient leaving = connect();
    ASSERT_TRUE(leaving.send_line(invoke_line(2, "orphan", "{}")));
    EXPECT_EQ(next_message(leaving)["type"], "result");
    // Reading the question before leaving makes sure that the dialog is open when the connection
    // goes away.
    EXPECT_EQ(next_message(leaving)["kind"], "open_file");
  }
  auto future = orphaned.get_future();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  // An empty list is what a cancel gives as well, so the waiting command is released instead of
  // blocking for good.
  EXPECT_TRUE(future.get().empty());
}

TEST_F(CommandChannelTest, ShellRequestsTravelOverTheSocket) {
  start_channel(echo_or_fail);
  std::promise<std::string> clicked;
  ASSERT_TRUE(shell_->build_tray(TrayOptions{"Ombrix Quarve",
                                             {{"show-window", "显示窗口", true},
                                              {"hide-window", "隐藏窗口", true},
                                              {"exit-ombrix-os", "退出 Ombrix Quarve", true}},
                                             false,
                                             [&](Shell& shell, std::string_view id) {
                                               // The id is copied because the view may not outlive
                                               // the call, while the promise's value is read later.
                                               // A second click would make set_value() throw.
                                               clicked.set_value(std::string(id));
                                               shell.exit(0);
                                             },
                                             nullptr}));
  std::thread loop([&] { (void)shell_->run(nullptr); });
  CommandSocketClient client = connect();
  // If the handler were called for this unknown item, the promise would hold "no-such-item" and
  // the check of the id below would fail.
  ASSERT_TRUE(client.send_line(R"({"type":"tray_click","item":"no-such-item"})"));
  EXPECT_EQ(next_message(client)["type"], "error");
  ASSERT_TRUE(client.send_line(R"({"type":"tray_click","item":"hide-window"})"));
  EXPECT_EQ(next_line(client), R"({"type":"ack","request":"tray_click"})");
  auto future = clicked.get_future();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(future.get(), "hide-window");
  // The handler calls exit() as well, just after set_value(), and the test may get here before or
  // after that. join() returns once run() has.
  shell_->exit(0);
  loop.join();
}

TEST_F(CommandChannelTest, SocketIsPrivateAndReplacesOneLeftBehind) {
  // A socket file from a process that died without cleaning up.
  const auto path = folder_ / kCommandSocketName;
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // bind() creates the socket file and close() leaves it in place, which gives the state wanted
    // here: a path that exists with nobody listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_FALSE(CommandSocketClient::connect(folder_));
  start_channel(echo_or_fail);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  CommandSocketClient client = connect();
  ASSERT_TRUE(client.send_line(invoke_line(1, "echo", "{}")));
  EXPECT_EQ(next_message(client)["ok"], true);

  // Destroying the channel removes the file and closes the open connection. symlink_status() looks
  // at the path itself, so even a dangling link left there would count as existing.
  channel_.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_TRUE(closed_by_server(client));
}

TEST_F(CommandChannelTest, PeersOfAnotherUserAreTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start_channel(echo_or_fail);
  // Let the other user reach the socket; only the credential check remains.
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0711), 0);
  const auto path = folder_ / kCommandSocketName;
  // On Linux, connecting to a Unix socket needs write permission on its file, which the channel's
  // own mode of 0600 denies to other users.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Everything the child needs is prepared here: after fork() it may not
  // allocate, as other threads of this process might have held the heap.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  const char request[] = "{\"type\":\"invoke\",\"id\":1,\"command\":\"echo\"}\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit() on each path, so the parent's test state is not torn down and
  // reported a second time.
  if (child == 0) {
    // The group goes first: once setuid() has given up root, setgid() would no longer be allowed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The connect itself is expected to succeed, as the peer is turned away only after that; a
    // failure here is a failed setup, status 11.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    // End of file and a read error both count as being turned away; a single byte of answer gives
    // 12.
    char answer[64];
    ::_exit(::read(fd, answer, sizeof answer) <= 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: setup failed; 12: the foreign peer got an answer";
}

}  // namespace
}  // namespace ombrix::platform::testing
