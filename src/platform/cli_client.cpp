#include "platform/cli_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "core/json_parse.h"
#include "core/json_writer.h"
#include "platform/runtime_folder.h"

namespace ombrix::platform {
namespace {

constexpr std::uint64_t kInvokeId = 1;

ClientError client_error(ClientError::Kind kind, std::string message) {
  return ClientError{kind, std::move(message)};
}

std::string errno_text(int error) { return std::strerror(error); }

struct InvokeOptions {
  std::string command;
  nlohmann::json payload = nlohmann::json::object();
  std::vector<std::string> picks;
  std::optional<std::string> save_as;
  std::optional<bool> confirm;
};

// Reads the value of `--name VALUE` or `--name=VALUE` at args[index].
std::optional<std::string> option_value(const std::vector<std::string>& args, std::size_t& index,
                                        std::string_view name) {
  const std::string& word = args[index];
  if (word == name) {
    if (index + 1 >= args.size()) return std::nullopt;
    return args[++index];
  }
  return word.substr(name.size() + 1);
}

bool is_option(const std::string& word, std::string_view name) {
  return word == name || (word.size() > name.size() && word.compare(0, name.size(), name) == 0 &&
                          word[name.size()] == '=');
}

Result<InvokeOptions, std::string> parse_invoke_args(const std::vector<std::string>& args) {
  InvokeOptions options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (is_option(word, "--pick") || is_option(word, "--save-as")) {
      const bool pick = is_option(word, "--pick");
      auto value = option_value(args, i, pick ? "--pick" : "--save-as");
      if (!value || value->empty()) return make_err(word + " needs a path");
      if (pick) {
        options.picks.push_back(*value);
      } else {
        options.save_as = *value;
      }
    } else if (word == "--yes" || word == "--no") {
      const bool yes = word == "--yes";
      if (options.confirm && *options.confirm != yes) return make_err(std::string("--yes and --no exclude each other"));
      options.confirm = yes;
    } else if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      return make_err("unknown option " + word);
    } else {
      positional.push_back(word);
    }
  }
  if (positional.empty()) return make_err(std::string("missing COMMAND"));
  if (positional.size() > 2) return make_err("unexpected argument " + positional[2]);
  options.command = positional[0];
  if (positional.size() == 2) {
    auto payload = parse_json(positional[1]);
    if (!payload) return make_err("PAYLOAD is not valid JSON: " + payload.error().message);
    if (!payload->is_object()) return make_err(std::string("PAYLOAD must be a JSON object"));
    options.payload = std::move(*payload);
  }
  return options;
}

// A path typed or given here means the client's folder, not the server's.
std::string absolute_text(const std::string& path) {
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? path : absolute.string();
}

