/*
 * Serves requests that arrive as lines of JSON, running them on worker threads and answering each
 * with one line of JSON. serve_lines cuts the input into lines; Server checks each one and either
 * answers at once or queues a job, which a worker runs through the Engine. Answers may leave in
 * another order than the requests came, so the request id ties them together. One mutex guards the
 * queue, the ids in flight and the count of running jobs, another the output; no thread here holds
 * both at once.
 */
#include "spreadsheet_engine/line_server.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json_parse.h"
#include "core/thread_group.h"
#include "core/json_writer.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"

namespace ombrix::spreadsheet_engine {
namespace {

using nlohmann::json;

// A request on its way to a worker; params is the request object without its envelope fields. The
// flag is shared with in_flight_, so a cancel can reach the job after it has been moved to a
// worker.
struct Job {
  std::string request_id;
  std::string command;
  json params;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

// Builds the line without its newline, which send() adds. The id is empty when none could be read
// from the request, and operationIndex appears only when the failure names an operation.
std::string error_line(std::string_view request_id, std::string_view code, std::string_view message,
                       std::optional<std::size_t> operation_index = std::nullopt) {
  JsonWriter out;
  out.begin_object()
      .member("version", std::uint64_t{1})
      .member("requestId", request_id)
      .member("ok", false)
      .key("error").begin_object().member("code", code).member("message", message);
  if (operation_index) out.member("operationIndex", static_cast<std::uint64_t>(*operation_index));
  out.end_object().end_object();
  return out.take();
}

// A success line is written as the envelope's head, the result as the
// method produced it and the closing brace, so a result of many megabytes
// is never copied into a line of its own.
std::string result_head(std::string_view request_id) {
  JsonWriter out;
  // The writer needs a value after the key, so a 0 stands in for the result; cutting it off leaves
  // a head that ends in "result":. This relies on result being the last member.
  out.begin_object()
      .member("version", std::uint64_t{1})
      .member("requestId", request_id)
      .member("ok", true)
      .key("result").raw("0")
      .end_object();
  std::string head = out.take();
  head.resize(head.size() - 2);  // "0}": the placeholder and the brace
  return head;
}

// Copies the result into one string, which suits short answers such as that of cancel.
std::string result_line(std::string_view request_id, std::string_view result) {
  return result_head(request_id) + std::string(result) + "}";
}

// An id stays in in_flight_ from the moment its job is queued until just before its answer is
// written. Within that time it can be cancelled and cannot be used by a second request.
class Server {
 public:
  Server(Engine& engine, int output_fd, const ServerLimits& limits)
      : engine_(engine), output_fd_(output_fd), limits_(limits) {
    // Started in the body, when all members exist, because a worker uses them at once. At least
    // one worker is needed: with none, a queued job would keep drain() waiting for good.
    for (std::size_t i = 0; i < limits_.workers; ++i) workers_.start([this] { work(); });
  }

