#pragma once
// Tool groups ("integrations") and the registry that holds them by name. The
// MCP core knows no tool itself: a call "spreadsheet.read" reaches the tool
// "read" of the integration registered as "spreadsheet".

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/cancellation.h"
#include "core/result.h"
#include "mcp/hub_error.h"

namespace ombrix::mcp {

// One tool as an integration lists it, under its short name.
struct ToolDescriptor {
  std::string name;
  std::string description;
  nlohmann::json input_schema = nlohmann::json::object();
  nlohmann::json output_schema = nlohmann::json::object();
  nlohmann::json annotations = nlohmann::json::object();
};

enum class HealthStatus : std::uint8_t {
  Available = 0,
  Isolated = 1,  // recorded after an abnormal end; calls still go ahead
  Offline = 2,   // calls are refused with INTEGRATION_OFFLINE
};

struct IntegrationHealth {
  HealthStatus status = HealthStatus::Available;
  std::optional<std::string> detail;

  bool operator==(const IntegrationHealth&) const = default;
};

// What the hub hands to an integration's call_tool. The caller's identity is
// not part of it.
struct ToolCallRequest {
  std::string request_id;    // 36-character UUID text
  std::string integration;   // before the first "."
  std::string tool;          // after it; may contain "." or be empty
  nlohmann::json arguments;  // an object; {} when the call had none
  CancellationToken cancellation;
};

// What an integration answers when it does not fail with a HubError. The
// hub looks at `hub_code`, then `failure`, then `is_error`.
struct ToolCallOutput {
  std::vector<nlohmann::json> content;  // MCP content items
  std::optional<std::string> failure;
  std::optional<HubErrorCode> hub_code;
  nlohmann::json structured;
  // The text of a successful call's whole MCP result, checked and written
  // by its tool already (as checked_tool_call_result_text writes it);
  // `structured` is then null and the hub answers these bytes as they stand.
  std::shared_ptr<const std::string> result_text;
  bool is_error = false;
};

// One tool group. Shared and used by many requests at once; an exception
// escaping an operation counts as the integration's abnormal end.
class McpIntegration {
 public:
  virtual ~McpIntegration() = default;
  // Fixed; the registry key and the prefix of the public tool names.
  virtual std::string name() const = 0;
  // The tools under their short names, in a fixed order. Cheap: asked for
  // every listing and twice for every call.
  virtual boost::asio::awaitable<Result<std::vector<ToolDescriptor>, HubError>> list_tools() = 0;
  // Runs one tool; an unknown short name answers TOOL_NOT_FOUND.
  virtual boost::asio::awaitable<Result<ToolCallOutput, HubError>> call_tool(ToolCallRequest request) = 0;
  virtual boost::asio::awaitable<IntegrationHealth> health() = 0;
  // Asked once when serving ends.
  virtual boost::asio::awaitable<Status<HubError>> shutdown() = 0;
};

// Not empty, a-z first, then a-z, 0-9 or "_". No length limit.
bool is_valid_integration_name(std::string_view name);

// The entry McpRegistry::isolate records.
IntegrationHealth isolated_integration_health();

// Registration happens at start-up on the runtime start's thread; every
// other member may be called from any MCP request thread at once. Each lock
// guards the table named after it, is held for a lookup or a copy only, and
// never across a call into an integration.
class McpRegistry {
 public:
  // Registers `integration` under its name. PLUGIN_LOAD_FAILED for an invalid
  // name or one already taken (the first registration stays).
  Status<HubError> register_integrations(std::shared_ptr<McpIntegration> integration);
  // The integration registered under exactly `name`, or null.
  std::shared_ptr<McpIntegration> get(std::string_view name) const;
  // Every integration, in ascending byte order of the names.
  std::vector<std::shared_ptr<McpIntegration>> list() const;
  // Records {isolated, "isolated integration failure"} for `name`, registered
  // or not, replacing an earlier entry. Entries are never removed.
  void isolate(std::string_view name);
  // The recorded entry of `name`, if any.
  std::optional<IntegrationHealth> isolated_health(std::string_view name) const;
  // Asks every integration, in name order, to shut down; one that fails or
  // throws is isolated. Reports nothing.
  boost::asio::awaitable<void> shutdown_all();

  // Raised by every registration: a tool listing made at one revision holds
  // until the next.
  std::uint64_t revision() const { return revision_.load(); }
  // The "tools/list" result text kept for the current revision, or null.
  std::shared_ptr<const std::string> kept_tool_listing() const;
  // Keeps `text` as the listing of `revision`; ignored when a registration
  // came in between, so a listing never outlives the table it was made from.
  void keep_tool_listing(std::uint64_t revision, std::shared_ptr<const std::string> text);
  // The short names of every tool `integration` listed at the current
  // revision (listable or not), or null when none of its listings has
  // succeeded since: a call looks its tool up here instead of asking the
  // integration for its descriptors again.
  std::shared_ptr<const std::vector<std::string>> kept_tool_names(std::string_view integration) const;
  // Keeps the names of one successful listing of `integration` made at
  // `revision`; ignored when a registration came in between.
  void keep_tool_names(std::uint64_t revision, std::string_view integration, const std::vector<ToolDescriptor>& listed);

 private:
  mutable std::shared_mutex integrations_mutex_;
  std::map<std::string, std::shared_ptr<McpIntegration>, std::less<>> integrations_;
  mutable std::shared_mutex isolated_mutex_;
  std::map<std::string, IntegrationHealth, std::less<>> isolated_;
  std::atomic<std::uint64_t> revision_{0};
  mutable std::mutex listing_mutex_;
  std::uint64_t listing_revision_ = 0;
  std::shared_ptr<const std::string> listing_;
  mutable std::shared_mutex names_mutex_;
  std::uint64_t names_revision_ = 0;
  std::map<std::string, std::shared_ptr<const std::vector<std::string>>, std::less<>> names_;
};

}  // namespace ombrix::mcp
