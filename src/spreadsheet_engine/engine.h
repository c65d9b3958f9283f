#pragma once
// The engine's methods over its open sessions. Each call takes the
// request's params object and answers with the result as JSON text or with
// an error code and message. Calls on different sessions run side by side;
// calls on one session take turns on its lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "spreadsheet_engine/worker_pool.h"
#include "spreadsheet_engine/workbook_loader.h"

namespace ombrix::spreadsheet_engine {

struct MethodError {
  std::string code;
  std::string message;
  // The position in the request's operation list of the operation refused,
  // when one was; the host names it to the user in its own numbering.
  std::optional<std::size_t> operation_index = std::nullopt;
};

struct EngineLimits {
  LoadLimits load;
  std::uint32_t sessions = 64;
  std::uint64_t read_cells = 262'144;        // cells one engine_read may answer
  std::uint64_t read_bytes = 67'108'864;     // the answer of one engine_read
  std::uint64_t entry_file_bytes = 268'435'456;  // one staged entry of save_archive
  std::uint32_t archive_entries = 65'536;    // entries named by one request
  std::uint32_t batch_operations = 10'000;   // operations of one engine_apply
  std::size_t history_bytes = 268'435'456;   // undo entries of one session together
  std::size_t history_entries = 100;
};

struct Session;
struct DependencyGraph;

// Where a method may give its result in pieces instead of returning it
// whole (a read of a large window). The pieces joined are the result; a
// method that has written one answers with success and an empty text.
// Called on the thread that runs the method.
class ResultStream {
 public:
  virtual ~ResultStream() = default;
  virtual void write(std::string_view piece) = 0;
};

// Any of the engine program's request threads may call run() at once. The
// engine owns its sessions: `sessions_mutex_` guards the table only, never
// held while a method runs, and each session's own lock serialises the calls
// on it. A closed session lives until the last call on it returns. Sessions
// of one file hold what they read alike once (each sheet's formula list,
// the graph of what the formulas read), which none of them changes: each
// copies what it is about to change, or takes it back as its own when no
// other session holds it any more. The engine owns the worker threads its
// calls spread their parsing and compression over.
class Engine {
 public:
  explicit Engine(EngineLimits limits = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs `command` (a method name of the line protocol) with `params`, a
  // JSON object. `cancelled` is polled by the long-running methods. With a
  // `stream`, a result may be written to it rather than returned.
  Result<std::string, MethodError> run(std::string_view command, const nlohmann::json& params,
                                       const std::atomic<bool>& cancelled, ResultStream* stream = nullptr);

 private:
  Result<std::string, MethodError> open_session(const nlohmann::json& params, bool engine_kind,
                                                const std::atomic<bool>& cancelled);
  Result<std::string, MethodError> close_session(const nlohmann::json& params, bool engine_kind);
  Result<std::shared_ptr<Session>, MethodError> find_session(const nlohmann::json& params,
                                                             bool engine_kind) const;
  Result<std::string, MethodError> read(const nlohmann::json& params, ResultStream* stream);
  Result<std::string, MethodError> style_scan(const nlohmann::json& params);
  Result<std::string, MethodError> export_archive(const nlohmann::json& params,
                                                  const std::atomic<bool>& cancelled);
  Result<std::string, MethodError> archive_manifest(const nlohmann::json& params);
  Result<std::string, MethodError> read_entries(const nlohmann::json& params);
  Result<std::string, MethodError> apply(const nlohmann::json& params);
  Result<std::string, MethodError> history(const nlohmann::json& params);
  Result<std::string, MethodError> read_formula_cells(const nlohmann::json& params);
  Result<std::string, MethodError> recalc_cells(const nlohmann::json& params, const std::atomic<bool>& cancelled);
  Result<std::string, MethodError> save_archive(const nlohmann::json& params,
                                                const std::atomic<bool>& cancelled);
  // Makes the sheets of a workbook just loaded stand on the formula lists
  // an open session of the same file holds, where they are equal, and
  // offers its own to the sessions opened after it: true when every list
  // was found so.
  bool share_formulas(Workbook& workbook);
  // The same for the graph of the formulas, before and after the open's
  // calculation: `standing` says that every formula list is another
  // session's.
  void share_graph_before_calculation(Workbook& workbook, bool standing);
  // A graph built after the open of an unedited session of the file whose
  // digest is `digest`, where one has ended, offered to the sessions opened
  // after it. Busy sessions are passed over, not waited for.
  void offer_built_graph(const std::string& digest);
  void share_graph_after_calculation(Workbook& workbook, bool standing);
  // The session's workbook before a call that may change it: what it
  // shares with no other session any more is taken back as its own.
  Workbook& settle(Session& session);

  EngineLimits limits_;
  mutable std::mutex sessions_mutex_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  std::atomic<std::uint64_t> session_counter_{0};
  // The formula lists sessions share, by the file's digest and the
  // sheet's part, and the graphs, by the digest; an entry lives while a
  // session stands on what it names. Guarded by `shared_mutex_`, held for
  // look-ups and hand-overs only (never while a list is compared), and
  // taken after a session's lock, never before it.
  mutable std::mutex shared_mutex_;
  std::map<std::string, std::weak_ptr<const FormulaTable::List>, std::less<>> shared_formula_lists_;
  std::map<std::string, std::weak_ptr<const DependencyGraph>, std::less<>> shared_graphs_;  // by digest
  // Shared by the calls of every session; each call also works itself.
  WorkerPool workers_;
};

}  // namespace ombrix::spreadsheet_engine
