/*
 * Talks to a child process in lines of JSON, one request and one reply at a time. load and run
 * take the mutex, let ensure_running provide a live child, and send their request through
 * exchange, which returns the raw reply line for checked_reply to judge. A failed write or read,
 * or a reply that is out of step, drops child_, and the next call tries to start another. loaded_
 * remembers the model so that a new child gets it loaded again before it serves a run. The private
 * methods expect the mutex to be held already.
 */
#include "inference/inference_worker.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "platform/line_child_process.h"

namespace ombrix::inference {

std::filesystem::path default_worker_script() {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = executable.parent_path() / "inference_worker.mjs";
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
  return OMBRIX_WORKER_SCRIPT_SOURCE;
}

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

WorkerError protocol_error(std::string what) { return WorkerError{WorkerError::Kind::Protocol, std::move(what)}; }

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Node and the runtime module are found by the child; when either is
// missing the child only exits, and its caller would learn no more than
// "the child went away". They are looked for here the way the child looks
// for them, so that what is missing is named with where it was looked for.
std::optional<std::string> missing_worker_piece(const WorkerOptions& options) {
  // A name with a slash is a path and is not searched for on the PATH.
  if (options.node.find('/') != std::string::npos) {
    if (!is_executable_file(options.node)) return "inference worker: the program " + options.node + " is missing";
  } else {
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "";
    bool found = false;
    // For /usr/bin:/bin the first pass takes characters 0 to 7 and moves to 9; the second finds no
    // colon, so end becomes the length 13 and at becomes 14, which ends the loop. An empty entry
    // is passed over.
    for (std::size_t at = 0; at <= folders.size() && !found;) {
      const std::size_t end = std::min(folders.find(':', at), folders.size());
      const std::string folder = folders.substr(at, end - at);
      found = !folder.empty() && is_executable_file(std::filesystem::path(folder) / options.node);
      at = end + 1;
    }
    if (!found) return "inference worker: the program " + options.node + " was not found on the PATH (" + folders + ")";
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(options.script, ec))
    return "inference worker: its script " + options.script.string() + " is missing";
  if (!options.required_module) return std::nullopt;
  // An ES module's bare import is resolved only from node_modules folders
  // of the importing file's folder and the folders above it.
  const std::string& module = *options.required_module;
  const std::filesystem::path start = std::filesystem::absolute(options.script, ec).parent_path();
  // For a script in /opt/app/bin this looks in /opt/app/bin, /opt/app, /opt and /.
  for (std::filesystem::path folder = start;; folder = folder.parent_path()) {
    if (std::filesystem::is_regular_file(folder / "node_modules" / module / "package.json", ec)) return std::nullopt;
    // The root is its own parent, so the walk would not end without this test; the empty path
    // covers a failed absolute().
    if (folder == folder.root_path() || folder.empty()) break;
  }
  return "inference worker: the Node module " + module + " was not found in a node_modules folder of " +
         start.string() + " or of a folder above it (run scripts/setup in the source tree the program was built from)";
}

WorkerError from_child(const platform::LineChildError& e) {
  switch (e.kind) {
    case platform::LineChildError::Kind::Spawn: return WorkerError{WorkerError::Kind::Spawn, "inference worker: " + e.message};
    case platform::LineChildError::Kind::Timeout: return WorkerError{WorkerError::Kind::Timeout, "inference worker: " + e.message};
    case platform::LineChildError::Kind::Closed: return WorkerError{WorkerError::Kind::Crashed, "inference worker: " + e.message};
    case platform::LineChildError::Kind::Io: break;
  }
  return protocol_error("inference worker: " + e.message);
}

WorkerResult<std::vector<std::string>> names_of(const json& reply, const char* key) {
  const auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return make_err(protocol_error(std::string("load reply lacks ") + key));
  std::vector<std::string> names;
  for (const auto& n : *it) {
    if (!n.is_string()) return make_err(protocol_error(std::string("load reply has a bad name in ") + key));
    names.push_back(n.get<std::string>());
  }
  return names;
}

WorkerResult<FloatTensor> float_tensor(const std::string& name, const json& value) {
  if (!value.is_object()) return make_err(protocol_error("output " + name + " is not a tensor"));
  const auto dims = value.find("dims");
  const auto data = value.find("data");
  if (dims == value.end() || data == value.end() || !dims->is_array() || !data->is_array())
    return make_err(protocol_error("output " + name + " lacks dims or data"));
  FloatTensor tensor;
  // Starts at 1 because a scalar has no dimensions but one value; dims of 2 and 3 need 6 values,
  // and a 0 needs an empty list.
  std::size_t cells = 1;
  for (const auto& d : *dims) {
    if (!d.is_number_unsigned()) return make_err(protocol_error("output " + name + " has a bad dimension"));
    tensor.dims.push_back(d.get<std::int64_t>());
    cells *= d.get<std::size_t>();
  }
  if (cells != data->size()) return make_err(protocol_error("output " + name + " has the wrong number of values"));
  tensor.data.reserve(cells);
  for (const auto& v : *data) {
    // Non-finite floats have no JSON form; the worker writes them as null.
    if (v.is_null()) tensor.data.push_back(std::nanf(""));
    else if (v.is_number()) tensor.data.push_back(static_cast<float>(v.get<double>()));
    else return make_err(protocol_error("output " + name + " holds a value that is not a number"));
  }
  return tensor;
}

json tensor_json(const Int64Tensor& t) { return json{{"dims", t.dims}, {"data", t.data}}; }

}  // namespace

