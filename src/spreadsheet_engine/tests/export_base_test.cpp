// An export over the file its session was opened on reads the entries it
// copies, not the data of the worksheets it writes anew, and writes the
// bytes an export reading the whole file writes; a file changed since the
// open is still refused, the change lying in the bytes left unread too.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "spreadsheet_engine/engine.h"
#include "spreadsheet_engine/package_image.h"
#include "spreadsheet_engine/tests/small_package.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path test_dir(const std::string& name) {
  const fs::path dir = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_export_base" / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What this process has read from files so far.
std::uint64_t bytes_read_by_process() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

TEST(PackageImage, HoldsTheFileButTheSpansLeftUnreadWhichAreZero) {
  const fs::path dir = test_dir("image");
  std::string bytes(300'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  write_all(dir / "file", bytes);
  struct Case {
    const char* name;
    std::vector<ByteSpan> unread;
  };
  const Case cases[] = {
      {"none", {}},
      {"one inside", {{1000, 50'000}}},
      {"unordered and overlapping", {{200'000, 10'000}, {1000, 50'000}, {40'000, 20'000}}},
      {"at the start and past the end", {{0, 10}, {299'990, 1'000'000}}},
      {"beyond the end", {{400'000, 10}}},
      {"all", {{0, 300'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto image = PackageImage::read_except(fd, bytes.size(), c.unread);
    ::close(fd);
    ASSERT_TRUE(image.ok()) << image.error();
    std::string expected = bytes;
    for (const ByteSpan& span : c.unread) {
      for (std::uint64_t i = span.offset; i < std::min<std::uint64_t>(bytes.size(), span.offset + span.length); ++i) {
        expected[i] = '\0';
      }
    }
    EXPECT_EQ(image->bytes(), expected);
    std::uint64_t read = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) read += expected[i] != '\0' ? 1 : 0;
    EXPECT_EQ(image->bytes_read(), read);
  }
  // A file shorter than said is an error, not zeros.
  const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(PackageImage::read_except(fd, bytes.size() + 10, {{1000, 10}}).ok());
  ::close(fd);
}

// A workbook whose one sheet stores far more than the rest of the package.
std::string large_package() {
  std::string cells;
  for (int r = 1; r <= 20'000; ++r) {
    const std::string n = std::to_string(r);
    cells += "<c r=\"A" + n + "\"><v>" + std::to_string(r * 7919 % 100'003) + "</v></c><c r=\"B" + n +
             "\" t=\"inlineStr\"><is><t>row " + n + "</t></is></c><c r=\"C" + n + "\"><f>A" + n + "*2</f></c>";
  }
  return small_package({{"Data", cells}, {"Notes", "<c r=\"A1\"><v>1</v></c>"}});
}

class ExportBase : public ::testing::Test {
 protected:
  json call(std::string_view command, const json& params) {
    auto answer = engine_.run(command, params, cancelled_);
    return answer ? json::parse(*answer) : json{{"error", {{"code", answer.error().code}, {"message", answer.error().message}}}};
  }
  std::string open(const fs::path& file) {
    const json opened = call("engine_open", {{"path", file.string()}});
    EXPECT_TRUE(opened.contains("sessionId")) << opened.dump();
    return opened.value("sessionId", "");
  }
  json edit(const std::string& session, const char* cell, int value) {
    return call("engine_apply", {{"sessionId", session}, {"sheetId", "1"},
                                 {"operations", json::array({{{"type", "cell.set"}, {"range", cell}, {"value", value}}})}});
  }
  json export_to(const std::string& session, const fs::path& base, const fs::path& target) {
    return call("engine_export_archive", {{"sessionId", session}, {"sourcePath", base.string()}, {"targetPath", target.string()}});
  }

  Engine engine_;
  const std::atomic<bool> cancelled_{false};
};

TEST_F(ExportBase, AnEditedSheetsDataIsNotReadAndTheExportIsTheOneAWholeReadGives) {
  const fs::path dir = test_dir("partial");
  const std::string package = large_package();
  write_all(dir / "settled.xlsx", package);
  // Only a file older than the file system's clock ticks keeps an identity
  // an export can trust without digesting the bytes again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const std::string settled = open(dir / "settled.xlsx");
  write_all(dir / "fresh.xlsx", package);
  const std::string fresh = open(dir / "fresh.xlsx");
  for (const auto& [session, file] : {std::pair{settled, "settled"}, std::pair{fresh, "fresh"}}) {
    SCOPED_TRACE(file);
    ASSERT_FALSE(edit(session, "A5", 42).contains("error"));
    const fs::path base = dir / (std::string(file) + ".xlsx");
    if (session == fresh) fs::last_write_time(base, fs::file_time_type::clock::now());
    ASSERT_EQ(export_to(session, base, dir / (std::string(file) + "-1.out"))["exported"], true);
    ASSERT_FALSE(edit(session, "A19000", 43).contains("error"));
    // The fresh file's change time moves before each export, so that it
    // is never known unchanged.
    if (session == fresh) fs::last_write_time(base, fs::file_time_type::clock::now());
    const std::uint64_t before = bytes_read_by_process();
    ASSERT_EQ(export_to(session, base, dir / (std::string(file) + "-2.out"))["exported"], true);
    const std::uint64_t read = bytes_read_by_process() - before;
    if (session == settled) {
      EXPECT_LT(read, package.size() / 20) << "of " << package.size();
    } else {
      EXPECT_GE(read, package.size());  // read whole and digested
    }
  }
  for (const char* n : {"-1.out", "-2.out"}) {
    EXPECT_EQ(read_all(dir / (std::string("settled") + n)), read_all(dir / (std::string("fresh") + n))) << n;
  }
}

// Bytes changed in place in the edited sheet's stored data, which the
// export would not read, or in an entry it copies: either way the file has
// another change time, is read whole and found changed.
TEST_F(ExportBase, ABaseChangedInTheBytesLeftUnreadIsRefused) {
  const std::string package = large_package();
  const std::vector<StoredEntrySpan> spans = stored_entry_spans(package);
  std::uint64_t in_sheet = 0, in_notes = 0;
  for (const StoredEntrySpan& span : spans) {
    if (span.name == "xl/worksheets/sheet1.xml") in_sheet = span.data.offset + span.data.length / 2;
    if (span.name == "xl/worksheets/sheet2.xml") in_notes = span.data.offset + span.data.length / 2;
  }
  ASSERT_GT(in_sheet, 0u);
  ASSERT_GT(in_notes, 0u);
  const fs::path dir = test_dir("changed");
  for (const std::uint64_t at : {in_sheet, in_notes}) write_all(dir / ("book-" + std::to_string(at) + ".xlsx"), package);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (const std::uint64_t at : {in_sheet, in_notes}) {
    SCOPED_TRACE(at);
    const fs::path file = dir / ("book-" + std::to_string(at) + ".xlsx");
    const std::string session = open(file);
    ASSERT_FALSE(edit(session, "A5", 42).contains("error"));
    ASSERT_EQ(export_to(session, file, dir / "first.out")["exported"], true);
    std::string changed = package;
    changed[at] = static_cast<char>(changed[at] ^ 0x5a);
    {
      std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
      out.write(changed.data(), static_cast<std::streamsize>(changed.size()));
    }
    ASSERT_EQ(fs::file_size(file), package.size());
    EXPECT_EQ(export_to(session, file, dir / "second.out")["error"]["code"], "session_stale");
    EXPECT_FALSE(fs::exists(dir / "second.out"));
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
