/*
 * Serves local clients over a Unix stream socket, trading one JSON object per line in both
 * directions. CommandChannel::start binds the socket and spawns the accept loop, which wraps a
 * client of the same user in a Connection with its own strand. An invoke travels from the
 * Connection through Core::dispatch and the runner to invoke_command, and its answer comes back
 * through deliver_result, which posts onto that strand. Shell events take the other way, through
 * Core::broadcast to the subscribed connections. The mutex in Core guards what the connections
 * share, while the state of a single connection needs no lock because its strand guards it.
 * Connections own Core and Core refers to them weakly, so stop() has to close them explicitly.
 */
#include "platform/command_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/json_parse.h"
#include "core/json_writer.h"
#include "platform/runtime_folder.h"

namespace ombrix::platform {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;
using Line = std::shared_ptr<const std::string>;

namespace {

// Makes a co_await hand back its error code as a value in a tuple, so the loops below can branch
// on it instead of catching exceptions.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The line is immutable and shared, so one broadcast uses a single buffer for all its subscribers.
// The text must hold no line break of its own, since the one added here is what ends the message.
Line make_line(std::string text) {
  text.push_back('\n');
  return std::make_shared<const std::string>(std::move(text));
}

// Used when there is no request id to answer to; failures of an invoke with a usable id go through
// rejection_line() instead.
std::string error_line(std::string_view message) {
  JsonWriter writer;
  writer.begin_object().member("type", "error").member("message", message).end_object();
  return writer.take();
}

std::string ack_line(std::string_view request) {
  JsonWriter writer;
  writer.begin_object().member("type", "ack").member("request", request).end_object();
  return writer.take();
}

// value_json is inserted unchecked, so it must already be valid JSON on one line.
// CommandResponder::resolve() sees to that with single_line_json(). For id 7 and value [1] the
// line carries type "result", id 7, ok true and value [1].
std::string result_line(const nlohmann::json& id, std::string_view value_json) {
  JsonWriter writer;
  writer.begin_object().member("type", "result").key("id").value(id).member("ok", true);
  writer.key("value").raw(value_json).end_object();
  return writer.take();
}

// As in result_line(), the raw part must be finished JSON: a plain message has to pass through
// to_json_text() first, which adds the quotes and escapes.
std::string rejection_line(const nlohmann::json& id, std::string_view rejection_json) {
  JsonWriter writer;
  writer.begin_object().member("type", "result").key("id").value(id).member("ok", false);
  writer.key("error").raw(rejection_json).end_object();
  return writer.take();
}

// Valid JSON text as one line, or nothing when it is not JSON. Text from our
// writers is passed through; text holding a line break (only possible as
// white space between tokens) is parsed and written again, so it can never
// break the framing.
std::optional<std::string> single_line_json(std::string text) {
  // The check builds nothing and keeps no stack, so even deep or huge text
  // is checked safely; a NUL byte anywhere makes it not JSON.
  if (!is_json_text(text)) return std::nullopt;
  // JSON strings cannot hold a raw line break, so this search finds only breaks between tokens.
  // Text without one is returned unchanged, which spares the parse.
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  return to_json_text(*parsed);
}

// Asks the kernel who is at the other end, so the client cannot claim another identity. When the
// credentials cannot be read the answer is false, and the client is turned away.
bool same_user(int fd) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

void write_filters(JsonWriter& writer, const std::vector<FileFilter>& filters) {
  writer.key("filters").begin_array();
  for (const auto& filter : filters) {
    writer.begin_object().member("name", filter.name).key("extensions").begin_array();
    for (const auto& extension : filter.extensions) writer.string(extension);
    writer.end_array().end_object();
  }
  writer.end_array();
}

using DialogRequest = std::variant<OpenFileDialog, SaveFileDialog, ConfirmDialog>;

// The dialogId is what ties the client's later dialog_answer to the waiting callback, so it must
// be the key under which start_dialog() stores that callback.
std::string dialog_line(std::uint64_t dialog_id, const DialogRequest& request) {
  JsonWriter writer;
  writer.begin_object().member("type", "dialog").member("dialogId", dialog_id);
  if (const auto* open = std::get_if<OpenFileDialog>(&request)) {
    writer.member("kind", "open_file").member("title", open->title);
    write_filters(writer, open->filters);
    writer.member("multiple", open->multiple).member("directory", open->directory);
  } else if (const auto* save = std::get_if<SaveFileDialog>(&request)) {
    writer.member("kind", "save_file").member("title", save->title);
    write_filters(writer, save->filters);
    writer.member("fileName", save->file_name);
  } else {
    // This branch takes whatever is neither of the two above. A further alternative in
    // DialogRequest needs its own branch, as std::get would throw on it here.
    const auto& confirm = std::get<ConfirmDialog>(request);
    writer.member("kind", "confirm").member("title", confirm.title).member("message", confirm.message);
  }
  writer.end_object();
  return writer.take();
}

// Returns a listening, non-blocking descriptor that the caller then owns. On failure the
// descriptor is closed here and the error names the step that went wrong.
Result<int, CommandChannelError> bind_socket(const std::filesystem::path& path) {
  auto failure = [&](std::string what) {
    return make_err(CommandChannelError{"command socket " + path.string() + ": " + what});
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The array must also hold the closing NUL, so a path exactly as long as sun_path is refused as
  // well. On Linux, with 108 bytes, the longest path that fits has 107.
  if (text.size() >= sizeof address.sun_path) return failure("path is too long for a socket");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure(std::string("socket: ") + std::strerror(errno));
  // Only a process holding the instance lock gets here, so whatever sits at
  // the path was left by one that ended without cleaning up.
  if (::unlink(text.c_str()) != 0 && errno != ENOENT) {
    // Saved first, because close() may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd);
    return failure(std::string("cannot remove the old socket: ") + std::strerror(error));
  }
  auto fail_with_errno = [&](const char* step) {
    const int error = errno;
    ::close(fd);
    return failure(std::string(step) + ": " + std::strerror(error));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail_with_errno("bind");
  }
  // Nobody can connect before listen(), so tightening the mode here leaves no
  // window with a wider one.
  if (::chmod(text.c_str(), 0600) != 0) return fail_with_errno("chmod");
  if (::listen(fd, SOMAXCONN) != 0) return fail_with_errno("listen");
  return fd;
}

// Declared ahead because Core keeps weak pointers to connections, while the body of Connection
// needs the complete Core.
class Connection;

}  // namespace

// The shared state behind a CommandResponder. It passes on one answer at most, and its destructor
// supplies a rejection when none was given, so a handler that drops its responder does not leave
// the client waiting.
struct CommandResponder::Slot {
  std::string command;
  std::function<void(CommandAnswer)> on_answer;
  std::atomic<bool> answered{false};

