/*
 * Checks that ZipWriter and the compress functions beside it give the same bytes for the same
 * input, whichever way the entries are handed over: whole, compressed beforehand on several
 * threads, or in pieces. Archives are compared as complete strings, then read back through
 * ZipReader and, in some tests, through Python, zipinfo and unzip. TestPool supplies real threads
 * for the parallel case. Other tests fix the compressed output to recorded values and check that
 * refused or abandoned calls do not alter the archive.
 */
#include "zip/zip_writer.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zip/zip_reader.h"
#include "test_support/temp_dir.h"

namespace ombrix {
namespace {

// Returns what the command prints on standard output; its exit status is not passed on. A command
// that cannot be started gives an empty string, which the comparisons in the tests then reject.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// Size and CRC of the compressed bytes, not of the text, for the sample in
// CompressedBytesArePinned. The two belong together: a change in the output needs both taken anew.
constexpr std::size_t kPinnedSize = 52290;
constexpr unsigned long kPinnedCrc = 3017366655;

struct Part {
  std::string name;
  std::string bytes;
};

std::string write_archive(const std::vector<Part>& parts, const ZipEntrySettings& settings = {}) {
  ZipWriter writer;
  for (const Part& part : parts) {
    auto added = writer.add_entry(part.name, part.bytes, settings);
    EXPECT_TRUE(added.ok());
  }
  auto archive = writer.finish();
  EXPECT_TRUE(archive.ok());
  // After a failure the result is empty and the failure is already recorded, so the calling test
  // carries on without touching a missing value.
  return archive.ok() ? archive.value() : std::string();
}

const std::vector<Part>& sample_parts() {
  // Built once and shared by the tests; a test that needs more parts works on a copy.
  static const std::vector<Part> parts = {
      {"[Content_Types].xml", "<Types/>"},
      {"_rels/.rels", std::string(5000, 'r')},
      {"word/document.xml", "<w:document>\xe6\xae\xb5\xe8\x90\xbd</w:document>"},
      {"word/media/empty.bin", ""},
      {"docs/\xe6\x96\x87\xe6\xa1\xa3.txt", "utf-8 name"},
  };
  return parts;
}

TEST(ZipWriter, SameEntriesGiveTheSameBytes) {
  // Each call uses a ZipWriter of its own, so equal results mean that nothing from the clock or
  // from an earlier archive gets into the bytes.
  std::string first = write_archive(sample_parts());
  std::string second = write_archive(sample_parts());
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.substr(0, 4), "PK\x03\x04");

  auto reader = ZipReader::open(first);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(reader->entry_count(), sample_parts().size());
  for (std::size_t i = 0; i < sample_parts().size(); ++i) {
    const ZipEntryInfo& info = reader->entry(i);
    EXPECT_EQ(info.name, sample_parts()[i].name);
    EXPECT_EQ(info.method, kZipMethodDeflate);
    EXPECT_EQ(info.dos_date, 0x0021);
    EXPECT_EQ(info.dos_time, 0x0000);
    // 0100644 shifted left by 16: a regular file, readable by all and writable by its owner.
    EXPECT_EQ(info.external_attributes, 0x81A40000u);
    EXPECT_FALSE(info.encrypted());
    auto content = reader->read_entry(i, 1 << 20);
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(*content, sample_parts()[i].bytes);
  }
  // Bit 11 marks a UTF-8 name. Entry 4 has characters outside ASCII and needs it; entry 0 is plain
  // ASCII and must have no flag at all.
  EXPECT_EQ(reader->entry(4).flags & 0x0800, 0x0800) << "UTF-8 names are flagged";
  EXPECT_EQ(reader->entry(0).flags, 0);

