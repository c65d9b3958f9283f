// Client registry, pending callbacks, grants and client secrets of the
// OAuth store.

#include <gtest/gtest.h>

#include "oauth/oauth_service.h"
#include "oauth/tests/store_test_support.h"

namespace ombrix::oauth {
namespace {

using testing::StoreFixture;

// Store calls take the time as an argument, so a test reaches an expiry by adding to this base
// instead of sleeping.
constexpr std::int64_t kT0 = 1'800'000'000'000;

// The redirect list stays empty, so a callback noted for this client is new to it unless the test
// fills the list first. The default state is the one an approval turns into Active.
RegisteredClient preregistered(std::string id, PreregisteredState state = PreregisteredState::PendingCallback) {
  RegisteredClient client;
  client.client_id = std::move(id);
  client.display_name = "Pre";
  client.kind = ClientKind::Preregistered;
  client.preregistered_state = state;
  client.approved_at_ms = kT0;
  return client;
}

// Sets neither a kind nor a state and relies on the struct's defaults. The default redirect is the
// same for every id, which the store accepts: the capacity test registers hundreds of clients
// sharing it.
RegisteredClient cimd(std::string id, std::vector<std::string> redirects = {"https://c.example/cb"}) {
  RegisteredClient client;
  client.client_id = std::move(id);
  client.display_name = "User client";
  client.redirect_uris = std::move(redirects);
  client.approved_at_ms = kT0;
  return client;
}

TEST(ClientRegistry, BuiltInClientsComeFirstWithTheirRedirectsInPositionOrder) {
  StoreFixture fixture;
  ASSERT_TRUE(fixture.store->add_client(cimd("https://a.example/m", {"https://a.example/2", "https://a.example/1"})));
  auto clients = fixture.store->list_clients();
  ASSERT_TRUE(clients);
  ASSERT_EQ(clients->size(), 6u);
  std::vector<std::string> names;
  for (const auto& client : *clients) names.push_back(client.display_name);
  // Approval time, then client id in byte order.
  EXPECT_EQ(names, (std::vector<std::string>{"ChatGPT", "Codex", "Claude Code", "Claude", "Grok", "User client"}));
  // The size was checked with ASSERT_EQ, so this index is valid even when the comparison of names,
  // which does not stop the test, has failed.
  const RegisteredClient& codex = (*clients)[1];
  EXPECT_EQ(codex.redirect_uris,
            (std::vector<std::string>{"http://127.0.0.1/callback", "http://localhost/callback"}));
  EXPECT_TRUE(codex.built_in);
  EXPECT_FALSE(codex.removable);
  EXPECT_EQ(clients->back().redirect_uris, (std::vector<std::string>{"https://a.example/2", "https://a.example/1"}));
  EXPECT_TRUE(clients->back().removable);
}

TEST(ClientRegistry, AddRemoveAndTheirRefusals) {
  StoreFixture fixture;
  ASSERT_TRUE(fixture.store->add_client(cimd("https://a.example/m")));
  // The second add names the same id with another redirect. It must be refused as a whole: the
  // lookup below still finds c.example, so a refused add neither replaces nor extends the stored
  // redirects.
  auto again = fixture.store->add_client(cimd("https://a.example/m", {"https://other.example/cb"}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, RegistryErrorKind::AlreadyExists);
  EXPECT_EQ(fixture.store->find_client("https://a.example/m").value()->redirect_uris,
            (std::vector<std::string>{"https://c.example/cb"}));

  // Removal has three outcomes: an error for a built-in client, a successful false for an id that
  // is not registered, and a successful true when a client was deleted.
  auto built_in = fixture.store->remove_client("https://chatgpt.com/oauth/client.json");
  ASSERT_FALSE(built_in);
  EXPECT_EQ(built_in.error().kind, RegistryErrorKind::BuiltInProtected);
  EXPECT_EQ(fixture.store->remove_client("https://unknown.example/m").value(), false);
  EXPECT_EQ(fixture.store->remove_client("https://a.example/m").value(), true);
  // Asks the table itself, because once the client is gone find_client can no longer show redirect
  // rows left behind under its id.
  EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_client_redirects WHERE client_id = 'https://a.example/m'"),
            "0");
}

// The bound counts the built-in clients too: 5 + 250 makes 255, so one more add fits and the one
// after it is refused.
TEST(ClientRegistry, AtMost256Clients) {
  StoreFixture fixture;
  // Five built-in clients are there already.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(fixture.store->add_client(cimd("https://c" + std::to_string(i) + ".example/m")));
  ASSERT_TRUE(fixture.store->add_client(cimd("https://last.example/m")));  // the 256th
  auto full = fixture.store->add_client(cimd("https://over.example/m"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, RegistryErrorKind::Capacity);
  // With the registry full, an id that is already there is still reported as AlreadyExists, so the
  // duplicate answer takes precedence over Capacity.
  auto existing = fixture.store->add_client(cimd("https://last.example/m"));
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().kind, RegistryErrorKind::AlreadyExists);
}

TEST(ClientRegistry, AServiceRegisteredClientIsAnApprovedMetadataDocumentClient) {
  StoreFixture fixture;
  // Seven milliseconds off the base, so the approval time checked below can only have come from
  // the service's clock. The service gets a plain pointer to it; declaring the clock first means
  // it is destroyed after the service.
  ManualClock clock(kT0 + 7);
  // Registering a client needs just the store, an origin source and the clock here; the other
  // parts stay null.
  OAuthService service(OAuthServiceParts{fixture.store, nullptr, std::make_shared<SwappableOriginSource>(), nullptr,
                                         nullptr, &clock});
  auto added = service.register_client("https://n.example/m", "New", {"https://n.example/cb"});
  ASSERT_TRUE(added);
  auto stored = fixture.store->find_client("https://n.example/m").value();
  // The lookup yields an optional inside the result: value() unwraps the result, and this check
  // guards the dereferences that follow.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, ClientKind::Cimd);
  EXPECT_EQ(stored->approved_at_ms, kT0 + 7);
  EXPECT_FALSE(stored->built_in);
  EXPECT_FALSE(stored->source_client_id);
  EXPECT_FALSE(stored->preregistered_state);
  EXPECT_FALSE(stored->has_secret);
  EXPECT_EQ(stored->redirect_uris, (std::vector<std::string>{"https://n.example/cb"}));
  // The empty redirect list does not change the answer: the taken id is what gets reported, and
  // the store's error kind reaches the service's caller as it is.
  EXPECT_EQ(service.register_client("https://n.example/m", "Again", {}).error().kind, RegistryErrorKind::AlreadyExists);
}

TEST(PendingCallbacks, NotingResolvingAndExpiry) {
  StoreFixture fixture;
  ASSERT_TRUE(fixture.store->add_client(preregistered("ocl_a")));
  auto first = fixture.store->note_pending_callback("ocl_a", "https://a.example/cb", kT0);
  ASSERT_TRUE(first);
  // The prefix "pcr_" takes 4 of the 47 characters, which leaves 43 for the part that tells
  // entries apart.
  EXPECT_EQ(first->request_id.size(), 47u);
  EXPECT_TRUE(first->request_id.starts_with("pcr_"));
  auto again = fixture.store->note_pending_callback("ocl_a", "https://a.example/cb", kT0 + 1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->request_id, first->request_id);  // the same entry, its life renewed
  // The life runs from the second note. This moment is 999 ms past the end the first note alone
  // would have given, so the entry is listed only because it was renewed. One millisecond later it
  // is gone: the expiry instant itself no longer counts as live.
  EXPECT_EQ(fixture.store->list_pending_callbacks(kT0 + 1000 + kPendingCallbackLifetimeMs - 1)->size(), 1u);
  EXPECT_TRUE(fixture.store->list_pending_callbacks(kT0 + 1000 + kPendingCallbackLifetimeMs)->empty());

  // This built-in client exists but is not a preregistered one, so it can have no pending
  // callbacks, and the refusal is NotPending.
  auto cimd_client = fixture.store->note_pending_callback("https://chatgpt.com/oauth/client.json", "https://x/cb", kT0);
  ASSERT_FALSE(cimd_client);
  EXPECT_EQ(cimd_client.error().kind, RegistryErrorKind::NotPending);
}

// Anyone can open a client's page with callbacks of their own, so no note
// pushes out a live entry: the user's entry stays until it is resolved,
// whatever strangers name. A client's loopback callbacks share one entry,
// ports aside; other hosts are refused past eight per client or 64 in all,
// which leaves a loopback entry its room; an approval always fits.
TEST(PendingCallbacks, StrangersNotesNeverPushOutAnEntry) {
  StoreFixture fixture;
  for (int c = 0; c < 10; ++c) ASSERT_TRUE(fixture.store->add_client(preregistered("ocl_" + std::to_string(c))));
  // Keeps the order in which the store lists the entries, as the checks on the first and second
  // entry below depend on it.
  const auto callbacks_of = [&](const std::string& client_id) {
    std::vector<std::string> uris;
    // The list is kept in a named variable because a range-for directly over the result of value()
    // would, before C++23, iterate over a temporary that is already destroyed.
    const std::vector<PendingCallback> live = fixture.store->list_pending_callbacks(kT0 + 1000).value();
    for (const auto& entry : live) {
      if (entry.client_id == client_id) uris.push_back(entry.redirect_uri);
    }
    return uris;
  };
  const std::string users_site = "https://user.example/cb";
  const std::string users_loopback = "http://127.0.0.1:5000/cb";
  const auto site = fixture.store->note_pending_callback("ocl_0", users_site, kT0).value();
  const auto loopback = fixture.store->note_pending_callback("ocl_0", users_loopback, kT0).value();
  const struct {
    const char* label;
    std::string redirect_uri;
    bool noted;
  } strangers[] = {
      {"the user's loopback path on another port", "http://127.0.0.1:6000/cb", true},
      {"another loopback path", "http://127.0.0.1:6000/other", false},
      {"another loopback host", "http://localhost:5000/cb", false},
  };
  for (const auto& stranger : strangers) {
    SCOPED_TRACE(stranger.label);
    auto noted = fixture.store->note_pending_callback("ocl_0", stranger.redirect_uri, kT0 + 1);
    ASSERT_EQ(noted.ok(), stranger.noted);
    if (noted) {
      // Matching the entry does not rewrite it: the id is the same and the stored address keeps
      // port 5000, the one named first, not the 6000 just asked for.
      EXPECT_EQ(noted->request_id, loopback.request_id);
      EXPECT_EQ(noted->redirect_uri, users_loopback);
    } else {
      EXPECT_EQ(noted.error().kind, RegistryErrorKind::Capacity);
    }
  }
  // The loopback entry does not count towards the eight. The user's site holds one place, i = 0 to
  // 6 fill the other seven, and i = 7 to 9 are refused.
  for (int i = 0; i < 10; ++i) {
    auto noted = fixture.store->note_pending_callback("ocl_0", "https://s" + std::to_string(i) + ".example/cb", kT0 + 2);
    EXPECT_EQ(noted.ok(), i < 7) << i;  // the user's site is the eighth
  }
  std::vector<std::string> left = callbacks_of("ocl_0");
  // Eight sites and the one loopback entry. The user's two come first, so the later notes neither
  // removed nor displaced them.
  ASSERT_EQ(left.size(), 9u);
  EXPECT_EQ(left[0], users_site);
  EXPECT_EQ(left[1], users_loopback);
  // The user's page asked for again renews its entry's life.
  const auto renewed = fixture.store->note_pending_callback("ocl_0", users_site, kT0 + 500).value();
  EXPECT_EQ(renewed.request_id, site.request_id);
  // The new expiry is counted from the time of this note, not added to what was left of the old
  // life.
  EXPECT_EQ(renewed.expires_at_ms, kT0 + 500 + kPendingCallbackLifetimeMs);

  // Seven more clients with eight sites each fill the 64: a tenth client's
  // site is refused, its loopback callback is not.
  for (int c = 1; c < 8; ++c) {
    // The client ocl_0 already holds 8 counted sites, and 7 clients with 8 each add 56, which
    // makes exactly 64.
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(fixture.store->note_pending_callback("ocl_" + std::to_string(c), "https://b" + std::to_string(i) + ".example/cb", kT0 + 3));
    }
  }
  // The client ocl_9 has no entry yet, so its own limit of eight cannot be the reason for this
  // refusal; it has to come from the overall bound.
  EXPECT_FALSE(fixture.store->note_pending_callback("ocl_9", "https://nine.example/cb", kT0 + 4));
  // The IPv6 address [::1] counts as loopback as well, and the entry fits although the 64 places
  // are taken.
  EXPECT_TRUE(fixture.store->note_pending_callback("ocl_9", "http://[::1]:8000/cb", kT0 + 4));
  // Renewal changed the entry's expiry but not its place: it is still listed first.
  EXPECT_EQ(callbacks_of("ocl_0").front(), users_site);
  // The holder of the client's token approving a site notes it whatever
  // the bounds, as it resolves it at once.
  EXPECT_TRUE(fixture.store->note_pending_callback("ocl_9", "https://nine.example/cb", kT0 + 5, PendingNote::Approving));
  // The client ocl_0 already has a loopback entry with another path, so an ordinary note would be
  // refused like /other above. Approving lifts that bound too, not just the two on sites.
  EXPECT_TRUE(fixture.store->note_pending_callback("ocl_0", "http://127.0.0.1:1/own", kT0 + 5, PendingNote::Approving));
  // Once the others have expired, the renewed one is still there.
  const auto live = fixture.store->list_pending_callbacks(kT0 + 6 + kPendingCallbackLifetimeMs).value();
  // The latest of the other notes was made at kT0 + 5 and ends at kT0 + 5 plus the lifetime, just
  // before this query. The renewed entry runs to kT0 + 500 plus the lifetime.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].request_id, site.request_id);
}

TEST(PendingCallbacks, ApprovalAddsTheRedirectAndActivatesTheClient) {
  StoreFixture fixture;
  RegisteredClient client = preregistered("ocl_a");
  // The client starts with one redirect so that the first approval names an address it already
  // has.
  client.redirect_uris = {"https://a.example/known"};
  ASSERT_TRUE(fixture.store->add_client(client));
  auto known = fixture.store->note_pending_callback("ocl_a", "https://a.example/known", kT0).value();
  // The second argument is the decision: true approves and false rejects. Approving a redirect
  // that is already registered adds no second row, yet it still takes the client from
  // PendingCallback to Active.
  ASSERT_TRUE(fixture.store->resolve_pending_callback(known.request_id, true, kT0));
  EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_client_redirects WHERE client_id = 'ocl_a'"), "1");
  EXPECT_EQ(fixture.store->find_client("ocl_a").value()->preregistered_state, PreregisteredState::Active);

  // An active client can still gather new callbacks. An approved one goes after the existing
  // redirects, which keep their positions.
  auto fresh = fixture.store->note_pending_callback("ocl_a", "https://a.example/new", kT0).value();
  ASSERT_TRUE(fixture.store->resolve_pending_callback(fresh.request_id, true, kT0));
  EXPECT_EQ(fixture.store->find_client("ocl_a").value()->redirect_uris,
            (std::vector<std::string>{"https://a.example/known", "https://a.example/new"}));
  // Resolving uses the entry up, so a repeated approval finds nothing to act on and cannot add the
  // redirect twice.
  auto twice = fixture.store->resolve_pending_callback(fresh.request_id, true, kT0);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, RegistryErrorKind::NotPending);