  bool settle(CommandAnswer answer) {
    // The exchange is atomic, so when two threads answer at once only the one that still reads
    // false goes on to call on_answer; the other gets false back.
    if (answered.exchange(true)) return false;
    on_answer(std::move(answer));
    return true;
  }
  bool reject(const nlohmann::json& rejection) { return settle(CommandAnswer{false, to_json_text(rejection)}); }

  // Runs on whichever thread lets go of the last reference, so on_answer must be callable from
  // there.
  ~Slot() {
    if (!answered.load()) reject("command " + command + " ended without an answer");
  }
};

// Returns whether this call settled the command, not whether the result was good: text that is not
// JSON settles it with a rejection and still returns true. The early check only saves work on a
// late answer; the exchange in settle() decides.
bool CommandResponder::resolve(std::string result_json) {
  if (!slot_ || slot_->answered.load()) return false;
  auto text = single_line_json(std::move(result_json));
  if (!text) return slot_->reject("command " + slot_->command + " produced a result that is not JSON");
  return slot_->settle(CommandAnswer{true, std::move(*text)});
}

bool CommandResponder::reject(const nlohmann::json& rejection) {
  return slot_ && slot_->reject(rejection);
}

// A responder without a slot counts as settled, which matches resolve() and reject() returning
// false for it.
bool CommandResponder::settled() const { return !slot_ || slot_->answered.load(); }

// Runs one command and sees to it that on_answer gets an answer in the end: from the handler's
// responder, from one of the rejections here, or from ~Slot. The handler may keep the responder
// and answer after this function has returned.
void invoke_command(CommandHandler* handler, const std::string& command, nlohmann::json payload,
                    CallContext context, std::function<void(CommandAnswer)> on_answer) {
  auto slot = std::make_shared<CommandResponder::Slot>();
  slot->command = command;
  slot->on_answer = std::move(on_answer);
  if (!handler) {
    slot->reject("no command handler is installed");
    return;
  }
  bool handled = false;
  try {
    handled = handler->invoke(command, std::move(payload), std::move(context), CommandResponder(slot));
  } catch (const std::exception& failure) {
    // The dispatcher's own edge: a throwing command must not take the
    // worker thread, or the process, down with it.
    slot->reject("command " + command + " failed: " + failure.what());
    return;
  }
  // Holding the slot until here lets an unknown command be told apart from
  // a known one whose responder was dropped.
  if (!handled) slot->reject("command " + command + " not found");
}

// State that outlives the CommandChannel object for as long as the accept loop or a connection
// still holds it. The io_context and the Shell are held by reference, so both must live longer
// than the last of those holders.
struct CommandChannel::Core : std::enable_shared_from_this<CommandChannel::Core> {
  Core(asio::io_context& io_context, CommandRunner runner, Shell& owner_shell,
       CommandChannelOptions channel_options, std::filesystem::path path)
      : io(io_context),
        run_command(std::move(runner)),
        shell(owner_shell),
        options(channel_options),
        socket_path(std::move(path)),
        accept_strand(asio::make_strand(io_context)),
        acceptor(accept_strand) {}

