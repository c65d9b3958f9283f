#pragma once
// Running client coroutines to completion, a consent provider with scripted
// answers, and capture of internal events.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/event_log.h"
#include "knowledge/providers/consent.h"

namespace ombrix::knowledge::testing {

template <typename T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> work, std::optional<T>* out) {
  out->emplace(co_await std::move(work));
}

template <typename T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context context;
  std::optional<T> out;
  boost::asio::co_spawn(context, store_into(std::move(work), &out), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  context.run();
  return std::move(*out);
}

// Answers the scripted decisions in order, then repeats the last one.
class ScriptedConsent final : public ConsentProvider {
 public:
  explicit ScriptedConsent(std::vector<ConsentDecision> answers) : answers_(std::move(answers)) {}

  boost::asio::awaitable<ConsentDecision> decision(ProviderIdentity identity) override {
    ConsentDecision answer;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(std::move(identity));
      answer = answers_[std::min(asked_.size() - 1, answers_.size() - 1)];
    }
    co_return answer;
  }

  std::vector<ProviderIdentity> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ConsentDecision> answers_;
  std::vector<ProviderIdentity> asked_;
};

class EventCapture {
 public:
  EventCapture() {
    previous_ = set_event_sink([this](const InternalEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }
  ~EventCapture() { set_event_sink(previous_); }

  std::vector<InternalEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<InternalEvent> with_action(const std::string& action) const {
    std::vector<InternalEvent> out;
    for (const auto& event : events()) {
      if (!event.fields.empty() && event.fields.front().value == action) out.push_back(event);
    }
    return out;
  }
  static std::string field(const InternalEvent& event, const std::string& name) {
    for (const auto& f : event.fields) {
      if (f.name == name) return f.value;
    }
    return "<absent>";
  }
  // Every message and field text, for checks that something never appears.
  std::string all_text() const {
    std::string out;
    for (const auto& event : events()) {
      out += event.message + "\n";
      for (const auto& f : event.fields) out += f.name + "=" + f.value + "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<InternalEvent> events_;
  EventSink previous_;
};

}  // namespace ombrix::knowledge::testing