  // A disabled client gains the redirect and stays disabled.
  ASSERT_TRUE(fixture.store->set_preregistered_state("ocl_a", PreregisteredState::Disabled));
  // Noting and approving both work while the client is disabled. Only a client still waiting for
  // its first callback is seen to change state through approval; enabling this one again takes a
  // separate set_preregistered_state call.
  auto third = fixture.store->note_pending_callback("ocl_a", "https://a.example/third", kT0).value();
  ASSERT_TRUE(fixture.store->resolve_pending_callback(third.request_id, true, kT0));
  EXPECT_EQ(fixture.store->find_client("ocl_a").value()->preregistered_state, PreregisteredState::Disabled);
}

TEST(PendingCallbacks, SixteenRedirectsAtMostAndRejection) {
  StoreFixture fixture;
  RegisteredClient client = preregistered("ocl_a");
  // A client may be added with the full sixteen redirects at once, here the paths /0 to /15.
  for (int i = 0; i < 16; ++i) client.redirect_uris.push_back("https://a.example/" + std::to_string(i));
  ASSERT_TRUE(fixture.store->add_client(client));
  // The limit on redirects is not applied when a callback is noted, only when it is approved, so
  // this note succeeds for a client that is already full.
  auto entry = fixture.store->note_pending_callback("ocl_a", "https://a.example/17", kT0).value();
  auto full = fixture.store->resolve_pending_callback(entry.request_id, true, kT0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, RegistryErrorKind::Capacity);
  // Still pending, and rejecting it changes nothing stored.
  auto rejected = fixture.store->resolve_pending_callback(entry.request_id, false, kT0);
  ASSERT_TRUE(rejected);
  // Resolving hands back the entry it closed, so the caller can tell what was rejected after it
  // has left the pending list.
  EXPECT_EQ(*rejected, entry);
  EXPECT_TRUE(fixture.store->list_pending_callbacks(kT0)->empty());
  EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_client_redirects WHERE client_id = 'ocl_a'"), "16");
}

