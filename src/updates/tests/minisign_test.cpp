/*
 * Signs packages with freshly made keys and checks that verification accepts the untouched result
 * and refuses changed ones. The refusals start from valid signatures or keys where they can, so
 * that each case differs from an accepted input in one respect.
 */
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "test_support/https_update_server.h"

namespace ombrix::updates {
namespace {

using test_support::MinisignKey;

// The count of 18 takes in the embedded zero byte and the literal's own terminator, so code that
// stops at a zero byte would lose most of the data.
const std::string kPackage = std::string("ombrix package\0\x01\xff", 18) + std::string(5000, 'p');

// The signature file with one of its lines replaced.
std::string with_line(const std::string& signature_b64, std::size_t index, const std::string& line) {
  // Only lines ended by a newline are collected, and each gets its newline back. An index past the
  // last line throws from at().
  std::string file = *base64_decode(signature_b64);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = file.find('\n'); end != std::string::npos; end = file.find('\n', start)) {
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  lines.at(index) = line;
  std::string rebuilt;
  for (const auto& l : lines) rebuilt += l + "\n";
  return base64_encode(rebuilt);
}

TEST(VerifyMinisign, AcceptsPrehashedAndLegacySignaturesOfTheMinisignTool) {
  MinisignKey key;
  EXPECT_TRUE(verify_minisign(key.public_key(), key.sign(kPackage), kPackage));
  EXPECT_TRUE(verify_minisign(key.public_key(), key.sign(kPackage, /*legacy=*/true), kPackage));
  // An empty package is a valid message and must verify as well.
  EXPECT_TRUE(verify_minisign(key.public_key(), key.sign(""), ""));
}

TEST(VerifyMinisign, RefusesEveryTamperedOrForeignInput) {
  MinisignKey key;
  MinisignKey other;
  const std::string prehashed = key.sign(kPackage);
  const std::string legacy = key.sign(kPackage, true);
  std::string altered = kPackage;
  altered[3000] ^= 0x01;
  const std::string other_comment = key.sign(kPackage, false, "another comment");
  const std::string swapped_comment =
      with_line(prehashed, 2, "trusted comment: another comment");  // global signature no longer matches
  // A signature line flipped to the legacy algorithm for a pre-hashed signature.
  std::string raw_line = *base64_decode(prehashed);
  const std::size_t line_start = raw_line.find('\n') + 1;
  std::string sig_bytes = *base64_decode(raw_line.substr(line_start, raw_line.find('\n', line_start) - line_start));
  // Turns "ED" into "Ed", which the parser accepts as legacy. The refusal then comes from the
  // Ed25519 check, since the signature was made over the digest and not over the package.
  sig_bytes[1] = 'd';
  const std::string flipped_algorithm = with_line(prehashed, 1, base64_encode(sig_bytes));
  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
    std::string package;
  };
  const Case cases[] = {
      {"altered package, pre-hashed", key.public_key(), prehashed, altered},
      {"altered package, legacy", key.public_key(), legacy, altered},
      {"truncated package", key.public_key(), prehashed, kPackage.substr(0, kPackage.size() - 1)},
      {"another key", other.public_key(), prehashed, kPackage},
      {"trusted comment replaced", key.public_key(), swapped_comment, kPackage},
      {"unknown algorithm", key.public_key(), flipped_algorithm, kPackage},
      {"signature not base64", key.public_key(), "!!!!", kPackage},
      {"signature file too short", key.public_key(), base64_encode("untrusted comment: x\n"), kPackage},
      {"public key not base64", "%%%", prehashed, kPackage},
      {"empty public key", "", prehashed, kPackage},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_minisign(c.public_key, c.signature, c.package)) << c.name;
  // The same comment text passes when it was signed with the package, so the swapped case above
  // fails for its mismatch and not for its wording.
  EXPECT_TRUE(verify_minisign(key.public_key(), other_comment, kPackage));
}

}  // namespace
}  // namespace ombrix::updates
