#pragma once
// The "spreadsheet" tool group: create, list, open, read, apply_operations
// and open_browser over the workbook adapter, each through the tool frame
// (AI connection switch, input check, output check) with its fixed schemas.
// Adapter refusals reach the client unchanged in code and wording.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "mcp/integration_registry.h"
#include "mcp/tool_schema.h"
#include "spreadsheet_host/mcp_workbook_adapter.h"

namespace ombrix::mcp {

// Issues a one-time browser link for a workbook and answers its complete
// URL; it re-reads the AI connection switch itself.
using BrowserLinkIssuer = std::function<Result<std::string, ErrorEnvelope>(const std::string& workbook_id)>;

class SpreadsheetTools final : public McpIntegration {
 public:
  // Adapter calls block on the engine, the disk and the database: with
  // `blocking` they run there, otherwise on the calling thread. Without a
  // link issuer open_browser answers that the viewer is not ready.
  SpreadsheetTools(std::shared_ptr<spreadsheet_host::WorkbookAdapter> adapter,
                   std::shared_ptr<const std::atomic<bool>> ai_connection,
                   std::optional<boost::asio::any_io_executor> blocking = std::nullopt,
                   BrowserLinkIssuer link_issuer = {});

  std::string name() const override { return "spreadsheet"; }
  boost::asio::awaitable<Result<std::vector<ToolDescriptor>, HubError>> list_tools() override;
  boost::asio::awaitable<Result<ToolCallOutput, HubError>> call_tool(ToolCallRequest request) override;
  boost::asio::awaitable<IntegrationHealth> health() override;
  boost::asio::awaitable<Status<HubError>> shutdown() override;

  struct Tool;
  struct Context;
  class KeptListing;

 private:
  std::shared_ptr<spreadsheet_host::WorkbookAdapter> adapter_;
  std::shared_ptr<const std::atomic<bool>> ai_connection_;
  std::optional<boost::asio::any_io_executor> blocking_;
  BrowserLinkIssuer link_issuer_;
  std::shared_ptr<KeptListing> kept_listing_;
};

// The schema constants of the six tools, in listing order, input before
// output: "spreadsheet.create.input", "spreadsheet.create.output", ...
const std::vector<std::pair<std::string_view, const EmbeddedSchema*>>& spreadsheet_tool_schemas();

}  // namespace ombrix::mcp
