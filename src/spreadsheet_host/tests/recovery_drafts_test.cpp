/*
 * Exercises the life of a recovery draft, a workbook package stored beside a small metadata file
 * that holds its BLAKE3 digest and length. Writing puts the package in place first and the
 * metadata second, and reading accepts the pair only when the two agree. The tests go through a
 * clean write, metadata parsing, the outcomes of a read, writes that fail midway and the sweep at
 * start-up. They work on real files under a temporary root, and the failing writes go through a
 * file system that injects errors.
 */
#include "spreadsheet_host/recovery_drafts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "core/blake3.h"
#include "spreadsheet_host/tests/sheets_test_support.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first. The stream is a temporary, so the file is flushed and
// closed by the end of the statement and can be read at once.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecoveryDraftsTest : public ::testing::Test {
 protected:
  fs::path folder(std::string_view id) const { return draft_folder(root_.path(), id); }
  RecoveryDraftRead read(std::string_view id) { return read_recovery_draft(posix_file_system(), root_.path(), id); }
  test::TempRoot root_;
};

TEST_F(RecoveryDraftsTest, WrittenDraftVerifiesAndItsMetadataKeepsKeyOrder) {
  auto meta = write_recovery_draft(posix_file_system(), root_.path(), "wb-1", "package bytes", 4, 1718000000000);
  ASSERT_TRUE(meta.ok());
  // Compared as exact text, since parsing would hide a change in key order. The length is 13
  // because "package bytes" has 13 bytes.
  EXPECT_EQ(read_text(folder("wb-1") / "recovery.json"),
            R"({"blake3":")" + blake3_hex("package bytes") +
                R"(","byte_length":13,"base_complete_version":4,"created_at_ms":1718000000000})");
  const auto verified = std::get<DraftVerified>(read("wb-1"));
  EXPECT_EQ(verified.meta, meta.value());
  EXPECT_EQ(verified.package, folder("wb-1") / "recovery.xlsx");
  // Nothing but the two files: every temporary was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder("wb-1")), fs::directory_iterator()), 2);
  // Owner read and write only, so other accounts cannot read unsaved work.
  EXPECT_EQ(fs::status(folder("wb-1") / "recovery.xlsx").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto probe = probe_recovery_draft(posix_file_system(), root_.path(), "wb-1");
  EXPECT_TRUE(probe.available);
  EXPECT_TRUE(probe.restorable);
  // Without a data root there is nowhere to look, so the same id that was just found is reported
  // as not available.
  EXPECT_FALSE(probe_recovery_draft(posix_file_system(), std::nullopt, "wb-1").available);
}

