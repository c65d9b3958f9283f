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
#include "knowledge/service/search_shaping.h"
#include "knowledge/service/service_ports.h"
#include "mcp/knowledge_windows.h"
#include "mcp/registry.h"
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

// The staging of a document an AI client sends: a new pending document, or
// the document that already holds the same content.
struct AiImport {
  std::string doc_id;
  std::optional<std::filesystem::path> staged_path;  // absent: same content already present
};

// What the tools need of the knowledge layers. Every call may block.
class KnowledgeToolBackend {
 public:
  virtual ~KnowledgeToolBackend() = default;
  // Nothing when the knowledge runtime is ready, else the refusal.
  virtual std::optional<ErrorEnvelope> unavailable() = 0;
  virtual Result<ombrix::knowledge::KnowledgeSearchOutcome, ErrorEnvelope> search(const std::string& query,
                                                                         std::size_t limit) = 0;
  virtual ombrix::knowledge::KnowledgeLibrary& library() = 0;
  // Registers a document with the origin "ai" (no file grant).
  virtual Result<AiImport, ombrix::knowledge::LibraryError> stage_path_import(const std::string& library_id,
                                                                       const std::filesystem::path& path) = 0;
  virtual Result<AiImport, ombrix::knowledge::LibraryError> stage_content_import(const std::string& library_id,
                                                                          const std::string& title,
                                                                          const std::string& content) = 0;
  // The reads of one document; false/absent when no engine is published.
  virtual bool engine_published() = 0;
  virtual Result<std::vector<SourceChunk>, Unit> source_chunks(const std::string& doc_id) = 0;
  virtual Result<std::optional<std::string>, Unit> source_text(const std::string& doc_id) = 0;
  // "text_lines", "docx", ...; absent when no normalised text is stored.
  virtual Result<std::optional<std::string>, Unit> locator_kind(const std::string& doc_id) = 0;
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
