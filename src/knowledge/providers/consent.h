#pragma once
// First-send consent: no source material goes to a remote model provider
// until the user has confirmed that provider. Every remote client holds a
// gate and asks it right before each request; the decision is read afresh
// every time, so a change takes effect at the next request.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "knowledge/providers/provider_endpoint.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

enum class ConsentDecision { Confirmed, Declined, Dismissed, Unknown, Disabled };

// The decision as a refusal names it: "declined", "dismissed",
// "unknown/unreadable", "disabled" ("confirmed" for the one that passes).
std::string_view consent_decision_name(ConsentDecision decision);

// The source of recorded decisions, shared by every gate and asked from any
// thread. It never fails: a decision it cannot read is Unknown.
class ConsentProvider {
 public:
  virtual ~ConsentProvider() = default;
  virtual boost::asio::awaitable<ConsentDecision> decision(ProviderIdentity identity) = 0;
};

// The refusal of a provider without confirmed consent.
RagError consent_refusal(const ProviderIdentity& identity, ConsentDecision decision);

class ConsentGate {
 public:
  ConsentGate(ProviderIdentity identity, std::shared_ptr<ConsentProvider> provider)
      : identity_(std::move(identity)), provider_(std::move(provider)) {}

  // Passes only on a confirmed decision; otherwise the coded refusal
  // "PROVIDER_CONSENT_REQUIRED", and the caller must send nothing.
  boost::asio::awaitable<Status<RagError>> require_confirmed() const;

  const ProviderIdentity& identity() const { return identity_; }

 private:
  ProviderIdentity identity_;
  std::shared_ptr<ConsentProvider> provider_;
};

// The gate of the provider at `endpoint`: nothing without a consent provider
// or without an endpoint (a remote client cannot then be built).
std::optional<ConsentGate> build_consent_gate(std::string_view endpoint, const std::optional<std::string>& vendor,
                                              const std::shared_ptr<ConsentProvider>& consent);

// Which remote providers an engine configuration names.
struct RemoteProviderUse {
  bool llm = false;
  bool remote_embedding = false;
  bool remote_rerank = false;
};

// Refuses a configuration that names a remote provider while no consent
// provider exists.
Status<RagError> check_remote_providers_have_consent(const RemoteProviderUse& use, bool consent_present);

inline constexpr std::string_view kRemoteProviderWithoutConsentMessage =
    "a remote LLM/Embedding/Rerank provider is configured without a ConsentProvider; set RagConfig.consent "
    "(fail closed: nothing can be sent until consent exists)";

}  // namespace ombrix::knowledge