  static asio::awaitable<void> accept_loop(std::shared_ptr<Core> self);
  void add_connection(stream_protocol::socket socket);
  void forget(std::uint64_t connection_id);
  void unsubscribe(std::uint64_t connection_id);
  void subscribe(std::uint64_t connection_id, const std::shared_ptr<Connection>& connection);
  void broadcast(std::string_view event, std::string_view payload_json);
  void dispatch(std::string command, nlohmann::json payload, CallContext context,
                std::function<void(CommandAnswer)> on_answer);
  void stop();

  asio::io_context& io;
  CommandRunner run_command;
  Shell& shell;
  const CommandChannelOptions options;
  const std::filesystem::path socket_path;
  // Must be declared before the acceptor, which is constructed from it. The acceptor is closed on
  // this strand too, so closing never runs alongside the accept loop.
  Strand accept_strand;
  stream_protocol::acceptor acceptor;
  // Set once in CommandChannel::start() and handed back to the shell in stop().
  std::uint64_t listener_id = 0;

  // Guards the members declared below it. It is not recursive, and forget(), subscribe() and
  // unsubscribe() take it themselves, so none of them may be called with it held.
  std::mutex mutex;
  bool stopped = false;
  std::shared_ptr<CommandHandler> handler;
  std::uint64_t next_connection_id = 1;
  // Weak, because a connection holds Core strongly and a strong pointer here would keep both alive
  // in a cycle.
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> subscribers;
};

namespace {

// One client. Everything below runs on the connection's strand, except
// send(), close() and start_dialog(), which post onto it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<CommandChannel::Core> core, stream_protocol::socket socket,
             std::uint64_t id, Strand strand)
      : core_(std::move(core)), strand_(std::move(strand)), socket_(std::move(socket)), id_(id) {}
  // Whoever still waits on a dialog must not wait forever.
  ~Connection() { cancel_dialogs(); }

  void start();
  void send(Line line);
  void close();
  void deliver_result(std::string line);
  void start_dialog(DialogRequest request, std::function<void(const nlohmann::json*)> on_answer);

 private:
  // Each pending dialog's answer callback; called once with the client's
  // answer object, or with null for cancelled.
  using DialogCallback = std::function<void(const nlohmann::json*)>;

  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);
  asio::awaitable<void> read_lines();
  void handle_line(std::string_view text);
  void handle_invoke(const nlohmann::json& message);
  void handle_dialog_answer(const nlohmann::json& message);
  void handle_second_instance(const nlohmann::json& message);
  void enqueue(Line line);
  void write_next();
  void finish_if_idle();
  void cancel_dialogs();
  void shutdown_now();

  std::shared_ptr<CommandChannel::Core> core_;
  Strand strand_;
  stream_protocol::socket socket_;
  const std::uint64_t id_;
  // Handed to each call through its CallContext. It refers back to this connection weakly, so
  // storing it here makes no cycle.
  std::shared_ptr<DialogService> dialogs_;
  std::string input_;
  // While writing_ is true the front entry is the line being sent; it leaves the queue only once
  // the write has finished.
  std::deque<Line> output_;
  // Sum of the sizes of the lines in output_, line breaks included. It must change together with
  // the queue, because enqueue() compares it with the byte limit.
  std::size_t output_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool reading_done_ = false;
  // Set after an overlong line: the connection then ends once the queue is empty, without waiting
  // for calls still running.
  bool close_after_flush_ = false;
  // Invokes dispatched but not yet answered. Changed only on the strand, and it keeps a client
  // that has stopped sending connected until it reaches zero.
  std::size_t calls_in_flight_ = 0;
  std::uint64_t next_dialog_id_ = 1;
  std::map<std::uint64_t, DialogCallback> dialogs_pending_;
};