  ZipWriter code_page;
  // 0x82 can only continue a UTF-8 sequence, and no sequence is open after "f", so the name is not
  // valid UTF-8. It has to come back byte for byte.
  ASSERT_TRUE(code_page.add_entry("caf\x82.txt", "x").ok());
  auto legacy = code_page.finish();
  ASSERT_TRUE(legacy.ok());
  auto legacy_reader = ZipReader::open(*legacy);
  ASSERT_TRUE(legacy_reader.ok());
  EXPECT_EQ(legacy_reader->entry(0).flags & 0x0800, 0) << "names that are not UTF-8 are not flagged";
  EXPECT_EQ(legacy_reader->entry(0).name, "caf\x82.txt");
}

TEST(ZipWriter, OtherToolsReadTheSettings) {
  test_support::TempDir dir;
  std::string archive = write_archive(sample_parts());
  std::string path = (dir.path() / "out.zip").string();
  std::ofstream(path, std::ios::binary).write(archive.data(), static_cast<std::streamsize>(archive.size()));

  // testzip() returns None when the members' CRCs match. If the assertion fails, nothing is
  // printed and the comparison below fails on the empty output.
  std::string python = run(
      "/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
      "assert z.testzip() is None; "
      "print('|'.join('%s,%d,%s,%o' % (i.filename, i.compress_type, i.date_time, i.external_attr>>16) "
      "for i in z.infolist()))\" " +
      path);
  EXPECT_EQ(python,
            "[Content_Types].xml,8,(1980, 1, 1, 0, 0, 0),100644|"
            "_rels/.rels,8,(1980, 1, 1, 0, 0, 0),100644|"
            "word/document.xml,8,(1980, 1, 1, 0, 0, 0),100644|"
            "word/media/empty.bin,8,(1980, 1, 1, 0, 0, 0),100644|"
            "docs/\xe6\x96\x87\xe6\xa1\xa3.txt,8,(1980, 1, 1, 0, 0, 0),100644\n");
  std::string listing = run("zipinfo " + path + " word/document.xml");
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  EXPECT_NE(listing.find("defN 80-Jan-01 00:00"), std::string::npos) << listing;
  EXPECT_EQ(std::system(("unzip -tq " + path + " > /dev/null").c_str()), 0);
}

// A pool of a few threads behind the WorkPoster interface, as the
// application's pool for blocking work is.
class TestPool {
 public:
  // The threads start in the constructor's body, when the mutex, the condition and the queue
  // already exist.
  explicit TestPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~TestPool() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that a worker cannot check the condition, miss the change and then
      // sleep through the notification.
      stopping_ = true;
    }
    ready_.notify_all();
    // Joining comes before the members are destroyed, as the workers use them until serve()
    // returns.
    for (std::thread& thread : threads_) thread.join();
  }
  WorkPoster poster() {
    // The poster holds a pointer to the pool, so it must not be called after the pool is gone.
    return [this](std::function<void()> work) {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
      }
      ready_.notify_one();
    };
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // An empty queue at this point means that the pool is stopping. Work still queued at the
        // stop is carried out first, as the thread leaves only once nothing remains.
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs after the lock is released; otherwise the threads would take turns and posting would
      // wait for the work to end.
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::string archive_of(const std::vector<Part>& parts, const std::vector<ZipCompressedEntry>& compressed) {
  ZipWriter writer;
  // compressed[i] must belong to parts[i]: the results are matched by position, whatever order the
  // threads finished in.
  for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_TRUE(writer.add_compressed_entry(parts[i].name, compressed[i]).ok());
  return *writer.finish();
}

// The bytes never depend on how the work was spread: no pool, a pool of
// threads, or a poster whose work never runs (a stopped pool).
TEST(ZipWriter, ParallelCompressionGivesTheSameBytes) {
  std::vector<Part> parts = sample_parts();
  std::string noise(300'000, '\0');
  // A fixed start value and 32-bit wraparound give the same noise on each run. The top byte is
  // used, as the low bits of such a generator repeat after short cycles. Noise hardly compresses,
  // while the two million equal letters that follow shrink to very little, so the tasks differ
  // widely in size.
  std::uint32_t state = 7;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  parts.push_back({"word/media/noise.bin", noise});
  parts.push_back({"word/big.xml", std::string(2'000'000, 'x')});
  std::vector<std::string_view> contents;
  // The views point into the strings of `parts`, so they are taken only after the last
  // push_back(), which may move those strings.
  for (const Part& part : parts) contents.push_back(part.bytes);

  std::string sequential = write_archive(parts);
  TestPool pool(3);
  auto pooled = compress_zip_entries(contents, {}, pool.poster());
  ASSERT_TRUE(pooled.ok());
  EXPECT_EQ(archive_of(parts, *pooled), sequential);
  // This poster discards its work, so the call can return only if the calling thread does
  // everything itself and does not wait for the posted pieces.
  auto dropped = compress_zip_entries(contents, {}, [](std::function<void()>) {});
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(archive_of(parts, *dropped), sequential);
  auto alone = compress_zip_entries(contents);
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(archive_of(parts, *alone), sequential);

  auto refused = compress_zip_entries(contents, {.level = 11}, pool.poster());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ZipErrorKind::InvalidSettings);
}

