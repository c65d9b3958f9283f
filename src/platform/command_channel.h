#pragma once
// The command socket: how front-end commands and events reach the headless
// shell. A Unix domain stream socket "command.sock" (mode 0600) in the
// runtime folder; only processes of the same user are served. Each line in
// either direction is one compact JSON object.
//
// From a client:
//   {"type":"invoke","id":N,"command":"name","payload":{...}}
//   {"type":"subscribe"}
//   {"type":"dialog_answer","dialogId":K,"path":"/abs"} | "paths":[...] |
//     "confirmed":bool | "cancelled":true
//   {"type":"second_instance","args":[...],"cwd":"..."}
//   {"type":"tray_click","item":"show-window"}
//   {"type":"window_close","label":"main"}
// To a client:
//   {"type":"result","id":N,"ok":true,"value":<result>}
//   {"type":"result","id":N,"ok":false,"error":<rejection>}
//   {"type":"event","event":"name","payload":<payload>}   (after subscribe)
//   {"type":"dialog","dialogId":K,"kind":"open_file"|"save_file"|"confirm",...}
//   {"type":"ack","request":"subscribe"|"second_instance"|"tray_click"|"window_close"}
//   {"type":"ack","request":"second_instance","exiting":true}   (the launch
//                                       was not taken: this instance ends)
//   {"type":"error","message":"..."}   (the connection stays usable, except
//                                       after a line over the length limit)

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "platform/dialogs.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace boost::asio {
class io_context;
}

namespace ombrix::platform {

inline constexpr std::size_t kMaxCommandLineBytes = 8 * 1024 * 1024;

// Who made a command call.
struct CallContext {
  // The front-end window the call counts as coming from.
  std::string window_label = kMainWindowLabel;
  // The connection that carried the call; 0 for calls made in-process.
  std::uint64_t connection_id = 0;
  // Dialogs shown to the caller; for a socket client they are forwarded to
  // it and answer cancelled once it has gone.
  std::shared_ptr<DialogService> dialogs;
};

class CommandHandler;

// The settled answer of a command call.
struct CommandAnswer {
  bool ok = false;
  // When ok, the result's JSON text; otherwise the rejection's JSON text.
  std::string json;
};

// Settles one command call. The first answer counts; later ones are ignored
// and return false. Any thread. A call whose responder is destroyed
// unanswered is rejected with "command NAME ended without an answer".
class CommandResponder {
 public:
  CommandResponder(CommandResponder&&) noexcept = default;
  CommandResponder& operator=(CommandResponder&&) noexcept = default;
  CommandResponder(const CommandResponder&) = delete;
  CommandResponder& operator=(const CommandResponder&) = delete;

  // `result_json` is the result's JSON text. Text that is not JSON turns
  // into the rejection "command NAME produced a result that is not JSON".
  bool resolve(std::string result_json);
  bool reject(const nlohmann::json& rejection);
  bool settled() const;

  struct Slot;

 private:
  friend void invoke_command(CommandHandler*, const std::string&, nlohmann::json, CallContext,
                             std::function<void(CommandAnswer)>);
  explicit CommandResponder(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

// The application's command dispatcher.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Takes one call; `payload` is a JSON object. Returns false when `command`
  // is none of the application's commands, leaving the call unanswered: the
  // channel then rejects it with "command NAME not found". Otherwise answers
  // through `responder`, now or later. Runs through the channel's CommandRunner,
  // whose thread may be blocked for as long as the call takes.
  virtual bool invoke(const std::string& command, nlohmann::json payload, CallContext context,
                      CommandResponder responder) = 0;
};

// Makes one call of `handler` on the calling thread, as the channel does for
// every socket call, and hands its answer to `on_answer` exactly once, on
// whichever thread settles it. An unknown command is rejected with "command
// NAME not found", an exception escaping the handler with "command NAME
// failed: WHAT", a missing handler with "no command handler is installed".
void invoke_command(CommandHandler* handler, const std::string& command, nlohmann::json payload,
                    CallContext context, std::function<void(CommandAnswer)> on_answer);

struct CommandChannelOptions {
  std::size_t max_line_bytes = kMaxCommandLineBytes;
  // Outgoing lines waiting for a slow reader; past either bound the
  // connection is dropped so it cannot hold the others back.
  std::size_t max_queued_lines = 1024;
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
};

// Runs a piece of work, later, on some thread of a pool for blocking work.
using CommandRunner = std::function<void(std::function<void()> work)>;

struct CommandChannelError {
  std::string message;
};

class CommandChannel {
 public:
  // Binds "command.sock" in the lock's runtime folder, replacing a socket
  // file left behind by a process that crashed (holding the lock proves no
  // live instance owns it), and starts serving on `io`. Command calls run
  // through `run_command`, which should hand them to a pool for blocking
  // work: bodies may wait there for a dialog that only `io` can answer.
  // `shell` must outlive the channel.
  static Result<std::unique_ptr<CommandChannel>, CommandChannelError> start(
      boost::asio::io_context& io, CommandRunner run_command, Shell& shell,
      const InstanceLock& lock, std::shared_ptr<CommandHandler> handler,
      CommandChannelOptions options = {});

  // Stops serving, closes every connection (pending calls' answers are
  // dropped, pending dialogs answer cancelled) and removes the socket file.
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Replaces the handler for calls that arrive from now on. Any thread.
  void set_handler(std::shared_ptr<CommandHandler> handler);
  const std::filesystem::path& socket_path() const;

  struct Core;

 private:
  explicit CommandChannel(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace ombrix::platform
