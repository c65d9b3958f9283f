/*
 * Checks how a workbook's XLSX versions are written, recorded and read back, using real files
 * under a temporary root and a real store. Versions arrive in two ways: as bytes that
 * record_authoritative_xlsx writes itself, or as a staged file that something else wrote and
 * record_staged_xlsx takes over. The tests start from workbook wb1 at version 1 with one file row,
 * so a success shows as version 2, and a step that failed before registration leaves both numbers
 * at 1. File system wrappers record the order of steps, make a chosen step fail or corrupt what is
 * read.
 */
#include "spreadsheet_host/authoritative_xlsx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "spreadsheet_host/tests/sheets_test_support.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;
using test::count;

// Hands back a file whose first byte was changed, as a disk that corrupted
// what it was given would.
class CorruptingReads final : public FileSystem {
 public:
  Result<FileHandle, IoError> create_exclusive(const fs::path& p, mode_t m) override {
    return base.create_exclusive(p, m);
  }
  Status<IoError> write(FileHandle& f, std::string_view b) override { return base.write(f, b); }
  Status<IoError> sync_file(FileHandle& f) override { return base.sync_file(f); }
  Status<IoError> close(FileHandle& f) override { return base.close(f); }
  Status<IoError> sync_directory(const fs::path& p) override { return base.sync_directory(p); }
  Status<IoError> rename(const fs::path& a, const fs::path& b) override { return base.rename(a, b); }
  Status<IoError> remove_file(const fs::path& p) override { return base.remove_file(p); }
  Result<std::string, IoError> read_file(const fs::path& p, std::size_t max) override {
    auto bytes = base.read_file(p, max);
    // Flips one bit, so 'P' (0x50) reads as 'Q' (0x51) while the length stays the same; only a
    // check of the content can notice. An empty file has no first byte to change.
    if (bytes && !bytes->empty()) (*bytes)[0] ^= 0x01;
    return bytes;
  }
  Result<bool, IoError> exists(const fs::path& p) override { return base.exists(p); }
  Status<IoError> create_directories(const fs::path& p) override { return base.create_directories(p); }

  // The other calls go straight through, so the file on disk is correct and only its read-back
  // differs.
  FileSystem& base = posix_file_system();
};

class AuthoritativeXlsxTest : public ::testing::Test {
 protected:
  void SetUp() override { test::register_workbook(store, root.path(), "wb1", "Budget"); }

  std::int64_t version() { return store.load_workbook_row("wb1").value().workbook_version; }
  // Counts rows in every state, so a leftover pending row would show up as well.
  std::int64_t file_rows() { return count(store, "SELECT COUNT(*) FROM workbook_xlsx_files"); }
  fs::path folder() { return workbook_folder(root.path(), "wb1"); }
  // `expected` is the version the writer believes is current. It defaults to 1, so a second call
  // after a success is a stale write unless it passes 2.
  Result<CommittedXlsxFile, SaveFailureKind> record(FileSystem& fs, const std::string& file_id,
                                                    std::int64_t expected = 1) {
    return record_authoritative_xlsx(fs, authority, {"wb1", expected, "save"}, file_id, kBytes, 9000);
  }

  // Begins with the ZIP local header signature but is no real workbook, which is enough because
  // recording and loading compare bytes without parsing them. The space after \x04 also ends the
  // hex escape; a hex digit there would be read as part of it.
  static constexpr std::string_view kBytes = "PK\x03\x04 workbook bytes";
  // The order of these members matters: the store opens under the root and the authority is built
  // from both, so each must be constructed after what it uses and destroyed before it.
  test::TempRoot root;
  WorkbookStore store = test::open_store(root.path());
  XlsxAuthority authority{root.path(), store};
};

