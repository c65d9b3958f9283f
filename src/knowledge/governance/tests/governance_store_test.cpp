/*
 * Tests the knowledge governance store against a real SQLite domain database and staging folder,
 * both supplied by GovernanceFixture. Most tests take the same path: change documents through the
 * store, then compare its answers with what SQL on a second connection reads from the same tables.
 * Two listing tests go further and render each page to text, so that the store's page and a plain
 * SQL page can be compared as single strings. Time comes from a manual clock, so a test that
 * depends on listing order has to advance it between inserts. Files are written straight into the
 * staging folder where a test needs incomplete companions.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "knowledge/governance/knowledge_governance.h"
#include "knowledge/governance/staging.h"
#include "knowledge/governance/tests/governance_fixture.h"

namespace ombrix::knowledge {
namespace {

using testing::GovernanceFixture;
using Kind = KnowledgeGovernanceError::Kind;

// Well-formed content digests are 64 lower-case hex characters. They differ from each other
// because a library holds one live document per digest, so a test that wants two live documents in
// one library needs both.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// A listing page as "doc|status|journal status|category" rows, the table's
// words for the statuses.
std::string listed_rows(const std::vector<KnowledgeDocumentEntry>& entries) {
  // Builds the same text as the SQL pages below, so the separators and the "-" for an absent value
  // must stay in step with those queries. Two entries might give
  // "d2|active|completed|-;d1|pending|pending|-". An empty page gives an empty string, which is
  // what the queries' coalesce around group_concat yields for no rows.
  std::string listed;
  for (const KnowledgeDocumentEntry& entry : entries) {
    if (!listed.empty()) listed += ';';
    // The listing says "ready" where the table stores "active"; the other labels pass through
    // unchanged. Without this step every active document would count as a mismatch.
    const std::string status = entry.status_label == "ready" ? "active" : entry.status_label;
    listed += entry.doc_id + '|' + status + '|' + entry.journal_status.value_or("-") + '|' +
              entry.failure_category.value_or("-");
  }
  return listed;
}

// GoogleTest builds a new instance for each TEST_F, so every test starts with its own copy of the
// migrated database, its own staging folder and its own clock. Ids such as "d1" can therefore be
// reused from test to test.
class GovernanceStoreTest : public ::testing::Test {
 protected:
  GovernanceFixture f;
};

// The first call for the default library inserts it and the second finds it again, hence one row
// after two calls. An empty library lists as an empty page, not as an error.
TEST_F(GovernanceStoreTest, EmptyDatabaseCreatesTheDefaultLibraryOnce) {
  auto first = f.store().default_library_id();
  ASSERT_TRUE(first);
  auto second = f.store().default_library_id();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM knowledge_libraries"), "1");
  EXPECT_EQ(f.scalar("SELECT display_name FROM knowledge_libraries"), "本地资料");
  EXPECT_EQ(*f.store().count_documents(), 0);
  EXPECT_TRUE(f.store().list_documents(0, 500)->empty());
  EXPECT_EQ(first->size(), 36u);
}

// "newer" is inserted first and also sorts first by id, so only a choice by the earlier time, 1000
// before 2000, can give "older". The last two checks show that library ids are compared
// case-sensitively.
TEST_F(GovernanceStoreTest, OldestDefaultLibraryWins) {
  f.exec("INSERT INTO knowledge_libraries VALUES ('newer', '本地资料', 2000, 2000)");
  f.exec("INSERT INTO knowledge_libraries VALUES ('older', '本地资料', 1000, 1000)");
  EXPECT_EQ(*f.store().default_library_id(), "older");
  EXPECT_TRUE(*f.store().library_exists("newer"));
  EXPECT_FALSE(*f.store().library_exists("NEWER"));
}

// Uniqueness covers live rows only. While d1 is pending, a second document with its digest is
// refused as a storage error. Once d1 is marked deleting, its row still exists but no longer
// blocks the digest, so d2 can be registered before d1 is finally removed.
TEST_F(GovernanceStoreTest, LiveContentIsUniquePerLibraryUntilDeleting) {
  const std::string lib = f.library();
  ASSERT_TRUE(f.store().insert_pending_document("d1", lib, kDigestA));
  auto twice = f.store().insert_pending_document("d2", lib, kDigestA);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, Kind::Storage);
  // The failed registration left neither a row nor a journal entry.
  EXPECT_EQ(f.doc_status("d2"), "<none>");
  EXPECT_EQ(f.journal("d2", "ingest"), "<none>");
  EXPECT_EQ(*f.store().find_same_library_duplicate(lib, kDigestA), std::optional<std::string>("d1"));

  ASSERT_TRUE(f.store().mark_document_deleting("d1"));
  EXPECT_FALSE(*f.store().find_same_library_duplicate(lib, kDigestA));
  EXPECT_TRUE(f.store().insert_pending_document("d2", lib, kDigestA));
}

// Each call breaks one rule: upper-case digest letters, a digest of 63 characters, an unknown
// library, and a library name of 101 characters. "d1" can be reused in each call because a refused
// registration leaves no row, as the final count confirms.
TEST_F(GovernanceStoreTest, DigestAndLibraryChecksHold) {
  const std::string lib = f.library();
  EXPECT_FALSE(f.store().insert_pending_document("d1", lib, std::string(64, 'A')));
  EXPECT_FALSE(f.store().insert_pending_document("d1", lib, std::string(63, 'a')));
  EXPECT_FALSE(f.store().insert_pending_document("d1", "no-such-library", kDigestA));
  EXPECT_FALSE(f.store().create_library(std::string(101, 'n')));
  EXPECT_EQ(f.scalar("SELECT count(*) FROM knowledge_documents"), "0");
}

// Covers the values a listing falls back to when staging files are missing. The clock moves 10 ms
// between the three registrations, and the listing is newest first, so the entries come back as
// "named", "bare", then the inline import; the indexes below rely on that order.
TEST_F(GovernanceStoreTest, ListingShapesEntriesFromTheirStagingCompanions) {
  const std::string lib = f.library();
  auto staged = f.pending_document("notes", "hello world");  // full companions, origin "ai"
  f.clock().advance(10);
  ASSERT_TRUE(f.store().insert_pending_document("bare", lib, kDigestA));  // no files at all
  f.clock().advance(10);
  ASSERT_TRUE(f.store().insert_pending_document("named", lib, kDigestB));  // base name and data only
  testing::write_file(f.staging() / "named", "12345");
  testing::write_file(f.staging() / "named.basename", "Budget.XLSX");
  // The failure is recorded in both the document row and its ingest journal entry, so the status
  // label, the journal status and the category can all be checked on this one entry.
  ASSERT_TRUE(f.store().mark_document_failed("named", IngestFailureCategory::ParseFailed));
  // With its journal entry gone, "bare" must still be listed: its status comes from the document
  // row, while the journal fields stay empty.
  f.exec("DELETE FROM knowledge_ingest_journal WHERE doc_id = 'bare'");

  auto entries = f.store().list_documents(0, 500);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  // With no metadata companion, the name comes from the base name file, the type from its
  // extension in lower case ("Budget.XLSX" gives "xlsx"), the length from the 5 bytes of staged
  // data, and the origin defaults to "file".
  const auto& named = (*entries)[0];
  EXPECT_EQ(named.doc_id, "named");
  EXPECT_EQ(named.display_name, "Budget.XLSX");
  EXPECT_EQ(named.coarse_type, "xlsx");
  EXPECT_EQ(named.origin, "file");
  EXPECT_EQ(named.byte_length, 5u);
  EXPECT_EQ(named.status_label, "failed");
  EXPECT_EQ(named.journal_status, std::optional<std::string>("failed"));
  EXPECT_EQ(named.failure_category, std::optional<std::string>("parse_failed"));

  // With no staged files at all, the entry still appears, under the name "document", with type
  // "txt" and length 0.
  const auto& bare = (*entries)[1];
  EXPECT_EQ(bare.display_name, "document");
  EXPECT_EQ(bare.coarse_type, "txt");
  EXPECT_EQ(bare.byte_length, 0u);
  EXPECT_EQ(bare.status_label, "pending");
  EXPECT_FALSE(bare.journal_status);
  EXPECT_FALSE(bare.failure_category);

  // The import gave the title "notes" the extension ".md"; 11 is the byte length of "hello world".
  const auto& inline_doc = (*entries)[2];
  EXPECT_EQ(inline_doc.doc_id, staged.doc_id);
  EXPECT_EQ(inline_doc.display_name, "notes.md");
  EXPECT_EQ(inline_doc.origin, "ai");
  EXPECT_EQ(inline_doc.byte_length, 11u);
  EXPECT_EQ(inline_doc.journal_status, std::optional<std::string>("pending"));

  // Window and offset.
  auto window = f.store().list_documents(1, 1);
  ASSERT_EQ(window->size(), 1u);
  EXPECT_EQ((*window)[0].doc_id, "bare");
}

// The listing cuts its page before it joins the journal; every window of a
// library with documents leaving, journals missing and every status must
// still be the one the plain join gives.
TEST_F(GovernanceStoreTest, EveryListingPageIsThePlainJoinsPage) {
  const std::string lib = f.library();
  for (int i = 0; i < 40; ++i) {
    // The clock moves on every round, by 7 ms or 1 ms, so no two rows share a creation time. The
    // comparison query orders by that time alone and would have no defined order for ties.
    f.clock().advance(i % 3 == 0 ? 7 : 1);
    const std::string id = "doc" + std::to_string(i);
    std::string digest(64, 'a');
    // The last two characters spell the loop index in hex, so that each digest is unique: i = 39
    // gives 39 / 16 = 2 and 39 % 16 = 7, ending in "27".
    digest[62] = "0123456789abcdef"[i / 16];
    digest[63] = "0123456789abcdef"[i % 16];
    ASSERT_TRUE(f.store().insert_pending_document(id, lib, digest));
    // The cycles overlap on purpose of coverage: document 16 is made active and then failed,
    // document 9 failed and then marked deleting, and document 4 stays pending but loses its
    // journal entry. Seven of the 40 end up deleting (3, 9, 15 and so on up to 39), which leaves
    // 33 to list.
    if (i % 5 == 1) {
      ASSERT_TRUE(f.store().mark_document_active(id));
    }
    if (i % 7 == 2) {
      ASSERT_TRUE(f.store().mark_document_failed(id, IngestFailureCategory::EngineFailed));
    }
    if (i % 6 == 3) {
      ASSERT_TRUE(f.store().mark_document_deleting(id));
    }
    if (i % 9 == 4) f.exec("DELETE FROM knowledge_ingest_journal WHERE doc_id = '" + id + "'");
  }
  // The operation test sits in the join condition, not in WHERE, so a document without an ingest
  // entry keeps its row with "-" in the journal columns. Page limits apply inside the subquery,
  // before the rows are concatenated.
  const auto plain_page = [&](int offset, int limit) {
    return f.scalar(
        "SELECT coalesce(group_concat(row, ';'), '') FROM ("
        "SELECT d.doc_id || '|' || d.status || '|' || coalesce(j.status, '-') || '|' || "
        "coalesce(j.failure_category, '-') AS row "
        "FROM knowledge_documents d "
        "LEFT JOIN knowledge_ingest_journal j ON j.doc_id = d.doc_id AND j.operation = 'ingest' "
        "WHERE d.status <> 'deleting' ORDER BY d.created_at_ms DESC LIMIT " +
        std::to_string(limit) + " OFFSET " + std::to_string(offset) + ")");
  };
  for (int limit : {1, 7, 50}) {
    // With 33 documents listed, offsets 33, 36 and 39 lie past the end and must give an empty page
    // on both sides, while limit 50 at offset 0 takes in the whole library.
    for (int offset = 0; offset <= 40; offset += 3) {
      auto entries = f.store().list_documents(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(limit));
      ASSERT_TRUE(entries);
      EXPECT_EQ(listed_rows(*entries), plain_page(offset, limit)) << "offset " << offset << ", limit " << limit;
    }
  }
}

// The listing is served from an order kept in memory; after every kind of
// change, made here or by another connection, each page and the count must
// be what the table itself gives (same-millisecond rows in insertion order).
TEST_F(GovernanceStoreTest, ListingPagesAndCountFollowEveryChangeAsTheTableDoes) {
  const std::string lib = f.library();
  int next_digest = 0;
  // Gives a new 64-character digest on each call by padding a counter with 'a' on the left: 0
  // becomes 63 letters and "0", 10 becomes 62 letters and "10". The padding is never a decimal
  // digit, so two counters cannot produce the same text.
  const auto digest = [&] {
    std::string text = std::to_string(next_digest++);
    return std::string(64 - text.size(), 'a') + text;
  };
  // For a creation time that is not an integer, the CASE yields NULL, which group_concat skips.
  // The row has still used up one place of LIMIT or OFFSET by then, so a page holding it comes out
  // one entry short. Ties in time go to the lower rowid.
  const auto table_page = [&](int offset, int limit) {
    return f.scalar(
        "SELECT coalesce(group_concat(row, ';'), '') FROM ("
        "SELECT CASE WHEN typeof(d.created_at_ms) = 'integer' "
        "THEN d.doc_id || '|' || d.status || '|' || coalesce(j.status, '-') || '|' || "
        "coalesce(j.failure_category, '-') END AS row "
        "FROM knowledge_documents d "
        "LEFT JOIN knowledge_ingest_journal j ON j.doc_id = d.doc_id AND j.operation = 'ingest' "
        "WHERE d.status <> 'deleting' ORDER BY d.created_at_ms DESC, d.rowid ASC LIMIT " +
        std::to_string(limit) + " OFFSET " + std::to_string(offset) + ")");
  };
  // Compares the count and six windows with the table. The windows include the first row alone,
  // the whole list, pages from the middle, and an offset of 30 that is past the end throughout
  // this test. The text in `after` names the change that preceded a mismatch.
  const auto expect_listing_is_the_tables = [&](const std::string& after) {
    const std::string count = f.scalar("SELECT COUNT(*) FROM knowledge_documents WHERE status <> 'deleting'");
    EXPECT_EQ(std::to_string(*f.store().count_documents()), count) << after;
    for (const auto& [offset, limit] : {std::pair{0, 1}, {0, 50}, {1, 3}, {4, 4}, {9, 50}, {30, 5}}) {
      auto entries = f.store().list_documents(offset, limit);
      ASSERT_TRUE(entries) << after;
      EXPECT_EQ(listed_rows(*entries), table_page(offset, limit)) << after << ": offset " << offset << ", limit " << limit;
    }
  };

  expect_listing_is_the_tables("an empty library");
  for (int i = 0; i < 12; ++i) {
    // The clock stands still for i = 0, 4 and 8, so doc4 shares its time with doc3, and doc8 with
    // doc7. Within such a pair the earlier insert is listed first, although the list as a whole
    // runs newest first.
    f.clock().advance(i % 4 == 0 ? 0 : 5);  // some in the same millisecond
    ASSERT_TRUE(f.store().insert_pending_document("doc" + std::to_string(i), lib, digest()));
    if (i % 3 == 0) expect_listing_is_the_tables("insert " + std::to_string(i));
  }
  expect_listing_is_the_tables("twelve inserts");
  f.clock().advance(-1000);  // the clock stepped back: an older time sorts behind newer rows
  ASSERT_TRUE(f.store().insert_pending_document("early", lib, digest()));
  expect_listing_is_the_tables("an insert dated earlier");

  ASSERT_TRUE(f.store().mark_document_active("doc3"));
  ASSERT_TRUE(f.store().mark_document_failed("doc5", IngestFailureCategory::EngineFailed));
  expect_listing_is_the_tables("status changes");
  ASSERT_TRUE(f.store().mark_document_deleting("doc4"));
  // Marking a document twice succeeds, so a delete can be started again, whereas an absent
  // document is an error. Neither the repeat nor the refusal may alter the listing or the count.
  ASSERT_TRUE(f.store().mark_document_deleting("doc4"));
  EXPECT_FALSE(f.store().mark_document_deleting("absent"));
  expect_listing_is_the_tables("marked deleting");
  // Removing a row needs no earlier marking, and removing an absent one counts as success. doc4
  // had already left the listing; doc8 leaves it only here.
  ASSERT_TRUE(f.store().delete_document_row("doc4"));
  ASSERT_TRUE(f.store().delete_document_row("doc8"));  // never marked
  ASSERT_TRUE(f.store().delete_document_row("absent"));
  expect_listing_is_the_tables("rows deleted");
  // A refused insert (same live content) leaves the listing as it was.
  EXPECT_FALSE(f.store().insert_pending_document("twin", lib,
                                                 f.scalar("SELECT content_sha256 FROM knowledge_documents "
                                                          "WHERE doc_id = 'doc1'")));
  expect_listing_is_the_tables("a refused insert");

  // Other connections: rows added, removed and re-dated behind the store's back.
  f.exec("INSERT INTO knowledge_documents (doc_id, library_id, status, content_sha256, created_at_ms, "
         "updated_at_ms) VALUES ('outside', '" + lib + "', 'active', '" + digest() + "', 1, 1)");
  expect_listing_is_the_tables("an insert by another connection");
  // Adding 100000 ms takes doc0 from the oldest of the twelve to the front of the list, since all
  // the others lie within 45 ms of it. A kept order that noticed only added and removed rows would
  // miss this move.
  f.exec("UPDATE knowledge_documents SET created_at_ms = created_at_ms + 100000 WHERE doc_id = 'doc0'");
  f.exec("DELETE FROM knowledge_documents WHERE doc_id = 'doc2'");
  expect_listing_is_the_tables("a re-dating and a delete by another connection");
  // The store now inserts on top of changes it did not make itself, so its order in memory must
  // account for both. The clock has not moved since "early", which therefore shares its time with
  // this row.
  ASSERT_TRUE(f.store().insert_pending_document("after", lib, digest()));
  expect_listing_is_the_tables("an insert after them");
  // A value the listing cannot show: the row is counted and takes its place
  // in the order, but its entry is left out of the page it falls in.
  f.exec("UPDATE knowledge_documents SET created_at_ms = 'soon' WHERE doc_id = 'doc6'");
  // SQLite sorts text above integers, so in descending order doc6 comes first. The window of
  // offset 0 and limit 1 then holds only that row and renders as an empty string, while the count
  // still includes it.
  expect_listing_is_the_tables("a row of the wrong type");
  ASSERT_TRUE(f.store().insert_pending_document("later", lib, digest()));
  expect_listing_is_the_tables("an insert beside it");
  // Time 7 is an integer again, so doc6 gets its entry back, near the end of the list: only
  // "outside", with time 1, is older.
  f.exec("UPDATE knowledge_documents SET created_at_ms = 7 WHERE doc_id = 'doc6'");
  expect_listing_is_the_tables("the row mended");
}

// A document marked deleting disappears from the count, the list and find_document while its row
// still exists; delete_document_row then removes the row and succeeds when repeated. Document ids
// are case-sensitive, so "D1" does not find "d1".
TEST_F(GovernanceStoreTest, DeletingDocumentsLeaveListsCountsAndLookups) {
  const std::string lib = f.library();
  ASSERT_TRUE(f.store().insert_pending_document("d1", lib, kDigestA));
  ASSERT_TRUE(f.store().insert_pending_document("d2", lib, kDigestB));
  ASSERT_TRUE(f.store().mark_document_active("d2"));
  EXPECT_EQ(*f.store().count_documents(), 2);
  EXPECT_EQ(*f.store().active_document_ids(), std::vector<std::string>{"d2"});
  EXPECT_TRUE(*f.store().is_document_active("d2"));
  EXPECT_FALSE(*f.store().is_document_active("d1"));
  EXPECT_TRUE(f.store().find_document("d1")->has_value());
  EXPECT_FALSE(f.store().find_document("D1")->has_value());

  ASSERT_TRUE(f.store().mark_document_deleting("d1"));
  EXPECT_EQ(*f.store().count_documents(), 1);
  EXPECT_FALSE(f.store().find_document("d1")->has_value());
  EXPECT_EQ(f.store().list_documents(0, 10)->size(), 1u);
  ASSERT_TRUE(f.store().delete_document_row("d1"));
  EXPECT_EQ(f.doc_status("d1"), "<none>");
  EXPECT_TRUE(f.store().delete_document_row("d1"));
}

TEST_F(GovernanceStoreTest, OriginsOfGivenDocumentsMatchTheListing) {
  const std::string lib = f.library();
  auto ai = f.pending_document("notes", "hello world");  // companions with origin "ai"
  const std::filesystem::path source = f.staging().parent_path() / "Budget.xlsx";
  testing::write_file(source, "cells");
  auto file = f.store().stage_path_import(lib, source, "file");
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_TRUE(f.store().insert_pending_document("bare", lib, kDigestA));  // no companions: "file"
  ASSERT_TRUE(f.store().insert_pending_document("leaving", lib, kDigestB));
  ASSERT_TRUE(f.store().mark_document_deleting("leaving"));

  using Origins = std::vector<std::pair<std::string, std::string>>;
  // The answer keeps the order of the question, names a repeated id once, and leaves out both the
  // unknown id and the document being deleted. A caller must match results by id and not by
  // position.
  auto origins = f.store().document_origins({"bare", ai.doc_id, "unknown", "leaving", file->doc_id, ai.doc_id});
  ASSERT_TRUE(origins);
  EXPECT_EQ(*origins, (Origins{{"bare", "file"}, {ai.doc_id, "ai"}, {file->doc_id, "file"}}));
  auto listed = f.store().list_documents(0, 500);
  ASSERT_TRUE(listed);
  for (const KnowledgeDocumentEntry& entry : *listed) {
    EXPECT_EQ(*f.store().document_origins({entry.doc_id}), (Origins{{entry.doc_id, entry.origin}}));
  }
  EXPECT_TRUE(f.store().document_origins({})->empty());
}

// Every search asks the origins of its hits: once a document's companion has
// been written or read by this store, the answer costs no file read, and a
// restart reads each companion once, ahead of the searches.
TEST_F(GovernanceStoreTest, OriginsReadEachCompanionOnceAndNeverOnTheSearchPath) {
  const std::string lib = f.library();
  auto ai = f.pending_document("notes", "hello world");
  const std::filesystem::path source = f.staging().parent_path() / "Budget.xlsx";
  testing::write_file(source, "cells");
  auto file = f.store().stage_path_import(lib, source, "file");
  ASSERT_TRUE(file) << file.error().display();
  // A document staged by an earlier version, its companion written by hand.
  ASSERT_TRUE(write_staging_meta(posix_file_system(), f.staging(), "earlier", StagingMeta{"ai", "a.md", "md", 3}));
  ASSERT_TRUE(f.store().insert_pending_document("earlier", lib, kDigestA));

  using Origins = std::vector<std::pair<std::string, std::string>>;
  const Origins expected{{ai.doc_id, "ai"}, {file->doc_id, "file"}, {"earlier", "ai"}};
  const std::vector<std::string> asked{ai.doc_id, file->doc_id, "earlier"};

  // Reads are counted only for the reopened store. The imports above went through the previous
  // store, and the companions written by hand use the real file system directly, so neither
  // affects the counter.
  FaultInjectingFileSystem counted(posix_file_system());
  auto reads = [&] { return counted.calls(FsOperation::read_file); };
  f.reopen(&counted);
  // Asked before the start-up pass: the one unknown companion is read, once.
  EXPECT_EQ(*f.store().document_origins({"earlier"}), (Origins{{"earlier", "ai"}}));
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(*f.store().document_origins({"earlier"}), (Origins{{"earlier", "ai"}}));
  EXPECT_EQ(reads(), 1);
  // The pass reads the two companions not yet known and skips "earlier", taking the count from 1
  // to 3. After it, asking for all three documents reads nothing.
  ASSERT_TRUE(f.store().remember_document_origins());
  EXPECT_EQ(reads(), 3);
  EXPECT_EQ(*f.store().document_origins(asked), expected);
  EXPECT_EQ(reads(), 3);

  // A document imported now is known from its import.
  auto fresh = f.store().stage_content_import(lib, "later", "more text", "ai");
  ASSERT_TRUE(fresh) << fresh.error().display();
  // Taken after the import, so that reads made by the import itself do not count against the
  // origin lookup.
  const int before = reads();
  EXPECT_EQ(*f.store().document_origins({fresh->doc_id}), (Origins{{fresh->doc_id, "ai"}}));
  EXPECT_EQ(reads(), before);

  // A companion that cannot be read is not taken as known: once it is back,
  // its origin is the file's.
  ASSERT_TRUE(f.store().insert_pending_document("later-doc", lib, kDigestB));
  // Registering a document writes no companion, so the first answer is the default "file". If the
  // store remembered that default, the companion written next would never be seen and the answer
  // would stay wrong.
  EXPECT_EQ(*f.store().document_origins({"later-doc"}), (Origins{{"later-doc", "file"}}));
  ASSERT_TRUE(write_staging_meta(posix_file_system(), f.staging(), "later-doc", StagingMeta{"ai", "b.md", "md", 1}));
  EXPECT_EQ(*f.store().document_origins({"later-doc"}), (Origins{{"later-doc", "ai"}}));
}

TEST_F(GovernanceStoreTest, ActiveSetFollowsEveryChangeWhereverItIsMade) {
  const std::string lib = f.library();
  using Ids = std::vector<std::string>;
  // Sorts the ids so that the comparisons do not depend on the order the store returns. It throws
  // on failure because the ASSERT macros return without a value and cannot be used in a lambda
  // that returns one.
  auto sorted = [&] {
    auto ids = f.store().active_document_ids();
    if (!ids) throw std::runtime_error("active set unreadable");
    std::sort(ids->begin(), ids->end());
    return *ids;
  };
  ASSERT_TRUE(f.store().insert_pending_document("d1", lib, kDigestA));
  ASSERT_TRUE(f.store().insert_pending_document("d2", lib, kDigestB));
  EXPECT_EQ(sorted(), Ids{});
  ASSERT_TRUE(f.store().mark_document_active("d1"));
  EXPECT_EQ(sorted(), Ids{"d1"});
  EXPECT_EQ(sorted(), Ids{"d1"});  // read again, unchanged
  ASSERT_TRUE(f.store().mark_document_active("d2"));
  EXPECT_EQ(sorted(), (Ids{"d1", "d2"}));
  ASSERT_TRUE(f.store().mark_document_deleting("d1"));
  EXPECT_EQ(sorted(), Ids{"d2"});
  ASSERT_TRUE(f.store().delete_document_row("d1"));
  EXPECT_EQ(sorted(), Ids{"d2"});
  // Writes by another connection to the same database are seen too.
  f.exec("UPDATE knowledge_documents SET status = 'failed' WHERE doc_id = 'd2'");
  EXPECT_EQ(sorted(), Ids{});
  f.exec("UPDATE knowledge_documents SET status = 'active' WHERE doc_id = 'd2'");
  EXPECT_EQ(sorted(), Ids{"d2"});
  ASSERT_TRUE(f.store().mark_document_failed("d2", IngestFailureCategory::EngineFailed));
  EXPECT_EQ(sorted(), Ids{});
}

// The same digest may be live in two libraries at once, since uniqueness holds per library. The
// lookup returns the id of the other library, not of the document, and stops matching once that
// document is marked deleting.
TEST_F(GovernanceStoreTest, OtherLibraryLookupIgnoresThisLibraryAndDeletingRows) {
  const std::string lib = f.library();
  auto other = f.store().create_library("Archive");
  ASSERT_TRUE(other);
  ASSERT_TRUE(f.store().insert_pending_document("mine", lib, kDigestA));
  EXPECT_FALSE(*f.store().find_other_library_with_content(lib, kDigestA));
  ASSERT_TRUE(f.store().insert_pending_document("theirs", *other, kDigestA));
  EXPECT_EQ(*f.store().find_other_library_with_content(lib, kDigestA), std::optional<std::string>(*other));
  ASSERT_TRUE(f.store().mark_document_deleting("theirs"));
  EXPECT_FALSE(*f.store().find_other_library_with_content(lib, kDigestA));
}

// Journal transitions: each row is one scenario run on a fresh document.
TEST_F(GovernanceStoreTest, JournalTransitions) {
  const std::string lib = f.library();
  // The id and the digest character come from the same counter, which moves on only in the digest
  // line: the first call gives "j0" with 64 zeros. This is good for ten calls; an eleventh would
  // use ':', which is not a hex digit.
  auto fresh = [&, n = 0]() mutable {
    std::string id = "j" + std::to_string(n);
    std::string digest(64, static_cast<char>('0' + n++));
    if (!f.store().insert_pending_document(id, lib, digest)) throw std::runtime_error("insert");
    return id;
  };

  {
    auto id = fresh();
    ASSERT_TRUE(f.store().mark_document_active(id));
    EXPECT_EQ(f.doc_status(id), "active");
    EXPECT_EQ(f.journal(id, "ingest"), "completed||0");
  }
  {
    auto id = fresh();
    ASSERT_TRUE(f.store().mark_document_failed(id, IngestFailureCategory::ParseFailed));
    // The second failure replaces the category and raises the attempt count from 1 to 2.
    ASSERT_TRUE(f.store().mark_document_failed(id, IngestFailureCategory::EngineFailed));
    EXPECT_EQ(f.doc_status(id), "failed");
    EXPECT_EQ(f.journal(id, "ingest"), "failed|engine_failed|2");

    // A retry returns the path of the staged data and sets both the document and its journal entry
    // back to pending. It clears the category but keeps the count of 2, so attempts add up across
    // retries. Only a failed document qualifies; once active, the same call reports NotFound.
    auto path = f.store().retry_failed_ingest(id);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, f.staging() / id);
    EXPECT_EQ(f.doc_status(id), "pending");
    EXPECT_EQ(f.journal(id, "ingest"), "pending||2");

    ASSERT_TRUE(f.store().mark_document_active(id));
    auto again = f.store().retry_failed_ingest(id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::NotFound);
    EXPECT_EQ(f.doc_status(id), "active");
  }
  {
    auto id = fresh();
    ASSERT_TRUE(f.store().mark_document_failed(id, IngestFailureCategory::IoFailed));
    // Deleting opens a journal entry of its own, with its own attempt count, and leaves the failed
    // ingest entry as it was.
    ASSERT_TRUE(f.store().mark_document_deleting(id));
    EXPECT_EQ(f.doc_status(id), "deleting");
    EXPECT_EQ(f.journal(id, "delete"), "deleting||0");
    EXPECT_EQ(f.journal(id, "ingest"), "failed|io_failed|1");

    ASSERT_TRUE(f.store().note_delete_engine_failure(id));
    EXPECT_EQ(f.journal(id, "delete"), "deleting|engine_failed|1");
    const std::string created =
        f.scalar("SELECT created_at_ms FROM knowledge_ingest_journal WHERE doc_id = '" + id + "' AND operation = 'delete'");
    f.clock().advance(5000);
    // Marking again clears the recorded failure but keeps the attempt count and the original
    // creation time. The clock is moved by 5000 ms first, so a rewritten creation time would show
    // up as a difference.
    ASSERT_TRUE(f.store().mark_document_deleting(id));
    EXPECT_EQ(f.journal(id, "delete"), "deleting||1");
    EXPECT_EQ(f.scalar("SELECT created_at_ms FROM knowledge_ingest_journal WHERE doc_id = '" + id +
                       "' AND operation = 'delete'"),
              created);

    EXPECT_FALSE(f.store().retry_failed_ingest(id));
    ASSERT_TRUE(f.store().delete_document_row(id));
    EXPECT_EQ(f.scalar("SELECT count(*) FROM knowledge_ingest_journal WHERE doc_id = '" + id + "'"), "0");
  }
  {
    // For an absent document, marking it deleting and retrying it report NotFound, while recording
    // an ingest outcome or a delete failure succeeds and does nothing. A late report about a
    // removed document is thus no error.
    auto missing = f.store().mark_document_deleting("absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::NotFound);
    EXPECT_EQ(f.journal("absent", "delete"), "<none>");
    EXPECT_TRUE(f.store().mark_document_active("absent"));
    EXPECT_TRUE(f.store().mark_document_failed("absent", IngestFailureCategory::Internal));
    EXPECT_TRUE(f.store().note_delete_engine_failure("absent"));
    auto retry = f.store().retry_failed_ingest("absent");
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error().kind, Kind::NotFound);
  }
  {
    // No delete entry: a noted failure changes nothing.
    auto id = fresh();
    ASSERT_TRUE(f.store().note_delete_engine_failure(id));
    EXPECT_EQ(f.journal(id, "delete"), "<none>");
  }
}

// A late ingest outcome must not bring back a document the user removed:
// it stays "deleting" (out of every list) until the delete finishes.
TEST_F(GovernanceStoreTest, LateIngestOutcomesLeaveADeletingDocumentDeleting) {
  const std::string lib = f.library();
  ASSERT_TRUE(f.store().insert_pending_document("d1", lib, kDigestA));
  ASSERT_TRUE(f.store().mark_document_deleting("d1"));
  // The outcome is still written to the ingest journal entry; only the document's status is held
  // at "deleting". A late success, tried next, is held back in the same way.
  ASSERT_TRUE(f.store().mark_document_failed("d1", IngestFailureCategory::EngineFailed));
  EXPECT_EQ(f.doc_status("d1"), "deleting");
  EXPECT_EQ(f.journal("d1", "ingest"), "failed|engine_failed|1");
  ASSERT_TRUE(f.store().mark_document_active("d1"));
  EXPECT_EQ(f.doc_status("d1"), "deleting");
  EXPECT_EQ(*f.store().count_documents(), 0);

  // The same content registered again meanwhile does not make the late
  // outcome fail on the live-content index.
  ASSERT_TRUE(f.store().insert_pending_document("d2", lib, kDigestA));
  EXPECT_TRUE(f.store().mark_document_failed("d1", IngestFailureCategory::EngineFailed));
}

TEST_F(GovernanceStoreTest, JournalStatusAndRecoveryListing) {
  const std::string lib = f.library();
  ASSERT_TRUE(f.store().insert_pending_document("p", lib, kDigestA));
  ASSERT_TRUE(f.store().mark_document_deleting("p"));
  ASSERT_TRUE(f.store().insert_pending_document("done", lib, kDigestB));
  ASSERT_TRUE(f.store().mark_document_active("done"));
  // Inserted by SQL because registering through the store would also create an ingest journal
  // entry, and this document must have none.
  f.exec("INSERT INTO knowledge_documents VALUES ('nojournal', '" + lib + "', 'pending', '" + std::string(64, 'c') +
         "', 1, 1)");

  EXPECT_TRUE(*f.store().journal_status("p", "ingest", "pending"));
  EXPECT_FALSE(*f.store().journal_status("p", "ingest", "Pending"));
  EXPECT_FALSE(*f.store().journal_status("nojournal", "ingest", "pending"));
  EXPECT_TRUE(*f.store().journal_status("p", "delete", "deleting"));

  auto entries = f.store().list_recovery_entries();
  ASSERT_TRUE(entries);
  // Recovery takes unfinished work from the journal: "p" appears twice, for its pending ingest and
  // its started delete. "done" is left out because its entry is completed, and "nojournal" because
  // it has no entry, although its document row is pending.
  EXPECT_EQ(*entries, (std::vector<RecoveryEntry>{{"p", "delete"}, {"p", "ingest"}}));
}

TEST_F(GovernanceStoreTest, OpenRefusesAMissingDatabaseWithoutCreatingIt) {
  auto missing = f.data() / "elsewhere" / "domain.sqlite";
  auto opened = KnowledgeGovernance::open(domain::DatabaseHandle::at(missing), f.data() / "staging2");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Kind::Storage);
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Looks at the fixture's own staging folder, which the fixture never creates itself: opening the
  // store made it, with access for the owner only. The mask 0777 drops the file type bits that
  // st_mode also carries.
  struct stat info {};
  ASSERT_EQ(::stat(f.staging().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// An engine error shows its summary unchanged, and a duplicate names the document that already
// holds the content. The other kinds have fixed texts.
TEST_F(GovernanceStoreTest, ErrorDisplayTexts) {
  EXPECT_EQ(KnowledgeGovernanceError::storage().display(), "knowledge storage error");
  EXPECT_EQ(KnowledgeGovernanceError::invalid_grant().display(), "invalid or expired grant");
  EXPECT_EQ(KnowledgeGovernanceError::dedupe_hit("d9").display(), "same content already in library as d9");
  EXPECT_EQ(KnowledgeGovernanceError::not_found().display(), "knowledge document not found");
  EXPECT_EQ(testing::engine_failure("engine not ready").display(), "engine not ready");
}

}  // namespace
}  // namespace ombrix::knowledge