// Dialogs of a command call, shown by the client that made it.
class ForwardedDialogs final : public DialogService {
 public:
  explicit ForwardedDialogs(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}

  void open_file(OpenFileDialog dialog, std::function<void(PickedPaths)> done) override {
    const bool multiple = dialog.multiple;
    ask(std::move(dialog), [done = std::move(done), multiple](const nlohmann::json* answer) {
      // A cancelled dialog and an unusable answer both reach the caller as an empty list.
      done(answer ? open_answer(*answer, multiple) : PickedPaths{});
    });
  }

  void save_file(SaveFileDialog dialog,
                 std::function<void(std::optional<std::filesystem::path>)> done) override {
    ask(std::move(dialog), [done = std::move(done)](const nlohmann::json* answer) {
      // A save answer goes on as given: a relative path names no place this
      // process can resolve, and the caller refuses it as an unusable
      // destination rather than taking it for a cancel.
      std::optional<std::filesystem::path> path;
      if (answer) {
        auto given = answer->find("path");
        if (given != answer->end() && given->is_string()) path = std::filesystem::path(given->get<std::string>());
      }
      done(std::move(path));
    });
  }

  void confirm(ConfirmDialog dialog, std::function<void(Confirmation)> done) override {
    ask(std::move(dialog), [done = std::move(done)](const nlohmann::json* answer) {
      // Stays cancelled unless the answer holds a real boolean, so a missing or mistyped
      // "confirmed" is not taken for a yes or a no.
      Confirmation value = Confirmation::cancelled;
      if (answer) {
        auto confirmed = answer->find("confirmed");
        if (confirmed != answer->end() && confirmed->is_boolean()) {
          value = confirmed->get<bool>() ? Confirmation::yes : Confirmation::no;
        }
      }
      done(value);
    });
  }

 private:
  // Absolute paths only: a relative one would be read against this
  // process's folder, not the client's.
  static PickedPaths open_answer(const nlohmann::json& answer, bool multiple) {
    PickedPaths paths;
    auto take = [&](const nlohmann::json& value) {
      if (!value.is_string()) return false;
      std::filesystem::path path(value.get<std::string>());
      if (!path.is_absolute()) return false;
      paths.push_back(std::move(path));
      return true;
    };
    if (auto many = answer.find("paths"); many != answer.end() && many->is_array()) {
      for (const auto& item : *many) {
        if (!take(item)) return {};
      }
    } else if (auto one = answer.find("path"); one != answer.end()) {
      if (!take(*one)) return {};
    }
    if (!multiple && paths.size() > 1) paths.resize(1);
    return paths;
  }

  // When the connection is already gone the callback runs at once on the calling thread, with null
  // for cancelled.
  void ask(DialogRequest request, std::function<void(const nlohmann::json*)> on_answer) {
    auto connection = connection_.lock();
    if (!connection) return on_answer(nullptr);
    connection->start_dialog(std::move(request), std::move(on_answer));
  }

  std::weak_ptr<Connection> connection_;
};

// Separate from the constructor because weak_from_this() and shared_from_this() work only once a
// shared_ptr owns the object.
void Connection::start() {
  dialogs_ = std::make_shared<ForwardedDialogs>(weak_from_this());
  asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
}

// Callable from any thread. It posts even when already on the strand, so the line is queued after
// the handler now running has finished.
void Connection::send(Line line) {
  asio::post(strand_, [self = shared_from_this(), line = std::move(line)]() mutable {
    self->enqueue(std::move(line));
  });
}

void Connection::close() {
  asio::post(strand_, [self = shared_from_this()] { self->shutdown_now(); });
}

void Connection::deliver_result(std::string line) {
  asio::post(strand_, [self = shared_from_this(), line = make_line(std::move(line))]() mutable {
    // Counted down before the line is queued, so that when the last answer has been written,
    // finish_if_idle() already sees zero.
    if (self->calls_in_flight_ > 0) --self->calls_in_flight_;
    self->enqueue(std::move(line));
    self->finish_if_idle();
  });
}