TEST_F(AuthoritativeXlsxTest, RecordsADurableVerifiedVersionAndLoadsIt) {
  FaultInjectingFileSystem fs(posix_file_system());
  auto committed = record(fs, "xlsx-2");
  ASSERT_TRUE(committed.ok());
  // The path is relative to the data root, and the file name joins the new version and the file
  // id: expected version 1 gives v2.
  EXPECT_EQ(committed->relative_path, "integrations/sheets/brisko/wb1/v2-xlsx-2.xlsx");
  EXPECT_EQ(committed->content_blake3, blake3_hex(kBytes));
  EXPECT_EQ(committed->content_version, 2u);
  EXPECT_EQ(committed->byte_length, kBytes.size());
  EXPECT_EQ(version(), 2);
  // Flushed and its folder flushed before the read-back that precedes the rows.
  auto history = fs.history();
  // Existence probes are dropped so that the comparison covers only the steps whose order matters.
  std::erase(history, FsOperation::exists);
  // The file is flushed before the rename so that its final name cannot refer to unflushed content
  // after a crash; the folder is flushed after it so that the new name itself lasts.
  EXPECT_EQ(history,
            (std::vector<FsOperation>{FsOperation::create_directories, FsOperation::create_exclusive,
                                      FsOperation::write, FsOperation::sync_file, FsOperation::close,
                                      FsOperation::rename, FsOperation::sync_directory,
                                      FsOperation::read_file}));
  // The local variable fs does not hide the namespace alias here, because name lookup before ::
  // ignores variables.
  EXPECT_FALSE(fs::exists(folder() / ".xlsx-2.tmp.xlsx"));
  // The permissions must equal owner-only exactly, so a single group or other bit on one of these
  // folders fails the test.
  for (const fs::path& created : {folder(), folder().parent_path(), root.path() / "integrations"}) {
    EXPECT_EQ(fs::status(created).permissions(), fs::perms::owner_all) << created;
  }

  auto loaded = read_authoritative_xlsx(fs, authority, "wb1");
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->bytes, kBytes);
  EXPECT_EQ((*loaded)->path, root.path() / committed->relative_path);
}

TEST_F(AuthoritativeXlsxTest, AFailedStepRegistersNothing) {
  struct Case {
    FsOperation op;
    int errno_value;
    SaveFailureKind expected;
  };
  // The kind depends on the step as well as on errno: ENOSPC is DiskFull when writing but Io when
  // creating the folders. EDQUOT counts as a full disk, and EROFS as denied access.
  const Case cases[] = {
      {FsOperation::create_exclusive, EEXIST, SaveFailureKind::Io},
      {FsOperation::write, ENOSPC, SaveFailureKind::DiskFull},
      {FsOperation::sync_file, EIO, SaveFailureKind::Io},
      {FsOperation::close, EDQUOT, SaveFailureKind::DiskFull},
      {FsOperation::rename, EACCES, SaveFailureKind::AccessDenied},
      {FsOperation::sync_directory, EROFS, SaveFailureKind::AccessDenied},
      {FsOperation::read_file, EIO, SaveFailureKind::Io},
      {FsOperation::create_directories, ENOSPC, SaveFailureKind::Io},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fs_operation_name(c.op)));
    FaultInjectingFileSystem fs(posix_file_system());
    fs.fail_call(c.op, 1, c.errno_value);
    // Each case has its own file id, f1, f2 and so on, so none can collide with a file an earlier
    // case left behind.
    auto committed = record(fs, "f" + std::to_string(++n));
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error(), c.expected);
    EXPECT_EQ(version(), 1);
    EXPECT_EQ(file_rows(), 1);
  }
}

TEST_F(AuthoritativeXlsxTest, AFileThatReadsBackDifferentlyIsRemoved) {
  CorruptingReads fs;
  auto committed = record(fs, "bad");
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error(), SaveFailureKind::Mismatch);
  // The read-back comes after the rename, so the file already had this name when the mismatch was
  // found; its absence shows that it was removed.
  EXPECT_FALSE(fs::exists(folder() / "v2-bad.xlsx"));
  EXPECT_EQ(file_rows(), 1);
  EXPECT_EQ(version(), 1);
}

