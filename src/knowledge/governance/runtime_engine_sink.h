#pragma once
// The product's KnowledgeEngineSink: every engine ingest runs as a named job
// of the knowledge runtime ("<doc_id>#<uuid>"), so that shutdown can refuse
// new work and wait for running work, and so that a delete can stop the
// document's running ingest before it asks the engine to remove it. Every
// failure becomes Engine "engine_failed" with one fixed summary (marked
// engine_not_ready while no engine is published), or
// "parse_failed" when the engine refused the document itself; the engine's
// own texts and codes never reach the governance side.
//
// The runtime and the engine are reached through the two small interfaces
// below, which the knowledge runtime implements over its published engine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/file_bytes.h"
#include "knowledge/governance/engine_sink.h"
#include "ports/ingest_request.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

class SinkEngine {
 public:
  virtual ~SinkEngine() = default;
  // The ingest report's status text ("completed" when parsed, embedded and
  // written to every store), or the engine's error: its code
  // (kDocumentProcessingCode means the document still counts as processing)
  // and message, which the sink never passes on, and whether the document
  // itself was refused (another run would refuse it again).
  virtual boost::asio::awaitable<Result<std::string, RagError>> ingest(IngestRequest request) = 0;
  // Deletes the document (scope "local", no file name) under the engine's
  // write lock.
  virtual boost::asio::awaitable<Status<RagError>> delete_document(std::string doc_id) = 0;
  // Marks the document "failed" in the engine's metadata store, so that the
  // engine stops counting an aborted ingest as processing.
  virtual boost::asio::awaitable<Status<RagError>> set_document_failed(std::string doc_id) = 0;
};

class SinkRuntime {
 public:
  virtual ~SinkRuntime() = default;
  // The published engine, if any.
  virtual std::shared_ptr<SinkEngine> current_engine() = 0;
  // Under one hold of the task registry's lock: when the runtime admits new
  // work, spawns `job` as a task of its own, registers it under `name` and
  // returns true; otherwise starts nothing and returns false.
  virtual bool admit_task(const std::string& name, boost::asio::awaitable<void> job) = 0;
  // Removes the registry entry `name` (the job's own end).
  virtual void unregister_task(const std::string& name) = 0;
  // Stores `code` in the task outcomes under `name`.
  virtual void record_task_outcome(const std::string& name, std::uint8_t code) = 0;
  // Removes and aborts every registered task whose name starts with
  // `doc_id` + "#", records each with the outcome 2; how many it stopped.
  virtual std::size_t abort_tasks_with_prefix(std::string_view doc_id) = 0;
  // True once the runtime's shutdown has begun.
  virtual bool shutting_down() const { return false; }
  // Why no engine is published, in the user's language, when that is known
  // and not the file's fault (the engine starts, no embedder is set up
  // yet, or the embedding provider does not answer or refuses the caller);
  // empty otherwise.
  virtual std::string unavailable_reason() const { return {}; }
};

inline constexpr std::string_view kSinkEngineNotReady = "engine not ready";
inline constexpr std::string_view kSinkAdmissionClosed = "knowledge admission is closed during shutdown";
inline constexpr std::string_view kSinkIngestInterrupted = "engine ingest interrupted";
inline constexpr std::string_view kSinkIngestIncomplete = "engine ingest did not complete";
inline constexpr std::string_view kSinkDocumentRefused = "engine refused the document";
inline constexpr std::string_view kSinkDeleteFailed = "engine delete failed";

class RuntimeEngineSink final : public KnowledgeEngineSink {
 public:
  explicit RuntimeEngineSink(std::shared_ptr<SinkRuntime> runtime) : runtime_(std::move(runtime)) {}

  boost::asio::awaitable<GovernanceStatus> ingest(std::string doc_id, std::string display_name,
                                                  FileBytes bytes) override;
  boost::asio::awaitable<GovernanceStatus> delete_document(std::string doc_id) override;

 private:
  std::shared_ptr<SinkRuntime> runtime_;
};

}  // namespace ombrix::knowledge
