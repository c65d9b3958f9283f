#pragma once
// What the update tests stand on: a throw-away certificate authority made
// with the openssl tool, a real HTTPS server on 127.0.0.1 whose certificate
// that authority signed, serving scripted replies by path, and minisign
// keys and signatures made with the minisign tool.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"

#include "test_support/temp_dir.h"

namespace ombrix::test_support {

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void run_tool(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test tool failed: " + command);
  }
}

// A CA and a server certificate for 127.0.0.1 and "localhost", made once
// per test program.
class TestPki {
 public:
  static const TestPki& shared() {
    static const TestPki pki;
    return pki;
  }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  std::filesystem::path cert_file() const { return dir_.path() / "server.pem"; }
  std::filesystem::path key_file() const { return dir_.path() / "server.key"; }

 private:
  TestPki() {
    const std::string d = dir_.path().string();
    write_whole_file(dir_.path() / "ext.cnf",
                     "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                     "extendedKeyUsage=serverAuth\n");
    run_tool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
             "/ca.key -out " + d + "/ca.pem -days 2 -subj '/CN=Ombrix Test CA'");
    run_tool("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/server.key -out " +
             d + "/server.csr -subj '/CN=127.0.0.1'");
    run_tool("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
  }
  TempDir dir_;
};

// A minisign key pair made with the minisign tool, without a password.
class MinisignKey {
 public:
  MinisignKey() {
    run_tool("minisign -G -W -p " + pub().string() + " -s " + sec().string());
  }
  // Base64 of the public-key file, as the updater settings hold it.
  std::string public_key() const { return base64_encode(read_whole_file(pub())); }
  // Base64 of the signature file for `bytes`, as manifests carry it.
  std::string sign(const std::string& bytes, bool legacy = false,
                   const std::string& trusted_comment = "release package") const {
    const auto file = dir_.path() / "payload";
    write_whole_file(file, bytes);
    run_tool("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec().string() + " -m " + file.string() +
             " -x " + file.string() + ".minisig -t '" + trusted_comment + "'");
    return base64_encode(read_whole_file(file.string() + ".minisig"));
  }

 private:
  std::filesystem::path pub() const { return dir_.path() / "key.pub"; }
  std::filesystem::path sec() const { return dir_.path() / "key.sec"; }
  TempDir dir_;
};

// One scripted reply. The body goes out with a Content-Length of its size
// unless `content_length` overrides the header text or `chunked` frames it.
struct ScriptedHttpsReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::string> headers;
  std::string body;
  std::optional<std::string> content_length;
  bool chunked = false;
  // When set, the body goes out in pieces of 1000 bytes with this pause
  // before each, for clients that must act in the middle of a body.
  std::chrono::milliseconds trickle{0};
  // When set, only this many bytes of the reply (its head included) go out,
  // and then nothing until the client hangs up: a peer that stops answering.
  std::optional<std::size_t> stall_after;

  static ScriptedHttpsReply ok(std::string body) {
    ScriptedHttpsReply reply;
    reply.body = std::move(body);
    return reply;
  }
  static ScriptedHttpsReply redirect(std::string location) {
    ScriptedHttpsReply reply;
    reply.status = 302;
    reply.reason = "Found";
    reply.headers.push_back("Location: " + location);
    return reply;
  }
  static ScriptedHttpsReply status_only(int status, std::string reason) {
    ScriptedHttpsReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    return reply;
  }
};

// A listening socket on a free port of 127.0.0.1; throws when there is none.
inline int listen_on_loopback(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    throw std::runtime_error("test listener");
  }
  port = ntohs(address.sin_port);
  return listener;
}

// A port on 127.0.0.1 whose connections the kernel accepts (its backlog)
// while nothing ever reads or writes them: a peer that never answers, not
// even to a TLS handshake.
class SilentListener {
 public:
  SilentListener() : listener_(listen_on_loopback(port_)) {}
  ~SilentListener() { ::close(listener_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_ = 0;
  int listener_ = -1;
};

class HttpsUpdateServer {
 public:
  explicit HttpsUpdateServer(const TestPki& pki = TestPki::shared()) {
    // A client that hangs up mid-reply must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, pki.cert_file().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, pki.key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test TLS context");
    }
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpsUpdateServer() {
    stopping_.store(true);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  HttpsUpdateServer(const HttpsUpdateServer&) = delete;
  HttpsUpdateServer& operator=(const HttpsUpdateServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Replies to requests whose target (path and query) or path is `target`.
  void route(const std::string& target, ScriptedHttpsReply reply) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(reply);
  }
  // Request targets received, in order.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  // Each request's head, in order.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    while (!stopping_.load()) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      answer(fd);
      ::close(fd);
    }
  }

  void answer(int fd) {
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        const std::string line = head.substr(0, head.find("\r\n"));
        const std::size_t first = line.find(' ');
        const std::string target = line.substr(first + 1, line.rfind(' ') - first - 1);
        std::chrono::milliseconds trickle{0};
        std::optional<std::size_t> stall_after;
        const std::string reply = reply_for(target, head, trickle, stall_after);
        if (stall_after) {
          if (write_all(ssl, reply.substr(0, *stall_after))) wait_for_hang_up(fd);
        } else if (trickle.count() == 0) {
          write_all(ssl, reply);
        } else {
          const std::size_t body_at = reply.find("\r\n\r\n") + 4;
          bool open = write_all(ssl, reply.substr(0, body_at));
          for (std::size_t at = body_at; open && at < reply.size() && !stopping_.load(); at += 1000) {
            std::this_thread::sleep_for(trickle);
            open = write_all(ssl, reply.substr(at, 1000));
          }
        }
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  void wait_for_hang_up(int fd) const {
    while (!stopping_.load()) {
      pollfd peer{fd, POLLIN, 0};
      if (::poll(&peer, 1, 50) != 0) return;
    }
  }

  std::string reply_for(const std::string& target, const std::string& head, std::chrono::milliseconds& trickle,
                        std::optional<std::size_t>& stall_after) {
    ScriptedHttpsReply reply = ScriptedHttpsReply::status_only(404, "Not Found");
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
      heads_.push_back(head);
      auto it = routes_.find(target);
      if (it == routes_.end()) it = routes_.find(target.substr(0, target.find('?')));
      if (it != routes_.end()) reply = it->second;
    }
    trickle = reply.trickle;
    stall_after = reply.stall_after;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\nConnection: close\r\n";
    for (const auto& header : reply.headers) out += header + "\r\n";
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < reply.body.size(); at += 1000) {
        const std::string piece = reply.body.substr(at, 1000);
        std::ostringstream size;
        size << std::hex << piece.size();
        out += size.str() + "\r\n" + piece + "\r\n";
      }
      return out + "0\r\n\r\n";
    }
    out += "Content-Length: " + reply.content_length.value_or(std::to_string(reply.body.size())) + "\r\n\r\n";
    return out + reply.body;
  }

  static bool write_all(SSL* ssl, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const int n = SSL_write(ssl, bytes.data() + written, static_cast<int>(std::min<std::size_t>(bytes.size() - written, 16384)));
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, ScriptedHttpsReply> routes_;
  std::vector<std::string> targets_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace ombrix::test_support
