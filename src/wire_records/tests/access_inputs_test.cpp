#include "wire_records/access_inputs.h"

#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using testing::expect_reads;
using testing::expect_refusals;

TEST(AccessInputs, OAuthClientRecords) {
  expect_reads<OAuthClientAddInput>({
      {R"({"clientId": "c", "clientName": "n", "redirectUris": []})", {"c", "n", {}}},
      {R"(["c", "n", ["u1", "u2"]])", {"c", "n", {"u1", "u2"}}},
      {R"({"redirectUris": ["u"], "clientName": "", "clientId": "c", "note": [1]})", {"c", "", {"u"}}},
  });
  expect_refusals<OAuthClientAddInput>({
      {"{}", "missing field `clientId`"},
      {R"({"clientId": "c"})", "missing field `clientName`"},
      {R"({"clientId": "c", "clientName": "n"})", "missing field `redirectUris`"},
      // clientName sorts before redirectUris; a bad value beats a missing key.
      {R"({"clientName": 1, "redirectUris": 2})", "invalid type: integer `1`, expected a string"},
      {R"({"redirectUris": 3})", "invalid type: integer `3`, expected a sequence"},
      {R"({"clientId": "c", "clientName": "n", "redirectUris": null})",
       "invalid type: null, expected a sequence"},
      {R"({"clientId": "c", "clientName": "n", "redirectUris": ["a", 1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"ClientId": "c", "clientName": "n", "redirectUris": []})", "missing field `clientId`"},
      {"[]", "invalid length 0, expected struct OAuthClientAddInput with 3 elements"},
      {R"(["c", "n"])", "invalid length 2, expected struct OAuthClientAddInput with 3 elements"},
      {R"(["c", "n", [], 4])", "invalid length 4, expected fewer elements in array"},
  });

  expect_reads<OAuthClientCredentialGenerateInput>({
      {"{}", {std::nullopt, std::nullopt}},
      {R"({"sourceClientId": null, "clientId": null})", {std::nullopt, std::nullopt}},
      {"[null, null]", {std::nullopt, std::nullopt}},
      {R"(["s", "c"])", {"s", "c"}},
  });
  expect_refusals<OAuthClientCredentialGenerateInput>({
      {"[null]", "invalid length 1, expected struct OAuthClientCredentialGenerateInput with 2 elements"},
      {R"({"clientId": 4})", "invalid type: integer `4`, expected a string"},
  });

  expect_refusals<OAuthClientCallbackResolveInput>({
      {R"({"approve": true})", "missing field `requestId`"},
      {R"({"requestId": "r", "approve": null})", "invalid type: null, expected a boolean"},
      {R"({"requestId": "r", "approve": "yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"requestId": "r"})", "missing field `approve`"},
  });
  expect_refusals<OAuthClientPreregistrationDisableInput>({
      {R"({"disabled": 0})", "invalid type: integer `0`, expected a boolean"},
      {"{}", "missing field `clientId`"},
  });
  // Records sharing one key keep their own names.
  expect_refusals<OAuthClientPreviewInput>({
      {"[]", "invalid length 0, expected struct OAuthClientPreviewInput with 1 element"}});
  expect_refusals<OAuthClientRemoveInput>(
      {{"7", "invalid type: integer `7`, expected struct OAuthClientRemoveInput"}});
}

TEST(AccessInputs, OAuthGrantRecords) {
  expect_reads<OAuthGrantListInput>({
      {"{}", {std::nullopt}},
      {R"({"sourceClientId": null})", {std::nullopt}},
      {"[]", {std::nullopt}},
      {"[null]", {std::nullopt}},
      {R"(["s"])", {"s"}},
  });
  expect_refusals<OAuthGrantListInput>({
      {R"({"sourceClientId": 7})", "invalid type: integer `7`, expected a string"},
      {R"(["a", "b"])", "invalid length 2, expected fewer elements in array"},
  });
  // A repeated key keeps its last value; undeclared keys are skipped.
  expect_reads<OAuthGrantRevokeInput>({
      {R"({"grantId": "first", "grantId": "second", "source": {"x": [1]}})", {"second"}},
  });
  expect_refusals<OAuthGrantRevokeSourceInput>({{"{}", "missing field `sourceClientId`"}});
}

TEST(AccessInputs, ClientTokenRecords) {
  expect_reads<CreateClientTokenInput>({
      {R"({"displayName": "n"})", {"n", false}},
      {R"({"displayName": "", "generateOAuthCredential": true})", {"", true}},
      {R"(["n"])", {"n", false}},
      {R"(["n", true])", {"n", true}},
  });
  expect_refusals<CreateClientTokenInput>({
      {R"({"displayName": "n", "generateOAuthCredential": null})",
       "invalid type: null, expected a boolean"},
      {R"(["n", null])", "invalid type: null, expected a boolean"},
      {"[]", "invalid length 0, expected struct CreateClientTokenInput with 2 elements"},
      {R"(["n", false, 1])", "invalid length 3, expected fewer elements in array"},
  });
  expect_refusals<RotateClientTokenInput>({{R"({"clientId": null})", "invalid type: null, expected a string"}});
  expect_refusals<RevokeClientTokenInput>({{R"(["a", "b"])", "invalid length 2, expected fewer elements in array"}});
}

TEST(AccessInputs, TunnelRecords) {
  expect_reads<TunnelEnableInput>({
      {"{}", {std::nullopt}},
      {R"({"mode": null})", {std::nullopt}},
      {"[null]", {std::nullopt}},
      {R"({"mode": "quick"})", {TunnelMode::Quick}},
      {R"({"mode": {"named": null}})", {TunnelMode::Named}},
      {R"(["named"])", {TunnelMode::Named}},
  });
  expect_refusals<TunnelEnableInput>({
      {R"({"mode": "Quick"})", "unknown variant `Quick`, expected `quick` or `named`"},
      {R"({"mode": "fast"})", "unknown variant `fast`, expected `quick` or `named`"},
      {R"({"mode": {"fast": null}})", "unknown variant `fast`, expected `quick` or `named`"},
      {R"({"mode": {"named": true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"mode": {}})", "invalid value: map, expected map with a single key"},
      {R"({"mode": true})", "invalid type: boolean `true`, expected string or map"},
      {R"({"mode": ["quick"]})", "invalid type: sequence, expected string or map"},
      {"[]", "invalid length 0, expected struct TunnelEnableInput with 1 element"},
  });
  expect_refusals<TunnelNamedConfigureInput>({
      {"{}", "missing field `hostname`"},
      {R"({"hostname": "h"})", "missing field `credential`"},
      {R"(["h"])", "invalid length 1, expected struct TunnelNamedConfigureInput with 2 elements"},
  });
}

TEST(AccessInputs, ConnectionOnboardingAndUpdateRecords) {
  expect_reads<AiConnectionUpdateInput>({{R"({"enabled": false})", {false}}, {"[true]", {true}}});
  expect_refusals<AiConnectionUpdateInput>({
      {R"({"enabled": "true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"enabled": 1})", "invalid type: integer `1`, expected a boolean"},
      {"{}", "missing field `enabled`"},
      {R"("on")", R"(invalid type: string "on", expected struct AiConnectionUpdateInput)"},
  });
  expect_reads<SetOnboardingStateInput>({{R"({"state": "anything"})", {"anything"}}});
  expect_reads<AppUpdateInstallEnvelope>({{R"({"intent": "later"})", {"later"}}});
  expect_refusals<AppUpdateInstallEnvelope>({{R"({"Intent": "install"})", "missing field `intent`"}});
}

}  // namespace
}  // namespace ombrix