void Connection::start_dialog(DialogRequest request,
                              std::function<void(const nlohmann::json*)> on_answer) {
  asio::post(strand_, [self = shared_from_this(), request = std::move(request),
                       on_answer = std::move(on_answer)]() mutable {
    // A client that has stopped sending can never answer.
    if (self->closed_ || self->reading_done_) return on_answer(nullptr);
    const std::uint64_t dialog_id = self->next_dialog_id_++;
    Line line = make_line(dialog_line(dialog_id, request));
    // Stored before the line is queued: if enqueue() drops the client for a full queue,
    // shutdown_now() finds this callback in the map and cancels it with the rest.
    self->dialogs_pending_.emplace(dialog_id, std::move(on_answer));
    self->enqueue(std::move(line));
  });
}

// A static coroutine that owns its connection: the frame keeps it alive
// until the loop ends.
asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
  co_await self->read_lines();
}

// Reads and handles one line at a time until the client stops, sends too long a line or is closed.
// Handling a line may close the connection, which is why closed_ is checked on each round.
asio::awaitable<void> Connection::read_lines() {
  const std::size_t limit = core_->options.max_line_bytes;
  while (!closed_) {
    // The extra byte leaves room for the line break: with a limit of 10, ten bytes and the break
    // fill the 11 allowed, while eleven bytes without a break end in not_found. A carriage return
    // counts towards the limit.
    auto [error, size] = co_await asio::async_read_until(
        socket_, asio::dynamic_buffer(input_, limit + 1), '\n', kAsTuple);
    if (error == asio::error::not_found) {
      // No line break within the limit: refuse the line and end the
      // connection, as nothing after it can be framed reliably.
      enqueue(make_line(error_line("line longer than " + std::to_string(limit) + " bytes")));
      reading_done_ = true;
      close_after_flush_ = true;
      cancel_dialogs();
      finish_if_idle();
      co_return;
    }
    if (error) {
      // The client has stopped sending; answers still owed go out first.
      reading_done_ = true;
      cancel_dialogs();
      // Without this, new events would keep filling the queue of a client that is only waiting for
      // its last answers.
      core_->unsubscribe(id_);
      finish_if_idle();
      co_return;
    }
    // The size counts the line break. With "{}\r\n{" in the buffer it is 4: the text becomes "{}"
    // once both end characters are off, and the erase below leaves "{" as the start of the next
    // line. Blank lines are skipped.
    std::string_view text(input_.data(), size - 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!text.empty()) handle_line(text);
    // Must come after handle_line(), because text is a view into this buffer.
    input_.erase(0, size);
  }
}

// Picks the action by the "type" text. A bad request gets an error line and the connection stays
// open, since the framing is still intact.
void Connection::handle_line(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return enqueue(make_line(error_line("malformed JSON: " + parsed.error().message)));
  const nlohmann::json& message = *parsed;
  if (!message.is_object()) return enqueue(make_line(error_line("a request must be a JSON object")));
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) {
    return enqueue(make_line(error_line("a request needs a \"type\" text")));
  }
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "invoke") return handle_invoke(message);
  if (kind == "dialog_answer") return handle_dialog_answer(message);
  if (kind == "subscribe") {
    // An event raised right after this is posted onto the strand and runs only after this handler,
    // so the ack is queued before the first event. Subscribing twice keeps the one entry and is
    // acked again.
    core_->subscribe(id_, shared_from_this());
    return enqueue(make_line(ack_line("subscribe")));
  }
  if (kind == "second_instance") return handle_second_instance(message);
  if (kind == "tray_click") {
    auto item = message.find("item");
    if (item == message.end() || !item->is_string()) {
      return enqueue(make_line(error_line("tray_click needs an \"item\" text")));
    }
    auto clicked = core_->shell.click_tray_item(item->get_ref<const std::string&>());
    return enqueue(make_line(clicked ? ack_line("tray_click") : error_line(clicked.error().message)));
  }
  if (kind == "window_close") {
    auto label = message.find("label");
    if (label == message.end() || !label->is_string()) {
      return enqueue(make_line(error_line("window_close needs a \"label\" text")));
    }
    core_->shell.request_window_close(label->get<std::string>());
    // Acknowledges that the request was passed to the shell; no outcome is looked at here.
    return enqueue(make_line(ack_line("window_close")));
  }
  enqueue(make_line(error_line("unknown request type \"" + kind + "\"")));
}

