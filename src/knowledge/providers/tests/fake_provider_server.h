/*
 * Plays the provider in tests over real loopback sockets, so that a client's connection, timeout
 * and parsing code all run for real. One thread accepts connections and gives each its own worker,
 * which reads one request, records it, picks a reply and sends it or breaks the connection as
 * told. Replies come from the script first, then from the responder, and otherwise are a 500.
 * Script, responder and records are shared between the test and the workers under one mutex. The
 * destructor wakes all waiting replies and joins the threads.
 */
#pragma once
// A real HTTP/1.1 server on 127.0.0.1 that answers each request with the
// next scripted reply, the way an OpenAI-compatible provider (or a broken
// one) would, and records what it was sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::knowledge::testing {

// The status, reason, body and extra headers matter only for Respond; the delay is waited out
// before any kind takes effect. An extra header is a full "Name: value" line without its line
// ending, which the server adds.
struct ScriptedReply {
  enum class Kind { Respond, CloseWithoutReply, ResetMidBody, Stall } kind = Kind::Respond;
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::vector<std::string> extra_headers;
  std::chrono::milliseconds delay{0};

  static ScriptedReply json(int status, std::string reason, std::string body) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    reply.body = std::move(body);
    return reply;
  }
  static ScriptedReply of(Kind kind) {
    ScriptedReply reply;
    reply.kind = kind;
    return reply;
  }
};

struct RecordedRequest {
  std::string request_line;
  std::string head;  // every header line, CR LF separated
  std::string body;

  // The added CR LF lets the first header match like the others and ties the name to the start of
  // a line, so "Type" does not find "Content-Type". The name is matched with its case, and
  // "<absent>" keeps a missing header apart from an empty one.
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    auto at = ("\r\n" + head).find(key);
    if (at == std::string::npos) return "<absent>";
    std::string rest = ("\r\n" + head).substr(at + key.size());
    return rest.substr(0, rest.find("\r\n"));
  }
};

class FakeProviderServer {
 public:
  // On a port of its own, or on `port` (a provider started again where a
  // program already knows it); port() is 0 when that port cannot be had.
  explicit FakeProviderServer(std::uint16_t port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Allows a server to be started again on a port whose earlier connections are still winding
    // down.
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    // With port 0 the kernel picks the number, so it is read back from the socket. The result of
    // bind() decides first, because a socket that failed to bind may still be given some other
    // port by listen().
    port_ = bound ? ntohs(address.sin_port) : 0;
    // Started last, since serve() needs the listening socket.
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeProviderServer() {
    // The flag goes up before the wake-ups so that woken threads see it: shutdown() makes a
    // blocked accept() return, and the notification ends delays and stalls.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    stall_wakeup_.notify_all();
    // The accept thread is joined before the workers because it alone adds to workers_; after this
    // the list can no longer grow.
    thread_.join();
    for (auto& worker : workers_) worker.join();
  }

  std::uint16_t port() const { return port_; }
  std::string base_url(const std::string& path = "/v1") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void script(std::vector<ScriptedReply> replies) {
    // Replies are added behind those still waiting, so script() may be called several times.
    std::lock_guard lock(mutex_);
    for (auto& reply : replies) replies_.push_back(std::move(reply));
  }

  // Answers every request that finds no scripted reply left, the way a
  // working provider computes its answer from what it was sent.
  void respond_with(std::function<ScriptedReply(const RecordedRequest&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      // A thread per connection keeps a stalled or delayed reply from holding up the next request.
      // The connection is closed here, after handle(), whichever way that returns.
      workers_.emplace_back([this, connection] {
        handle(connection);
        ::close(connection);
      });
    }
  }

  static bool read_request(int connection, RecordedRequest& request) {
    std::string data;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      // The whole data is searched each time, because the blank line that ends the headers can be
      // split between two reads.
      head_end = data.find("\r\n\r\n");
    }
    const std::string head = data.substr(0, head_end);
    request.request_line = head.substr(0, head.find("\r\n"));
    request.head = head.substr(head.find("\r\n") + 2);
    std::size_t length = 0;
    const std::string length_header = request.header("Content-Length");
    if (length_header != "<absent>") length = std::stoul(length_header);
    // The last read may already have brought part of the body, or all of it; the loop fetches only
    // what Content-Length still asks for. Without that header the length is 0 and nothing more is
    // read.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  static void send_all(int connection, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // A client that timed out may be gone already, and without MSG_NOSIGNAL writing to it would
      // raise SIGPIPE and end the test program. send() may also take only part of the bytes, hence
      // the loop.
      ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  void handle(int connection) {
    RecordedRequest request;
    if (!read_request(connection, request)) return;
    ScriptedReply reply;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer goes out, so a test that has its reply is sure to find the
      // request in requests().
      requests_.push_back(request);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      } else if (responder_) {
        // Runs with the mutex held, so a responder must not call script(), respond_with() or
        // requests() on this server: it would deadlock.
        reply = responder_(request);
      } else {
        reply = ScriptedReply::json(500, "Internal Server Error", "no scripted reply");
      }
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      // Waiting on the condition rather than sleeping lets the destructor cut a long delay short.
      stall_wakeup_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
    }
    switch (reply.kind) {
      case ScriptedReply::Kind::CloseWithoutReply: return;
      case ScriptedReply::Kind::Stall: {
        std::unique_lock lock(mutex_);
        stall_wakeup_.wait(lock, [this] { return stopping_.load(); });
        return;
      }
      case ScriptedReply::Kind::ResetMidBody: {
        // Promises 1000 bytes and sends 12, so the client is still waiting for the body when the
        // connection breaks.
        send_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                             "{\"choices\":[");
        // Gives the client time to read the headers; a reset that came at once could discard them
        // and look like a failure before the reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Lingering on with a time of zero turns the close() that follows in serve() into a reset
        // instead of an orderly end.
        linger abort_close{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
        return;
      }
      case ScriptedReply::Kind::Respond: break;
    }
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    response += "Content-Type: application/json\r\nConnection: close\r\n";
    for (const auto& header : reply.extra_headers) response += header + "\r\n";
    response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    send_all(connection, response);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Guards replies_, responder_ and requests_, and serves both waits on stall_wakeup_; mutable so
  // that requests() can be const.
  mutable std::mutex mutex_;
  std::condition_variable stall_wakeup_;
  std::deque<ScriptedReply> replies_;
  std::function<ScriptedReply(const RecordedRequest&)> responder_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by the accept thread only
};

