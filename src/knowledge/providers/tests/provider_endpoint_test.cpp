// Endpoint validation and normalisation, provider identities and labels, and
// the consent gate's decisions.

#include <string>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "knowledge/providers/consent.h"
#include "knowledge/providers/provider_endpoint.h"
#include "provider_test_support.h"

namespace ombrix::knowledge {
namespace {

TEST(ProviderEndpoint, ValidatesAndNormalises) {
  struct Case {
    std::string endpoint;
    std::string validated;  // the base address, or the reason
    std::string normalized;
  };
  const std::string kInvalid(kRedactedInvalidEndpoint);
  const std::vector<Case> cases = {
      {"https://API.Example.com:443/v1/\n", "endpoint contains control characters", kInvalid},
      {"https://h/\x7f", "endpoint contains control characters", kInvalid},
      {"  https://API.Example.com:443/v1/ \xE3\x80\x80", "https://api.example.com/v1", "https://api.example.com"},
      {"", "endpoint is empty", kInvalid},
      {" \t ", "endpoint contains control characters", kInvalid},
      {"   ", "endpoint is empty", kInvalid},
      {"not a url", "invalid URL syntax", kInvalid},
      {"https://exa mple.com", "invalid URL syntax", kInvalid},
      {"ftp://files.example.com/", "scheme must be http or https", kInvalid},
      {"https://user:secret@h.example/v1", "endpoint must not contain credentials (userinfo)", "https://h.example"},
      {"https://:secret@h.example/", "endpoint must not contain credentials (userinfo)", "https://h.example"},
      {"https://user:@h.example/", "endpoint must not contain credentials (userinfo)", "https://h.example"},
      {"https://h.example/v1?", "endpoint must not contain query parameters", "https://h.example"},
      {"https://h.example/v1#", "endpoint must not contain URL fragments", "https://h.example"},
      {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api", "http://127.0.0.1:8080"},
      {"HTTP://EXAMPLE.COM:80", "http://example.com", "http://example.com"},
      {"https://h.example///", "https://h.example", "https://h.example"},
      {"http://[::1]:11434/v1", "http://[::1]:11434/v1", "http://[::1]:11434"},
      {"https://B\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
  };
  for (const auto& c : cases) {
    auto validated = validate_provider_endpoint(c.endpoint);
    EXPECT_EQ(validated ? *validated : validated.error(), c.validated) << c.endpoint;
    EXPECT_EQ(normalize_provider_endpoint(c.endpoint), c.normalized) << c.endpoint;
  }
}

TEST(ProviderEndpoint, IdentitiesAndLabelsDependOnTheOriginOnly) {
  EXPECT_EQ(provider_log_label("http://127.0.0.1:8080/api/"), "provider-d30a576c0318");
  EXPECT_EQ(provider_log_label("http://127.0.0.1:8080/api"), provider_log_label("http://127.0.0.1:8080/other"));
  EXPECT_EQ(provider_log_label("https://127.0.0.1"), provider_log_label("https://127.0.0.1:443"));
  EXPECT_EQ(provider_log_label("ftp://x"), "provider-" + sha256_hex("[redacted-invalid-endpoint]").substr(0, 12));

  EXPECT_EQ(provider_origin_from_endpoint("https://API.example.com/v1?x#y", std::nullopt),
            (ProviderIdentity{"https://api.example.com", "api.example.com"}));
  EXPECT_EQ(provider_origin_from_endpoint("https://api.example.com/other", std::string("   ")),
            (ProviderIdentity{"https://api.example.com", "api.example.com"}));
  EXPECT_EQ(provider_origin_from_endpoint("http://localhost:8080", std::string("  DeepSeek\xC3\x84 ")),
            (ProviderIdentity{"http://localhost:8080", "deepseek\xC3\x84"}));
  const ProviderIdentity invalid = provider_origin_from_endpoint("ftp://x", std::nullopt);
  EXPECT_EQ(invalid, (ProviderIdentity{"[redacted-invalid-endpoint]", "[redacted-invalid-endpoint]"}));
  EXPECT_EQ(provider_origin_from_endpoint("http://h:81/p", std::nullopt).identity_key(), "http://h:81|h:81");

  EXPECT_EQ(chat_completions_url("http://127.0.0.1:8080/api///"), "http://127.0.0.1:8080/api/chat/completions");
  EXPECT_EQ(embeddings_url("http://127.0.0.1:8080/api"), "http://127.0.0.1:8080/api/embeddings");
}

TEST(ConsentGate, PassesOnlyConfirmedDecisionsAndAsksEveryTime) {
  const ProviderIdentity identity{"https://api.example.com", "example"};
  struct Case {
    ConsentDecision decision;
    std::string name;
  };
  for (const Case& c : {Case{ConsentDecision::Declined, "declined"}, Case{ConsentDecision::Dismissed, "dismissed"},
                        Case{ConsentDecision::Unknown, "unknown/unreadable"},
                        Case{ConsentDecision::Disabled, "disabled"}}) {
    auto provider = std::make_shared<testing::ScriptedConsent>(std::vector{c.decision, ConsentDecision::Confirmed});
    ConsentGate gate(identity, provider);
    auto refused = testing::run_to_end(gate.require_confirmed());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              RagError::coded("PROVIDER_CONSENT_REQUIRED",
                              "remote provider example (https://api.example.com) has no confirmed first-send consent "
                              "(state: " +
                                  c.name +
                                  "); nothing was sent. Confirm the provider before any source material leaves this "
                                  "device"));
    // Confirmed later: the same gate lets the next request through.
    EXPECT_TRUE(testing::run_to_end(gate.require_confirmed()));
    EXPECT_EQ(provider->asked(), (std::vector<ProviderIdentity>{identity, identity}));
  }
}

TEST(ConsentGate, IsBuiltOnlyWithAProviderAndAnEndpoint) {
  auto provider = std::make_shared<testing::ScriptedConsent>(std::vector{ConsentDecision::Confirmed});
  EXPECT_FALSE(build_consent_gate("https://h/v1", std::nullopt, nullptr));
  EXPECT_FALSE(build_consent_gate("", std::nullopt, provider));
  auto gate = build_consent_gate("https://H/v1", std::string("Acme"), provider);
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->identity(), (ProviderIdentity{"https://h", "acme"}));

  const RagError refusal =
      RagError::coded("PROVIDER_CONSENT_REQUIRED", std::string(kRemoteProviderWithoutConsentMessage));
  EXPECT_TRUE(check_remote_providers_have_consent({}, false));
  EXPECT_TRUE(check_remote_providers_have_consent({true, true, true}, true));
  for (RemoteProviderUse use : {RemoteProviderUse{true, false, false}, RemoteProviderUse{false, true, false},
                                RemoteProviderUse{false, false, true}}) {
    auto checked = check_remote_providers_have_consent(use, false);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), refusal);
    EXPECT_EQ(checked.error().display(), "PROVIDER_CONSENT_REQUIRED: " + refusal.message);
  }
}

}  // namespace
}  // namespace ombrix::knowledge