// The id is echoed in the answer so the client can match the two, as answers may come in another
// order than the calls. Without a usable id only a general error line is possible; later checks
// reject under the id. An id of -1 is accepted, while 1.5 or "7" is not.
void Connection::handle_invoke(const nlohmann::json& message) {
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) {
    return enqueue(make_line(error_line("an invoke needs an integer \"id\"")));
  }
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    return enqueue(make_line(rejection_line(*id, to_json_text("an invoke needs a \"command\" text"))));
  }
  // An invoke without a payload reaches the handler with an empty object, so handlers get an
  // object either way.
  nlohmann::json payload = nlohmann::json::object();
  if (auto given = message.find("payload"); given != message.end()) {
    if (!given->is_object()) {
      return enqueue(make_line(rejection_line(*id, to_json_text("the payload of an invoke must be a JSON object"))));
    }
    payload = *given;
  }
  // Counted before dispatching, so the call is already on record however soon its answer is
  // posted.
  ++calls_in_flight_;
  CallContext context;
  context.connection_id = id_;
  context.dialogs = dialogs_;
  // The call keeps its connection alive: a client may stop sending and still
  // wait for its answers. One that has gone entirely fails the write, and
  // the answer is dropped there.
  auto on_answer = [connection = shared_from_this(), id = *id](CommandAnswer answer) {
    connection->deliver_result(answer.ok ? result_line(id, answer.json) : rejection_line(id, answer.json));
  };
  core_->dispatch(command->get<std::string>(), std::move(payload), std::move(context), std::move(on_answer));
}

void Connection::handle_dialog_answer(const nlohmann::json& message) {
  auto dialog_id = message.find("dialogId");
  // Refuses negative numbers and fractions, so the conversion to uint64_t below cannot change the
  // value.
  if (dialog_id == message.end() || !dialog_id->is_number_unsigned()) {
    return enqueue(make_line(error_line("a dialog_answer needs a \"dialogId\" number")));
  }
  auto pending = dialogs_pending_.find(dialog_id->get<std::uint64_t>());
  if (pending == dialogs_pending_.end()) {
    return enqueue(make_line(error_line("no dialog " + dialog_id->dump() + " is waiting for an answer")));
  }
  auto on_answer = std::move(pending->second);
  // Removed before the callback runs, so a second answer with the same id finds nothing and gets
  // the error above.
  dialogs_pending_.erase(pending);
  auto cancelled = message.find("cancelled");
  if (cancelled != message.end() && cancelled->is_boolean() && cancelled->get<bool>()) {
    return on_answer(nullptr);
  }
  // The callback gets a pointer into the parsed message, valid only during the call; it must copy
  // what it wants to keep.
  on_answer(&message);
}

void Connection::handle_second_instance(const nlohmann::json& message) {
  std::vector<std::string> args;
  if (auto given = message.find("args"); given != message.end()) {
    if (!given->is_array()) return enqueue(make_line(error_line("second_instance \"args\" must be an array")));
    for (const auto& arg : *given) {
      if (!arg.is_string()) return enqueue(make_line(error_line("second_instance \"args\" must hold texts")));
      args.push_back(arg.get<std::string>());
    }
  }
  std::string cwd;
  if (auto given = message.find("cwd"); given != message.end() && given->is_string()) {
    cwd = given->get<std::string>();
  }
  // A false return from the shell still gets an ack, but one marked "exiting", so the client can
  // tell the two cases apart.
  if (!core_->shell.notify_second_instance(std::move(args), std::move(cwd))) {
    return enqueue(make_line(R"({"type":"ack","request":"second_instance","exiting":true})"));
  }
  enqueue(make_line(ack_line("second_instance")));
}

// Queues a line and starts a write when none is running. The limits are checked against what is
// already queued, so one line may go past them: with a byte limit of 100 and 99 queued, a line of
// 50 is taken and the next one ends the connection.
void Connection::enqueue(Line line) {
  if (closed_) return;
  const auto& options = core_->options;
  if (output_.size() >= options.max_queued_lines || output_bytes_ >= options.max_queued_bytes) {
    // The client does not keep up; dropping it keeps memory bounded and
    // never holds up anyone else.
    return shutdown_now();
  }
  output_bytes_ += line->size();
  output_.push_back(std::move(line));
  if (!writing_) write_next();
}

// Needs a non-empty queue and no write under way. One write at a time keeps the bytes of two lines
// from mixing on the socket.
void Connection::write_next() {
  writing_ = true;
  // The handler holds the line: shutdown_now() may clear the queue while the
  // write is still under way.
  Line front = output_.front();
  asio::async_write(socket_, asio::buffer(*front),
                    asio::bind_executor(strand_, [self = shared_from_this(), front](
                                                     boost::system::error_code error, std::size_t) {
                      self->writing_ = false;
                      // Must be checked before the queue is touched, because shutdown_now() has
                      // emptied it by then and front() would have nothing to refer to.
                      if (self->closed_) return;
                      if (error) return self->shutdown_now();
                      self->output_bytes_ -= self->output_.front()->size();
                      self->output_.pop_front();
                      if (!self->output_.empty()) return self->write_next();
                      self->finish_if_idle();
                    }));
}