TEST_F(AuthoritativeXlsxTest, AStaleWriterKeepsItsFileAndPendingRowForTheSweep) {
  ASSERT_TRUE(record(posix_file_system(), "first").ok());
  // The first writer has raised the workbook to version 2, but this one still expects 1 and so
  // also names its file v2. The file ids keep the two apart: v2-first.xlsx and v2-stale.xlsx.
  auto stale = record(posix_file_system(), "stale", 1);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), SaveFailureKind::Database);
  EXPECT_TRUE(fs::exists(folder() / "v2-stale.xlsx"));
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM workbook_xlsx_files WHERE state = 'pending'"), 1);
  EXPECT_EQ(store.load_latest_complete_xlsx_id("wb1").value(), "first");
  // Passes the current version, 2, so the refusal comes from the id, which would lead out of the
  // workbook's folder, and not from staleness.
  EXPECT_EQ(record(posix_file_system(), "../escape", 2).error(), SaveFailureKind::Io);
}

TEST_F(AuthoritativeXlsxTest, LoadingRefusesAFileThatDiffersFromItsRow) {
  ASSERT_TRUE(record(posix_file_system(), "v2").ok());
  const fs::path file = folder() / "v2-v2.xlsx";
  {
    // The inner block closes the stream, so the extra byte is in the file before it is loaded.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << "x";
  }
  EXPECT_EQ(read_authoritative_xlsx(posix_file_system(), authority, "wb1").error(), SaveFailureKind::Mismatch);
  // A digest edited to match the longer file still fails on the length.
  const std::string longer = std::string(kBytes) + "x";
  ASSERT_TRUE(store.connection()
                  .exec("DROP TRIGGER workbook_xlsx_files_update_guard; UPDATE workbook_xlsx_files SET "
                        "content_blake3 = '" + blake3_hex(longer) + "' WHERE id = 'v2'")
                  .ok());
  // The row still records 19 bytes while the file holds 20.
  EXPECT_EQ(read_authoritative_xlsx(posix_file_system(), authority, "wb1").error(), SaveFailureKind::Mismatch);
  fs::remove(file);
  // A row whose file is gone is an error, unlike a workbook with no file at all, which loads
  // successfully as an empty optional.
  EXPECT_EQ(read_authoritative_xlsx(posix_file_system(), authority, "wb1").error(), SaveFailureKind::Io);

  auto missing = read_authoritative_xlsx(posix_file_system(), authority, "ghost");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

// A version file another process wrote under the staging name: what is on
// disk is what the row names, flushed before the rename that precedes it.
class StagedXlsxTest : public AuthoritativeXlsxTest {
 protected:
  // The staging path for `file_id`, with `bytes` written there as the
  // engine writes an export.
  fs::path staged_with(FileSystem& fs, const std::string& file_id, std::string_view bytes) {
    // Staging also creates the workbook's folder, so the stream below can open its file there.
    auto path = StagedXlsxFile::stage(fs, root.path(), {"wb1", 1, "save"}, file_id);
    EXPECT_TRUE(path.ok());
    // Written outside the FileSystem, so no create or write enters the recorded history. The
    // temporary stream closes at the end of this statement, before the path is returned.
    std::ofstream(path.value(), std::ios::binary) << bytes;
    return path.value();
  }
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to make them comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StagedXlsxTest, TheStagedBytesAreFlushedRenamedAndNamedByTheirDigest) {
  FaultInjectingFileSystem fs(posix_file_system());
  // 19 bytes plus 3 << 20, or 3,145,747 bytes in all, so the digest and length are checked on a
  // file of several megabytes.
  const std::string bytes = std::string(kBytes) + std::string(3 << 20, 'x');
  const fs::path staged = staged_with(fs, "xlsx-2", bytes);
  EXPECT_EQ(staged, folder() / ".xlsx-2.tmp.xlsx");
  auto file = StagedXlsxFile::open(fs, staged);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)->bytes(), bytes);
  auto committed = record_staged_xlsx(authority, {"wb1", 1, "save"}, "xlsx-2", **file, 9000);
  ASSERT_TRUE(committed.ok());
  EXPECT_EQ(committed->relative_path, "integrations/sheets/brisko/wb1/v2-xlsx-2.xlsx");
  EXPECT_EQ(committed->content_blake3, blake3_hex(bytes));
  EXPECT_EQ(committed->byte_length, bytes.size());
  EXPECT_EQ(version(), 2);
  auto history = fs.history();
  std::erase(history, FsOperation::exists);
  // There is no create, write or close, because the bytes were already in place. The content is
  // read when the file is opened, and the flush is still needed because the writer that staged it
  // did none through this FileSystem.
  EXPECT_EQ(history, (std::vector<FsOperation>{FsOperation::create_directories, FsOperation::read_file,
                                               FsOperation::sync_file, FsOperation::rename,
                                               FsOperation::sync_directory}));
  // Letting go of the staged file after it was recorded must not remove the version it became.
  file->reset();
  EXPECT_EQ(folder_names(), std::vector<std::string>{"v2-xlsx-2.xlsx"});
  auto loaded = read_authoritative_xlsx(fs, authority, "wb1");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->bytes, bytes);
}