bool ModelSignature::has_input(std::string_view name) const {
  return std::find(inputs.begin(), inputs.end(), name) != inputs.end();
}

InferenceWorker::InferenceWorker(WorkerOptions options) : options_(std::move(options)) {}

// Defined here because the header only declares LineChildProcess, and unique_ptr needs the full
// type to delete it.
InferenceWorker::~InferenceWorker() = default;

// Waits for the mutex, so it can block for as long as a load or run takes. Empty before the first
// start and after a failure dropped the child.
std::optional<pid_t> InferenceWorker::pid() const {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

// Reuses a live child, else starts one and puts the remembered model back. Files are checked
// first, then the budget, then comes the spawn, so a call refused by either check starts no
// process.
WorkerResult<Unit> InferenceWorker::ensure_running() {
  if (child_ && child_->alive()) return Unit{};
  child_.reset();
  // Not a start that failed: nothing to count against the restart budget.
  if (auto missing = missing_worker_piece(options_))
    return make_err(WorkerError{WorkerError::Kind::Spawn, std::move(*missing)});
  // The first successful start is free; failed spawns before it are not counted either, as
  // started_once_ is still false.
  if (started_once_) {
    // With 3 restarts per minute, restarts at 0, 10 and 20 seconds make a try at 30 fail; at 60
    // the oldest entry drops out and a start is allowed again.
    const auto now = Clock::now();
    while (!restarts_.empty() && now - restarts_.front() >= options_.restart_window) restarts_.pop_front();
    if (restarts_.size() >= options_.max_restarts)
      return make_err(WorkerError{WorkerError::Kind::RestartBudget,
                                  "inference worker failed " + std::to_string(restarts_.size()) +
                                      " times within the restart window; not restarting yet"});
    // Recorded before the spawn, so a restart that fails to spawn or to reload the model also uses
    // up budget.
    restarts_.push_back(now);
  }
  auto spawned = platform::LineChildProcess::spawn({options_.node, options_.script.string()});
  if (!spawned) return make_err(from_child(spawned.error()));
  child_ = std::make_unique<platform::LineChildProcess>(std::move(spawned).value());
  started_once_ = true;
  if (loaded_) {
    auto reloaded = send_load(*loaded_);
    if (!reloaded) {
      child_.reset();  // a worker without the model is no use; try afresh next call
      return make_err(std::move(reloaded).error());
    }
  }
  return Unit{};
}

// Sends one line and reads until the reply with its own id comes. child_ must be set, and the
// request must be a non-empty JSON object in one line.
WorkerResult<std::string> InferenceWorker::exchange(const std::string& request_without_id,
                                                    std::chrono::milliseconds limit) {
  // With id 7, {"op":"load"} becomes {"id":7,"op":"load"}: substr(1) drops the opening brace that
  // the new prefix supplies.
  const std::uint64_t id = next_id_++;
  // The request is an object whose first key becomes the id.
  std::string line = "{\"id\":" + std::to_string(id) + "," + request_without_id.substr(1) + "\n";
  // One deadline covers the write and every read, so skipped stale replies do not lengthen the
  // wait.
  const auto deadline = Clock::now() + limit;
  auto fail = [this](const platform::LineChildError& e) {
    child_.reset();  // kills the process group
    return make_err(from_child(e));
  };
  if (auto sent = child_->write_all(line, deadline); !sent) return fail(sent.error());
  for (;;) {
    auto reply = child_->read_line(options_.max_reply_bytes, deadline);
    if (!reply) return fail(reply.error());
    auto read = parse_json(*reply);
    if (!read || !read->is_object()) {
      child_.reset();
      return make_err(protocol_error("inference worker sent a line that is not a JSON object"));
    }
    const json parsed = std::move(read).value();
    const auto reply_id = parsed.find("id");
    // A reply to an earlier call whose wait ended cannot be taken for this one.
    if (reply_id != parsed.end() && reply_id->is_number_unsigned() && reply_id->get<std::uint64_t>() < id) continue;
    // When waiting for 5, a reply 4 was skipped above, but 6 or a missing id means the two sides
    // are out of step, so the child is dropped.
    if (reply_id == parsed.end() || !reply_id->is_number_unsigned() || reply_id->get<std::uint64_t>() != id) {
      child_.reset();
      const auto error = parsed.find("error");
      return make_err(protocol_error("inference worker answered out of turn" +
                                     (error != parsed.end() && error->is_string() ? ": " + error->get<std::string>()
                                                                                  : std::string())));
    }
    return std::move(*reply);
  }
}

namespace {

WorkerResult<json> checked_reply(const std::string& line) {
  auto read = parse_json(line);
  // A line that does not parse turns into a null value, on which find gives end(), so it fails the
  // same test as a reply without ok.
  const json reply = read ? std::move(read).value() : json();
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) return make_err(protocol_error("inference worker reply lacks ok"));
  if (!ok->get<bool>()) {
    const auto error = reply.find("error");
    return make_err(WorkerError{WorkerError::Kind::Refused,
                                error != reply.end() && error->is_string() ? error->get<std::string>()
                                                                           : std::string("unknown error")});
  }
  return reply;
}

}  // namespace

