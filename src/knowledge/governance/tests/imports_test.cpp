/*
 * Exercises how documents enter a library through a governance store built by the fixture, with a
 * real staging folder and database behind it. A file import takes two calls: issuing a grant
 * records the choice, and redeeming it reads the file, stages it and registers a pending document;
 * inline text and direct paths skip the grant. An accepted import leaves a data file named by the
 * document id, plus a ".basename" and a ".meta" beside it, so the tests check disk, document row
 * and journal together. The last tests backdate staged files against the fixture's clock and run
 * the sweep that clears out unneeded ones.
 */
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/event_log.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "knowledge/governance/knowledge_governance.h"
#include "knowledge/governance/staging.h"
#include "knowledge/governance/tests/governance_fixture.h"

namespace ombrix::knowledge {
namespace {

using testing::GovernanceFixture;
using testing::read_file;
using Kind = KnowledgeGovernanceError::Kind;
namespace fs = std::filesystem;

// Hashes text with the external b3sum program, which must be on the PATH, so the expected digest
// does not come from the store's own hashing. The text goes through the scratch file, and the
// trailing newline of the output is cut so that the bare hex string can be compared.
std::string b3sum_of(const std::string& text, const fs::path& scratch) {
  testing::write_file(scratch, text);
  std::string command = "b3sum --no-names '" + scratch.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run b3sum");
  char buffer[128] = {};
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Captures internal events for the length of a test.
class EventCapture {
 public:
  EventCapture()
      : previous_(set_event_sink([this](const InternalEvent& event) {
          // Events may arrive from other threads, so both the append here and the search in
          // with_message hold the mutex.
          std::lock_guard lock(mutex_);
          events_.push_back(event);
        })) {}
  // The sink holds a pointer to this object, so the earlier sink goes back in before the members
  // are destroyed.
  ~EventCapture() { set_event_sink(previous_); }
  std::vector<InternalEvent> with_message(const std::string& message) {
    std::lock_guard lock(mutex_);
    std::vector<InternalEvent> found;
    for (const auto& event : events_) {
      if (event.message == message) found.push_back(event);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<InternalEvent> events_;
  // Must stay the last member: its initializer installs the sink, and an event that arrives at
  // once needs mutex_ and events_ already built.
  EventSink previous_;
};

class ImportsTest : public ::testing::Test {
 protected:
  // The columns text is pasted into the SELECT as it stands, so a caller can pass an expression
  // such as "expires_at - created_at_ms" and compare its result as text.
  std::string grant_row(const std::string& grant_id, const std::string& columns) {
    return f.scalar("SELECT " + columns + " FROM knowledge_file_grants WHERE grant_id = '" + grant_id + "'");
  }
  GovernanceFixture f;
};

TEST_F(ImportsTest, IssuedGrantHoldsTheNameAndExpiryAndABlake3OfItsId) {
  const std::string lib = f.library();
  // A backslash is an ordinary character in a POSIX path, so the store has to split on it itself
  // to arrive at the bare file name. No such file exists here: issuing a grant does not need one.
  auto grant = f.store().issue_file_grant(lib, "C:\\Users\\me\\Quarterly Report.pdf");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->size(), 36u);
  EXPECT_EQ(grant_row(*grant, "basename"), "Quarterly Report.pdf");
  EXPECT_EQ(grant_row(*grant, "expires_at - created_at_ms"), "300000");
  EXPECT_EQ(grant_row(*grant, "consumed_at IS NULL"), "1");
  // The digest covers the 36 characters of the id without a newline; the table is checked for this
  // digest, not for the id in clear.
  EXPECT_EQ(grant_row(*grant, "lower(hex(grant_digest))"), b3sum_of(*grant, f.data() / "grant-id.txt"));
  // The source path never reaches the database.
  EXPECT_EQ(f.scalar("SELECT count(*) FROM knowledge_file_grants WHERE basename LIKE '%Users%'"), "0");

  // The bytes ff fe are not valid UTF-8, so the name cannot be stored as text and "document" takes
  // its place. The grant is still issued.
  auto odd = f.store().issue_file_grant(lib, fs::path("/tmp") / std::string("\xff\xfe.pdf"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(grant_row(*odd, "basename"), "document");

  auto unknown = f.store().issue_file_grant("no-such-library", "/tmp/a.txt");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Kind::InvalidGrant);
  // Two dots in a row are refused even inside a name, where they do not stand for a parent folder.
  auto unsafe = f.store().issue_file_grant(lib, "/tmp/a..b.txt");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().kind, Kind::InvalidGrant);
}

TEST_F(ImportsTest, RedeemingStagesTheFileAndRegistersAPendingDocument) {
  const std::string lib = f.library();
  const std::string bytes = "quarterly numbers\n";
  auto source = f.source("report.txt", bytes);
  auto grant = f.store().issue_file_grant(lib, source);
  ASSERT_TRUE(grant);
  auto staged = f.store().redeem_file_grant(lib, *grant);
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_EQ(staged->staged_path, f.staging() / staged->doc_id);
  EXPECT_EQ(read_file(staged->staged_path), bytes);
  EXPECT_EQ(read_file(f.staging() / (staged->doc_id + ".basename")), "report.txt");
  // The length is that of the source bytes: "quarterly numbers" has 17 characters and the newline
  // makes 18.
  EXPECT_EQ(read_file(f.staging() / (staged->doc_id + ".meta")),
            R"({"origin":"file","display_name":"report.txt","coarse_type":"txt","byte_length":18})");
  EXPECT_EQ(f.doc_status(staged->doc_id), "pending");
  // The journal helper joins status, failure category and attempt count with bars, so an empty
  // middle part means that no failure is recorded.
  EXPECT_EQ(f.journal(staged->doc_id, "ingest"), "pending||0");
  EXPECT_EQ(f.scalar("SELECT library_id || '|' || content_sha256 FROM knowledge_documents"),
            lib + "|" + sha256_hex(bytes));
  EXPECT_EQ(grant_row(*grant, "consumed_at IS NOT NULL"), "1");

  // The source still holds the same bytes, which under a new grant would give DedupeHit.
  // InvalidGrant shows that the spent grant is refused before the content counts.
  auto again = f.store().redeem_file_grant(lib, *grant);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::InvalidGrant);
}

TEST_F(ImportsTest, GrantValidity) {
  const std::string lib = f.library();
  auto other = *f.store().create_library("Archive");
  auto source = f.source("a.md", "# a");

  // Bound to its library: refused elsewhere, still good at home.
  auto grant = *f.store().issue_file_grant(lib, source);
  auto wrong = f.store().redeem_file_grant(other, grant);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, Kind::InvalidGrant);
  EXPECT_EQ(grant_row(grant, "consumed_at IS NULL"), "1");

  // An unknown library is reported as NotFound here, while issuing a grant for one gives
  // InvalidGrant. The grant stays usable, as the next redemption shows.
  auto unknown_library = f.store().redeem_file_grant("no-such-library", grant);
  ASSERT_FALSE(unknown_library);
  EXPECT_EQ(unknown_library.error().kind, Kind::NotFound);

  // The lifetime is 300,000 ms from issue. One millisecond before its end the grant still works,
  // in spite of the two refused attempts.
  f.clock().advance(299'999);
  EXPECT_TRUE(f.store().redeem_file_grant(lib, grant));

  auto late = *f.store().issue_file_grant(lib, f.source("b.md", "# b"));
  // Exactly the full lifetime, so the moment of expiry itself already counts as too late. The
  // refusal leaves consumed_at null: expiry and use remain distinguishable in the row.
  f.clock().advance(300'000);
  auto expired = f.store().redeem_file_grant(lib, late);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, Kind::InvalidGrant);
  EXPECT_EQ(grant_row(late, "consumed_at IS NULL"), "1");

  // A well-formed id that was never issued gets the same error kind as a spent, expired or
  // misdirected grant.
  auto never = f.store().redeem_file_grant(lib, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, Kind::InvalidGrant);
}

TEST_F(ImportsTest, GrantsDoNotSurviveARestart) {
  const std::string lib = f.library();
  auto grant = *f.store().issue_file_grant(lib, f.source("a.md", "# a"));
  f.reopen();
  auto redeemed = f.store().redeem_file_grant(lib, grant);
  ASSERT_FALSE(redeemed);
  EXPECT_EQ(redeemed.error().kind, Kind::InvalidGrant);
  // The row is kept but ends up marked as consumed, unlike an expired grant, which is refused with
  // consumed_at still null.
  EXPECT_EQ(grant_row(grant, "consumed_at IS NOT NULL"), "1");
  EXPECT_TRUE(f.staged_names().empty());
}

// The chosen file is swapped for a link or a pipe between the choice and the
// redemption: nothing is read through it and nothing is staged.
TEST_F(ImportsTest, RedeemingRefusesAFileThatIsNoLongerRegular) {
  const std::string lib = f.library();
  auto secret = f.source("secret.txt", "not for the library");
  for (std::string kind : {"link", "fifo"}) {
    fs::path chosen = f.source_dir() / (kind + ".txt");
    // The grant is issued before anything exists at the path, so what is found there at redemption
    // alone decides the outcome.
    auto grant = *f.store().issue_file_grant(lib, chosen);
    if (kind == "link") {
      // The link leads to a readable regular file, so code that followed it would succeed and
      // stage the secret text.
      fs::create_symlink(secret, chosen);
    } else {
      // Opening a pipe for reading blocks while it has no writer, unless the open is non-blocking.
      // A store that opened it plainly would hang this test, not fail it.
      ASSERT_EQ(::mkfifo(chosen.c_str(), 0600), 0);
    }
    auto redeemed = f.store().redeem_file_grant(lib, grant);
    ASSERT_FALSE(redeemed) << kind;
    EXPECT_EQ(redeemed.error().kind, Kind::InvalidGrant) << kind;
  }
  EXPECT_TRUE(f.staged_names().empty());
  EXPECT_EQ(f.scalar("SELECT count(*) FROM knowledge_documents"), "0");
}

TEST_F(ImportsTest, SameContentTwiceInOneLibraryIsADedupeHitWithoutNewFiles) {
  const std::string lib = f.library();
  auto first = f.store().redeem_file_grant(lib, *f.store().issue_file_grant(lib, f.source("a.txt", "same")));
  ASSERT_TRUE(first);
  auto names = f.staged_names();
  // The second file has another name and its own valid grant, so the match can rest on nothing but
  // library and content.
  auto second = f.store().redeem_file_grant(lib, *f.store().issue_file_grant(lib, f.source("b.txt", "same")));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Kind::DedupeHit);
  EXPECT_EQ(second.error().doc_id, first->doc_id);
  // Comparing the whole list, not its size, also catches a staged file that was replaced by
  // another.
  EXPECT_EQ(f.staged_names(), names);
}

TEST_F(ImportsTest, ContentHeldByAnotherLibraryIsImportedAndReported) {
  // Declared before the imports so that the sink is in place when the second one reports the
  // shared content.
  EventCapture events;
  const std::string lib = f.library();
  auto other = *f.store().create_library("Archive");
  ASSERT_TRUE(f.store().redeem_file_grant(other, *f.store().issue_file_grant(other, f.source("a.txt", "shared"))));
  // Duplicates are refused within one library; across libraries the import goes through and an
  // event names the other holder.
  auto mine = f.store().redeem_file_grant(lib, *f.store().issue_file_grant(lib, f.source("b.txt", "shared")));
  ASSERT_TRUE(mine);
  EXPECT_EQ(f.doc_status(mine->doc_id), "pending");
  auto reported = events.with_message("same content exists in another library; indexes stay independent");
  ASSERT_EQ(reported.size(), 1u);
  ASSERT_EQ(reported[0].fields.size(), 1u);
  EXPECT_EQ(reported[0].fields[0].name, "other_library");
  EXPECT_EQ(reported[0].fields[0].value, other);
}

TEST_F(ImportsTest, InlineContentNames) {
  const std::string lib = f.library();
  struct Case {
    std::string title;
    std::optional<std::string> name;  // nothing: refused with InvalidGrant
  };
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Titles longer than a file name keep their extension and are cut
  // on a character boundary, never inside a character or after a dot.
  const std::string cjk = repeat("报", 200);
  // The expected names fit in 255 bytes. The character takes three bytes in UTF-8, so 84 of them
  // plus ".md" make 252 + 3 = 255, while with ".txt" 84 would make 256 and 83 remain. A leading
  // "x" costs one more byte: 1 + 252 + 3 = 256, so again 83. In the fourth case a cut at 252 bytes
  // would end on the dot, which is dropped too. A ".pdf" ending does not count as a text extension
  // and gets ".md" added.
  const Case cases[] = {
      {cjk, repeat("报", 84) + ".md"},
      {cjk + ".txt", repeat("报", 83) + ".txt"},
      {"x" + cjk, "x" + repeat("报", 83) + ".md"},
      {std::string(251, 'a') + "." + std::string(10, 'b'), std::string(251, 'a') + ".md"},
      {"meeting notes", "meeting notes.md"},
      {"table.CSV", "table.CSV"},
      {"paper.pdf", "paper.pdf.md"},
      {"md", "md"},
      {"plain.txt", "plain.txt"},
      {"dir/sub/notes", "notes.md"},
      {"line\nbreak", std::nullopt},
      {"   ", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The running number makes each content different; equal text would be refused as a duplicate
    // from the second accepted case on.
    auto staged = f.store().stage_content_import(lib, c.title, "content " + std::to_string(n++), "ai");
    if (!c.name) {
      ASSERT_FALSE(staged) << c.title;
      EXPECT_EQ(staged.error().kind, Kind::InvalidGrant) << c.title;
      continue;
    }
    ASSERT_TRUE(staged) << c.title;
    EXPECT_EQ(read_file(f.staging() / (staged->doc_id + ".basename")), *c.name);
    auto meta = read_staging_meta(posix_file_system(), f.staging(), staged->doc_id);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->origin, "ai");
    // The type follows from the final name, not from the title: "paper.pdf" ends up as
    // "paper.pdf.md" and is typed by that.
    EXPECT_EQ(meta->coarse_type, coarse_type_of_file_name(*c.name));
  }
  // Refused titles staged nothing: three files per accepted import.
  EXPECT_EQ(f.staged_names().size(), 3u * 10u);
}

TEST_F(ImportsTest, InlineContentTwiceIsADedupeHit) {
  const std::string lib = f.library();
  auto first = f.store().stage_content_import(lib, "a", "same text", "ai");
  ASSERT_TRUE(first);
  EXPECT_EQ(read_file(first->staged_path), "same text");
  auto second = f.store().stage_content_import(lib, "b", "same text", "ai");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Kind::DedupeHit);
  EXPECT_EQ(second.error().doc_id, first->doc_id);
  EXPECT_EQ(f.staged_names().size(), 3u);
}

TEST_F(ImportsTest, PathImports) {
  const std::string lib = f.library();
  auto staged = f.store().stage_path_import(lib, f.source("Guide.Markdown", "# guide"), "ai");
  ASSERT_TRUE(staged);
  // The type is normalized to "md" while the display name keeps its spelling and capitals.
  EXPECT_EQ(read_file(f.staging() / (staged->doc_id + ".meta")),
            R"({"origin":"ai","display_name":"Guide.Markdown","coarse_type":"md","byte_length":7})");

  auto missing = f.store().stage_path_import(lib, f.source_dir() / "absent.txt", "ai");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::InvalidGrant);

