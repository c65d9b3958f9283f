#pragma once
// `ombrix events` of a running program written into a file for the length
// of a test, with a way to wait for a line that passes a check.

#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "test_support/ombrix_process.h"

namespace ombrix::test_support {

class EventTap {
 public:
  // Returns once `ombrix events` says it is listening (or after 20 s;
  // listening() tells which), so no event sent afterwards is missed.
  explicit EventTap(std::filesystem::path file) : file_(std::move(file)) {
    const std::filesystem::path said = file_.string() + ".err";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      const int err = ::open(said.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
      ::execl(kOmbrixProgram.c_str(), "ombrix", "events", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && !listening_; ++i) {
      std::ifstream in(said);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      listening_ = text.find("ombrix events: listening") != std::string::npos;
      if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~EventTap() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  EventTap(const EventTap&) = delete;
  EventTap& operator=(const EventTap&) = delete;

  bool listening() const { return listening_; }

  // Everything printed so far.
  std::string text() const {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Every complete line so far that parses as JSON.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      if (auto value = parse_json(line)) out.push_back(std::move(value).value());
    }
    return out;
  }

  // How many events have arrived so far: a mark for wait_for.
  std::size_t count() const { return events().size(); }

  // The first event after the first `from` that passes `accept`, waiting
  // up to `limit` for it.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& accept,
                                         std::size_t from = 0,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto seen = events();
      for (std::size_t i = from; i < seen.size(); ++i) {
        if (accept(seen[i])) return seen[i];
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

}  // namespace ombrix::test_support
