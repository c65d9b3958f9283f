// The shared credential set the MCP bearer check consults.

#include <gtest/gtest.h>

#include "mcp/credential_set.h"
#include "mcp/tests/mcp_test_support.h"

namespace ombrix::mcp::testing {
namespace {

// Takes one credential set through being empty, rebuilt from three records, and locked again
// through a copy.
TEST(ClientCredentialSet, LookupFollowsTheLockAndSkipsDamagedCredentials) {
  ClientCredentialSet set = ClientCredentialSet::new_locked();
  ClientTokenRecord damaged = token_record("clt_damaged", "first");
  // With this digest version the record is skipped, so three records give a size of 2.
  damaged.digest.version = "v9";
  set.set_locked(false);
  EXPECT_FALSE(set.lookup("second")) << "an empty list matches nothing";
  // The revoked record shares the secret and comes first, so the lookup has to pass over it to
  // reach clt_second.
  set.rebuild({damaged, token_record("clt_revoked", "second", ClientTokenState::Revoked),
               token_record("clt_second", "second")});
  EXPECT_FALSE(set.is_locked());
  EXPECT_EQ(set.size(), 2u);
  EXPECT_FALSE(set.lookup("first"));
  EXPECT_EQ(set.lookup("second"), "clt_second");
  EXPECT_FALSE(set.lookup(""));
  const ClientCredentialSet copy = set;
  copy.set_locked(true);
  EXPECT_FALSE(set.lookup("second")) << "copies share the lock";
}

}  // namespace
}  // namespace ombrix::mcp::testing
