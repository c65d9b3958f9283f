#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/blake3.h"
#include "core/blake3_lanes.h"
#include "core/random.h"
#include "core/sha256.h"

namespace ombrix {
namespace {

// The official BLAKE3 test-vector input: byte i is i % 251.
std::string vector_input(std::size_t length) {
  std::string input(length, '\0');
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<char>(i % 251);
  return input;
}

std::string random_text(std::uint64_t seed, std::size_t length) {
  std::string text(length, '\0');
  DeterministicRandomSource source(seed);
  source.fill({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  return text;
}

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = testing::TempDir() + "digest-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary).write(bytes.data(),
                                                static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool tool_on_path(const char* name) {
  std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The first line that `command` prints, without its line end.
std::string run_for_line(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string line;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line += buffer;
  ::pclose(pipe);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

struct Vector {
  std::size_t length;
  const char* hex;
};

// Official vectors (default hash, first 32 bytes), as b3sum 1.2 prints them.
constexpr Vector kBlake3Vectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

TEST(Blake3Digest, MatchesOfficialVectors) {
  for (const Vector& v : kBlake3Vectors) {
    EXPECT_EQ(blake3_hex(vector_input(v.length)), v.hex) << "length " << v.length;
  }
}

// Chunk and block boundaries are where an incremental hasher goes wrong:
// finishing a chunk or block too early changes the flags of the last one.
TEST(Blake3Digest, AnySplitOfTheInputGivesTheSameDigest) {
  const std::size_t pieces[] = {1, 7, 63, 64, 65, 1023, 1024, 1025, 3000};
  for (const Vector& v : kBlake3Vectors) {
    const std::string input = vector_input(v.length);
    for (std::size_t piece : pieces) {
      Blake3Hasher hasher;
      for (std::size_t at = 0; at < input.size(); at += piece) {
        hasher.update(std::string_view(input).substr(at, piece));
      }
      EXPECT_EQ(hasher.finalize_hex(), v.hex) << "length " << v.length << ", pieces " << piece;
    }
  }
}

TEST(Blake3Digest, FinalizeLeavesTheHasherUsable) {
  const std::string input = vector_input(2049);
  Blake3Hasher hasher;
  hasher.update(std::string_view(input).substr(0, 1024));
  EXPECT_EQ(hasher.finalize_hex(), "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7");
  hasher.update(std::string_view(input).substr(1024));
  EXPECT_EQ(hasher.finalize_hex(), "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030");
  Blake3Digest raw = hasher.finalize();
  EXPECT_EQ(raw[0], 0x5f);
  EXPECT_EQ(raw[31], 0x30);
}

// b3sum as an independent oracle on many tree shapes, including sizes far
// from the published vectors, and the file helper on the same files.
TEST(Blake3Digest, AgreesWithB3sumOnFiles) {
  if (!tool_on_path("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  ScratchFolder folder;
  std::vector<std::string> inputs;
  for (const Vector& v : kBlake3Vectors) inputs.push_back(vector_input(v.length));
  const std::size_t random_lengths[] = {65, 1000, 65535, 65536, 65537, 1048576 + 4097, 3 * 1048576};
  std::uint64_t seed = 1;
  for (std::size_t length : random_lengths) inputs.push_back(random_text(seed++, length));

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::filesystem::path file = folder.write("input-" + std::to_string(i), inputs[i]);
    std::string expected = run_for_line("b3sum --no-names '" + file.string() + "'");
    ASSERT_EQ(expected.size(), 64u) << "b3sum printed: " << expected;
    EXPECT_EQ(blake3_hex(inputs[i]), expected) << "length " << inputs[i].size();
    Result<std::string, IoError> from_file = blake3_file_hex(file);
    ASSERT_TRUE(from_file) << from_file.error().message();
    EXPECT_EQ(*from_file, expected) << "length " << inputs[i].size();
  }
}

// Each way of compressing, forced in turn. `one` is the portable reference
// the lane widths are held to; a width this CPU lacks is reported skipped.
class Blake3EveryWidth : public testing::TestWithParam<Blake3Lanes> {
 protected:
  void SetUp() override {
    if (!blake3_lanes_available(GetParam())) {
      GTEST_SKIP() << "this machine cannot run " << static_cast<int>(GetParam())
                   << " lanes: that width is NOT tested here";
    }
  }
  std::string digest(std::string_view input, const std::vector<std::size_t>& pieces) const {
    Blake3Hasher hasher = blake3_hasher_with_lanes(GetParam());
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
      hasher.update(input.substr(at, piece));
      at += piece;
    }
    EXPECT_EQ(at, input.size());
    return hasher.finalize_hex();
  }
};

std::string width_name(const testing::TestParamInfo<Blake3Lanes>& info) {
  return std::to_string(static_cast<int>(info.param)) + "_lanes";
}

// Pieces of `piece` bytes, the last one shorter.
std::vector<std::size_t> even_pieces(std::size_t length, std::size_t piece) {
  std::vector<std::size_t> pieces(length / piece, piece);
  if (length % piece != 0) pieces.push_back(length % piece);
  return pieces;
}

// Pieces from 1 byte to 40 KiB, mostly not whole chunks, so that runs of
// chunks start at every kind of chunk count.
std::vector<std::size_t> random_pieces(std::size_t length, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::size_t> pieces;
  for (std::size_t left = length; left > 0;) {
    std::size_t piece = std::min<std::size_t>(left, 1 + random() % (40 * 1024));
    if (random() % 4 == 0) piece = std::min<std::size_t>(left, 1 + random() % 100);
    pieces.push_back(piece);
    left -= piece;
  }
  return pieces;
}

TEST_P(Blake3EveryWidth, MatchesOfficialVectorsInAnySplit) {
  for (const Vector& v : kBlake3Vectors) {
    const std::string input = vector_input(v.length);
    for (std::size_t piece : {v.length + 1, std::size_t{1}, std::size_t{1000}, std::size_t{4096}}) {
      EXPECT_EQ(digest(input, even_pieces(input.size(), piece)), v.hex)
          << "length " << v.length << ", pieces " << piece;
    }
  }
}

// The lanes must agree with the reference around every boundary where they
// hand over to it or to each other: blocks, chunks, groups of 4 and 8
// chunks, whole subtrees of 64 chunks and the tree levels above them.
TEST_P(Blake3EveryWidth, AgreesWithTheReferenceOnAnyLengthAndSplit) {
  constexpr std::size_t k = 1024;
  const std::size_t lengths[] = {
      0,         1,          63,         64,         65,          1023,        1024,
      1025,      2047,       2048,       3 * k + 1,  4 * k,       4 * k + 1,   5 * k - 1,
      8 * k - 1, 8 * k,      8 * k + 1,  9 * k,      12 * k + 5,  16 * k - 1,  16 * k,
      16 * k + 1, 31 * k,    33 * k + 7, 63 * k,     64 * k,      64 * k + 1,  65 * k,
      127 * k + 9, 128 * k,  129 * k,    192 * k + 3, 1024 * k + 13, 2048 * k + 3 * k};
  const std::string input = random_text(7, lengths[std::size(lengths) - 1]);
  for (std::size_t length : lengths) {
    const std::string_view prefix(input.data(), length);
    Blake3Hasher reference = blake3_hasher_with_lanes(Blake3Lanes::one);
    reference.update(prefix);
    const std::string expected = reference.finalize_hex();

    std::vector<std::vector<std::size_t>> splits = {
        {length},
        even_pieces(length, 1000),
        even_pieces(length, k),
        even_pieces(length, 3 * k),
        even_pieces(length, 64 * k),
        random_pieces(length, length),
        random_pieces(length, 3 * length + 1)};
    // Byte by byte, everything goes through the one-chunk buffer: worth it
    // only where that is not the whole story already told above.
    if (length <= 40 * k) {
      splits.push_back(even_pieces(length, 1));
      splits.push_back(even_pieces(length, 7));
    }
    for (std::size_t s = 0; s < splits.size(); ++s) {
      EXPECT_EQ(digest(prefix, splits[s]), expected) << "length " << length << ", split " << s;
    }
  }
}

// The widths held to the reference.
class Blake3LaneWidth : public Blake3EveryWidth {};

// The lanes fed straight, nodes of both shapes, at chunk counters whose
// high word differs between lanes or is not zero: inputs of 4 GiB and more,
// which no test can hash whole.
TEST_P(Blake3LaneWidth, NodeRunsAgreeWithTheReferenceAtLargeCounters) {
  using namespace blake3_detail;
  constexpr std::size_t count = 19;  // two groups of 8 and a tail
  const std::string input = random_text(11, count * kChunkLen);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
  const NodeRun chunks = {.input = bytes, .count = count, .blocks = kChunkLen / kBlockLen,
                          .counter_counts_up = true, .first_flags = kChunkStart,
                          .last_flags = kChunkEnd};
  const NodeRun parents = {.input = bytes, .count = count, .blocks = 1, .flags = kParent};
  for (std::uint64_t first : {std::uint64_t{0}, (std::uint64_t{1} << 32) - 5,
                              (std::uint64_t{1} << 40) + 3, ~std::uint64_t{0} - 40}) {
    for (NodeRun run : {chunks, parents}) {
      run.first_counter = first;
      std::string expected(count * kCvLen, '\0');
      compress_nodes_one(run, reinterpret_cast<std::uint8_t*>(expected.data()));
      std::string got(count * kCvLen, '\0');
      auto* out = reinterpret_cast<std::uint8_t*>(got.data());
      const std::size_t done = GetParam() == Blake3Lanes::eight ? compress_nodes_eight(run, out)
                                                                : compress_nodes_four(run, out);
      ASSERT_EQ(done, count - count % static_cast<std::size_t>(GetParam()));
      got.resize(done * kCvLen);
      expected.resize(done * kCvLen);
      EXPECT_EQ(got, expected) << "first counter " << first << ", blocks " << run.blocks;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, Blake3EveryWidth,
                         testing::Values(Blake3Lanes::one, Blake3Lanes::four, Blake3Lanes::eight),
                         width_name);
INSTANTIATE_TEST_SUITE_P(Widths, Blake3LaneWidth,
                         testing::Values(Blake3Lanes::four, Blake3Lanes::eight), width_name);

TEST(Sha256Digest, KnownAnswers) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << "length " << c.input.size();
    Sha256Hasher hasher;
    for (std::size_t at = 0; at < c.input.size(); at += 997) {
      hasher.update(std::string_view(c.input).substr(at, 997));
    }
    EXPECT_EQ(hasher.finalize_hex(), c.hex) << "length " << c.input.size();
  }
  EXPECT_EQ(sha256("abc")[0], 0xba);
}

TEST(Sha256Digest, FinalizeLeavesTheHasherUsable) {
  Sha256Hasher hasher;
  hasher.update("ab");
  EXPECT_EQ(hasher.finalize_hex(), sha256_hex("ab"));
  hasher.update("c");
  EXPECT_EQ(hasher.finalize_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher moved = std::move(hasher);
  moved.update("d");
  EXPECT_EQ(moved.finalize_hex(), sha256_hex("abcd"));
}

TEST(Sha256Digest, FileDigestMatchesInMemoryDigest) {
  ScratchFolder folder;
  const std::string bytes = random_text(7, 200000);
  Result<std::string, IoError> from_file = sha256_file_hex(folder.write("f", bytes));
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(*from_file, sha256_hex(bytes));
  Result<std::string, IoError> empty = sha256_file_hex(folder.write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DigestFiles, UnreadableFilesAreErrorValues) {
  ScratchFolder folder;
  const std::filesystem::path missing = folder.path() / "missing";
  for (const Result<std::string, IoError>& r : {blake3_file_hex(missing), sha256_file_hex(missing)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errno_value, ENOENT);
    EXPECT_EQ(r.error().path, missing);
    EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos)
        << r.error().message();
  }
  Result<std::string, IoError> folder_digest = blake3_file_hex(folder.path());
  ASSERT_FALSE(folder_digest);
  EXPECT_EQ(folder_digest.error().errno_value, EISDIR);
}

}  // namespace
}  // namespace ombrix
