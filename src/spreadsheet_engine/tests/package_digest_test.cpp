#include "spreadsheet_engine/package_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/random.h"
#include "core/sha256.h"

namespace ombrix::spreadsheet_engine {
namespace {

// The engine's own SHA-256 against libcrypto's (through core) and the
// published test vectors: every length around the one- and two-block tails,
// and inputs of many blocks.
TEST(PackageDigest, MatchesLibcryptoAndPublishedVectors) {
  EXPECT_EQ(package_sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(package_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(package_sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(package_sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  DeterministicRandomSource random(20261219);
  std::vector<std::uint8_t> bytes(300'000);
  random.fill(bytes);
  const std::string all(bytes.begin(), bytes.end());
  for (std::size_t length = 0; length <= 200; ++length) {
    const std::string_view input(all.data(), length);
    ASSERT_EQ(package_sha256_hex(input), sha256_hex(input)) << length << " bytes";
  }
  for (std::size_t length : {4095u, 4096u, 65'537u, 300'000u}) {
    const std::string_view input(all.data(), length);
    EXPECT_EQ(package_sha256_hex(input), sha256_hex(input)) << length << " bytes";
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
