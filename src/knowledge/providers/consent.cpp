/*
 * Turns a recorded consent decision into a pass or a coded refusal, and refuses whenever no
 * confirmation can be shown. One check runs on the configuration alone and reads no decision; the
 * gate, built per provider, asks for the current decision on each call. Both refusals carry the
 * same code, so callers can treat them alike.
 */
#include "knowledge/providers/consent.h"

namespace ombrix::knowledge {

std::string_view consent_decision_name(ConsentDecision decision) {
  switch (decision) {
    case ConsentDecision::Confirmed: return "confirmed";
    case ConsentDecision::Declined: return "declined";
    case ConsentDecision::Dismissed: return "dismissed";
    case ConsentDecision::Unknown: return "unknown/unreadable";
    case ConsentDecision::Disabled: return "disabled";
  }
  // Reached only by a value outside the enumerators, which is then named like an unreadable
  // decision.
  return "unknown/unreadable";
}

// Names the vendor, origin and state, so that declined and dismissed can be told apart in the
// message.
RagError consent_refusal(const ProviderIdentity& identity, ConsentDecision decision) {
  return RagError::coded(std::string(kProviderConsentRequired),
                         "remote provider " + identity.vendor + " (" + identity.origin +
                             ") has no confirmed first-send consent (state: " +
                             std::string(consent_decision_name(decision)) +
                             "); nothing was sent. Confirm the provider before any source material leaves this device");
}

boost::asio::awaitable<Status<RagError>> ConsentGate::require_confirmed() const {
  // Copies: the provider may be asked while the gate's owner is replaced.
  std::shared_ptr<ConsentProvider> provider = provider_;
  ProviderIdentity identity = identity_;
  // Starting from Unknown means a gate without a provider refuses instead of passing.
  ConsentDecision decision = ConsentDecision::Unknown;
  if (provider) {
    decision = co_await provider->decision(identity);
  }
  if (decision == ConsentDecision::Confirmed) co_return Unit{};
  co_return make_err(consent_refusal(identity, decision));
}

std::optional<ConsentGate> build_consent_gate(std::string_view endpoint, const std::optional<std::string>& vendor,
                                              const std::shared_ptr<ConsentProvider>& consent) {
  // Tested before the origin is worked out, so an empty endpoint never reaches that step.
  if (!consent || endpoint.empty()) return std::nullopt;
  return ConsentGate(provider_origin_from_endpoint(endpoint, vendor), consent);
}

Status<RagError> check_remote_providers_have_consent(const RemoteProviderUse& use, bool consent_present) {
  // A consent provider's presence is enough here, whatever it would decide. With only
  // remote_rerank set and no consent provider, the configuration is refused; with all three flags
  // false it passes.
  if (consent_present || !(use.llm || use.remote_embedding || use.remote_rerank)) return Unit{};
  return make_err(RagError::coded(std::string(kProviderConsentRequired), std::string(kRemoteProviderWithoutConsentMessage)));
}

}  // namespace ombrix::knowledge