// Closes the connection once nothing is left to write and either an overlong line ended it or the
// client stopped sending and is owed no more answers. With two calls open after the client's last
// line, the first answer leaves the connection up and the second closes it once written.
void Connection::finish_if_idle() {
  if (closed_ || writing_ || !output_.empty()) return;
  if (close_after_flush_ || (reading_done_ && calls_in_flight_ == 0)) shutdown_now();
}

void Connection::cancel_dialogs() {
  // Taken out of the member before any callback runs, so each callback is called once even if this
  // method is entered again.
  auto pending = std::move(dialogs_pending_);
  dialogs_pending_.clear();
  for (auto& entry : pending) entry.second(nullptr);
}

// Runs on the strand and does its work once. closed_ is set first, so lines and dialogs that
// arrive later are dropped or cancelled. Closing the socket makes a pending read or write complete
// with an error, which lets those operations release the connection.
void Connection::shutdown_now() {
  if (closed_) return;
  closed_ = true;
  reading_done_ = true;
  cancel_dialogs();
  output_.clear();
  output_bytes_ = 0;
  boost::system::error_code ignored;
  socket_.shutdown(stream_protocol::socket::shutdown_both, ignored);
  socket_.close(ignored);
  core_->forget(id_);
}

}  // namespace

asio::awaitable<void> CommandChannel::Core::accept_loop(std::shared_ptr<Core> self) {
  for (;;) {
    // Waits only for readiness and leaves the accepting to the call below. Closing the acceptor in
    // stop() makes this wait fail, which ends the loop and releases its hold on Core.
    auto [error] = co_await self->acceptor.async_wait(stream_protocol::acceptor::wait_read, kAsTuple);
    if (error) co_return;
    // accept4 directly, so the descriptor is close-on-exec from the start
    // and no child process started meanwhile can inherit it.
    const int fd = ::accept4(self->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int failure = errno;
      if (failure == EMFILE || failure == ENFILE || failure == ENOBUFS || failure == ENOMEM) {
        // Out of descriptors: back off instead of spinning on a ready socket.
        asio::steady_timer pause(self->accept_strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(kAsTuple);
        continue;
      }
      // A client that gave up before being accepted, or a signal.
      if (failure == EAGAIN || failure == EWOULDBLOCK || failure == EINTR ||
          failure == ECONNABORTED || failure == EPROTO || failure == EPERM) {
        continue;
      }
      co_return;
    }
    if (!same_user(fd)) {
      ::close(fd);
      continue;
    }
    stream_protocol::socket socket(self->io);
    boost::system::error_code assign_error;
    // From here on the socket object owns the descriptor. If the assignment fails it does not,
    // which is why that branch closes it by hand.
    socket.assign(stream_protocol(), fd, assign_error);
    if (assign_error) {
      ::close(fd);
      continue;
    }
    self->add_connection(std::move(socket));
  }
}

// The stopped check and the insertion share one lock, so stop() either finds the new connection in
// the map or this method refuses it. A refused socket is closed by its own destructor.
void CommandChannel::Core::add_connection(stream_protocol::socket socket) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    const std::uint64_t id = next_connection_id++;
    connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), id,
                                              asio::make_strand(io));
    connections.emplace(id, connection);
  }
  // If stop() gets in before this, the close it posted runs first or soon after, and the read loop
  // ends on closed_ or on the closed socket.
  connection->start();
}

void CommandChannel::Core::forget(std::uint64_t connection_id) {
  std::lock_guard lock(mutex);
  connections.erase(connection_id);
  subscribers.erase(connection_id);
}

void CommandChannel::Core::unsubscribe(std::uint64_t connection_id) {
  std::lock_guard lock(mutex);
  subscribers.erase(connection_id);
}

void CommandChannel::Core::subscribe(std::uint64_t connection_id,
                                     const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  if (!stopped) subscribers.emplace(connection_id, connection);
}

