#pragma once
// The "document" tool group: create, list, open, read and apply_operations
// over the document store, each through the tool frame (AI connection
// switch, input check, output check) with its fixed schemas. Store failures
// reach the client as the tool texts of document_error_to_tool_error().

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "documents/document_store.h"
#include "mcp/integration_registry.h"
#include "mcp/tool_schema.h"

namespace ombrix::mcp {

class DocumentTools final : public McpIntegration {
 public:
  // Store calls block on the disk and the database: with `blocking` they run
  // there, otherwise on the calling thread. Prepares the ten schemas.
  DocumentTools(std::shared_ptr<documents::DocumentStore> store, std::shared_ptr<const std::atomic<bool>> ai_connection,
                std::optional<boost::asio::any_io_executor> blocking = std::nullopt);

  std::string name() const override { return "document"; }
  boost::asio::awaitable<Result<std::vector<ToolDescriptor>, HubError>> list_tools() override;
  boost::asio::awaitable<Result<ToolCallOutput, HubError>> call_tool(ToolCallRequest request) override;
  boost::asio::awaitable<IntegrationHealth> health() override;
  boost::asio::awaitable<Status<HubError>> shutdown() override;

  struct Tool;

 private:
  std::shared_ptr<documents::DocumentStore> store_;
  std::shared_ptr<const std::atomic<bool>> ai_connection_;
  std::optional<boost::asio::any_io_executor> blocking_;
};

// The schema constants of the five tools, in listing order, input before
// output: "document.create.input", "document.create.output", ...
const std::vector<std::pair<std::string_view, const EmbeddedSchema*>>& document_tool_schemas();

}  // namespace ombrix::mcp
