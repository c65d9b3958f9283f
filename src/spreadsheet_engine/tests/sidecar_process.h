/*
 * Starts the engine with pipes on its standard input and output and lets a test talk to it in
 * lines of JSON. The test writes requests while a reader thread parses each output line, files it
 * under its request id and wakes the waiters; both sides share the response map and the arrival
 * list under one mutex. Shutdown has a fixed order: close the input, wait for the program, join
 * the reader.
 */
#pragma once
// The engine program run as the host runs it: requests written to its
// standard input, responses read from its standard output and matched by
// request id.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace ombrix::spreadsheet_engine::testing {

class SidecarProcess {
 public:
  // Ignoring SIGPIPE, which holds for the whole test process, makes a write to an ended engine
  // return an error that send_raw throws, instead of killing the tests.
  SidecarProcess() {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; holding the write end of its
    // own input, it would never see end of file. The copies made on 0 and 1 lack the flag and
    // survive.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(OMBRIX_SIDECAR_PATH), nullptr};
    if (::posix_spawn(&pid_, OMBRIX_SIDECAR_PATH, &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }

  // The reader keeps draining output during the wait, so the engine can't block on a full pipe
  // while it finishes.
  ~SidecarProcess() {
    close_input();
    wait_exit();
    if (reader_.joinable()) reader_.join();
    ::close(output_);
  }

  void send_raw(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = ::write(input_, text.data() + done, text.size() - done);
      if (wrote <= 0) throw std::runtime_error("write to engine failed");
      done += static_cast<std::size_t>(wrote);
    }
  }

  // Sends one request line with the fixed keys first.
  void send(const std::string& request_id, const std::string& command, const nlohmann::json& params) {
    nlohmann::json request = params.is_null() ? nlohmann::json::object() : params;
    // These keys replace members of the same name in `params`.
    request["version"] = 1;
    request["requestId"] = request_id;
    request["command"] = command;
    send_raw(request.dump() + "\n");
  }

  // The response to `request_id`; throws when none comes within the bound.
  nlohmann::json wait_for(const std::string& request_id,
                          std::chrono::seconds bound = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a response that arrived earlier is found at
    // once.
    if (!arrived_.wait_for(lock, bound, [&] { return responses_.contains(request_id); })) {
      throw std::runtime_error("no response for " + request_id);
    }
    auto found = responses_.find(request_id);
    nlohmann::json response = std::move(found->second);
    // A response is handed out once; order_ keeps its own copy.
    responses_.erase(found);
    return response;
  }

  nlohmann::json call(const std::string& command, const nlohmann::json& params) {
    const std::string id = "t-" + std::to_string(++counter_);
    send(id, command, params);
    return wait_for(id);
  }

  // Result of a call that must succeed.
  nlohmann::json result_of(const std::string& command, const nlohmann::json& params) {
    nlohmann::json response = call(command, params);
    if (!response.value("ok", false)) throw std::runtime_error(command + " failed: " + response.dump());
    return response["result"];
  }

  pid_t pid() const { return pid_; }

  // Every line in arrival order, ids included.
  std::vector<nlohmann::json> lines() {
    std::lock_guard guard(mutex_);
    return order_;
  }

  void close_input() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
  }

  // The exit status once the program has ended.
  int wait_exit() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      // A signal gives 128 plus its number: SIGKILL (9) gives 137. Later calls return this saved
      // value.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_status_;
  }

 private:
  void read_lines() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t newline;
      // One read may end mid-line: after {"a":1}\n{"b" the first object is parsed and {"b" stays
      // pending for the next read.
      while ((newline = pending.find('\n')) != std::string::npos) {
        // Without exceptions, a line that is not JSON becomes a discarded value, kept in order_
        // but not in responses_.
        auto line = nlohmann::json::parse(pending.substr(0, newline), nullptr, false);
        pending.erase(0, newline + 1);
        std::lock_guard guard(mutex_);
        order_.push_back(line);
        if (line.is_object() && line.contains("requestId") && line["requestId"].is_string()) {
          responses_[line["requestId"].get<std::string>()] = line;
        }
        arrived_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int exit_status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, nlohmann::json> responses_;
  std::vector<nlohmann::json> order_;
  int counter_ = 0;
};

}  // namespace ombrix::spreadsheet_engine::testing
