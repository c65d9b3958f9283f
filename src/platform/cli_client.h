#pragma once
// The command-line side of the command socket (see command_channel.h):
// `ombrix invoke COMMAND [PAYLOAD] [--pick PATH]... [--save-as PATH] [--yes|--no]`
// and `ombrix events`, plus the blocking line client they share with the
// second-launch hand-over.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ombrix::platform {

inline constexpr int kCliExitOk = 0;
inline constexpr int kCliExitRejected = 1;
// Not running, unreachable, lost connection or a usage error.
inline constexpr int kCliExitUnavailable = 2;

inline constexpr std::string_view kInvokeUsage =
    "usage: ombrix invoke COMMAND [PAYLOAD] [--pick PATH]... [--save-as PATH] [--yes|--no]";

struct ClientError {
  enum class Kind { not_running, refused, io, timeout, too_long };
  Kind kind;
  std::string message;
};

// A blocking connection to the command socket, one JSON line at a time.
class CommandSocketClient {
 public:
  // Incoming lines longer than this are refused (results can be large).
  static constexpr std::size_t kMaxLineBytes = 256 * 1024 * 1024;

  // Connects to "command.sock" in `runtime_folder` once the folder passes
  // verify_runtime_folder, and only to a server of the same user.
  // Kind::not_running when there is no folder, no socket or no listener.
  static Result<CommandSocketClient, ClientError> connect(const std::filesystem::path& runtime_folder);

  CommandSocketClient(CommandSocketClient&& other) noexcept;
  CommandSocketClient& operator=(CommandSocketClient&& other) noexcept;
  CommandSocketClient(const CommandSocketClient&) = delete;
  CommandSocketClient& operator=(const CommandSocketClient&) = delete;
  ~CommandSocketClient();

  // Sends `line` and a line break.
  Status<ClientError> send_line(std::string_view line);
  // The next line without its line break, or nothing at the end of the
  // stream. Waits at most `timeout` when one is given (Kind::timeout).
  Result<std::optional<std::string>, ClientError> read_line(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  explicit CommandSocketClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

struct CliStreams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Whether questions may be asked on `in` (standard input is a terminal).
  bool interactive = false;
};

// Standard input, output and error; interactive when standard input is a
// terminal.
CliStreams standard_cli_streams();

// `ombrix invoke`: `args` are the words after "invoke". Prints the result
// JSON on `out` and returns 0, or the rejection JSON on `err` and returns 1;
// returns 2 when the application cannot be reached, the connection is lost
// or the arguments are wrong. Dialogs of the command are answered from the
// options, else asked on an interactive terminal, else cancelled.
int run_invoke_cli(const std::vector<std::string>& args, const CliStreams& io);

// `ombrix events`: prints each front-end event as one JSON line until the
// application closes the stream (returns 1) or the process is interrupted;
// 2 when the application cannot be reached.
int run_events_cli(const std::vector<std::string>& args, const CliStreams& io);

}  // namespace ombrix::platform
