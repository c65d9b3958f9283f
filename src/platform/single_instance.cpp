#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "core/json_parse.h"
#include "core/json_writer.h"
#include "platform/cli_client.h"
#include "platform/runtime_folder.h"

namespace ombrix::platform {

Result<InstanceLock, SingleInstanceError> InstanceLock::acquire(
    const std::filesystem::path& runtime_folder) {
  const std::filesystem::path path = runtime_folder / kInstanceLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return make_err(SingleInstanceError{SingleInstanceError::Kind::io,
                                        "cannot open " + path.string() + ": " + std::strerror(errno)});
  }
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return make_err(SingleInstanceError{SingleInstanceError::Kind::held_elsewhere,
                                          "another Ombrix Quarve is running for this user"});
    }
    return make_err(SingleInstanceError{SingleInstanceError::Kind::io,
                                        "cannot lock " + path.string() + ": " + std::strerror(error)});
  }
  return InstanceLock(fd, runtime_folder);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status<SingleInstanceError> hand_over_to_running_instance(const std::filesystem::path& runtime_folder,
                                                          const std::vector<std::string>& args,
                                                          const std::string& cwd,
                                                          std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  auto failure = [](SingleInstanceError::Kind kind, std::string message) {
    return make_err(SingleInstanceError{kind, "cannot hand this launch over: " + std::move(message)});
  };
  auto connected = CommandSocketClient::connect(runtime_folder);
  if (!connected) {
    const auto kind = connected.error().kind == ClientError::Kind::not_running ? SingleInstanceError::Kind::not_running
                                                                               : SingleInstanceError::Kind::io;
    return failure(kind, connected.error().message);
  }
  CommandSocketClient client = std::move(*connected);
  const auto deadline = Clock::now() + wait;

  JsonWriter request;
  request.begin_object().member("type", "second_instance").key("args").begin_array();
  for (const auto& arg : args) request.string(arg);
  request.end_array().member("cwd", cwd).end_object();
  if (auto sent = client.send_line(request.text()); !sent) {
    return failure(SingleInstanceError::Kind::exiting, sent.error().message);
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto line = client.read_line(std::max(left, std::chrono::milliseconds(1)));
    if (!line) return failure(SingleInstanceError::Kind::no_answer, line.error().message);
    if (!*line) return failure(SingleInstanceError::Kind::exiting, "the running instance hung up");
    auto message = parse_json(**line);
    if (!message || !message->is_object()) continue;
    const auto type = message->value("type", std::string());
    if (type == "ack" && message->value("request", std::string()) == "second_instance") {
      if (message->value("exiting", false)) return failure(SingleInstanceError::Kind::exiting, "it is exiting");
      return Unit{};
    }
    if (type == "error") {
      return failure(SingleInstanceError::Kind::io, message->value("message", std::string()));
    }
  }
}

Result<Launch, SingleInstanceError> launch_or_hand_over(const std::filesystem::path& runtime_folder,
                                                        const std::vector<std::string>& args, const std::string& cwd,
                                                        const std::function<void(bool exiting)>& on_waiting,
                                                        LaunchWaits waits) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const auto deadline = started + waits.settle;
  bool exiting = false;
  bool told = false;
  auto tell = [&](bool said_exiting) {
    if (told) return;
    told = true;
    if (on_waiting) on_waiting(said_exiting);
  };
  std::optional<SingleInstanceError> last;
  for (;;) {
    auto acquired = InstanceLock::acquire(runtime_folder);
    if (acquired) return Launch{std::move(acquired).value()};
    if (acquired.error().kind != SingleInstanceError::Kind::held_elsewhere) return make_err(acquired.error());
    // Once the instance said it ends, only its lock is waited for: a socket
    // it still has would tell the same again.
    if (!exiting) {
      auto handed = hand_over_to_running_instance(runtime_folder, args, cwd, waits.answer);
      if (handed) return Launch{};
      const auto kind = handed.error().kind;
      if (kind == SingleInstanceError::Kind::exiting) {
        exiting = true;
        tell(true);
      } else if (kind != SingleInstanceError::Kind::not_running) {
        return make_err(handed.error());
      } else if (Clock::now() - started >= std::chrono::seconds(1)) {
        tell(false);
      }
      last = handed.error();
    }
    if (Clock::now() >= deadline) {
      const auto seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waits.settle).count());
      if (exiting) {
        return make_err(SingleInstanceError{SingleInstanceError::Kind::exiting,
                                            "the running Ombrix Quarve is still exiting after " + seconds + " s"});
      }
      return make_err(SingleInstanceError{SingleInstanceError::Kind::no_answer,
                                          last ? last->message + " (for " + seconds + " s)" : "no answer"});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ombrix::platform
