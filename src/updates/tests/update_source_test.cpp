/*
 * Checks the two gates on where updates may come from, and the error records shown when an update
 * fails. frozen_updater_endpoint takes the single endpoint out of the configuration and yields its
 * host; check_update_source then holds a URL against such a host. Both give a SourceRefusal that
 * tells unreadable input, a wrong scheme and a wrong host apart.
 */
#include "updates/update_source.h"

#include <gtest/gtest.h>

#include "updates/update_errors.h"

namespace ombrix::updates {
namespace {

// Takes any JSON value, not just an array, so that a case can put a wrongly typed endpoints value
// in the right place.
nlohmann::json configuration_with(nlohmann::json endpoints) {
  return {{"plugins", {{"updater", {{"endpoints", std::move(endpoints)}}}}}};
}

TEST(FrozenUpdaterEndpoint, RefusesAnythingButOneTrustworthyHttpsEndpoint) {
  struct Case {
    nlohmann::json configuration;
    SourceRefusal refusal;
  };
  const Case cases[] = {
      {configuration_with(nlohmann::json::array({"https://a.test/latest.json", "https://b.test/latest.json"})),
       SourceRefusal::Unreadable},
      {configuration_with(nlohmann::json::array()), SourceRefusal::Unreadable},
      {configuration_with(nlohmann::json::array({5})), SourceRefusal::Unreadable},
      {configuration_with("https://a.test/latest.json"), SourceRefusal::Unreadable},
      {nlohmann::json{{"plugins", {{"updater", "x"}}}}, SourceRefusal::Unreadable},
      {nlohmann::json::object(), SourceRefusal::Unreadable},
      {configuration_with(nlohmann::json::array({"not a url"})), SourceRefusal::Unreadable},
      {configuration_with(nlohmann::json::array({"http://updates.tolv.com/latest.json"})), SourceRefusal::NotHttps},
      {configuration_with(nlohmann::json::array({"file:///latest.json"})), SourceRefusal::NotHttps},
      {configuration_with(nlohmann::json::array({"https://GitHub.com/o/r/releases/latest.json"})),
       SourceRefusal::HostNotAllowed},
      {configuration_with(nlohmann::json::array({"https://objects.githubusercontent.com/latest.json"})),
       SourceRefusal::HostNotAllowed},
      {configuration_with(nlohmann::json::array({"https://mygithubmirror.test/latest.json"})),
       SourceRefusal::HostNotAllowed},
      {configuration_with(nlohmann::json::array({"https://localhost/latest.json"})), SourceRefusal::HostNotAllowed},
      {configuration_with(nlohmann::json::array({"https://EXAMPLE.com/latest.json"})), SourceRefusal::HostNotAllowed},
      {configuration_with(nlohmann::json::array({"https://updates.tolv.com/<product>/latest.json"})),
       SourceRefusal::HostNotAllowed},
  };
  for (const auto& c : cases) {
    auto frozen = frozen_updater_endpoint(c.configuration);
    ASSERT_FALSE(frozen) << c.configuration.dump();
    EXPECT_EQ(frozen.error(), c.refusal) << c.configuration.dump();
  }
}

TEST(FrozenUpdaterEndpoint, KeepsTheConfiguredTextAndTheParsedHost) {
  const std::string endpoint = "https://Updates.Tolv.com/{{target}}/{{arch}}/latest.json?v={{current_version}}";
  auto frozen = frozen_updater_endpoint(configuration_with(nlohmann::json::array({endpoint})));
  ASSERT_TRUE(frozen);
  // The text stays as configured, with its capitals and double-brace placeholders, while the host
  // is lowercased for later comparison.
  EXPECT_EQ(frozen->endpoint, endpoint);
  EXPECT_EQ(frozen->trusted_host, "updates.tolv.com");
}

TEST(CheckUpdateSource, AcceptsOnlyHttpsOnExactlyTheTrustedHost) {
  struct Case {
    const char* url;
    std::optional<SourceRefusal> refusal;
  };
  // Port, path and letter case do not matter, but the host must be equal as a whole: neither a
  // subdomain nor a longer name that begins with the trusted one passes. Without a scheme the text
  // is Unreadable, not NotHttps.
  const Case cases[] = {
      {"https://updates.tolv.com/pkg/ombrix.deb", std::nullopt},
      {"https://updates.tolv.com:8443/other/path?x=1", std::nullopt},
      {"https://UPDATES.tolv.com/pkg", std::nullopt},
      {"https://cdn.updates.tolv.com/pkg", SourceRefusal::HostNotAllowed},
      {"https://updates.tolv.com.evil.test/pkg", SourceRefusal::HostNotAllowed},
      {"http://updates.tolv.com/pkg", SourceRefusal::NotHttps},
      {"updates.tolv.com/pkg", SourceRefusal::Unreadable},
  };
  for (const auto& c : cases) {
    auto checked = check_update_source(c.url, "updates.tolv.com");
    if (c.refusal) {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error(), *c.refusal) << c.url;
    } else {
      EXPECT_TRUE(checked) << c.url;
    }
  }
}

TEST(UpdateErrorEnvelope, NetworkAndTimeoutReadAlikeAndNoRecordClaimsDataChanged) {
  EXPECT_EQ(update_error_envelope(UpdateErrorKind::Network), update_error_envelope(UpdateErrorKind::Timeout));
  EXPECT_EQ(update_error_envelope(UpdateErrorKind::Network).message, "无法检查更新");
  // Covers the kinds numbered 0 to 6; a kind with a higher number is tested only if this bound is
  // raised.
  for (int kind = 0; kind <= 6; ++kind) {
    const auto envelope = update_error_envelope(static_cast<UpdateErrorKind>(kind));
    EXPECT_FALSE(envelope.data_affected);
    EXPECT_FALSE(envelope.request_id);
  }
  EXPECT_EQ(update_error_envelope(UpdateErrorKind::Cancelled).error_code, StableErrorCode::OperationCancelled);
}

}  // namespace
}  // namespace ombrix::updates