  fs::path fifo = f.source_dir() / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = f.store().stage_path_import(lib, fifo, "ai");
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().kind, Kind::InvalidGrant);

  auto no_library = f.store().stage_path_import("no-such-library", f.source("x.txt", "x"), "ai");
  ASSERT_FALSE(no_library);
  EXPECT_EQ(no_library.error().kind, Kind::NotFound);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM knowledge_documents"), "1");
}

TEST_F(ImportsTest, SweepRemovesOnlyOldFilesThatNothingNeeds) {
  const std::string lib = f.library();
  const std::int64_t now = f.clock().now_epoch_ms();
  const std::int64_t hour = 3'600'000;
  // Creates a staged set and dates it back by age_ms from the fixture's clock. The times are set
  // after writing, because a write would renew them; the existence check skips the data file when
  // it was left out.
  auto make = [&](const std::string& id, std::int64_t age_ms, bool data = true) {
    if (data) testing::write_file(f.staging() / id, "bytes");
    testing::write_file(f.staging() / (id + ".basename"), "x.txt");
    testing::write_file(f.staging() / (id + ".meta"), "{}");
    for (std::string suffix : {"", ".basename", ".meta"}) {
      if (fs::exists(f.staging() / (id + suffix))) testing::set_mtime_ms(f.staging() / (id + suffix), now - age_ms);
    }
  };
  // The ages of 25 hours and 1 hour lie on either side of the sweep's age limit. The set without a
  // data file checks that a lone ".basename" or ".meta" is cleared as well.
  make("orphan-old", 25 * hour);
  make("orphan-new", 1 * hour);
  make("orphan-nodata", 25 * hour, false);
  make("live-old", 100 * hour);
  // A document row protects its files whatever their age. The two made-up hashes differ because
  // both rows belong to one library, where content must not repeat.
  ASSERT_TRUE(f.store().insert_pending_document("live-old", lib, std::string(64, 'a')));
  ASSERT_TRUE(f.store().mark_document_active("live-old"));
  make("deleting-old", 100 * hour);
  ASSERT_TRUE(f.store().insert_pending_document("deleting-old", lib, std::string(64, 'b')));
  ASSERT_TRUE(f.store().mark_document_deleting("deleting-old"));

  f.store().sweep_orphaned_staging();
  auto names = f.staged_names();
  auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  EXPECT_FALSE(has("orphan-old"));
  EXPECT_FALSE(has("orphan-old.basename"));
  EXPECT_FALSE(has("orphan-old.meta"));
  EXPECT_FALSE(has("orphan-nodata.basename"));
  EXPECT_TRUE(has("orphan-new"));
  EXPECT_TRUE(has("orphan-new.meta"));
  EXPECT_TRUE(has("live-old"));
  EXPECT_TRUE(has("live-old.basename"));
  EXPECT_TRUE(has("live-old.meta"));
  EXPECT_TRUE(has("deleting-old"));
}