// Goes straight to exchange without ensure_running, which itself calls this to restore a model.
WorkerResult<ModelSignature> InferenceWorker::send_load(const Loaded& loaded) {
  const json request{{"op", "load"}, {"path", loaded.model.string()}, {"threads", loaded.threads}};
  auto line = exchange(request.dump(), options_.load_timeout);
  if (!line) return make_err(std::move(line).error());
  auto reply = checked_reply(*line);
  if (!reply) return make_err(std::move(reply).error());
  auto inputs = names_of(*reply, "inputs");
  if (!inputs) return make_err(std::move(inputs).error());
  auto outputs = names_of(*reply, "outputs");
  if (!outputs) return make_err(std::move(outputs).error());
  return ModelSignature{std::move(inputs).value(), std::move(outputs).value()};
}

WorkerResult<ModelSignature> InferenceWorker::load(const std::filesystem::path& model, std::size_t threads) {
  std::lock_guard lock(mutex_);
  // Emptied first so that a child started by ensure_running does not load the old model only for
  // it to be replaced; put back if the start fails.
  const auto previous = std::exchange(loaded_, std::nullopt);
  if (auto running = ensure_running(); !running) {
    loaded_ = previous;
    return make_err(std::move(running).error());
  }
  const Loaded wanted{model, threads};
  // After a crash, timeout or malformed reply loaded_ stays empty, and run refuses until a later
  // load succeeds.
  auto signature = send_load(wanted);
  // The worker keeps its old session when a load is refused.
  if (signature) loaded_ = wanted;
  else if (signature.error().kind == WorkerError::Kind::Refused) loaded_ = previous;
  return signature;
}

WorkerResult<std::map<std::string, FloatTensor>> InferenceWorker::run(
    const std::vector<std::pair<std::string, Int64Tensor>>& inputs, const std::vector<std::string>& outputs) {
  std::lock_guard lock(mutex_);
  if (!loaded_) return make_err(WorkerError{WorkerError::Kind::Refused, "no model is loaded"});
  // A child lost in an earlier call is replaced here with its model reloaded, so this call may
  // take a load's time on top of its own. A request that fails is not sent again.
  if (auto running = ensure_running(); !running) return make_err(std::move(running).error());
  json feeds = json::object();
  for (const auto& [name, tensor] : inputs) feeds[name] = tensor_json(tensor);
  const json request{{"op", "run"}, {"inputs", std::move(feeds)}, {"outputs", outputs}};
  auto line = exchange(request.dump(), options_.run_timeout);
  if (!line) return make_err(std::move(line).error());
  auto reply = checked_reply(*line);
  if (!reply) return make_err(std::move(reply).error());
  const auto produced = reply->find("outputs");
  if (produced == reply->end() || !produced->is_object())
    return make_err(protocol_error("inference worker run reply lacks outputs"));
  std::map<std::string, FloatTensor> result;
  // Only the requested names are read; others in the reply are ignored, and one that is missing
  // fails the whole run.
  for (const auto& name : outputs) {
    const auto it = produced->find(name);
    if (it == produced->end()) return make_err(protocol_error("inference worker did not return output " + name));
    auto tensor = float_tensor(name, *it);
    if (!tensor) return make_err(std::move(tensor).error());
    result.emplace(name, std::move(tensor).value());
  }
  return result;
}

}  // namespace ombrix::inference