std::optional<std::string> ask_line(const CliStreams& io, std::string_view prompt) {
  io.err << prompt << std::flush;
  std::string line;
  if (!std::getline(io.in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool flag_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

void write_cancelled(JsonWriter& writer) { writer.member("cancelled", true); }

// The dialog_answer line for one dialog request of the running command.
std::string answer_dialog(const nlohmann::json& request, const InvokeOptions& options,
                          const CliStreams& io) {
  JsonWriter writer;
  writer.begin_object().member("type", "dialog_answer").key("dialogId").value(request.at("dialogId"));
  const std::string kind = text_member(request, "kind");
  const std::string title = text_member(request, "title");
  if (kind == "open_file") {
    const bool multiple = flag_member(request, "multiple");
    const bool directory = flag_member(request, "directory");
    std::vector<std::string> paths;
    if (!options.picks.empty()) {
      paths = options.picks;
    } else if (io.interactive) {
      const std::string what = directory ? "folder" : "file";
      if (multiple) {
        io.err << title << ": " << what << " paths to open, one per line; an empty line ends the list\n";
        while (auto line = ask_line(io, "> ")) {
          if (line->empty()) break;
          paths.push_back(*line);
        }
      } else if (auto line = ask_line(io, title + ": " + what + " to open (empty line cancels): ");
                 line && !line->empty()) {
        paths.push_back(*line);
      }
    }
    if (paths.empty()) {
      write_cancelled(writer);
    } else if (multiple) {
      writer.key("paths").begin_array();
      for (const auto& path : paths) writer.string(absolute_text(path));
      writer.end_array();
    } else {
      writer.member("path", absolute_text(paths.front()));
    }
  } else if (kind == "save_file") {
    std::optional<std::string> path = options.save_as;
    if (!path && io.interactive) {
      const std::string suggested = text_member(request, "fileName");
      path = ask_line(io, title + ": save as" + (suggested.empty() ? "" : " [" + suggested + "]") +
                              " (empty line cancels): ");
    }
    if (path && !path->empty()) {
      writer.member("path", absolute_text(*path));
    } else {
      write_cancelled(writer);
    }
  } else if (kind == "confirm") {
    std::optional<bool> confirmed = options.confirm;
    if (!confirmed && io.interactive) {
      io.err << title << '\n' << text_member(request, "message") << '\n';
      if (auto line = ask_line(io, "[y/N] ")) confirmed = (*line == "y" || *line == "Y" || *line == "yes");
    }
    if (confirmed) {
      writer.member("confirmed", *confirmed);
    } else {
      write_cancelled(writer);
    }
  } else {
    write_cancelled(writer);
  }
  writer.end_object();
  return writer.take();
}

// The result value's text exactly as the application wrote it: the server
// puts "value" last, so it is the rest of the line after a known prefix.
std::string raw_result_value(const std::string& line, const nlohmann::json& message) {
  const std::string prefix = "{\"type\":\"result\",\"id\":" + std::to_string(kInvokeId) +
                             ",\"ok\":true,\"value\":";
  if (line.size() > prefix.size() + 1 && line.compare(0, prefix.size(), prefix) == 0 && line.back() == '}') {
    return line.substr(prefix.size(), line.size() - prefix.size() - 1);
  }
  return to_json_text(message.at("value"));
}

int report_connect_failure(const ClientError& error, std::string_view program, const CliStreams& io) {
  if (error.kind == ClientError::Kind::not_running) {
    io.err << program << ": Ombrix Quarve is not running (" << error.message << ")\n";
  } else {
    io.err << program << ": cannot reach Ombrix Quarve: " << error.message << '\n';
  }
  return kCliExitUnavailable;
}

}  // namespace

Result<CommandSocketClient, ClientError> CommandSocketClient::connect(
    const std::filesystem::path& runtime_folder) {
  struct stat info {};
  if (::lstat(runtime_folder.c_str(), &info) != 0 && errno == ENOENT) {
    return make_err(client_error(ClientError::Kind::not_running,
                                 "no runtime folder " + runtime_folder.string()));
  }
  if (auto verified = verify_runtime_folder(runtime_folder); !verified) {
    return make_err(client_error(ClientError::Kind::refused, verified.error().message));
  }
  const std::filesystem::path path = runtime_folder / kCommandSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    return make_err(client_error(ClientError::Kind::io, "socket path too long: " + text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_err(client_error(ClientError::Kind::io, "socket: " + errno_text(errno)));
  CommandSocketClient client(fd);
  int connected = 0;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    const int error = errno;
    const auto kind = (error == ENOENT || error == ECONNREFUSED) ? ClientError::Kind::not_running
                                                                 : ClientError::Kind::io;
    return make_err(client_error(kind, "cannot connect to " + text + ": " + errno_text(error)));
  }
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.uid != ::geteuid()) {
    return make_err(client_error(ClientError::Kind::refused,
                                 "the process behind " + text + " belongs to another user"));
  }
  return client;
}

CommandSocketClient::CommandSocketClient(CommandSocketClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      scanned_(std::exchange(other.scanned_, 0)) {}

CommandSocketClient& CommandSocketClient::operator=(CommandSocketClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    scanned_ = std::exchange(other.scanned_, 0);
  }
  return *this;
}

CommandSocketClient::~CommandSocketClient() {
  if (fd_ >= 0) ::close(fd_);
}

Status<ClientError> CommandSocketClient::send_line(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL: a server that went away is an error here, not SIGPIPE.
    const ssize_t wrote = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return make_err(client_error(ClientError::Kind::io, "send: " + errno_text(errno)));
    }
    sent += static_cast<std::size_t>(wrote);
  }
  return Unit{};
}