TEST(PendingCallbacks, StateChangesOnlyForPreregisteredClients) {
  StoreFixture fixture;
  ASSERT_TRUE(fixture.store->add_client(preregistered("ocl_a")));
  EXPECT_TRUE(fixture.store->set_preregistered_state("ocl_a", PreregisteredState::Active));
  // An existing client of another kind and an unknown id get the same error kind, so a caller
  // cannot tell the two apart by it.
  for (const char* id : {"https://chatgpt.com/oauth/client.json", "ocl_unknown"}) {
    auto refused = fixture.store->set_preregistered_state(id, PreregisteredState::Active);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().kind, RegistryErrorKind::NotPending);
  }
}

TEST(Grants, RevocationListingAndIssuers) {
  StoreFixture fixture;
  // Three grants: two on the default resource, with and without offline access, and one on beta.
  // The times differ by a millisecond each, which gives the listing below a definite order.
  IssuedTokens a = fixture.authorise(kT0, true);
  IssuedTokens b = fixture.authorise(kT0 + 1, false);
  IssuedTokens other = fixture.authorise(kT0 + 2, true, "https://beta.example/mcp");
  // The fixture's grant_of returns an empty string when the token is not live, which would then
  // fail the comparison with the listed id.
  const std::string grant_a = fixture.grant_of(a.access_token, kT0 + 3);

  // Without a source filter the listing still covers one resource only, so the beta grant is
  // absent and two remain.
  auto listed = fixture.store->list_grants(testing::kResource, std::nullopt).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].grant_id, grant_a);
  EXPECT_EQ(listed[0].scope, "mcp offline_access");
  EXPECT_EQ(listed[1].scope, "mcp");
  // The fixture issues its codes for clt_source, so filtering by another source yields an empty
  // list, not an error.
  EXPECT_TRUE(fixture.store->list_grants(testing::kResource, std::string("clt_other")).value().empty());

  // Revoking is repeatable: true says a grant was ended now, false that there was none left to
  // end.
  EXPECT_EQ(fixture.store->revoke_grant(grant_a).value(), true);
  EXPECT_EQ(fixture.store->revoke_grant(grant_a).value(), false);
  EXPECT_FALSE(fixture.store->access_is_live(a.access_token, kT0 + 4));
  // The refresh rows go with their grant; no row is left that could still lead back to it.
  EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_refresh_lineage WHERE grant_id = '" + grant_a + "'"), "0");

  EXPECT_EQ(fixture.store->revoke_grants_of_source("clt_nobody").value(), 0u);
  // The argument names the resource to keep. Grant a is already revoked, so b is the only one on
  // another resource and the count is 1, while the beta grant's token stays live.
  EXPECT_EQ(fixture.store->revoke_grants_off_resource("https://beta.example/mcp").value(), 1u);
  EXPECT_FALSE(fixture.store->access_is_live(b.access_token, kT0 + 4));
  EXPECT_TRUE(fixture.store->access_is_live(other.access_token, kT0 + 4));

  // A trailing /mcp is cut off to get the issuer. A bare /mcp therefore leaves an empty string,
  // and a resource with another path comes back unchanged.
  EXPECT_EQ(issuer_from_resource("https://alpha.example/mcp"), "https://alpha.example");
  EXPECT_EQ(issuer_from_resource("/mcp"), "");
  EXPECT_EQ(issuer_from_resource("https://alpha.example/other"), "https://alpha.example/other");
}

