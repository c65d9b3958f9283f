#pragma once
// The "knowledge" tool group: list, search, read, ingest and delete over the
// local library "本地资料", each through the tool frame (AI connection
// switch, 32 KiB request limit, input check, readiness, output check). The
// knowledge layers block on the disk, the database and the engine, so every
// tool's work runs on the blocking pool when one is given.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "knowledge/service/knowledge_service.h"
#include "knowledge/service/search_shaping.h"
#include "knowledge/service/service_ports.h"
#include "mcp/knowledge_windows.h"
#include "mcp/integration_registry.h"
#include "mcp/tool_schema.h"

namespace ombrix::mcp {

// The user's answer to a removal asked for by an AI client. A prompter that
// finds no desktop to ask on answers InteractionRequired.
enum class DeleteDecision { Confirmed, Cancelled, InteractionRequired };

class DeletePrompter {
 public:
  virtual ~DeletePrompter() = default;
  // Blocks until the user answers.
  virtual Result<DeleteDecision, ErrorEnvelope> confirm_delete(const std::string& display_name) = 0;
};

// What the tools need of the knowledge layers, one call per tool step.
// Every call may block; errors arrive as the answers the tools give.
class KnowledgeToolBackend {
 public:
  virtual ~KnowledgeToolBackend() = default;
  // Nothing when the knowledge runtime is ready, else the refusal.
  virtual std::optional<ErrorEnvelope> unavailable() = 0;
  virtual Result<ombrix::knowledge::KnowledgeSearchOutcome, ErrorEnvelope> search(const std::string& query,
                                                                                 std::size_t limit) = 0;
  virtual Result<ombrix::knowledge::LibraryPage, ErrorEnvelope> list_documents(std::int64_t offset,
                                                                              std::int64_t limit) = 0;
  // Nothing for an unknown document or one being deleted.
  virtual Result<std::optional<ombrix::knowledge::LibraryDocument>, ErrorEnvelope> find_document(
      const std::string& doc_id) = 0;
  // A delete the user confirmed.
  virtual Status<ErrorEnvelope> delete_document(const std::string& doc_id) = 0;
  // A checked file, or a title and its text, registered with the origin
  // "ai" (no file grant) and its ingest started.
  virtual Result<ombrix::knowledge::AiIngest, ErrorEnvelope> ingest_path(const std::filesystem::path& path) = 0;
  virtual Result<ombrix::knowledge::AiIngest, ErrorEnvelope> ingest_content(const std::string& title,
                                                                           const std::string& content) = 0;
  // The reads of one document; false/failed when no engine is published.
  virtual bool engine_published() = 0;
  virtual Result<std::vector<SourceChunk>, ombrix::knowledge::RuntimeError> source_chunks(const std::string& doc_id) = 0;
  virtual Result<std::optional<std::string>, ombrix::knowledge::RuntimeError> source_text(const std::string& doc_id) = 0;
  // "text_lines", "docx", ...; absent when no normalised text is stored.
  virtual Result<std::optional<std::string>, ombrix::knowledge::RuntimeError> locator_kind(const std::string& doc_id) = 0;
};

// The backend of the running program: the knowledge service and the
// runtime's reads of the published engine.
class ServiceKnowledgeBackend final : public KnowledgeToolBackend {
 public:
  ServiceKnowledgeBackend(std::shared_ptr<ombrix::knowledge::KnowledgeService> service,
                          std::shared_ptr<ombrix::knowledge::PublishedDocumentReads> reads)
      : service_(std::move(service)), reads_(std::move(reads)) {}

  std::optional<ErrorEnvelope> unavailable() override;
  Result<ombrix::knowledge::KnowledgeSearchOutcome, ErrorEnvelope> search(const std::string& query,
                                                                         std::size_t limit) override;
  Result<ombrix::knowledge::LibraryPage, ErrorEnvelope> list_documents(std::int64_t offset,
                                                                      std::int64_t limit) override;
  Result<std::optional<ombrix::knowledge::LibraryDocument>, ErrorEnvelope> find_document(
      const std::string& doc_id) override;
  Status<ErrorEnvelope> delete_document(const std::string& doc_id) override;
  Result<ombrix::knowledge::AiIngest, ErrorEnvelope> ingest_path(const std::filesystem::path& path) override;
  Result<ombrix::knowledge::AiIngest, ErrorEnvelope> ingest_content(const std::string& title,
                                                                   const std::string& content) override;
  bool engine_published() override { return reads_->engine_published(); }
  Result<std::vector<SourceChunk>, ombrix::knowledge::RuntimeError> source_chunks(const std::string& doc_id) override {
    return reads_->source_chunks(doc_id);
  }
  Result<std::optional<std::string>, ombrix::knowledge::RuntimeError> source_text(const std::string& doc_id) override {
    return reads_->source_text(doc_id);
  }
  Result<std::optional<std::string>, ombrix::knowledge::RuntimeError> locator_kind(const std::string& doc_id) override {
    return reads_->locator_kind(doc_id);
  }

 private:
  std::shared_ptr<ombrix::knowledge::KnowledgeService> service_;
  std::shared_ptr<ombrix::knowledge::PublishedDocumentReads> reads_;
};

class KnowledgeTools final : public McpIntegration {
 public:
  KnowledgeTools(std::shared_ptr<KnowledgeToolBackend> backend, std::shared_ptr<const std::atomic<bool>> ai_connection,
                 std::shared_ptr<DeletePrompter> prompter,
                 std::optional<boost::asio::any_io_executor> blocking = std::nullopt);

  std::string name() const override { return "knowledge"; }
  boost::asio::awaitable<Result<std::vector<ToolDescriptor>, HubError>> list_tools() override;
  boost::asio::awaitable<Result<ToolCallOutput, HubError>> call_tool(ToolCallRequest request) override;
  boost::asio::awaitable<IntegrationHealth> health() override;
  boost::asio::awaitable<Status<HubError>> shutdown() override;

  struct Tool;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const std::atomic<bool>> ai_connection_;
  std::optional<boost::asio::any_io_executor> blocking_;
};

// The schema constants of the five tools, input before output.
const std::vector<std::pair<std::string_view, const EmbeddedSchema*>>& knowledge_tool_schemas();

}  // namespace ombrix::mcp
