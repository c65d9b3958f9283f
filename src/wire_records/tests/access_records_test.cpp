#include <gtest/gtest.h>

#include "wire_records/log_records.h"
#include "wire_records/status_records.h"
#include "wire_records/token_oauth_tunnel_update_records.h"

namespace ombrix {
namespace {

const ClientTokenSummary kToken{"c1", "Claude", "active", "1700000000000", std::nullopt, std::nullopt};
constexpr std::string_view kTokenText =
    R"({"clientId":"c1","displayName":"Claude","state":"active","createdAt":"1700000000000"})";

const ErrorEnvelope kFailure{StableErrorCode::InternalError, "出错了 \"x\"\n", std::nullopt, true,
                             "请重试"};
constexpr std::string_view kFailureText =
    R"({"errorCode":"INTERNAL_ERROR","message":"出错了 \"x\"\n","dataAffected":true,"nextStep":"请重试"})";

TEST(StatusRecords, Summaries) {
  const OAuthClientSummary user_client{"https://c.example/meta", "Cli", OAuthClientSource::User,
                                       OAuthClientKind::Cimd, std::nullopt, false, true, {}, "t0"};
  const OAuthClientSummary preregistered{"pc", "P", OAuthClientSource::BuiltIn,
                                         OAuthClientKind::Preregistered,
                                         OAuthClientState::PendingCallback, true, false,
                                         {"http://127.0.0.1/cb", "https://x/cb"}, "t1"};
  ClientTokenSummary rotated = kToken;
  rotated.rotated_at = "1700000000001";
  rotated.revoked_at = "1700000000002";
  const PreregisteredClient lonely{"pc", "c1", "P", OAuthClientState::Disabled, false, {}, {}};
  const PreregisteredClient waiting{"pc", "c1", "P", OAuthClientState::PendingCallback, false,
                                    {"u"}, {{"r1", "pc", "u", "t2"}}};

  const std::pair<std::string, std::string> cases[] = {
      {result_json_text(user_client),
       R"({"clientId":"https://c.example/meta","clientName":"Cli","source":"user","kind":"cimd",)"
       R"("hasCredential":false,"removable":true,"redirectUris":[],"approvedAt":"t0"})"},
      {result_json_text(preregistered),
       R"({"clientId":"pc","clientName":"P","source":"built_in","kind":"preregistered",)"
       R"("preregisteredState":"pending_callback","hasCredential":true,"removable":false,)"
       R"("redirectUris":["http://127.0.0.1/cb","https://x/cb"],"approvedAt":"t1"})"},
      {result_json_text(lonely),
       R"({"clientId":"pc","sourceClientId":"c1","clientName":"P","state":"disabled","hasCredential":false,)"
       R"("redirectUris":[],"pendingCallbacks":[]})"},
      {result_json_text(waiting),
       R"({"clientId":"pc","sourceClientId":"c1","clientName":"P","state":"pending_callback","hasCredential":false,)"
       R"("redirectUris":["u"],"pendingCallbacks":[{"requestId":"r1","clientId":"pc","redirectUri":"u","expiresAt":"t2","foreignHost":false}]})"},
      {result_json_text(kToken), std::string(kTokenText)},
      {result_json_text(rotated),
       R"({"clientId":"c1","displayName":"Claude","state":"active","createdAt":"1700000000000",)"
       R"("rotatedAt":"1700000000001","revokedAt":"1700000000002"})"},
      {result_json_text(OnboardingResult{OnboardingState::Skipped}), R"({"state":"skipped"})"},
      {result_json_text(AiConnectionResult{true, true}), R"({"enabled":true,"persisted":true})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(StatusRecords, GrantSummaryFromStoredGrant) {
  const auto known = OAuthGrantSummary::from_stored("g1", "c1", "oc", "mcp", "https://r/mcp",
                                                    1740816930250, 0, "Claude Desktop");
  EXPECT_EQ(result_json_text(known),
            R"({"grantId":"g1","sourceClientId":"c1","clientId":"oc","clientName":"Claude Desktop",)"
            R"("scope":"mcp","resource":"https://r/mcp","state":"active",)"
            R"("createdAt":"2025-03-01T08:15:30.250Z","lastActiveAt":"1970-01-01T00:00:00.000Z"})");
  const auto removed_client =
      OAuthGrantSummary::from_stored("g2", "c1", "oc", "mcp", "r", -5, 1, std::nullopt);
  EXPECT_EQ(removed_client.client_name, "oc");
  EXPECT_EQ(removed_client.created_at, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(removed_client.last_active_at, "1970-01-01T00:00:00.001Z");
}

TEST(AccessResults, TokenOAuthTunnelAndUpdateResults) {
  const std::string token(kTokenText);
  const std::string failure(kFailureText);
  UpdateStatus fresh{true, UpdatePhase::Idle, "0.1.9", {}, {}, {}, {}, {}};
  UpdateStatus full{false, UpdatePhase::Unsupported, "0.1.9", "0.2.0", "t", 55, "0.1.10", kFailure};

  const std::pair<std::string, std::string> cases[] = {
      {result_json_text(ClientTokenListResult{{kToken}}), "{\"items\":[" + token + "]}"},
      {result_json_text(ClientTokenIssueResult{kToken, "omb_secret", std::nullopt}),
       "{\"metadata\":" + token + ",\"plaintextToken\":\"omb_secret\"}"},
      {result_json_text(ClientTokenIssueResult{kToken, "omb_secret", "https://t.example"}),
       "{\"metadata\":" + token + R"(,"plaintextToken":"omb_secret","tunnelUrl":"https://t.example"})"},
      {result_json_text(ClientTokenRevokeResult{kToken}), "{\"metadata\":" + token + "}"},
      {result_json_text(OAuthClientListResult{}), R"({"clients":[]})"},
      {result_json_text(OAuthClientPreviewResult{"https://c/m", {"https://c/cb"}, "none",
                                                 {"authorization_code", "refresh_token"}}),
       R"({"clientId":"https://c/m","redirectUris":["https://c/cb"],"tokenEndpointAuthMethod":"none",)"
       R"("grantTypes":["authorization_code","refresh_token"]})"},
      {result_json_text(OAuthClientRemoveResult{"x", true}), R"({"clientId":"x","removed":true})"},
      {result_json_text(OAuthClientCredentialResult{"x", "s3cr\\et"}),
       R"({"clientId":"x","clientSecret":"s3cr\\et"})"},
      {result_json_text(OAuthCallbackResolveResult{"x", "u", false}),
       R"({"clientId":"x","redirectUri":"u","approved":false})"},
      {result_json_text(PreregisteredClientListResult{}), R"({"clients":[]})"},
      {result_json_text(PreregistrationStateResult{"x", OAuthClientState::Active}),
       R"({"clientId":"x","state":"active"})"},
      {result_json_text(OAuthGrantListResult{}), R"({"grants":[]})"},
      {result_json_text(OAuthGrantRevokeResult{"g", OAuthGrantState::Revoked}),
       R"({"grantId":"g","state":"revoked"})"},
      {result_json_text(OAuthGrantRevokeAllResult{0}), R"({"revokedCount":0})"},
      {result_json_text(OAuthGrantRevokeSourceResult{"c1", 2}), R"({"sourceClientId":"c1","revokedCount":2})"},
      {result_json_text(TunnelStateResult{TunnelState::Reconnecting}), R"({"state":"reconnecting"})"},
      {result_json_text(TunnelStatusResult{TunnelState::Off, TunnelMode::Quick, std::nullopt}),
       R"({"state":"off","mode":"quick"})"},
      {result_json_text(TunnelStatusResult{TunnelState::Ready, TunnelMode::Named, "https://a.b"}),
       R"({"state":"ready","mode":"named","url":"https://a.b"})"},
      {result_json_text(TunnelNamedConfigureResult{"a.example.com"}), R"({"hostname":"a.example.com"})"},
      {result_json_text(TunnelNamedClearResult{TunnelMode::Quick}), R"({"mode":"quick"})"},
      {result_json_text(TunnelStatus{TunnelState::Off, TunnelMode::Quick, std::nullopt,
                                     TunnelFailureReason::StartFailed}),
       R"({"state":"off","mode":"quick","reason":"start_failed"})"},
      {result_json_text(TunnelStatus{TunnelState::Starting, TunnelMode::Named, "u", std::nullopt}),
       R"({"state":"starting","mode":"named","url":"u"})"},
      {result_json_text(TunnelUrlChanged{"https://n.example"}), R"({"url":"https://n.example"})"},
      {result_json_text(fresh), R"({"platformSupported":true,"phase":"idle","currentVersion":"0.1.9"})"},
      {result_json_text(full),
       R"({"platformSupported":false,"phase":"unsupported","currentVersion":"0.1.9","availableVersion":"0.2.0",)"
       R"("lastCheckedAt":"t","downloadPercent":55,"dismissedVersion":"0.1.10","lastError":)" + failure + "}"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(LogResults, RuntimeLogEntriesAndExports) {
  const auto entry = RuntimeLogEntryView::from_stored(1740816930250, "error", "ombrix_runtime_safe",
                                                      "runtime_state_failed", "bad code", std::nullopt);
  const auto early = RuntimeLogEntryView::from_stored(0, "info", "t", "app_startup_begin",
                                                      std::nullopt, "开始");
  const std::string failure(kFailureText);
  const std::pair<std::string, std::string> cases[] = {
      {result_json_text(entry),
       R"({"timestamp":"2025-03-01T08:15:30.250Z","timestampMs":1740816930250,"level":"error",)"
       R"("target":"ombrix_runtime_safe","eventCode":"runtime_state_failed","errorCode":"bad code"})"},
      {result_json_text(early),
       R"({"timestamp":"1970-01-01T00:00:00.000Z","timestampMs":0,"level":"info","target":"t",)"
       R"("eventCode":"app_startup_begin","message":"开始"})"},
      {result_json_text(RuntimeLogQueryResult{{}, std::nullopt, std::nullopt}), R"({"records":[]})"},
      {result_json_text(RuntimeLogQueryResult{{early}, 0, 2}),
       R"({"records":[{"timestamp":"1970-01-01T00:00:00.000Z","timestampMs":0,"level":"info","target":"t",)"
       R"("eventCode":"app_startup_begin","message":"开始"}],"corruptLines":0,"scannedFiles":2})"},
      {result_json_text(LogExportResult{false, {}, {}, {}, {}}), R"({"exported":false})"},
      {result_json_text(LogExportResult{true, "log.jsonl", 5000000000, 12, {}}),
       R"({"exported":true,"fileName":"log.jsonl","byteLength":5000000000,"entryCount":12})"},
      {result_json_text(LogExportResult{false, {}, {}, {}, kFailure}),
       "{\"exported\":false,\"error\":" + failure + "}"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
  EXPECT_EQ(RuntimeLogEntryView::from_stored(-7, "warn", "t", "e", {}, {}).timestamp_ms, -7);
}

}  // namespace
}  // namespace ombrix