TEST_F(ImportsTest, SweepKeepsAPendingIngestEvenWithoutItsRow) {
  const std::int64_t old = f.clock().now_epoch_ms() - 48 * 3'600'000;
  for (std::string suffix : {"", ".basename", ".meta"}) {
    testing::write_file(f.staging() / ("journal-only" + suffix), "x");
    testing::set_mtime_ms(f.staging() / ("journal-only" + suffix), old);
  }
  // With foreign keys enforced, a journal row for a document that does not exist could be
  // rejected. Turning them off leaves the journal entry as the one thing that speaks for these
  // files.
  f.exec("PRAGMA foreign_keys = OFF; INSERT INTO knowledge_ingest_journal "
         "(doc_id, operation, status, failure_category, attempt_count, created_at_ms, updated_at_ms) VALUES "
         "('journal-only', 'ingest', 'pending', NULL, 0, 1, 1)");
  f.store().sweep_orphaned_staging();
  EXPECT_EQ(f.staged_names().size(), 3u);

  // Links and folders in the staging root are never followed: an old link
  // goes, its target stays.
  fs::create_directory(f.staging() / "stray-folder");
  fs::create_symlink(f.source("target.txt", "keep"), f.staging() / "stray-link");
  testing::set_mtime_ms(f.staging() / "stray-link", old);
  f.store().sweep_orphaned_staging();
  EXPECT_TRUE(fs::exists(f.staging() / "stray-folder"));
  // symlink_status looks at the link itself. A plain exists would follow it, and would report a
  // leftover link as gone if its target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.staging() / "stray-link")));
  EXPECT_EQ(read_file(f.source_dir() / "target.txt"), "keep");
}

}  // namespace
}  // namespace ombrix::knowledge