  // The workers run on the server's own members, so they are joined without
  // a limit; serve_lines() drains first, so each is waiting for a request.
  ~Server() {
    {
      // Set under the mutex so that a worker which has just found nothing to do cannot miss the
      // wake-up before it sleeps.
      std::lock_guard guard(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    workers_.join();
  }

  bool output_failed() const { return output_failed_.load(); }

  // Called on the reading thread. The id is checked before the version and the command so that
  // their errors can carry it.
  void handle_line(std::string_view line) {
    auto parsed = parse_json(line);
    if (!parsed) return send(error_line("", "invalid_json", user_message(SpreadsheetEngineMessageKey::request_not_valid_json)));
    json& request = *parsed;
    if (!request.is_object()) return send(error_line("", "invalid_request", user_message(SpreadsheetEngineMessageKey::request_must_be_json_object)));
    const auto id = request.find("requestId");
    if (id == request.end() || !id->is_string()) {
      return send(error_line("", "invalid_request", user_message(SpreadsheetEngineMessageKey::missing_string_request_id)));
    }
    const std::string request_id = id->get<std::string>();
    const auto version = request.find("version");
    if (version == request.end() || !version->is_number()) {
      return send(error_line(request_id, "invalid_request", user_message(SpreadsheetEngineMessageKey::missing_number_version)));
    }
    // 2, -1 and 1.0 are numbers but not the unsigned integer 1, so they count as an unsupported
    // version and not as a malformed request.
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() != 1) {
      return send(error_line(request_id, "unsupported_version", user_message(SpreadsheetEngineMessageKey::only_protocol_version_1)));
    }
    const auto command = request.find("command");
    if (command == request.end() || !command->is_string()) {
      return send(error_line(request_id, "invalid_request", user_message(SpreadsheetEngineMessageKey::missing_string_command)));
    }
    // Copied before the erasures below, which destroy the string that command points to. What
    // remains of the object becomes the job's params.
    std::string name = command->get<std::string>();
    request.erase("version");
    request.erase("requestId");
    request.erase("command");
    // Handled here and not queued, so a cancel gets through even when the workers are busy or the
    // queue is full.
    if (name == "cancel") return cancel(request_id, request);
    enqueue(Job{request_id, std::move(name), std::move(request), std::make_shared<std::atomic<bool>>(false)});
  }

  void send(const std::string& line) { send_pieces({line, "\n"}); }

  // The pieces of one line, written together under the output lock.
  void send_pieces(std::initializer_list<std::string_view> pieces) {
    std::lock_guard guard(output_mutex_);
    for (std::string_view piece : pieces) write_locked(piece);
  }

  // Waits until nothing is queued or running.
  void drain() {
    // A worker takes a job off the queue and raises running_ under one lock, so a job is never
    // missing from both.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  }

 private:
  // Only raises the job's flag. A job still waiting is answered as cancelled once a worker takes
  // it; for a running one it is up to the engine to look at the flag. The answer says whether the
  // id was found in flight, not whether the work stopped.
  void cancel(const std::string& request_id, const json& params) {
    const auto target = params.find("targetRequestId");
    if (target == params.end() || !target->is_string()) {
      return send(error_line(request_id, "invalid_request", user_message(SpreadsheetEngineMessageKey::missing_string_target_request_id)));
    }
    bool found = false;
    {
      std::lock_guard guard(mutex_);
      const auto flag = in_flight_.find(target->get<std::string>());
      if (flag != in_flight_.end()) {
        flag->second->store(true);
        found = true;
      }
    }
    JsonWriter out;
    out.begin_object().member("cancelled", found).end_object();
    send(result_line(request_id, out.text()));
  }

  // Writes `piece` to the output; the caller holds `output_mutex_`.
  void write_locked(std::string_view piece) {
    // write() may take only part of a piece, so the loop goes on with the rest. After a failure
    // the flag stays set and later pieces are dropped.
    while (!piece.empty() && !output_failed_) {
      const ssize_t wrote = ::write(output_fd_, piece.data(), piece.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        output_failed_ = true;
        return;
      }
      piece.remove_prefix(static_cast<std::size_t>(wrote));
    }
  }

  // A success line written as the method gives its result: the first piece
  // drops the request's id, takes the output and writes the envelope's
  // head; the output stays taken until the line is closed, so no other
  // answer lands inside it.
  class StreamedLine final : public ResultStream {
   public:
    StreamedLine(Server& server, const std::string& request_id) : server_(server), request_id_(request_id) {}
    void write(std::string_view piece) override {
      // Holding the lock doubles as the mark that the line has begun.
      if (!output_.owns_lock()) {
        // Done before the output is taken, so the id is free by the time the host sees the answer
        // and the two mutexes are not held together.
        server_.forget(request_id_);
        // A std::mutex must be released by the thread that locked it, and close() runs on the
        // worker, so the first piece has to be written from that worker's thread.
        output_ = std::unique_lock(server_.output_mutex_);
        server_.write_locked(result_head(request_id_));
      }
      server_.write_locked(piece);
    }
    bool started() const { return output_.owns_lock(); }
    void close() {
      server_.write_locked("}\n");
      output_.unlock();
    }

   private:
    Server& server_;
    // Refers to the id inside the worker's Job, which is declared before the stream and so
    // outlives it.
    const std::string& request_id_;
    std::unique_lock<std::mutex> output_;
  };

  void forget(const std::string& request_id) {
    std::lock_guard guard(mutex_);
    in_flight_.erase(request_id);
  }

  void enqueue(Job job) {
    enum class Refusal { None, Full, Duplicate } refusal = Refusal::None;
    {
      std::lock_guard guard(mutex_);
      // Counts waiting jobs only, not running ones: with 2 workers and a bound of 4, up to 6 jobs
      // can be in hand. A repeated id on a full queue is refused as overloaded.
      if (queue_.size() >= limits_.queued) {
        refusal = Refusal::Full;
      } else if (in_flight_.contains(job.request_id)) {
        refusal = Refusal::Duplicate;
      } else {
        // Must come before the push, which moves the id out of job. The refused branches leave job
        // untouched, so its id can still be used in the answer.
        in_flight_.emplace(job.request_id, job.cancelled);
        queue_.push_back(std::move(job));
        wake_.notify_one();
        return;
      }
    }
    // Answered outside the lock: the output may block.
    if (refusal == Refusal::Duplicate) {
      return send(error_line(job.request_id, "invalid_request", user_message(SpreadsheetEngineMessageKey::request_id_already_in_progress)));
    }
    send(error_line(job.request_id, "overloaded", user_message(SpreadsheetEngineMessageKey::too_many_waiting_requests)));
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        // A worker leaves only when the queue is empty, so jobs still waiting at closing are run
        // first.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
      std::string line;
      std::optional<Result<std::string, MethodError>> result;
      StreamedLine streamed(*this, job.request_id);
      // A job cancelled while it waited is answered without running; result then stays empty.
      if (job.cancelled->load()) {
        line = error_line(job.request_id, "cancelled", user_message(SpreadsheetEngineMessageKey::request_cancelled));
      } else {
        result.emplace(engine_.run(job.command, job.params, *job.cancelled, &streamed));
        if (!*result) {
          const MethodError& failed = (*result).error();
          line = error_line(job.request_id, failed.code, failed.message, failed.operation_index);
        }
      }
      // The head with "ok": true is already out, so the line can only be closed; neither result
      // nor line is used.
      if (streamed.started()) {
        streamed.close();
      } else {
        // Drop the id before answering, so the host may reuse it at once.
        forget(job.request_id);
        // The first test asks whether the job ran at all, the second whether it succeeded.
        if (result && *result) {
          send_pieces({result_head(job.request_id), **result, "}\n"});
        } else {
          send(line);
        }
      }
      {
        std::lock_guard guard(mutex_);
        // Lowered only after the answer is written, so when drain() returns, the answers have been
        // written or the output has failed.
        --running_;
      }
      idle_.notify_all();
    }
  }

  Engine& engine_;
  const int output_fd_;
  const ServerLimits limits_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> in_flight_;
  std::size_t running_ = 0;
  bool closing_ = false;
  std::mutex output_mutex_;
  // Atomic because the reading thread checks it without taking the output lock.
  std::atomic<bool> output_failed_{false};
  ThreadGroup workers_;
};

// Includes the carriage return, so an empty line ending in "\r\n" is also skipped without an
// answer.
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// Runs until the input ends, a read fails or the output fails; returns 1 if the output failed,
// otherwise 0.
int serve_lines(Engine& engine, int input_fd, int output_fd, const ServerLimits& limits) {
  Server server(engine, output_fd, limits);
  std::string pending;
  bool discarding = false;  // inside a line that went over the bound
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(input_fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      // Without a newline the length is npos, and substr then gives the whole chunk.
      const std::string_view piece = chunk.substr(0, newline);
      if (!discarding) {
        // Checked before appending, so pending never outgrows the bound: with a limit of 10, 8
        // bytes held and 3 more coming, the line is dropped.
        if (pending.size() + piece.size() > limits.line_bytes) {
          discarding = true;
          pending.clear();
        } else {
          pending.append(piece);
        }
      }
      // The line goes on in the next read; pending or discarding carries its state over.
      if (newline == std::string_view::npos) break;
      chunk.remove_prefix(newline + 1);
      if (discarding) {
        // Answered once, when the newline of the long line arrives. Its id was never parsed, so
        // the answer carries an empty one.
        server.send(error_line(
            "", "invalid_request",
            user_message_with(SpreadsheetEngineMessageKey::request_line_over_byte_limit, {std::to_string(limits.line_bytes)})));
        discarding = false;
      } else if (!is_blank(pending)) {
        server.handle_line(pending);
      }
      pending.clear();
      if (server.output_failed()) break;
    }
    if (server.output_failed()) break;
  }
  // A last line that ends without a newline is still served.
  if (!discarding && !is_blank(pending) && !server.output_failed()) server.handle_line(pending);
  // Lets accepted jobs finish before the server is destroyed, and makes the return value cover
  // their writes too.
  server.drain();
  return server.output_failed() ? 1 : 0;
}

}  // namespace ombrix::spreadsheet_engine