TEST(Grants, SweepDeletesGrantsNobodyCanUseAnyMore) {
  StoreFixture fixture;
  // The refresh token is recorded in the database and still works after the store is reopened on
  // the same file, as the refresh further down shows.
  IssuedTokens with_refresh = fixture.authorise(kT0, true);
  IssuedTokens access_only = fixture.authorise(kT0, false);
  // After a restart the grant without offline access has no usable
  // credential left; the next sweep (here: a code issue) deletes it.
  fixture.store = fixture.open_store();
  // Issuing a code creates no grant, which takes an exchange, so the count of 1 is the surviving
  // grant alone. The scope query confirms that it is the one with offline access.
  ASSERT_TRUE(fixture.store->issue_code(testing::code_record(kT0 + 1), kT0 + 1));
  EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_grants"), "1");
  EXPECT_EQ(fixture.db.scalar("SELECT scope FROM oauth_grants"), "mcp offline_access");
  (void)access_only;

  // A grant whose only lineage row is used keeps living only through its
  // access token.
  auto rotated = fixture.store->refresh(*with_refresh.refresh_token, OAuthScope::Mcp, testing::accept_grant(), kT0 + 2);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(fixture.store->stats(), (StoreStats{1, 1, 1, 2}));
}

TEST(ClientSecrets, RotationVerificationAndRefusals) {
  StoreFixture fixture;
  ASSERT_TRUE(fixture.store->add_client(preregistered("ocl_a")));
  // A client without a secret gets a plain false, not an error, and an empty string does not pass
  // as a match for the missing secret.
  EXPECT_EQ(fixture.store->verify_client_secret("ocl_a", "").value(), false);  // no secret yet
  auto first = fixture.store->rotate_client_secret("ocl_a", kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 43u);
  // Four columns are joined with slashes, so 1/1/32/16 reads as generation 1, digest version 1, a
  // digest of 32 bytes and a salt of 16. SQLite's length() counts bytes for a BLOB.
  EXPECT_EQ(fixture.db.scalar("SELECT secret_generation || '/' || secret_digest_version || '/' || "
                              "length(secret_digest) || '/' || length(secret_salt) FROM oauth_clients "
                              "WHERE client_id = 'ocl_a'"),
            "1/1/32/16");
  EXPECT_EQ(fixture.store->verify_client_secret("ocl_a", *first).value(), true);
  // Rotation replaces the secret at once with no overlap: the first one stops verifying as soon as
  // the second is issued.
  auto second = fixture.store->rotate_client_secret("ocl_a", kT0 + 1).value();
  EXPECT_EQ(fixture.db.scalar("SELECT secret_generation FROM oauth_clients WHERE client_id = 'ocl_a'"), "2");
  EXPECT_EQ(fixture.store->verify_client_secret("ocl_a", *first).value(), false);
  EXPECT_EQ(fixture.store->verify_client_secret("ocl_a", second).value(), true);
  std::string altered = second;
  // Picks B when the last character is already A, so the altered secret is certain to differ from
  // the real one.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(fixture.store->verify_client_secret("ocl_a", altered).value(), false);
  EXPECT_EQ(fixture.store->verify_client_secret("ocl_a", "").value(), false);
  // With BLOBs on both sides instr() searches byte by byte, so this would find the secret's own
  // text inside the stored digest column.
  EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_clients WHERE instr(secret_digest, CAST('" + second +
                              "' AS BLOB)) > 0"),
            "0");

  // Disabling a client makes verification fail but leaves the stored secret alone, so the same
  // secret works again after the client is re-enabled.
  ASSERT_TRUE(fixture.store->set_preregistered_state("ocl_a", PreregisteredState::Disabled));
  EXPECT_EQ(fixture.store->verify_client_secret("ocl_a", second).value(), false);
  ASSERT_TRUE(fixture.store->set_preregistered_state("ocl_a", PreregisteredState::Active));
  EXPECT_EQ(fixture.store->verify_client_secret("ocl_a", second).value(), true);

  for (const char* id : {"https://chatgpt.com/oauth/client.json", "ocl_unknown"}) {
    auto refused = fixture.store->rotate_client_secret(id, kT0);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().kind, RegistryErrorKind::NotPending);
  }
  // The refused rotations wrote nothing: the only digest in the table is still that of ocl_a.
  EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_clients WHERE secret_digest IS NOT NULL"), "1");

  // This is the largest signed 64-bit integer, the most an SQLite integer can hold, so the
  // generation cannot go up again. The rotation has to be refused before the digest is replaced,
  // which is why the second secret still verifies afterwards.
  fixture.db.exec("UPDATE oauth_clients SET secret_generation = 9223372036854775807 WHERE client_id = 'ocl_a'");
  auto exhausted = fixture.store->rotate_client_secret("ocl_a", kT0 + 2);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind, RegistryErrorKind::Capacity);
  EXPECT_EQ(fixture.store->verify_client_secret("ocl_a", second).value(), true);
}

TEST(StoreOpening, AnUnopenableDatabaseIsUnavailable) {
  testing::StoreFixture fixture;
  // The path exists but is a directory, so this covers a failing open, where the next test covers
  // a missing file.
  auto opened = SqliteOAuthStore::open(domain::DatabaseHandle::at(fixture.db.root.path()));  // a folder
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), StoreError::Unavailable);
}

// Before the start-up gate has built it, the store finds no database: it
// must not leave an empty one behind, which the next start would refuse.
TEST(StoreOpening, AMissingDatabaseIsUnavailableAndNeverCreated) {
  test_support::TempDir root;
  const std::filesystem::path missing = root.path() / "domain.sqlite";
  auto opened = SqliteOAuthStore::open(domain::DatabaseHandle::at(missing));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), StoreError::Unavailable);
  // Checking the whole folder, and not just the one path, also catches journal or other side files
  // that an attempt to open could leave.
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

}  // namespace
}  // namespace ombrix::oauth