// The compressed bytes are pinned: a different DEFLATE library or version
// would change every stored package's digest, so it must show up here.
TEST(ZipWriter, CompressedBytesArePinned) {
  // The numbers depend on nothing but i, so the text is the same on each machine and a mismatch
  // points to the compressor or its settings.
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "paragraph " + std::to_string(i * 7919 % 10007) + " of the sample\n";
  auto compressed = compress_zip_entry(text);
  ASSERT_TRUE(compressed.ok());
  EXPECT_EQ(compressed->data.size(), kPinnedSize);
  EXPECT_EQ(crc32_z(0, reinterpret_cast<const Bytef*>(compressed->data.data()), compressed->data.size()),
            kPinnedCrc);
}

TEST(ZipWriter, StoredEntriesAndLevels) {
  const std::string text(10'000, 'a');
  std::string stored = write_archive({{"a", text}}, {.method = kZipMethodStored});
  auto reader = ZipReader::open(stored);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->entry(0).method, kZipMethodStored);
  // A stored entry takes exactly as many bytes as its content.
  EXPECT_EQ(reader->entry(0).compressed_size, text.size());

  std::string fast = write_archive({{"a", text}}, {.level = 1});
  std::string default_level = write_archive({{"a", text}}, {.level = -1});
  // -1 has to mean the same as leaving the level out. Level 1 may give other bytes, so it is only
  // read back.
  EXPECT_EQ(default_level, write_archive({{"a", text}}));
  auto fast_reader = ZipReader::open(fast);
  ASSERT_TRUE(fast_reader.ok());
  EXPECT_EQ(*fast_reader->read_entry(0, text.size()), text);
}

TEST(ZipWriter, RefusesUnsupportedSettingsAndUseAfterFinish) {
  ZipWriter writer;
  EXPECT_EQ(writer.add_entry("a", "x", {.method = kZipMethodBzip2}).error().kind,
            ZipErrorKind::InvalidSettings);
  // 10 and -2 lie just outside the levels in use, as -1 is accepted as the default.
  EXPECT_EQ(writer.add_entry("a", "x", {.level = 10}).error().kind, ZipErrorKind::InvalidSettings);
  EXPECT_EQ(writer.add_entry("a", "x", {.level = -2}).error().kind, ZipErrorKind::InvalidSettings);
  EXPECT_EQ(writer.add_entry("", "x").error().kind, ZipErrorKind::InvalidSettings);
  // One byte more than the 65,535 that a 16-bit name length can state.
  EXPECT_EQ(writer.add_entry(std::string(65536, 'n'), "x").error().kind,
            ZipErrorKind::InvalidSettings);
  ASSERT_TRUE(writer.add_entry("a", "x").ok());
  auto archive = writer.finish();
  ASSERT_TRUE(archive.ok());
  EXPECT_EQ(writer.add_entry("b", "y").error().kind, ZipErrorKind::WriterFinished);
  EXPECT_EQ(writer.finish().error().kind, ZipErrorKind::WriterFinished);
  // The refused calls left no trace.
  auto reader = ZipReader::open(*archive);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->entry_count(), 1u);
}

