// The command socket as a client reaches it: the input is written as it is
// to a fresh connection of a running command channel (so it may hold any
// number of lines, partial lines, CR LF endings and bytes of any kind), the
// client stops sending, and everything the channel answers is read until it
// closes the connection. Each answer must be one JSON object with a "type".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/json_parse.h"
#include "platform/command_channel.h"
#include "platform/runtime_folder.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace {

using namespace ombrix::platform;

// "echo" answers its payload, "fail" rejects with it, "later" answers from
// another thread after the call has returned; anything else is unknown.
class EchoHandler final : public CommandHandler {
 public:
  bool invoke(const std::string& command, nlohmann::json payload, CallContext,
              CommandResponder responder) override {
    if (command == "echo") return responder.resolve(payload.dump()), true;
    if (command == "fail") return responder.reject(payload), true;
    if (command == "later") {
      std::thread([payload = std::move(payload), responder = std::move(responder)]() mutable {
        responder.resolve(payload.dump());
      }).detach();
      return true;
    }
    return false;
  }
};

// One channel for the whole run, serving from its own threads. It is never
// torn down: the process ends with it.
struct Harness {
  std::filesystem::path runtime_dir;
  std::filesystem::path socket_path;
  std::unique_ptr<Shell> shell;
  std::optional<InstanceLock> lock;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool pool{2};
  std::unique_ptr<CommandChannel> channel;
  std::thread io_thread;

  Harness() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    runtime_dir = pattern;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    shell = std::make_unique<Shell>(ShellConfig{"Ombrix Quarve", true, [](std::string_view) {}});
    auto folder = ensure_runtime_folder(runtime_folder_path());
    if (!folder) std::abort();
    auto acquired = InstanceLock::acquire(*folder);
    if (!acquired) std::abort();
    lock.emplace(std::move(*acquired));
    auto started = CommandChannel::start(
        io, [this](std::function<void()> work) { boost::asio::post(pool, std::move(work)); }, *shell, *lock,
        std::make_shared<EchoHandler>());
    if (!started) std::abort();
    channel = std::move(*started);
    socket_path = channel->socket_path();
    io_thread = std::thread([this] { io.run(); });
    io_thread.detach();
  }
};

Harness& harness() {
  static Harness* const instance = [] {
    auto* made = new Harness();
    std::atexit([] { std::error_code ignored; std::filesystem::remove_all(harness().runtime_dir, ignored); });
    return made;
  }();
  return *instance;
}

int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    // The channel may drop the connection (a line over its limit); what it
    // said before that is still read below.
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::string read_to_end(int fd) {
  std::string received;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

void check_answers(std::string_view received) {
  while (!received.empty()) {
    const auto end = received.find('\n');
    // Every answer is a whole line.
    if (end == std::string_view::npos) __builtin_trap();
    auto parsed = ombrix::parse_json(received.substr(0, end));
    if (!parsed || !parsed->is_object() || !parsed->contains("type")) __builtin_trap();
    received.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = connect_to(harness().socket_path);
  write_all(fd, data, size);
  ::shutdown(fd, SHUT_WR);
  const std::string received = read_to_end(fd);
  ::close(fd);
  check_answers(received);
  return 0;
}
