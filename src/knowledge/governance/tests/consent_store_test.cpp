/*
 * Tests how consent decisions are keyed, stored, merged and read, against a database supplied by
 * the fixture. A row's key is origin and vendor joined by "|", and an http or https origin without
 * a port also has an alternate key that spells out the default port. Several tests plant rows
 * under one or both keys with raw SQL, call the store, and then look at the table again, because
 * reading a decision also changes rows. The last two tests go through DomainConsentProvider and
 * cover a database file that is absent, removed or really a folder.
 */
#include "knowledge/governance/consent_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "knowledge/governance/tests/governance_fixture.h"

namespace ombrix::knowledge {
namespace {

using testing::GovernanceFixture;

class ConsentStoreTest : public ::testing::Test {
 protected:
  // The insert names no columns, so the values must follow the table's column order. They are
  // pasted in unescaped and must not contain a single quote.
  void put(const std::string& key, const std::string& origin, const std::string& vendor,
           const std::string& decision, const std::string& name) {
    f.exec("INSERT INTO knowledge_provider_consents VALUES ('" + key + "', '" + origin + "', '" + vendor + "', '" +
           decision + "', '" + name + "', 1, 1, 1)");
  }
  std::string row(const std::string& key) {
    return f.scalar("SELECT decision || '|' || display_name FROM knowledge_provider_consents WHERE identity_key = '" +
                    key + "'");
  }
  // GoogleTest builds a new test object for each test, so rows do not carry over from one test to
  // the next.
  GovernanceFixture f;
};

TEST_F(ConsentStoreTest, AlternateKeys) {
  struct Case {
    ProviderIdentity identity;
    std::optional<std::string> key;
  };
  // An explicit port means no alternate key, even when it is the default 443. The colons inside
  // "[::1]" must not be taken for a port, and schemes other than http and https have no alternate.
  const Case cases[] = {
      {{"https://api.example.com", "openai"}, "https://api.example.com:443|openai"},
      {{"http://10.0.0.5", "local"}, "http://10.0.0.5:80|local"},
      {{"https://[::1]", "v"}, "https://[::1]:443|v"},
      {{"https://api.example.com:8443", "v"}, std::nullopt},
      {{"https://api.example.com:443", "v"}, std::nullopt},
      {{"ftp://files.example.com", "v"}, std::nullopt},
      {{"not a url", "v"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(consent_alternate_key(c.identity), c.key) << c.identity.origin;
}

TEST_F(ConsentStoreTest, DecisionTexts) {
  for (auto decision : {ConsentDecision::Confirmed, ConsentDecision::Declined, ConsentDecision::Dismissed,
                        ConsentDecision::Unknown, ConsentDecision::Disabled}) {
    EXPECT_EQ(consent_decision_from_text(consent_decision_text(decision)), decision);
  }
  // The round trip above would also pass with a wrong but consistent spelling, so one stored text
  // is pinned here. The next check shows that matching is case-sensitive.
  EXPECT_EQ(consent_decision_text(ConsentDecision::Confirmed), "confirmed");
  EXPECT_FALSE(consent_decision_from_text("Confirmed"));
}

// Each case: rows under the identity key and the alternate key before the
// read; the decision read, and what is left under both keys afterwards.
TEST_F(ConsentStoreTest, ReadingFoldsTheAlternateRowIntoTheIdentity) {
  struct Case {
    std::optional<std::pair<std::string, std::string>> own;        // decision, name
    std::optional<std::pair<std::string, std::string>> alternate;  // decision, name
    ConsentDecision expected;
    std::string own_after;
  };
  // A declined row beats a confirmed one from either side, and the surviving row keeps the name
  // that belongs to the winning decision. An alternate "unknown" is dropped without creating a
  // row, and an own "dismissed" stands against an alternate "disabled".
  const Case cases[] = {
      {std::nullopt, std::nullopt, ConsentDecision::Unknown, "<none>"},
      {{{"confirmed", "Own"}}, {{"declined", "Alt"}}, ConsentDecision::Declined, "declined|Alt"},
      {{{"declined", "Own"}}, {{"confirmed", "Alt"}}, ConsentDecision::Declined, "declined|Own"},
      {std::nullopt, {{"confirmed", "Alt"}}, ConsentDecision::Confirmed, "confirmed|Alt"},
      {std::nullopt, {{"unknown", "Alt"}}, ConsentDecision::Unknown, "<none>"},
      {{{"dismissed", "Own"}}, {{"disabled", "Alt"}}, ConsentDecision::Dismissed, "dismissed|Own"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A vendor of its own gives each case separate keys, since all cases share one database.
    const std::string vendor = "v" + std::to_string(n++);
    const ProviderIdentity identity{"https://api.example.com", vendor};
    const std::string own_key = identity.identity_key();
    const std::string alt_key = "https://api.example.com:443|" + vendor;
    if (c.own) put(own_key, identity.origin, vendor, c.own->first, c.own->second);
    if (c.alternate) put(alt_key, "https://api.example.com:443", vendor, c.alternate->first, c.alternate->second);

    // This read performs the merge, so it has to come before the two row checks.
    EXPECT_EQ(f.store().consent_decision(identity), c.expected) << vendor;
    EXPECT_EQ(row(own_key), c.own_after) << vendor;
    // Whichever side wins, the alternate row must be gone.
    EXPECT_EQ(row(alt_key), "<none>") << vendor;
  }
}

TEST_F(ConsentStoreTest, PortExplicitOriginsReadOnlyTheirOwnRow) {
  const ProviderIdentity identity{"https://api.example.com:8443", "v"};
  // This is the key that blindly appending ":443" to the origin would produce. Its "declined"
  // would override the confirmed row if it were consulted, so the test notices any such lookup.
  put("https://api.example.com:8443:443|v", "x", "v", "declined", "Odd");
  put(identity.identity_key(), identity.origin, "v", "confirmed", "Own");
  EXPECT_EQ(f.store().consent_decision(identity), ConsentDecision::Confirmed);
  EXPECT_EQ(row("https://api.example.com:8443:443|v"), "declined|Odd");
}

TEST_F(ConsentStoreTest, RecordingKeepsCreationAndFoldsTheAlternate) {
  const ProviderIdentity identity{"https://api.example.com", "openai"};
  put("https://api.example.com:443|openai", "https://api.example.com:443", "openai", "confirmed", "Old");
  ASSERT_TRUE(f.store().record_provider_consent(identity, ConsentDecision::Dismissed, "OpenAI"));
  // Read without a key filter, which works because the first recording has already folded the
  // planted row away and left a single one.
  const std::string created = f.scalar("SELECT created_at_ms FROM knowledge_provider_consents");
  f.clock().advance(60'000);
  ASSERT_TRUE(f.store().record_provider_consent(identity, ConsentDecision::Dismissed, "OpenAI"));
  EXPECT_EQ(f.scalar("SELECT count(*) FROM knowledge_provider_consents"), "1");
  EXPECT_EQ(f.scalar("SELECT created_at_ms FROM knowledge_provider_consents"), created);
  // The second recording comes 60,000 ms later and repeats the same decision: the decision time
  // moves, the creation time does not, so they differ by exactly that amount.
  EXPECT_EQ(f.scalar("SELECT decided_at_ms - created_at_ms FROM knowledge_provider_consents"), "60000");
  EXPECT_EQ(f.store().consent_decision(identity), ConsentDecision::Dismissed);

  // Column limits make the recording fail as a whole.
  EXPECT_FALSE(f.store().record_provider_consent(identity, ConsentDecision::Confirmed, "   "));
  EXPECT_FALSE(f.store().record_provider_consent({"https://x.example", std::string(129, 'v')},
                                                 ConsentDecision::Confirmed, "X"));
  // The refused Confirmed was for this same identity, so the earlier Dismissed must still be
  // there.
  EXPECT_EQ(f.store().consent_decision(identity), ConsentDecision::Dismissed);
}

TEST_F(ConsentStoreTest, DomainProviderReadsDecisionsAndNeverCreatesTheDatabase) {
  const ProviderIdentity identity{"https://api.example.com", "openai"};
  ASSERT_TRUE(f.store().record_provider_consent(identity, ConsentDecision::Confirmed, "OpenAI"));
  DomainConsentProvider provider(domain::DatabaseHandle::at(f.db_path()));
  test_support::IoRunner runner(1);
  // The coroutine form needs a running executor, while decision_now is called directly; both must
  // read what the store recorded.
  EXPECT_EQ(testing::run_on(runner, provider.decision(identity)), ConsentDecision::Confirmed);
  EXPECT_EQ(provider.decision_now({"https://other.example", "x"}), ConsentDecision::Unknown);

  // The parent folder is missing too, so the checks below can tell that neither the file nor its
  // folder was created by a read.
  const auto missing = f.data() / "nowhere" / "domain.sqlite";
  DomainConsentProvider absent(domain::DatabaseHandle::at(missing));
  EXPECT_EQ(testing::run_on(runner, absent.decision(identity)), ConsentDecision::Unknown);
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));

  // A folder in place of the file does not count as a database either.
  const auto folder = f.data() / "folder.sqlite";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(DomainConsentProvider(domain::DatabaseHandle::at(folder)).decision_now(identity), ConsentDecision::Unknown);
}

// One provider is kept throughout, so its later answers must follow the file and not what it saw
// first.
TEST_F(ConsentStoreTest, DomainProviderReopensAfterTheFileIsReplaced) {
  const ProviderIdentity identity{"https://api.example.com", "openai"};
  DomainConsentProvider provider(domain::DatabaseHandle::at(f.db_path()));
  EXPECT_EQ(provider.decision_now(identity), ConsentDecision::Unknown);
  ASSERT_TRUE(f.store().record_provider_consent(identity, ConsentDecision::Declined, "OpenAI"));
  EXPECT_EQ(provider.decision_now(identity), ConsentDecision::Declined);
  std::filesystem::remove(f.db_path());
  // On POSIX systems an open handle can still read a deleted file, so a provider that merely kept
  // its connection would go on answering Declined here.
  EXPECT_EQ(provider.decision_now(identity), ConsentDecision::Unknown);
  EXPECT_FALSE(std::filesystem::exists(f.db_path()));
}

}  // namespace
}  // namespace ombrix::knowledge
