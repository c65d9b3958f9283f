#pragma once
// A small tool group for tests, the SDK fixture and the benchmark. Its tools
// answer in every way an integration can:
//   echo    - structured {"echo": arguments}
//   items   - two text items of its own and a structured value
//   error   - a result flagged as an error, with "errorCode" (string or not)
//   failure - a failure text instead of a result
//   hub     - an output carrying a hub code
//   throw   - ends abnormally
//   sleep   - waits until its request is cancelled (or an hour), then
//             "afterCancelMs" milliseconds more (none by default)
// plus descriptors whose short names are not listable (Read, 2read,
// read-all). Health and listing can be switched to fail.

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/integration_registry.h"

namespace ombrix::mcp::testing {

inline nlohmann::json object_schema() {
  return nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
}

class TestIntegration : public McpIntegration {
 public:
  enum class HealthMode { Available, Offline, Throws };

  explicit TestIntegration(std::string name = "test") : name_(std::move(name)) {
    for (const char* tool : {"echo", "items", "error", "failure", "hub", "throw", "sleep", "Read", "2read", "read-all"}) {
      descriptors_.push_back(ToolDescriptor{tool, std::string("The ") + tool + " tool", object_schema(),
                                            nlohmann::json{{"type", "object"}}, nlohmann::json::object()});
    }
    descriptors_[0].annotations = nlohmann::json{{"readOnlyHint", true}, {"title", "Echo"}, {"custom", 1}};
    descriptors_[1].annotations = nlohmann::json{{"readOnlyHint", "yes"}};
  }

  std::atomic<HealthMode> health_mode{HealthMode::Available};
  std::atomic<bool> listing_fails{false};
  std::atomic<bool> shutdown_throws{false};
  std::atomic<int> health_calls{0};
  std::atomic<int> shutdown_calls{0};
  std::atomic<int> calls{0};
  std::atomic<int> listings{0};

  std::string name() const override { return name_; }

  boost::asio::awaitable<Result<std::vector<ToolDescriptor>, HubError>> list_tools() override {
    ++listings;
    if (listing_fails.load()) co_return make_err(HubError::make(HubErrorCode::IntegrationOffline));
    co_return descriptors_;
  }

  boost::asio::awaitable<Result<ToolCallOutput, HubError>> call_tool(ToolCallRequest request) override {
    ++calls;
    ToolCallOutput output;
    const std::string& tool = request.tool;
    if (tool == "echo" || tool == "Read") {
      output.structured = nlohmann::json{{"echo", request.arguments}};
    } else if (tool == "items") {
      output.content = {nlohmann::json{{"type", "text"}, {"text", "first"}},
                        nlohmann::json{{"type", "text"}, {"text", "second"}}};
      output.structured = nlohmann::json{{"count", 2}};
    } else if (tool == "error") {
      output.is_error = true;
      output.content = {nlohmann::json{{"type", "text"}, {"text", "dropped"}}};
      const bool numeric = request.arguments.value("numeric", false);
      output.structured = numeric ? nlohmann::json{{"errorCode", 7}} : nlohmann::json{{"errorCode", "WORKBOOK_BUSY"}};
    } else if (tool == "failure") {
      output.failure = request.arguments.value("text", std::string("backend said no"));
    } else if (tool == "hub") {
      output.hub_code = HubErrorCode::IntegrationOffline;
    } else if (tool == "throw") {
      throw std::runtime_error("integration fault");
    } else if (tool == "sleep") {
      co_await sleep_until_cancelled(request.cancellation);
      co_await sleep_for(std::chrono::milliseconds(request.arguments.value("afterCancelMs", 0)));
      output.structured = nlohmann::json{{"slept", true}};
    } else {
      co_return make_err(HubError::make(HubErrorCode::ToolNotFound));
    }
    co_return output;
  }

  boost::asio::awaitable<IntegrationHealth> health() override {
    ++health_calls;
    switch (health_mode.load()) {
      case HealthMode::Available: break;
      case HealthMode::Offline: co_return IntegrationHealth{HealthStatus::Offline, std::nullopt};
      case HealthMode::Throws: throw std::runtime_error("health fault");
    }
    co_return IntegrationHealth{};
  }

  boost::asio::awaitable<Status<HubError>> shutdown() override {
    ++shutdown_calls;
    if (shutdown_throws.load()) throw std::runtime_error("shutdown fault");
    co_return Unit{};
  }

 private:
  static boost::asio::awaitable<void> sleep_until_cancelled(CancellationToken cancellation) {
    if (cancellation.is_cancelled()) co_return;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, std::chrono::hours(1));
    CancellationRegistration wake(cancellation, [timer, executor] {
      boost::asio::post(executor, [timer] { timer->cancel(); });
    });
    boost::system::error_code ignored;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }

  static boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds pause) {
    if (pause <= std::chrono::milliseconds::zero()) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }

  std::string name_;
  std::vector<ToolDescriptor> descriptors_;
};

}  // namespace ombrix::mcp::testing