// An entry written piece by piece gives the archive add_entry() gives for
// the whole data; one abandoned, or calls refused while one is open, leave
// no trace.
TEST(ZipWriter, EntriesWrittenInPiecesGiveTheSameBytes) {
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "row " + std::to_string(i * 7919 % 10007) + "\n";
  // Both differ from the default time and date, so a path that lost the settings would give
  // different bytes.
  const ZipEntrySettings settings{.dos_time = 0x6000, .dos_date = 0x5821};
  for (const std::uint16_t method : {kZipMethodDeflate, kZipMethodStored}) {
    ZipEntrySettings chosen = settings;
    chosen.method = method;
    ZipWriter whole;
    ASSERT_TRUE(whole.add_entry("first.txt", "one", chosen).ok());
    ASSERT_TRUE(whole.add_entry("xl/worksheets/\xe8\xa1\xa8.xml", text, chosen).ok());
    ASSERT_TRUE(whole.add_entry("last.txt", "two", chosen).ok());

    auto compressed = compress_zip_entry(text, chosen);
    ASSERT_TRUE(compressed.ok());
    ZipWriter pieces;
    ASSERT_TRUE(pieces.add_entry("first.txt", "one", chosen).ok());
    // Abandoned after its header settings and some data were given. Bytes left behind would also
    // shift the offsets of the later entries, which the comparison of whole archives would show.
    ASSERT_TRUE(pieces.begin_entry("dropped.xml", chosen).ok());
    pieces.append_to_entry("partial bytes");
    pieces.abandon_entry();
    ASSERT_TRUE(pieces.begin_entry("xl/worksheets/\xe8\xa1\xa8.xml", chosen).ok());
    // While an entry is open, the three calls are refused without closing it; the appends below
    // still go to the same entry.
    EXPECT_EQ(pieces.add_entry("other", "x").error().kind, ZipErrorKind::InvalidSettings);
    EXPECT_EQ(pieces.begin_entry("other").error().kind, ZipErrorKind::InvalidSettings);
    EXPECT_EQ(pieces.finish().error().kind, ZipErrorKind::InvalidSettings);
    const std::string_view data = compressed->data;
    // The last piece is shorter, since substr() stops at the end of the data. The pieces are
    // compressed bytes already, or the plain text for the stored method.
    for (std::size_t at = 0; at < data.size(); at += 1000) pieces.append_to_entry(data.substr(at, 1000));
    // The writer has seen only compressed bytes, so the CRC and size of the original text must be
    // given by the caller.
    ASSERT_TRUE(pieces.end_entry(compressed->crc32, text.size()).ok());
    EXPECT_EQ(pieces.end_entry(0, 0).error().kind, ZipErrorKind::InvalidSettings);
    ASSERT_TRUE(pieces.add_entry("last.txt", "two", chosen).ok());
    EXPECT_EQ(*pieces.finish(), *whole.finish()) << "method " << method;
  }
  ZipWriter refused;
  EXPECT_EQ(refused.begin_entry("a", {.method = kZipMethodBzip2}).error().kind, ZipErrorKind::InvalidSettings);
  EXPECT_EQ(refused.begin_entry("").error().kind, ZipErrorKind::InvalidSettings);
  // The refused calls do not block finish(), and an archive without entries is allowed.
  ASSERT_TRUE(refused.finish().ok());
  EXPECT_EQ(refused.begin_entry("a").error().kind, ZipErrorKind::WriterFinished);
}

TEST(ZipWriter, ManyEntriesUseZip64EndRecords) {
  test_support::TempDir dir;
  ZipWriter writer;
  // More than the 65,535 entries that the 16-bit count can hold. Cut to 16 bits, the count would
  // read 70,000 − 65,536 = 4,464.
  constexpr std::size_t kCount = 70'000;
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(writer.add_entry("e" + std::to_string(i), std::to_string(i), {.method = kZipMethodStored}).ok());
  }
  auto archive = writer.finish();
  ASSERT_TRUE(archive.ok());
  auto reader = ZipReader::open(*archive);
  ASSERT_TRUE(reader.ok()) << reader.error().detail;
  ASSERT_EQ(reader->entry_count(), kCount);
  EXPECT_EQ(*reader->read_entry(kCount - 1, 100), std::to_string(kCount - 1));
  std::string path = (dir.path() / "many.zip").string();
  std::ofstream(path, std::ios::binary).write(archive->data(), static_cast<std::streamsize>(archive->size()));
  EXPECT_EQ(run("/usr/bin/python3 -c \"import zipfile,sys; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))\" " + path),
            "70000\n");
}

}  // namespace
}  // namespace ombrix
