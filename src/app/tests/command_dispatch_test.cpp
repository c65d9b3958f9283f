/*
 * Calls commands through the dispatcher inside the test process and pins the exact JSON they
 * answer with. A small fixture joins a shell, a runtime owner that is not started and the
 * dispatcher; a test first chooses which state the shell manages, then makes a call and blocks for
 * its answer. Since the owner stays unstarted, runtime commands answer from the starting state.
 * Two further tests cover the dispatcher's destruction on its own worker thread and the agreement
 * between the command table and the declared inputs.
 */
#include "app/command_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/command_table.h"
#include "app/desktop.h"
#include "app/runtime_owner.h"
#include "wire_records/command_inputs.h"

namespace ombrix::app {
namespace {

// The owner exists from the start, but commands find it only after a test passes it to
// `shell.manage`. Leaving that call out is how the unmanaged-state answer is produced.
struct Dispatch {
  platform::Shell shell{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  std::shared_ptr<RuntimeOwner> owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  CommandPools command_pools;
  std::shared_ptr<CommandDispatcher> dispatcher = std::make_shared<CommandDispatcher>(shell, command_pools);

  // `window` becomes the label of the calling window in the context; the default is the main one,
  // so only a test about window rules needs to pass it.
  platform::CommandAnswer call(const std::string& command, nlohmann::json payload = nlohmann::json::object(),
                               std::string window = "main") {
    std::promise<platform::CommandAnswer> answer;
    platform::CallContext context;
    context.window_label = std::move(window);
    platform::invoke_command(dispatcher.get(), command, std::move(payload), context,
                             [&](platform::CommandAnswer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }
};

TEST(CommandDispatch, NamesMatchExactly) {
  Dispatch d;
  d.shell.manage(d.owner);
  EXPECT_TRUE(d.call("runtime_status").ok);
  EXPECT_TRUE(d.call("log_list").ok);
  // Near misses in case, trailing space, hyphen and length: names are neither trimmed nor folded
  // nor matched by prefix. The empty name is echoed too, giving "command  not found" with two
  // spaces.
  for (const char* unknown : {"Runtime_status", "runtime_status ", "runtime-status", "runtime_statu",
                              "tunnel_secret_copy", "", "log_lis", "workbook_export"}) {
    auto answer = d.call(unknown);
    EXPECT_FALSE(answer.ok) << unknown;
    EXPECT_EQ(answer.json, nlohmann::json("command " + std::string(unknown) + " not found").dump()) << unknown;
  }
}

TEST(CommandDispatch, CommandsWithoutInputIgnoreTheArguments) {
  Dispatch d;
  d.shell.manage(d.owner);
  // A number would not decode as an input record, so success shows the payload is not read at all.
  auto answer = d.call("runtime_status", nlohmann::json{{"input", 42}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, R"({"state":"starting","aiConnectionEnabled":false,"bindAddress":"127.0.0.1:17688"})");
}

TEST(CommandDispatch, BodyFailuresRejectWithTheErrorRecordAndMissingStatesWithText) {
  Dispatch d;
  // No owner is managed yet, so the answer is a JSON string; once it is managed, the same command
  // rejects with a record.
  auto missing = d.call("runtime_pause");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, nlohmann::json(unmanaged_state_text("state", "runtime_pause")).dump());

  d.shell.manage(d.owner);
  auto refused = d.call("runtime_pause");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json,
            R"({"dataAffected":false,"errorCode":"RUNTIME_NOT_READY","message":"运行时当前状态不允许暂停","nextStep":"请等待运行时启动完成后重试"})");
}

TEST(CommandDispatch, DesktopExitOnlyFromTheMainWindow) {
  Dispatch d;
  d.shell.manage(std::make_shared<DesktopLifecycle>());
  auto refused = d.call("desktop_request_exit", nlohmann::json::object(), "second");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, R"("desktop exit is only available to the main window")");
  // The refusal has to come before any state changes, so a second window cannot leave an exit half
  // begun.
  EXPECT_FALSE(d.shell.try_state<DesktopLifecycle>()->exit_started.load());
}

// At exit the channel's last connection can go with a long call's answer,
// on the long-work thread that just answered it, taking the dispatcher with
// it: the dispatcher then waits for the other work, never for that call.
TEST(CommandDispatch, ADispatcherReleasedByItsOwnLongCallEnds) {
  Dispatch d;
  d.shell.manage(d.owner);
  std::promise<platform::CommandAnswer> answered;
  std::promise<void> released;
  struct LastOwner {
    std::shared_ptr<CommandDispatcher> dispatcher;
    std::promise<void>* released;
    // The reset comes first, so `released` is fulfilled only after the dispatcher's destructor has
    // returned. If that destructor blocks, the future stays unready.
    ~LastOwner() {
      dispatcher.reset();
      released->set_value();
    }
  };
  auto last = std::make_shared<LastOwner>(std::move(d.dispatcher), &released);
  // Taken before `last` moves into the callback below. From then on the callback holds the sole
  // owner, and this raw pointer is valid only until the callback is destroyed.
  CommandDispatcher* dispatcher = last->dispatcher.get();
  platform::invoke_command(dispatcher, "runtime_log_list", nlohmann::json::object(), platform::CallContext{},
                           [&answered, last = std::move(last)](platform::CommandAnswer a) mutable {
                             answered.set_value(std::move(a));
                           });
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Not ready without a started runtime: the body ran and answered.
  EXPECT_NE(answer.get().json.find("RUNTIME_NOT_READY"), std::string::npos);
  if (released.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The long-work thread waits on itself; the pools could never be joined.
    std::fputs("the dispatcher waited for the call that released it\n", stderr);
    // `_Exit` runs no destructors, so the stuck pools are not joined and the process ends with
    // status 1 instead of hanging.
    std::_Exit(1);
  }
}

// The table's rows read what `ombrix invoke COMMAND --help` says they read:
// the same commands, each with the same input form and record.
TEST(CommandDispatch, EveryRowReadsTheInputItsCommandDeclares) {
  const auto table = command_table();
  const auto declared = declared_command_inputs();
  // Must be an ASSERT: the loop indexes `declared` with the table's positions, so a shorter list
  // would be read out of range.
  ASSERT_EQ(table.size(), declared.size());
  EXPECT_EQ(table.size(), 82u);
  // The shape is optional. Calling it compares what the functions return, and two entries without
  // one compare equal as null.
  const auto shape = [](const CommandInputDeclaration& input) { return input.shape ? input.shape() : nullptr; };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CommandEntry& row = table[i];
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(row.name, declared[i].command);
    EXPECT_EQ(row.input.command, row.name);
    EXPECT_NE(row.handler, nullptr);
    EXPECT_EQ(row.input.form, declared[i].form);
    EXPECT_EQ(shape(row.input), shape(declared[i]));
  }
}

}  // namespace
}  // namespace ombrix::app
