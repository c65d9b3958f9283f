#include "core/file_bytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/file_system.h"
#include "test_support/temp_dir.h"

namespace ombrix {
namespace {

// The resident kilobytes of the mapping that holds `address`, from the
// process's own memory map.
std::size_t resident_kb(const void* address) {
  std::ifstream maps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    // A mapping's first line starts with its range; its fields do not.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2) {
      inside = at >= begin && at < end;
      continue;
    }
    if (inside && line.starts_with("Rss:")) return std::stoul(line.substr(4));
  }
  return 0;
}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

TEST(FileBytes, AMappedFileReadsAsItsBytesAndGivesBackWhatIsReleased) {
  test_support::TempDir dir;
  const auto path = dir.path() / "staged.bin";
  const std::string content = pattern(std::size_t{8} << 20);
  std::ofstream(path, std::ios::binary) << content;

  auto bytes = posix_file_system().map_file(path, content.size());
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  ASSERT_TRUE(bytes->mapped());
  EXPECT_TRUE(*bytes == content);  // touches every page
  EXPECT_GE(resident_kb(bytes->view().data()), std::size_t{7} << 10);

  // Released pages stop counting; reading them again gives the same bytes.
  bytes->release(0, bytes->size());
  EXPECT_LT(resident_kb(bytes->view().data()), std::size_t{64});
  const FileBytes copy = *bytes;
  EXPECT_TRUE(copy == content);
  // Partial pages at either end stay: only whole pages inside the range go.
  bytes->release(1, 4095);
  EXPECT_TRUE(*bytes == content);

  // Bytes held in memory are what they are; release is nothing for them.
  FileBytes held(std::string("in memory"));
  held.release(0, held.size());
  EXPECT_FALSE(held.mapped());
  EXPECT_TRUE(held == "in memory");
}

TEST(FileBytes, MappingKeepsTheReadLimitsAndTheFaultSeam) {
  test_support::TempDir dir;
  const auto path = dir.path() / "staged.bin";
  std::ofstream(path, std::ios::binary) << "twelve bytes";
  std::ofstream(dir.path() / "empty.bin", std::ios::binary) << "";

  auto over = posix_file_system().map_file(path, 11);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().errno_value, EFBIG);
  auto missing = posix_file_system().map_file(dir.path() / "none", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().errno_value, ENOENT);
  auto folder = posix_file_system().map_file(dir.path(), 100);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().errno_value, EISDIR);
  auto empty = posix_file_system().map_file(dir.path() / "empty.bin", 100);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // A file system that cannot map reads instead, and counts it as a read,
  // so a failure injected into reads reaches mapped readers too.
  FaultInjectingFileSystem faulty(posix_file_system());
  auto read = faulty.map_file(path, 100);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->mapped());
  EXPECT_TRUE(*read == "twelve bytes");
  faulty.fail_call(FsOperation::read_file, 2, EIO);
  auto failed = faulty.map_file(path, 100);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().errno_value, EIO);
  EXPECT_EQ(faulty.calls(FsOperation::read_file), 2);
}

}  // namespace
}  // namespace ombrix
