#pragma once
// The front-end command dispatcher: matches a command name exactly against
// the commands this build serves, takes the command's managed states and
// input in their declared order, runs the body in place or as a task, and
// answers the call exactly once. Commands of subsystems this build does not
// contain are unknown to it, so the channel refuses them as not found.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_call.h"
#include "app/process_threads.h"
#include "platform/command_channel.h"
#include "platform/shell.h"

namespace ombrix::app {

class CommandDispatcher final : public platform::CommandHandler {
 public:
  // `shell` holds the managed states; it and `pools`, where long work runs,
  // must outlive the dispatcher.
  CommandDispatcher(platform::Shell& shell, CommandPools& pools);
  // Waits for long work already started; dialogs still open then answer
  // their calls without it.
  ~CommandDispatcher() override;

  bool invoke(const std::string& command, nlohmann::json payload, platform::CallContext context,
              platform::CommandResponder responder) override;

  // Whether `command` is served by this build.
  static bool serves(std::string_view command);
  // Every command this build serves, in ascending byte order.
  static std::vector<std::string_view> served_commands();

  // Where log reads and export writes run, off the command pool, and the
  // work posted there that the dispatcher waits for as it goes.
  struct LongWork;

 private:
  platform::Shell& shell_;
  std::shared_ptr<LongWork> long_work_;
  LongRunner run_long_;
  LongRunner run_knowledge_;
};

}  // namespace ombrix::app