Result<std::optional<std::string>, ClientError> CommandSocketClient::read_line(
    std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    const std::size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxLineBytes) {
      return make_err(client_error(ClientError::Kind::too_long, "a line from the application is too long"));
    }
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return make_err(client_error(ClientError::Kind::timeout, "no answer in time"));
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno != EINTR) {
        return make_err(client_error(ClientError::Kind::io, "poll: " + errno_text(errno)));
      }
      if (polled <= 0) continue;
    }
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The server closed with our bytes unread; what it sent is read by now.
      if (errno == ECONNRESET) return std::optional<std::string>();
      return make_err(client_error(ClientError::Kind::io, "recv: " + errno_text(errno)));
    }
    if (got == 0) return std::optional<std::string>();
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

CliStreams standard_cli_streams() {
  return CliStreams{std::cin, std::cout, std::cerr, ::isatty(STDIN_FILENO) == 1};
}

int run_invoke_cli(const std::vector<std::string>& args, const CliStreams& io) {
  auto options = parse_invoke_args(args);
  if (!options) {
    io.err << "ombrix invoke: " << options.error() << '\n' << kInvokeUsage << '\n';
    return kCliExitUnavailable;
  }
  auto client = CommandSocketClient::connect(runtime_folder_path());
  if (!client) return report_connect_failure(client.error(), "ombrix invoke", io);

  JsonWriter request;
  request.begin_object().member("type", "invoke").member("id", kInvokeId);
  request.member("command", options->command).key("payload").value(options->payload).end_object();
  if (auto sent = client->send_line(request.text()); !sent) {
    io.err << "ombrix invoke: " << sent.error().message << '\n';
    return kCliExitUnavailable;
  }
  for (;;) {
    auto line = client->read_line();
    if (!line || !*line) {
      io.err << "ombrix invoke: the connection to Ombrix Quarve ended before the answer came"
             << (line ? "" : " (" + line.error().message + ")") << '\n';
      return kCliExitUnavailable;
    }
    auto message = parse_json(**line);
    if (!message || !message->is_object()) continue;
    const std::string type = text_member(*message, "type");
    if (type == "result" && message->value("id", nlohmann::json()) == kInvokeId) {
      if (flag_member(*message, "ok")) {
        io.out << raw_result_value(**line, *message) << '\n' << std::flush;
        return kCliExitOk;
      }
      io.err << to_json_text(message->value("error", nlohmann::json())) << '\n';
      return kCliExitRejected;
    }
    if (type == "dialog" && message->contains("dialogId")) {
      if (auto sent = client->send_line(answer_dialog(*message, *options, io)); !sent) {
        io.err << "ombrix invoke: " << sent.error().message << '\n';
        return kCliExitUnavailable;
      }
    } else if (type == "error") {
      io.err << "ombrix invoke: the application refused the request: " << text_member(*message, "message")
             << '\n';
      return kCliExitUnavailable;
    }
  }
}

int run_events_cli(const std::vector<std::string>& args, const CliStreams& io) {
  if (!args.empty()) {
    io.err << "ombrix events: unexpected argument " << args.front() << "\nusage: ombrix events\n";
    return kCliExitUnavailable;
  }
  auto client = CommandSocketClient::connect(runtime_folder_path());
  if (!client) return report_connect_failure(client.error(), "ombrix events", io);
  if (auto sent = client->send_line(R"({"type":"subscribe"})"); !sent) {
    io.err << "ombrix events: " << sent.error().message << '\n';
    return kCliExitUnavailable;
  }
  for (;;) {
    auto line = client->read_line();
    if (!line || !*line) {
      io.err << "ombrix events: Ombrix Quarve closed the event stream\n";
      return kCliExitRejected;
    }
    auto message = parse_json(**line);
    if (!message || !message->is_object()) continue;
    const std::string type = text_member(*message, "type");
    if (type == "event") {
      io.out << **line << '\n' << std::flush;
      // Whoever read our output has gone (for example `| head`).
      if (!io.out) return kCliExitOk;
    } else if (type == "ack" && text_member(*message, "request") == "subscribe") {
      // From here on no event is missed; whoever started us may act now.
      io.err << "ombrix events: listening\n" << std::flush;
    } else if (type == "error") {
      io.err << "ombrix events: " << text_member(*message, "message") << '\n';
    }
  }
}

}  // namespace ombrix::platform
