/*
 * Checks how an imported file enters the staging folder and leaves it again: the copy with its
 * SHA-256 digest, the `.basename` and `.meta` files beside it, and their removal. These files are
 * found by document id, so ids that point out of the folder are tried as well. The tests use real
 * files in a temporary folder and a fault-injecting file system where a system call has to fail.
 * The error kinds keep causes apart: InvalidGrant for an unacceptable source or name, Engine with
 * IoFailed for an oversized source or unreadable base name, Storage for the staging side.
 */
#include "knowledge/governance/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "knowledge/governance/tests/governance_fixture.h"

namespace ombrix::knowledge {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

using Kind = KnowledgeGovernanceError::Kind;

// The temporary folder belongs to the fixture, so each test starts with an empty one and fixed
// names such as "staged" do not collide between tests.
class StagingTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path(); }
  FileSystem& fs_ = posix_file_system();
  test_support::TempDir temp_;
};

TEST_F(StagingTest, CopyHashesEveryByteAcrossBlockBoundaries) {
  // 65,536 and 65,537 lie on and just past a 64 KiB edge, and 200,000 is three such blocks plus
  // 3,392 bytes. Zero checks that an empty source still yields a digest and a staged file.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'536}, std::size_t{65'537},
                           std::size_t{200'000}}) {
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 65,536, so the blocks differ:
    // byte 0 is 7, while byte 65,536 is 19. A block that was repeated, dropped or swapped would
    // change the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    fs::path source = dir() / ("source-" + std::to_string(size));
    fs::path staged = dir() / ("staged-" + std::to_string(size));
    write_file(source, bytes);
    auto digest = copy_to_staging(fs_, source, staged);
    ASSERT_TRUE(digest) << size;
    EXPECT_EQ(*digest, sha256_hex(bytes)) << size;
    EXPECT_EQ(read_file(staged), bytes) << size;
    struct stat info {};
    ASSERT_EQ(::stat(staged.c_str(), &info), 0);
    // The staged copy is readable and writable by its owner only; the mask removes the file type
    // bits before the comparison.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(StagingTest, CopyRefusesEverythingButARegularFileAndCreatesNothing) {
  fs::path target = dir() / "target.txt";
  write_file(target, "content");
  fs::path link = dir() / "link.txt";
  fs::create_symlink(target, link);
  fs::path dangling = dir() / "dangling.txt";
  fs::create_symlink(dir() / "absent", dangling);
  fs::path fifo = dir() / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path folder = dir() / "folder.txt";
  fs::create_directory(folder);

  // The link points at a perfectly good file and is refused all the same. The pipe and /dev/zero
  // also show that the check comes before any reading: a pipe without a writer can block its
  // reader, and /dev/zero has no end.
  const fs::path sources[] = {link, dangling, fifo, folder, "/dev/null", "/dev/zero", dir() / "missing.txt"};
  for (const auto& source : sources) {
    fs::path staged = dir() / "staged";
    auto copied = copy_to_staging(fs_, source, staged);
    ASSERT_FALSE(copied) << source;
    EXPECT_EQ(copied.error().kind, Kind::InvalidGrant) << source;
    // symlink_status does not follow links, so a leftover at the staged name would be noticed even
    // if it were a dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged))) << source;
  }
}

TEST_F(StagingTest, CopyNeverWritesThroughAnExistingNameOrLink) {
  fs::path source = dir() / "source.txt";
  write_file(source, "new bytes");
  fs::path victim = dir() / "victim";
  write_file(victim, "keep me");
  fs::path staged = dir() / "staged";
  fs::create_symlink(victim, staged);
  auto copied = copy_to_staging(fs_, source, staged);
  ASSERT_FALSE(copied);
  // The name is already taken by a link, so creating the staged file fails, and that counts as a
  // fault of the staging side, not of the source.
  EXPECT_EQ(copied.error().kind, Kind::Storage);
  EXPECT_EQ(read_file(victim), "keep me");
}

// A sparse file one byte over the limit: the copy stops while reading and
// leaves no partial snapshot behind.
TEST_F(StagingTest, CopyStopsOnceTheSourcePassesTwoHundredMegabytes) {
  fs::path source = dir() / "huge.txt";
  {
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extending the file with ftruncate writes no data, so a source of more than 200 MB costs
    // hardly any disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxImportBytes + 1)), 0);
    ::close(fd);
  }
  fs::path staged = dir() / "staged";
  auto copied = copy_to_staging(fs_, source, staged);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, Kind::Engine);
  EXPECT_EQ(copied.error().category, IngestFailureCategory::IoFailed);
  EXPECT_EQ(copied.error().summary, "source exceeds 200 MB");
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(StagingTest, CopyFailuresOfTheStagingSideAreStorage) {
  fs::path source = dir() / "source.txt";
  write_file(source, std::string(100'000, 'x'));
  // Creating, writing and flushing the staged file each fail once, on their first call, with a
  // fresh wrapper per round so that no fault carries over. The source itself is fine, so none of
  // these may come out as InvalidGrant.
  for (FsOperation op : {FsOperation::create_exclusive, FsOperation::write, FsOperation::sync_file}) {
    FaultInjectingFileSystem faulty(posix_file_system());
    faulty.fail_call(op, 1, ENOSPC);
    fs::path staged = dir() / ("staged-" + std::string(fs_operation_name(op)));
    auto copied = copy_to_staging(faulty, source, staged);
    ASSERT_FALSE(copied) << fs_operation_name(op);
    EXPECT_EQ(copied.error().kind, Kind::Storage);
  }
  // The folder flush is best effort.
  FaultInjectingFileSystem faulty(posix_file_system());
  faulty.fail_call(FsOperation::sync_directory, 1, EIO);
  EXPECT_TRUE(copy_to_staging(faulty, source, dir() / "staged-dirsync"));
}

TEST_F(StagingTest, SafeNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  // The limit is 255 bytes, an inner space and a leading dot are fine, and blanks at either end
  // are not, including the wide space U+3000. ".." is refused anywhere in the name, as are both
  // slashes and bytes that are not UTF-8. The NUL case passes its length of 8, because the literal
  // alone would end at "nul" and be accepted.
  const Case cases[] = {
      {"report.pdf", true},
      {"季度 报告.docx", true},
      {".hidden", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {" report.pdf", false},
      {"report.pdf ", false},
      {"report.pdf\u3000", false},
      {"a..b.pdf", false},
      {"dir/report.pdf", false},
      {"dir\\report.pdf", false},
      {"line\nbreak", false},
      {"carriage\rreturn", false},
      {std::string("nul\0byte", 8), false},
      {"\xff\xfe.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_staging_name(c.name), c.safe) << c.name;
}

TEST_F(StagingTest, BaseNameWritesExactlyTheNameAndRefusesUnsafeOnes) {
  ASSERT_TRUE(write_staging_basename(fs_, dir(), "d1", "report.pdf"));
  // Exactly the name with no line break, which matters because reading treats a trailing newline
  // as invalid.
  EXPECT_EQ(read_file(dir() / "d1.basename"), "report.pdf");
  auto back = read_staging_basename(fs_, dir(), "d1");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "report.pdf");

  for (std::string bad : {std::string("a..b.pdf"), std::string(" report.pdf"), std::string("dir/report.pdf"),
                          std::string(""), std::string(256, 'n'), std::string("x\ny")}) {
    auto written = write_staging_basename(fs_, dir(), "d2", bad);
    ASSERT_FALSE(written) << bad;
    EXPECT_EQ(written.error().kind, Kind::InvalidGrant);
    // The name is checked before anything is created, so a refusal leaves no empty or partial file
    // for a later read to find.
    EXPECT_FALSE(fs::exists(dir() / "d2.basename"));
  }
  // A document id that would leave the folder writes nothing anywhere.
  EXPECT_FALSE(write_staging_basename(fs_, dir(), "../escape", "report.pdf"));
  EXPECT_FALSE(fs::exists(dir().parent_path() / "escape.basename"));
}

TEST_F(StagingTest, BaseNameReadFailuresAreIoFailures) {
  struct Case {
    std::optional<std::string> content;
    std::string summary;
  };
  // Only an absent file has a summary of its own; whatever breaks the naming rules is "invalid".
  // The newline is not trimmed away, and in the third case 0xC3 opens a two-byte UTF-8 sequence
  // that 0x28 cannot complete.
  const Case cases[] = {
      {std::nullopt, "staging basename missing"},
      {std::string("report.pdf\n"), "staging basename invalid"},
      {std::string("\xc3\x28.pdf"), "staging basename invalid"},
      {std::string("a/b"), "staging basename invalid"},
      {std::string(10'000, 'a'), "staging basename invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "doc" + std::to_string(n++);
    if (c.content) write_file(dir() / (id + ".basename"), *c.content);
    auto read = read_staging_basename(fs_, dir(), id);
    ASSERT_FALSE(read) << id;
    EXPECT_EQ(read.error().kind, Kind::Engine);
    EXPECT_EQ(read.error().category, IngestFailureCategory::IoFailed);
    EXPECT_EQ(read.error().summary, c.summary) << id;
  }
}

TEST_F(StagingTest, MetaIsCompactJsonInDeclarationOrder) {
  StagingMeta meta{"file", "document", "txt", 48213};
  ASSERT_TRUE(write_staging_meta(fs_, dir(), "m1", meta));
  EXPECT_EQ(read_file(dir() / "m1.meta"),
            R"({"origin":"file","display_name":"document","coarse_type":"txt","byte_length":48213})");
  // The name holds quotes and one backslash. In the file both are escaped, so the backslash is
  // doubled, while the Chinese characters stay as plain UTF-8. Reading it back must give an equal
  // value.
  StagingMeta quoted{"ai", "说明 \"v2\"\\x.md", "md", 0};
  ASSERT_TRUE(write_staging_meta(fs_, dir(), "m2", quoted));
  EXPECT_EQ(read_file(dir() / "m2.meta"),
            R"({"origin":"ai","display_name":"说明 \"v2\"\\x.md","coarse_type":"md","byte_length":0})");
  EXPECT_EQ(read_staging_meta(fs_, dir(), "m2"), quoted);
}

TEST_F(StagingTest, MetaReadingRules) {
  const StagingMeta expected{"ai", "a.md", "md", 7};
  struct Case {
    std::string text;
    bool readable;
  };
  // Spaces, key order and unknown keys do not matter. A missing or repeated key does, as does a
  // byte_length that is negative, written as 7.0 or given as a string, and so does any text after
  // the object.
  const Case cases[] = {
      {R"( { "byte_length" : 7, "extra": [1,{"x":2}], "coarse_type":"md","display_name":"a.md","origin":"ai" } )",
       true},
      {R"({"origin":"ai","display_name":"a.md","coarse_type":"md"})", false},
      {R"({"origin":"ai","origin":"ai","display_name":"a.md","coarse_type":"md","byte_length":7})", false},
      {R"({"origin":"ai","display_name":"a.md","coarse_type":"md","byte_length":-7})", false},
      {R"({"origin":"ai","display_name":"a.md","coarse_type":"md","byte_length":7.0})", false},
      {R"({"origin":"ai","display_name":"a.md","coarse_type":"md","byte_length":"7"})", false},
      {R"({"origin":1,"display_name":"a.md","coarse_type":"md","byte_length":7})", false},
      {R"({"origin":"ai","display_name":"a.md","coarse_type":"md","byte_length":7} x)", false},
      {R"([1,2])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_staging_meta(c.text);
    EXPECT_EQ(parsed.has_value(), c.readable) << c.text;
    // The second condition keeps the test from reading an empty result when the expectation above
    // has already failed.
    if (c.readable && parsed) {
      EXPECT_EQ(*parsed, expected);
    }
  }
  EXPECT_FALSE(read_staging_meta(fs_, dir(), "absent"));
}

TEST_F(StagingTest, CoarseTypes) {
  // The part after the last dot decides, whatever its case: "archive.tar.gz" is judged by "gz" and
  // becomes txt. A name without a dot is judged whole, so "docx" gives docx and "README" gives
  // txt. Old formats such as "doc" fall back to txt too.
  const std::pair<std::string, std::string> cases[] = {
      {"Report.PDF", "pdf"},   {"notes.Markdown", "md"}, {"table.CSV", "csv"},  {"a.docx", "docx"},
      {"b.XLSX", "xlsx"},      {"c.pptx", "pptx"},       {"d.epub", "epub"},    {"e.md", "md"},
      {"data.tsv", "txt"},     {"archive.tar.gz", "txt"}, {"README", "txt"},    {"ends.", "txt"},
      {"docx", "docx"},        {"old.doc", "txt"},       {"plain.txt", "txt"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(coarse_type_of_file_name(name), type) << name;
}

TEST_F(StagingTest, RemoveTakesAllThreeFilesAndToleratesAbsentOnes) {
  write_file(dir() / "r1", "x");
  write_file(dir() / "r1.basename", "x.txt");
  write_file(dir() / "r1.meta", "{}");
  // Shares its first characters with "r1", so a removal by prefix instead of by exact name would
  // take it along.
  write_file(dir() / "r10", "other document");
  remove_staged_files(fs_, dir(), "r1");
  EXPECT_FALSE(fs::exists(dir() / "r1"));
  EXPECT_FALSE(fs::exists(dir() / "r1.basename"));
  EXPECT_FALSE(fs::exists(dir() / "r1.meta"));
  EXPECT_TRUE(fs::exists(dir() / "r10"));
  remove_staged_files(fs_, dir(), "nothing-here");
  // An id naming the folder's parent removes nothing outside it.
  write_file(dir().parent_path() / (dir().filename().string() + "-outside"), "x");
  // Seen from the staging folder, this id resolves to the file just written beside it, so joining
  // the path without checking the id would delete that file.
  remove_staged_files(fs_, dir(), "../" + dir().filename().string() + "-outside");
  EXPECT_TRUE(fs::exists(dir().parent_path() / (dir().filename().string() + "-outside")));
  // The file lies outside the temporary folder, so it has to be removed by hand.
  fs::remove(dir().parent_path() / (dir().filename().string() + "-outside"));
}

TEST_F(StagingTest, FsyncPathNeverCreates) {
  write_file(dir() / "present", "x");
  EXPECT_TRUE(fsync_path(dir() / "present"));
  auto missing = fsync_path(dir() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Storage);
  // Opening a file to flush it could create it if the wrong flag were used; an empty file would
  // then pass for a staged one.
  EXPECT_FALSE(fs::exists(dir() / "absent"));
}

}  // namespace
}  // namespace ombrix::knowledge