// An OpenAI-compatible embeddings answer computed from what was sent: each
// text becomes a normalised vector of `dimension` hashed byte trigrams
// (case folded), so texts that share words lie close together. Anything
// but a POST to "/v1/embeddings" is answered 404.
inline ScriptedReply hashed_embeddings(const RecordedRequest& request, std::size_t dimension) {
  if (request.request_line != "POST /v1/embeddings HTTP/1.1") return ScriptedReply::json(404, "Not Found", "{}");
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // ends in the 400 below.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body["input"].is_array()) return ScriptedReply::json(400, "Bad Request", "{}");
  nlohmann::json data = nlohmann::json::array();
  for (std::size_t i = 0; i < body["input"].size(); ++i) {
    std::string text = body["input"][i].is_string() ? body["input"][i].get<std::string>() : std::string();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<double> vector(dimension, 0.0);
    // Written as a sum because size() - 3 would wrap around for short texts. "cat" gives one
    // trigram, "ab" none.
    for (std::size_t at = 0; at + 3 <= text.size(); ++at) {
      // Different trigrams may share a slot and simply add up. The dimension must be at least 1
      // for the remainder to be defined.
      vector[std::hash<std::string>{}(text.substr(at, 3)) % dimension] += 1.0;
    }
    double norm = 0.0;
    for (double value : vector) norm += value * value;
    // A text without trigrams has norm 0; dividing by 1 instead keeps its vector at zeros rather
    // than NaN. Otherwise counts of 3 and 4 have norm 5 and become 0.6 and 0.8.
    norm = norm > 0.0 ? std::sqrt(norm) : 1.0;
    for (double& value : vector) value /= norm;
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vector}});
  }
  return ScriptedReply::json(200, "OK",
                             nlohmann::json{{"object", "list"}, {"data", data}, {"model", body["model"]}}.dump());
}

// A loopback port on which nothing listens.
inline std::uint16_t closed_loopback_port() {
  // Binding to port 0 makes the kernel pick a free port, and since listen() is never called,
  // connecting there is refused. The number is not reserved after close(), so use it right away.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

}  // namespace ombrix::knowledge::testing