// A step that fails names no version, and only a file that reached its own
// name stays (for the sweep, as with any other writer).
TEST_F(StagedXlsxTest, AFailedStepNamesNothingAndLeavesNoStagedFile) {
  struct Case {
    FsOperation op;
    int errno_value;
    SaveFailureKind expected;
    bool file_stays;
  };
  // Only the folder flush comes after the rename, so only that failure leaves a file under its
  // final name.
  const Case cases[] = {
      {FsOperation::read_file, EIO, SaveFailureKind::Io, false},
      {FsOperation::sync_file, EIO, SaveFailureKind::Io, false},
      {FsOperation::sync_file, ENOSPC, SaveFailureKind::DiskFull, false},
      {FsOperation::rename, EACCES, SaveFailureKind::AccessDenied, false},
      {FsOperation::sync_directory, EROFS, SaveFailureKind::AccessDenied, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fs_operation_name(c.op)) + " " + std::to_string(c.errno_value));
    FaultInjectingFileSystem fs(posix_file_system());
    const std::string file_id = "f" + std::to_string(++n);
    const fs::path staged = staged_with(fs, file_id, kBytes);
    // Armed after staging, so the fault can only strike while the file is opened or recorded.
    fs.fail_call(c.op, 1, c.errno_value);
    auto file = StagedXlsxFile::open(fs, staged);
    // A failed read already shows in open, which leaves nothing to record; a later step fails in
    // record_staged_xlsx. Both places must report the expected kind.
    if (file.ok()) {
      auto committed = record_staged_xlsx(authority, {"wb1", 1, "save"}, file_id, **file, 9000);
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(committed.error(), c.expected);
      // The staged file object would otherwise still be alive at the checks below, and its cleanup
      // must be finished before they look at the folder.
      file->reset();
    } else {
      EXPECT_EQ(file.error(), c.expected);
    }
    EXPECT_EQ(version(), 1);
    EXPECT_EQ(file_rows(), 1);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(fs::exists(folder() / ("v2-" + file_id + ".xlsx")), c.file_stays);
  }
  // An id that would lead out of the folder is refused at staging, before any path is handed to a
  // writer.
  EXPECT_EQ(StagedXlsxFile::stage(posix_file_system(), root.path(), {"wb1", 1, "save"}, "../escape").error(),
            SaveFailureKind::Io);
}

TEST(IdentifierTest, IdsMadeTogetherDifferAndKeepTheirForms) {
  const auto a = next_xlsx_file_id();
  const auto b = next_xlsx_file_id();
  // Two ids requested back to back must differ, because file names within one version are told
  // apart by the id alone.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("xlsx-"));
  EXPECT_TRUE(is_storable_id(a));
  EXPECT_TRUE(next_workbook_id().starts_with("wb-xlsx-"));
  EXPECT_NE(next_import_token(), next_import_token());
  // Classification works from the error record alone, so no file has to exist at that path.
  EXPECT_EQ(classify_storage_io_error({"write", "/x", 28}), SaveFailureKind::DiskFull);
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