TEST_F(RecoveryDraftsTest, MetadataReading) {
  const std::string digest = blake3_hex("x");
  struct Case {
    std::string label;
    std::string text;
    bool parses;
    std::optional<std::uint64_t> base;
  };
  // The base version may be missing or null, and both read as no value; unknown keys and
  // surrounding white space are accepted. A repeated key fails the whole text even though its
  // second value is a good digest, and so does anything after the closing brace.
  const std::vector<Case> cases = {
      {"extra key", R"({"blake3":")" + digest + R"(","byte_length":1,"created_at_ms":5,"note":"hi"})", true, std::nullopt},
      {"null base", R"({"blake3":")" + digest + R"(","byte_length":1,"base_complete_version":null,"created_at_ms":5})", true,
       std::nullopt},
      {"base", R"( {"blake3":")" + digest + R"(","byte_length":1,"base_complete_version":7,"created_at_ms":5} )" "\n", true, 7},
      {"key twice", R"({"blake3":"a","blake3":")" + digest + R"(","byte_length":1,"created_at_ms":5})", false, std::nullopt},
      {"no length", R"({"blake3":")" + digest + R"(","created_at_ms":5})", false, std::nullopt},
      {"negative length", R"({"blake3":")" + digest + R"(","byte_length":-1,"created_at_ms":5})", false, std::nullopt},
      {"trailing text", R"({"blake3":")" + digest + R"(","byte_length":1,"created_at_ms":5} x)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto meta = parse_recovery_draft_meta(c.text);
    ASSERT_EQ(meta.has_value(), c.parses);
    if (meta) {
      EXPECT_EQ(meta->base_complete_version, c.base);
    }
  }
}

TEST_F(RecoveryDraftsTest, ReadOutcomes) {
  struct Case {
    std::string label;
    std::string id;
    std::optional<std::string> package;
    std::optional<std::string> meta;
    std::string outcome;  // "verified", "absent", "unusable: …", "failed: …"
  };
  // Both carry the right digest of "data", which is 4 bytes long. Only the stated length differs,
  // so the mismatch case proves that the length is checked as well as the digest.
  const std::string good_meta = R"({"blake3":")" + blake3_hex("data") + R"(","byte_length":4,"created_at_ms":1})";
  const std::string long_meta = R"({"blake3":")" + blake3_hex("data") + R"(","byte_length":5,"created_at_ms":1})";
  const std::vector<Case> cases = {
      {"both", "a", "data", good_meta, "verified"},
      {"neither", "b", std::nullopt, std::nullopt, "absent"},
      {"metadata alone", "c", std::nullopt, good_meta, "failed: recovery.xlsx missing or unreadable"},
      {"package alone", "d", "data", std::nullopt, "unusable: recovery.json missing"},
      {"unparsable", "e", "data", "{", "unusable: recovery.json unparsable"},
      {"length off by one", "f", "data", long_meta, "unusable: recovery.json digest/length mismatch"},
      {"65 characters", std::string(65, 'a'), "data", good_meta, "failed: invalid workbook id"},
      {"dot", "a.b", "data", good_meta, "failed: invalid workbook id"},
      {"space", "a b", "data", good_meta, "failed: invalid workbook id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built by hand, so the files also exist for the ids that are refused. Those cases then fail
    // because of the id and not because nothing is there. The 65-character id is made of permitted
    // letters, which leaves its length as the reason.
    const fs::path dir = root_.path() / "integrations" / "sheets" / "drafts" / c.id;
    if (c.package) write_text(dir / "recovery.xlsx", *c.package);
    if (c.meta) write_text(dir / "recovery.json", *c.meta);
    const RecoveryDraftRead outcome = read(c.id);
    std::string text;
    if (std::holds_alternative<DraftVerified>(outcome)) text = "verified";
    if (std::holds_alternative<DraftAbsent>(outcome)) text = "absent";
    if (const auto* unusable = std::get_if<DraftUnusable>(&outcome)) text = "unusable: " + unusable->reason;
    if (const auto* failed = std::get_if<DraftFailed>(&outcome)) text = "failed: " + failed->reason;
    EXPECT_EQ(text, c.outcome);
    const auto probe = probe_recovery_draft(posix_file_system(), root_.path(), c.id);
    // A package with bad or missing metadata still counts as available, but only a verified one is
    // restorable. Metadata without a package is neither, because there is no work left to offer.
    EXPECT_EQ(probe.available, c.outcome == "verified" || c.outcome.starts_with("unusable"));
    EXPECT_EQ(probe.restorable, c.outcome == "verified");
  }
}

TEST_F(RecoveryDraftsTest, InvalidIdsNeverTouchTheDisk) {
  // Joined to the drafts folder unchecked, this id would name a folder outside it.
  EXPECT_TRUE(std::holds_alternative<DraftInvalidId>(
      write_recovery_draft(posix_file_system(), root_.path(), "../escape", "x", std::nullopt, 1).error()));
  EXPECT_EQ(discard_recovery_draft(root_.path(), "../escape").error(), DraftDiscardFailure::InvalidId);
  // The refusal comes before folders are created: not even the parent of the drafts appears.
  EXPECT_FALSE(fs::exists(drafts_folder(root_.path())));
  // A missing draft is discarded without complaint.
  EXPECT_TRUE(discard_recovery_draft(root_.path(), "never-written").ok());
}

TEST_F(RecoveryDraftsTest, FailedWritesKeepThePreviousPackage) {
  // The starting state for the first case: a verified draft holding "old" that each failed write
  // has to deal with.
  ASSERT_TRUE(write_recovery_draft(posix_file_system(), root_.path(), "wb", "old", 1, 1).ok());
  struct Case {
    std::string label;
    FsOperation op;
    int nth;
    std::string package_after;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"disk full writing the package", FsOperation::write, 1, "old", "verified"},
      {"rename of the package fails", FsOperation::rename, 1, "old", "verified"},
      // The new package is in place; the old metadata no longer matches it,
      // but the package can still be saved as a copy.
      {"disk full writing the metadata", FsOperation::write, 2, "new!", "unusable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FaultInjectingFileSystem faulty(posix_file_system());
    // Counts calls of one kind, which fixes the order of a write: the first write and first rename
    // belong to the package, the second write to the metadata. Swapping the two files would make
    // these cases hit the wrong one.
    faulty.fail_call(c.op, c.nth, c.op == FsOperation::write ? ENOSPC : EIO);
    EXPECT_FALSE(write_recovery_draft(faulty, root_.path(), "wb", "new!", 2, 2).ok());
    EXPECT_EQ(read_text(folder("wb") / "recovery.xlsx"), c.package_after);
    // In the last case the package is "new!" with 4 bytes while the metadata still describes "old"
    // with 3, so the read finds a mismatch. In the first two cases the old pair is untouched and
    // still verifies.
    const auto outcome = read("wb");
    EXPECT_EQ(std::holds_alternative<DraftVerified>(outcome), c.outcome == "verified");
    EXPECT_EQ(std::holds_alternative<DraftUnusable>(outcome), c.outcome == "unusable");
    // Puts the verified "old" draft back so that the cases stay independent. It also shows that a
    // failed write does not block the next one.
    ASSERT_TRUE(write_recovery_draft(posix_file_system(), root_.path(), "wb", "old", 1, 1).ok());
  }
}

TEST_F(RecoveryDraftsTest, StartUpSweep) {
  const fs::path drafts = drafts_folder(root_.path());
  // With no drafts folder there is nothing to sweep: the count is 0, an empty lookup is accepted,
  // and the folder is not created as a side effect.
  EXPECT_EQ(sweep_recovery_drafts(root_.path(), nullptr), 0u);
  EXPECT_FALSE(fs::exists(drafts));

  write_text(drafts / "loose.txt", "x");
  write_text(drafts / "bad.name" / "recovery.xlsx", "x");
  write_text(drafts / "deleted-wb" / "recovery.xlsx", "x");
  write_text(drafts / "complete" / "recovery.xlsx", "x");
  write_text(drafts / "complete" / "recovery.json", "{}");
  write_text(drafts / "complete" / ".recovery.xlsx.tmp-123", "half");
  write_text(drafts / "meta-only" / "recovery.json", "{}");
  // Interrupted between its two files: the package is the only copy.
  write_text(drafts / "half-written" / "recovery.xlsx", "unsaved work");
  write_text(drafts / "unknown" / "recovery.xlsx", "x");

  // Three answers are possible: true for a workbook that exists, false for one that is gone, and
  // no value when this cannot be told. Only a definite false may cost a draft, so "unknown" keeps
  // its package.
  const std::map<std::string, std::optional<bool>> rows = {
      {"deleted-wb", false}, {"complete", true}, {"meta-only", true}, {"half-written", true}, {"unknown", std::nullopt}};
  const auto removed = sweep_recovery_drafts(root_.path(), [&](std::string_view id) -> std::optional<bool> {
    const auto found = rows.find(std::string(id));
    // An id without a row counts as deleted, whereas a row holding no value is passed on as
    // unknown.
    return found == rows.end() ? std::optional<bool>(false) : found->second;
  });
  // loose file, ill-named folder, deleted workbook, temporary, metadata-only folder
  EXPECT_EQ(removed, 5u);
  EXPECT_FALSE(fs::exists(drafts / "loose.txt"));
  EXPECT_FALSE(fs::exists(drafts / "bad.name"));
  EXPECT_FALSE(fs::exists(drafts / "deleted-wb"));
  EXPECT_FALSE(fs::exists(drafts / "complete" / ".recovery.xlsx.tmp-123"));
  EXPECT_TRUE(fs::exists(drafts / "complete" / "recovery.json"));
  EXPECT_FALSE(fs::exists(drafts / "meta-only"));
  // A package without metadata is kept while its workbook exists, whereas "meta-only" goes because
  // metadata alone restores nothing.
  EXPECT_EQ(read_text(drafts / "half-written" / "recovery.xlsx"), "unsaved work");
  EXPECT_TRUE(fs::exists(drafts / "unknown" / "recovery.xlsx"));
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