// Builds the line once and sends it to each subscriber still alive. A payload that is not JSON
// drops the event, as there is no single request to answer with an error.
void CommandChannel::Core::broadcast(std::string_view event, std::string_view payload_json) {
  auto payload = single_line_json(std::string(payload_json));
  if (!payload) return;
  JsonWriter writer;
  writer.begin_object().member("type", "event").member("event", event);
  writer.key("payload").raw(*payload).end_object();
  Line line = make_line(writer.take());
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lock(mutex);
    for (const auto& entry : subscribers) {
      // Strong references are collected here and used after the lock is released, so if one of
      // them turns out to be the last, the destructor and its dialog callbacks run with the mutex
      // free.
      if (auto connection = entry.second.lock()) targets.push_back(std::move(connection));
    }
  }
  for (const auto& connection : targets) connection->send(line);
}

void CommandChannel::Core::dispatch(std::string command, nlohmann::json payload, CallContext context,
                                    std::function<void(CommandAnswer)> on_answer) {
  std::shared_ptr<CommandHandler> current;
  {
    std::lock_guard lock(mutex);
    // The copy keeps this handler alive until the call has run, even if set_handler() replaces it
    // meanwhile. A call already handed to the runner therefore still goes to the handler that was
    // current here.
    current = handler;
  }
  run_command([current, command = std::move(command), payload = std::move(payload),
               context = std::move(context), on_answer = std::move(on_answer)]() mutable {
    invoke_command(current.get(), command, std::move(payload), std::move(context), std::move(on_answer));
  });
}

// Only the first call does anything. It marks the channel stopped and empties the maps under the
// lock, then posts the closings, so clients are not necessarily disconnected when it returns.
void CommandChannel::Core::stop() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    for (const auto& entry : connections) {
      if (auto connection = entry.second.lock()) open.push_back(std::move(connection));
    }
    connections.clear();
    subscribers.clear();
  }
  // Done without the mutex, because the registered listener takes it in broadcast().
  shell.unlisten(listener_id);
  asio::post(accept_strand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
  });
  for (const auto& connection : open) connection->close();
}

// Taking the InstanceLock is what makes it right for bind_socket() to remove a socket left at the
// path. An error comes back before any listener or loop exists, so nothing has to be stopped then.
Result<std::unique_ptr<CommandChannel>, CommandChannelError> CommandChannel::start(
    asio::io_context& io, CommandRunner run_command, Shell& shell, const InstanceLock& lock,
    std::shared_ptr<CommandHandler> handler, CommandChannelOptions options) {
  const std::filesystem::path path = lock.runtime_folder() / kCommandSocketName;
  auto fd = bind_socket(path);
  if (!fd) return make_err(std::move(fd).error());
  auto core = std::make_shared<Core>(io, std::move(run_command), shell, options, path);
  boost::system::error_code error;
  // On success the acceptor owns the descriptor; on failure it is still ours to close, along with
  // the socket file bind_socket() created.
  core->acceptor.assign(stream_protocol(), *fd, error);
  if (error) {
    ::close(*fd);
    ::unlink(path.c_str());
    return make_err(CommandChannelError{"command socket " + path.string() + ": " + error.message()});
  }
  // No lock needed: nothing else has been given this Core yet.
  core->handler = std::move(handler);
  std::weak_ptr<Core> weak = core;
  // Weak, so the shell's listener does not keep Core alive; an event that arrives after Core is
  // gone is ignored.
  core->listener_id = shell.listen([weak](std::string_view event, std::string_view payload) {
    if (auto alive = weak.lock()) alive->broadcast(event, payload);
  });
  // The loop holds Core strongly until the acceptor closes, so dropping the CommandChannel's own
  // reference would not end it. That is why the destructor calls stop().
  asio::co_spawn(core->accept_strand, Core::accept_loop(core), asio::detached);
  return std::unique_ptr<CommandChannel>(new CommandChannel(std::move(core)));
}

CommandChannel::CommandChannel(std::shared_ptr<Core> core) : core_(std::move(core)) {}

CommandChannel::~CommandChannel() {
  // The closings are only posted, so the io_context has to keep running for them to take effect.
  // The remaining connections hold Core themselves and do not need this object.
  core_->stop();
  ::unlink(core_->socket_path.c_str());
}

// May be called while clients are connected. With null, later invokes are rejected with "no
// command handler is installed".
void CommandChannel::set_handler(std::shared_ptr<CommandHandler> handler) {
  std::lock_guard lock(core_->mutex);
  core_->handler = std::move(handler);
}

const std::filesystem::path& CommandChannel::socket_path() const { return core_->socket_path; }

}  // namespace ombrix::platform
