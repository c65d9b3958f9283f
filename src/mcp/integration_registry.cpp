#include "mcp/integration_registry.h"

#include <mutex>

namespace ombrix::mcp {

namespace asio = boost::asio;

bool is_valid_integration_name(std::string_view name) {
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

IntegrationHealth isolated_integration_health() {
  return IntegrationHealth{HealthStatus::Isolated, "isolated integration failure"};
}

Status<HubError> McpRegistry::register_integrations(std::shared_ptr<McpIntegration> integration) {
  std::string name = integration->name();
  if (!is_valid_integration_name(name)) return make_err(HubError::make(HubErrorCode::PluginLoadFailed));
  std::unique_lock lock(integrations_mutex_);
  if (integrations_.contains(name)) return make_err(HubError::make(HubErrorCode::PluginLoadFailed));
  integrations_.emplace(std::move(name), std::move(integration));
  revision_.fetch_add(1);
  return Unit{};
}

std::shared_ptr<const std::string> McpRegistry::kept_tool_listing() const {
  std::lock_guard lock(listing_mutex_);
  if (!listing_ || listing_revision_ != revision_.load()) return nullptr;
  return listing_;
}

void McpRegistry::keep_tool_listing(std::uint64_t revision, std::shared_ptr<const std::string> text) {
  std::lock_guard lock(listing_mutex_);
  if (revision != revision_.load()) return;
  listing_revision_ = revision;
  listing_ = std::move(text);
}

std::shared_ptr<const std::vector<std::string>> McpRegistry::kept_tool_names(std::string_view integration) const {
  std::shared_lock lock(names_mutex_);
  if (names_revision_ != revision_.load()) return nullptr;
  auto found = names_.find(integration);
  return found == names_.end() ? nullptr : found->second;
}

void McpRegistry::keep_tool_names(std::uint64_t revision, std::string_view integration,
                                  const std::vector<ToolDescriptor>& listed) {
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(listed.size());
  for (const ToolDescriptor& descriptor : listed) names->push_back(descriptor.name);
  std::unique_lock lock(names_mutex_);
  if (revision != revision_.load()) return;
  if (names_revision_ != revision) {
    names_.clear();
    names_revision_ = revision;
  }
  names_.insert_or_assign(std::string(integration), std::move(names));
}

std::shared_ptr<McpIntegration> McpRegistry::get(std::string_view name) const {
  std::shared_lock lock(integrations_mutex_);
  auto found = integrations_.find(name);
  return found == integrations_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<McpIntegration>> McpRegistry::list() const {
  std::shared_lock lock(integrations_mutex_);
  std::vector<std::shared_ptr<McpIntegration>> all;
  all.reserve(integrations_.size());
  for (const auto& [name, integration] : integrations_) all.push_back(integration);
  return all;
}

void McpRegistry::isolate(std::string_view name) {
  std::unique_lock lock(isolated_mutex_);
  isolated_.insert_or_assign(std::string(name), isolated_integration_health());
}

std::optional<IntegrationHealth> McpRegistry::isolated_health(std::string_view name) const {
  std::shared_lock lock(isolated_mutex_);
  auto found = isolated_.find(name);
  if (found == isolated_.end()) return std::nullopt;
  return found->second;
}

namespace {

// True when the integration shut down cleanly.
asio::awaitable<bool> shut_down(std::shared_ptr<McpIntegration> integration) {
  try {
    Status<HubError> done = co_await integration->shutdown();
    co_return done.ok();
  } catch (...) {
    co_return false;
  }
}

}  // namespace

asio::awaitable<void> McpRegistry::shutdown_all() {
  for (const auto& listed : list()) {
    const std::string name = listed->name();
    auto integration = get(name);
    if (!integration) continue;
    const bool clean = co_await shut_down(integration);
    if (!clean) isolate(name);
  }
}

}  // namespace ombrix::mcp
