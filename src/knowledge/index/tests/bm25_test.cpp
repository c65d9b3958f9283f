// The sparse-index statistics store over a real SQLite file, and the terms
// and weights made against it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "knowledge/index/bm25_store.h"
#include "knowledge/index/bm25_terms.h"
#include "storage/sqlite.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

using namespace std::chrono_literals;

class Bm25StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Bm25Store> open_store(std::chrono::seconds lifetime = 30s) {
    auto store = Bm25Store::open(path_, lifetime, clock_);
    EXPECT_TRUE(store) << (store ? "" : store.error().message);
    return std::move(store).value();
  }
  // Writes the single JSON record behind the store's back, as the older
  // version of the store (or another process running it) would.
  void put_raw(std::string_view bytes) {
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(connection);
    auto statement = connection->prepare("INSERT OR REPLACE INTO kv(key, value) VALUES('bm25_state', ?1)");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_text(1, bytes));
    ASSERT_TRUE(statement->run());
  }
  std::string raw_value() {
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadOnly);
    auto statement = connection->prepare("SELECT value FROM kv WHERE key = 'bm25_state'");
    auto row = statement->step();
    return row && *row ? statement->column_text(0) : std::string();
  }

  // Every row of the statistics' own tables (not the staging), as text.
  std::vector<std::string> statistics_rows() {
    std::vector<std::string> rows;
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadOnly);
    if (!connection) return rows;
    for (const char* sql : {"SELECT term || '|' || term_id || '|' || doc_freq FROM bm25_terms",
                            "SELECT name || '|' || value FROM bm25_counters",
                            "SELECT doc_id || '|' || slot || '|' || term || '|' || leaves FROM bm25_document_terms",
                            "SELECT doc_id || '|' || slot || '|' || leaves || '|' || token_len "
                            "FROM bm25_document_counts",
                            "SELECT doc_id || '|' || removed FROM bm25_documents"}) {
      auto statement = connection->prepare(sql);
      if (!statement) continue;
      for (auto row = statement->step(); row && *row; row = statement->step()) rows.push_back(statement->column_text(0));
    }
    return rows;
  }

  test_support::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "bm25.kv";
  ManualClock clock_{1'000'000};
};

TermSet terms(std::vector<std::string> words) {
  const auto count = words.size();
  return TermSet{std::move(words), count};
}

// The terms and counters of `state`, as snapshots carry them.
std::string statistics_of(Bm25State state) {
  state.removed_doc_ids.clear();
  state.doc_contributions.clear();
  return encode_bm25_state(state);
}

// The record a document's units make: each term once per unit.
Bm25DocumentRecord record_of(const std::vector<TermSet>& units) {
  Bm25DocumentRecord record;
  record.recorded = true;
  record.leaves = units.size();
  for (const auto& unit : units) {
    record.token_len += unit.token_len;
    for (const auto& term : std::set<std::string>(unit.terms.begin(), unit.terms.end())) ++record.terms[term];
  }
  return record;
}

// Every document of `state` reads back from `store` as `state` holds it.
void expect_documents(const Bm25Store& store, const Bm25State& state, const std::string& when) {
  for (const auto& [doc_id, units] : state.doc_contributions) {
    const auto record = store.document_record(doc_id);
    ASSERT_TRUE(record) << when;
    const auto expected = record_of(units);
    EXPECT_TRUE(record->recorded) << doc_id << " " << when;
    EXPECT_FALSE(record->uncounted) << doc_id << " " << when;
    EXPECT_EQ(record->leaves, expected.leaves) << doc_id << " " << when;
    EXPECT_EQ(record->token_len, expected.token_len) << doc_id << " " << when;
    EXPECT_EQ(record->terms, expected.terms) << doc_id << " " << when;
  }
  for (const auto& doc_id : state.removed_doc_ids) {
    const auto record = store.document_record(doc_id);
    ASSERT_TRUE(record) << when;
    EXPECT_TRUE(record->uncounted) << doc_id << " " << when;
    EXPECT_FALSE(record->recorded) << doc_id << " " << when;
  }
}

TEST_F(Bm25StoreTest, ANewStoreReadsEmptyAndEveryCommittedWriteSurvivesReopening) {
  {
    auto store = open_store();
    auto empty = store->load_state();
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->total_docs, 0u);
    EXPECT_TRUE((*empty)->vocab.empty());

    ASSERT_TRUE(store->replace_document("doc-a", {terms({"alpha", "beta"}), terms({"beta"})}, {}));
    ASSERT_TRUE(store->add_document(terms({"gamma"})));
  }
  auto reopened = open_store();
  auto state = reopened->load_state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->total_docs, 3u);
  EXPECT_EQ((*state)->sum_token_len, 4u);
  EXPECT_EQ((*state)->vocab_counter, 3u);
  EXPECT_EQ((*state)->doc_freq.at("beta"), 2u);
  const auto record = reopened->document_record("doc-a");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->recorded);
  EXPECT_EQ(record->leaves, 2u);
  EXPECT_EQ(record->token_len, 3u);
  EXPECT_EQ(record->terms, (std::map<std::string, std::uint64_t>{{"alpha", 1}, {"beta", 2}}));
}

std::int64_t page_bytes_of(const std::filesystem::path& path) {
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadOnly);
  EXPECT_TRUE(connection);
  auto statement = connection->prepare("PRAGMA page_size");
  auto row = statement->step();
  return row && *row ? statement->column_int64(0) : -1;
}

// A new file takes small pages (a write then logs little more than the
// rows it changes); a file made with larger ones keeps them, and its
// counts, through every later open and write.
TEST_F(Bm25StoreTest, ANewFileTakesSmallPagesAndAnOlderOneKeepsItsOwn) {
  {
    auto store = open_store();
    ASSERT_TRUE(store->replace_document("doc-a", {terms({"alpha", "beta"})}, {}));
  }
  EXPECT_EQ(page_bytes_of(path_), 1024);

  const auto older = dir_.path() / "older.kv";
  {
    auto connection = sqlite::Connection::open(older, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec("PRAGMA page_size=4096; CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value BLOB NOT "
                                 "NULL);"));
  }
  for (int opening = 0; opening < 2; ++opening) {
    auto store = Bm25Store::open(older, 30s, clock_);
    ASSERT_TRUE(store) << store.error().message;
    const std::string doc_id = "doc-" + std::to_string(opening);
    ASSERT_TRUE((*store)->replace_document(doc_id, {terms({"alpha", "gamma"}), terms({"gamma"})}, {}));
    auto state = (*store)->load_state();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->total_docs, 2u * (opening + 1));
    EXPECT_EQ((*state)->doc_freq.at("gamma"), 2u * (opening + 1));
    EXPECT_EQ(page_bytes_of(older), 4096);
  }
}

TEST_F(Bm25StoreTest, ReplaceAndRemoveOnceKeepTheCountsOfEveryDocumentExact) {
  auto store = open_store();
  ASSERT_TRUE(store->replace_document("keep", {terms({"shared", "k"})}, {}));
  ASSERT_TRUE(store->replace_document("doc", {terms({"shared", "x"})}, {}));
  // A second replace with a stale `old` uncounts the recorded entry only.
  ASSERT_TRUE(store->replace_document("doc", {terms({"shared", "y"})}, {terms({"shared", "k"})}));
  ASSERT_TRUE(store->remove_document_once("doc", {terms({"shared", "k"})}));
  const auto once = store->load_state();
  ASSERT_TRUE(store->remove_document_once("doc", {terms({"shared", "k"})}));
  const auto again = store->load_state();
  ASSERT_TRUE(once && again);
  EXPECT_EQ(encode_bm25_state(**once), encode_bm25_state(**again));
  const Bm25State& state = **again;
  EXPECT_EQ(state.total_docs, 1u);
  EXPECT_EQ(state.sum_token_len, 2u);
  EXPECT_EQ(state.doc_freq.at("shared"), 1u);
  EXPECT_EQ(state.doc_freq.at("k"), 1u);
  EXPECT_EQ(state.doc_freq.at("y"), 0u);
  EXPECT_TRUE(store->document_record("doc")->uncounted);
  EXPECT_FALSE(store->document_record("doc")->recorded);
  // Back again: the removed mark goes and `old` is not uncounted twice.
  auto back = store->replace_document("doc", {terms({"z"})}, {terms({"shared", "y"})});
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->total_docs, 2u);
  EXPECT_EQ((*back)->doc_freq.at("shared"), 1u);
  EXPECT_FALSE(store->document_record("doc")->uncounted);
  EXPECT_EQ(store->document_record("doc")->leaves, 1u);
}

// A document of a hundred thousand distinct terms (a CSV of one unique
// token a line): one transaction for its rows once put all of them in the
// write-ahead log, which SQLite then kept at that size. The log, looked at
// after every call, stays within the bound through its first write, a
// second write after reopening (the replace a resumed import makes), an
// undone write and its removal, and the counts stay exact at each step.
TEST_F(Bm25StoreTest, ADocumentOfManyDistinctTermsKeepsTheLogBoundedAndItsCountsExact) {
  constexpr std::uintmax_t kLogBound = std::uintmax_t{16} << 20;
  constexpr std::size_t kUnits = 1'000;
  constexpr std::size_t kWidth = 100;  // distinct terms per unit
  auto units_of = [&](const std::string& prefix) {
    std::vector<TermSet> units;
    for (std::size_t u = 0; u < kUnits; ++u) {
      std::vector<std::string> words = {"shared"};
      for (std::size_t w = 0; w < kWidth; ++w) {
        words.push_back(prefix + "-tide-gauge-reading-" + std::to_string(u) + "-taken-at-dawn-by-the-harbour-office-" +
                        std::to_string(w));
      }
      std::sort(words.begin(), words.end());
      units.push_back(terms(std::move(words)));
    }
    return units;
  };
  const auto wal = std::filesystem::path(path_.string() + "-wal");
  std::uintmax_t largest = 0;
  auto look = [&](const char* when) {
    std::error_code missing;
    const auto size = std::filesystem::file_size(wal, missing);
    if (!missing) largest = std::max(largest, size);
    EXPECT_LE(missing ? 0 : size, kLogBound) << when;
  };
  auto write_whole = [&](Bm25Store& store, const std::string& id, const std::vector<TermSet>& units) {
    ASSERT_TRUE(store.begin_document(id, {}));
    for (std::size_t at = 0; at < units.size(); at += 256) {
      const std::vector<TermSet> window(units.begin() + static_cast<std::ptrdiff_t>(at),
                                        units.begin() + static_cast<std::ptrdiff_t>(std::min(units.size(), at + 256)));
      ASSERT_TRUE(store.stage_texts(id, window));
    }
    ASSERT_TRUE(store.commit_staged(id));
    look("commit");
  };
  Bm25State expected;
  const auto keep = std::vector<TermSet>{terms({"shared", "kept"})};
  const auto first = units_of("first");
  {
    auto store = open_store(0s);
    ASSERT_TRUE(store->replace_document("keep", keep, {}));
    expected.upsert_document("keep", keep, {});
    write_whole(*store, "csv", first);
    ASSERT_TRUE(store->finish_document("csv"));
    look("finish");
    expected.upsert_document("csv", first, {});
    EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(expected));
  }
  // Reopened: the same document written again, then a write of other text
  // undone, then the document removed.
  auto store = open_store(0s);
  look("reopen");
  write_whole(*store, "csv", first);
  ASSERT_TRUE(store->finish_document("csv"));
  EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(expected));
  expect_documents(*store, expected, "rewritten");
  const auto second = units_of("second");
  write_whole(*store, "csv", second);
  ASSERT_TRUE(store->undo_commit("csv"));
  look("undo");
  // The counts before; the terms once counted keep their ids.
  Bm25State whole = expected;
  whole.upsert_document("csv", second, {});
  Bm25State undone = expected;
  undone.vocab = whole.vocab;
  undone.vocab_counter = whole.vocab_counter;
  for (const auto& entry : whole.doc_freq) undone.doc_freq.try_emplace(entry.first, 0);
  EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(undone));
  expect_documents(*store, undone, "undone");
  ASSERT_TRUE(store->remove_document_once("csv", {}));
  look("remove");
  undone.remove_document("csv", first);
  EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(undone));
  EXPECT_TRUE(store->document_record("csv")->uncounted);
  EXPECT_GT(largest, 0u);
}

// The bytes this process has handed to the kernel to write so far.
std::uint64_t bytes_written_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  ADD_FAILURE() << "/proc/self/io gives no wchar";
  return 0;
}

// A file of one word per line that no other line holds, as a document's
// texts of `per_text` words each: the words are first seen in an order
// unlike their own, as a real file's are.
std::vector<TermSet> unique_word_texts(std::size_t words, std::size_t per_text) {
  std::vector<TermSet> texts;
  std::vector<std::string> text;
  for (std::size_t row = 0; row < words; ++row) {
    std::string word = "q";
    for (std::size_t rest = row; rest > 0; rest /= 26) word += static_cast<char>('a' + rest % 26);
    text.push_back(std::move(word));
    if (text.size() == per_text || row + 1 == words) {
      std::sort(text.begin(), text.end());
      texts.push_back(terms(std::move(text)));
      text.clear();
    }
  }
  return texts;
}

// What a document's staging and its commit write follow the number of terms
// it holds: four times the terms write about four times the bytes. Written
// in an order the tables are not kept in, they write a page per term once
// the tables outgrow a call or a part, about sixteen times as much here. The
// counts and ids are those of the same document added whole.
TEST_F(Bm25StoreTest, StagingAndCommittingWriteInProportionToTheTerms) {
  constexpr std::size_t kFewer = 20'000;
  constexpr std::size_t kPerText = 36;
  struct Written {
    std::uint64_t staging = 0;
    std::uint64_t commit = 0;
  };
  std::map<std::size_t, Written> written;
  for (const std::size_t words : {kFewer, 4 * kFewer}) {
    std::filesystem::remove(path_);
    std::filesystem::remove(path_.string() + "-wal");
    const auto texts = unique_word_texts(words, kPerText);
    auto store = open_store(0s);
    ASSERT_TRUE(store->replace_document("keep", {terms({"qa", "kept"})}, {}));
    Bm25State expected;
    expected.upsert_document("keep", {terms({"qa", "kept"})}, {});
    // The log folded into the file before and after each step, so the bytes
    // counted are the step's whether or not its log reached a checkpoint.
    auto checkpoint = [&] {
      auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadWrite);
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->exec("PRAGMA wal_checkpoint(PASSIVE);"));
    };
    ASSERT_TRUE(store->begin_document("csv", {}));
    checkpoint();
    auto began = bytes_written_by_process();
    for (std::size_t at = 0; at < texts.size(); at += 128) {
      const auto end = std::min(texts.size(), at + 128);
      ASSERT_TRUE(store->stage_texts("csv", std::vector<TermSet>(texts.begin() + at, texts.begin() + end)));
    }
    checkpoint();
    written[words].staging = bytes_written_by_process() - began;
    began = bytes_written_by_process();
    ASSERT_TRUE(store->commit_staged("csv"));
    checkpoint();
    written[words].commit = bytes_written_by_process() - began;
    ASSERT_TRUE(store->finish_document("csv"));
    expected.upsert_document("csv", texts, {});
    EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(expected)) << words << " words";
  }
  const auto& fewer = written[kFewer];
  const auto& more = written[4 * kFewer];
  RecordProperty("staging_bytes", std::to_string(fewer.staging) + " " + std::to_string(more.staging));
  RecordProperty("commit_bytes", std::to_string(fewer.commit) + " " + std::to_string(more.commit));
  ASSERT_GT(fewer.staging, 0u);
  ASSERT_GT(fewer.commit, 0u);
  EXPECT_LE(more.staging, 8 * fewer.staging) << fewer.staging << " bytes staged for " << kFewer << " terms, "
                                             << more.staging << " for four times as many";
  EXPECT_LE(more.commit, 8 * fewer.commit) << fewer.commit << " bytes committed for " << kFewer << " terms, "
                                           << more.commit << " for four times as many";
}

// A file an earlier version staged a document in (its staged terms in one
// table with an index in the order first seen, no column of new ids) is
// committed by this one as the whole document would be, and the index goes
// at the first opening with nothing staged.
TEST_F(Bm25StoreTest, TermsAnEarlierVersionStagedCommitAsTheWholeDocument) {
  const auto texts = unique_word_texts(3'000, 12);
  { ASSERT_TRUE(open_store()->replace_document("keep", {terms({"qa", "kept"})}, {})); }
  {
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec("ALTER TABLE bm25_staged_terms DROP COLUMN new_id;"
                                 "CREATE INDEX bm25_staged_order ON bm25_staged_terms(doc_id, first_seen);"));
    // As that version's staging calls left them: each term once, with its
    // texts and its first place among the document's terms.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> staged;
    std::int64_t seen = 0;
    std::int64_t length = 0;
    for (const auto& text : texts) {
      length += static_cast<std::int64_t>(text.token_len);
      for (const auto& term : std::set<std::string>(text.terms.begin(), text.terms.end())) {
        auto [entry, fresh] = staged.try_emplace(term, 0, seen);
        ++entry->second.first;
        ++seen;
      }
    }
    auto put = connection->prepare(
        "INSERT INTO bm25_staged_terms(doc_id, term, leaves, first_seen) VALUES('csv', ?1, ?2, ?3)");
    ASSERT_TRUE(put);
    ASSERT_TRUE(connection->exec("BEGIN"));
    for (const auto& [term, counts] : staged) {
      put->reset();
      ASSERT_TRUE(put->bind_text(1, term));
      ASSERT_TRUE(put->bind_int64(2, counts.first));
      ASSERT_TRUE(put->bind_int64(3, counts.second));
      ASSERT_TRUE(put->run());
    }
    ASSERT_TRUE(connection->exec("INSERT INTO bm25_staged_counts(doc_id, leaves, token_len, seen, cut) VALUES('csv', " +
                                 std::to_string(texts.size()) + ", " + std::to_string(length) + ", " +
                                 std::to_string(seen) + ", 'cut-a'); COMMIT;"));
  }
  auto index_present = [&] {
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadOnly);
    auto listed = connection->prepare("SELECT count(*) FROM sqlite_master WHERE name = 'bm25_staged_order'");
    auto row = listed->step();
    return row && *row && listed->column_int64(0) > 0;
  };
  Bm25State expected;
  expected.upsert_document("keep", {terms({"qa", "kept"})}, {});
  expected.upsert_document("csv", texts, {});
  {
    auto store = open_store(0s);
    EXPECT_TRUE(index_present()) << "dropped while it held staged terms";
    auto kept = store->begin_cut_document("csv", {}, "cut-a", true);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(*kept, texts.size());
    ASSERT_TRUE(store->commit_staged("csv"));
    ASSERT_TRUE(store->finish_document("csv"));
    EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(expected));
    expect_documents(*store, expected, "committed");
  }
  auto reopened = open_store(0s);
  EXPECT_FALSE(index_present());
  EXPECT_EQ(encode_bm25_state(*reopened->load_state().value()), statistics_of(expected));
}

// A resumed import stages the counts the interrupted write committed: its
// commit changes no row of the statistics and writes less to the log than
// the staging it drops did, and its undo keeps them, while other counts are
// committed as ever.
TEST_F(Bm25StoreTest, CommittingTheCountsAlreadyOnRecordWritesNothingAndItsUndoKeepsThem) {
  const std::vector<TermSet> units = {terms({"shared", "tide", "gauge"}), terms({"shared", "quay"})};
  Bm25State expected;
  {
    auto store = open_store(0s);
    ASSERT_TRUE(store->replace_document("keep", {terms({"shared"})}, {}));
    expected.upsert_document("keep", {terms({"shared"})}, {});
    ASSERT_TRUE(store->begin_document("doc", {}));
    ASSERT_TRUE(store->stage_texts("doc", units));
    ASSERT_TRUE(store->commit_staged("doc"));
    expected.upsert_document("doc", units, {});
  }
  const auto wal = std::filesystem::path(path_.string() + "-wal");
  auto store = open_store(0s);
  for (const bool undone : {false, true}) {
    const auto begun_log = std::filesystem::file_size(wal);
    ASSERT_TRUE(store->begin_document("doc", {}));
    ASSERT_TRUE(store->stage_texts("doc", {units[0]}));
    ASSERT_TRUE(store->stage_texts("doc", {units[1]}));
    const auto staged_log = std::filesystem::file_size(wal);
    const auto before = statistics_rows();
    ASSERT_TRUE(store->commit_staged("doc"));
    EXPECT_EQ(statistics_rows(), before) << undone;
    EXPECT_LT(std::filesystem::file_size(wal) - staged_log, staged_log - begun_log) << undone;
    ASSERT_TRUE(undone ? store->undo_commit("doc") : store->finish_document("doc"));
    EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(expected)) << undone;
    expect_documents(*store, expected, undone ? "undone" : "finished");
  }
  // One text fewer: committed, and undone back to the record.
  ASSERT_TRUE(store->begin_document("doc", {}));
  ASSERT_TRUE(store->stage_texts("doc", {units[0]}));
  ASSERT_TRUE(store->commit_staged("doc"));
  Bm25State shorter = expected;
  shorter.upsert_document("doc", {units[0]}, {});
  EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(shorter));
  ASSERT_TRUE(store->undo_commit("doc"));
  EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(expected));
  expect_documents(*store, expected, "undone shorter");
}

// Killed anywhere in a long document's write, part by part, the
// statistics hold exactly the other document and what the long one's
// record says it added, and taking it out leaves the other alone.
TEST_F(Bm25StoreTest, AProcessKilledBetweenThePartsOfALongWriteLeavesItsRecordExact) {
  const TermSet keep = terms({"shared", "kept"});
  std::vector<TermSet> units;
  for (int u = 0; u < 400; ++u) {
    std::vector<std::string> words = {"shared"};
    for (int w = 0; w < 100; ++w) words.push_back("quay-" + std::to_string(u) + "-" + std::to_string(w));
    std::sort(words.begin(), words.end());
    units.push_back(terms(std::move(words)));
  }
  for (const auto delay : {20ms, 150ms, 400ms}) {
    std::filesystem::remove(path_);
    { ASSERT_TRUE(open_store()->replace_document("keep", {keep}, {})); }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto store = Bm25Store::open(path_, 0s);
      if (!store) ::_exit(2);
      for (int round = 0;; ++round) {
        if (!(*store)->begin_document("long", {}) || !(*store)->stage_texts("long", units)) ::_exit(3);
        if (round == 0) (void)!::write(ready[1], "x", 1);
        if (!(*store)->commit_staged("long") || !(*store)->finish_document("long")) ::_exit(4);
        if (!(*store)->remove_document_once("long", {})) ::_exit(5);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    auto store = open_store();
    const auto record = store->document_record("long");
    ASSERT_TRUE(record);
    const auto state = store->load_state();
    ASSERT_TRUE(state) << state.error().message;
    std::uint64_t counted = 0;
    for (const auto& [term, count] : (*state)->doc_freq) {
      const auto in_record = record->terms.contains(term) ? record->terms.at(term) : 0;
      const std::uint64_t in_keep = term == "shared" || term == "kept" ? 1 : 0;
      EXPECT_EQ(count, in_keep + in_record) << term << " after " << delay.count() << " ms";
      counted += in_record;
    }
    EXPECT_EQ(counted, [&] {
      std::uint64_t sum = 0;
      for (const auto& entry : record->terms) sum += entry.second;
      return sum;
    }());
    EXPECT_EQ((*state)->total_docs, 1 + record->leaves);
    EXPECT_EQ((*state)->sum_token_len, keep.token_len + record->token_len);
    // Written again (a commit stopped part way goes on): exactly the
    // document beside the other one.
    ASSERT_TRUE(store->begin_document("long", {}));
    ASSERT_TRUE(store->stage_texts("long", units));
    ASSERT_TRUE(store->commit_staged("long"));
    ASSERT_TRUE(store->finish_document("long"));
    const auto whole = record_of(units);
    const auto rewritten = store->document_record("long");
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->terms, whole.terms) << delay.count() << " ms";
    EXPECT_EQ(rewritten->leaves, whole.leaves);
    const auto after = store->load_state();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)->total_docs, 1 + whole.leaves);
    EXPECT_EQ((*after)->sum_token_len, keep.token_len + whole.token_len);
    for (const auto& [term, count] : (*after)->doc_freq) {
      const std::uint64_t in_keep = term == "shared" || term == "kept" ? 1 : 0;
      EXPECT_EQ(count, in_keep + (whole.terms.contains(term) ? whole.terms.at(term) : 0)) << term;
    }
    ASSERT_TRUE(store->remove_document_once("long", {}));
    const auto left = store->load_state();
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)->total_docs, 1u);
    EXPECT_EQ((*left)->sum_token_len, keep.token_len);
    for (const auto& [term, count] : (*left)->doc_freq) {
      EXPECT_EQ(count, term == "shared" || term == "kept" ? 1u : 0u) << term;
    }
  }
}

// A write of one cut killed anywhere while it stages or commits its texts:
// the next write of that very cut keeps the texts staged, stages only those
// after them, and ends with exactly the document's counts beside the other
// one; a write of another cut keeps nothing.
TEST_F(Bm25StoreTest, AWriteKilledWhileItCountsLeavesTheNextWriteOfItsCutTheTextsItStaged) {
  const TermSet keep = terms({"shared", "kept"});
  std::vector<TermSet> units;
  for (int u = 0; u < 400; ++u) {
    std::vector<std::string> words = {"shared"};
    for (int w = 0; w < 60; ++w) words.push_back("gauge-" + std::to_string(u) + "-" + std::to_string(w));
    std::sort(words.begin(), words.end());
    units.push_back(terms(std::move(words)));
  }
  constexpr std::size_t kCall = 40;
  auto stage_from = [&](const Bm25Store& store, std::size_t from) {
    for (std::size_t at = from; at < units.size(); at += kCall) {
      const auto end = std::min(units.size(), at + kCall);
      if (!store.stage_texts("long", std::vector<TermSet>(units.begin() + at, units.begin() + end))) return false;
    }
    return true;
  };
  const auto whole = record_of(units);
  std::set<std::uint64_t> kept_seen;
  for (const auto delay : {5ms, 40ms, 120ms, 300ms, 700ms}) {
    std::filesystem::remove(path_);
    { ASSERT_TRUE(open_store()->replace_document("keep", {keep}, {})); }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto store = Bm25Store::open(path_, 0s);
      if (!store || !(*store)->begin_cut_document("long", {}, "cut-a", false)) ::_exit(2);
      (void)!::write(ready[1], "x", 1);
      if (!stage_from(**store, 0) || !(*store)->commit_staged("long")) ::_exit(3);
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    auto store = open_store();
    auto kept = store->begin_cut_document("long", {}, "cut-a", true);
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_LE(*kept, units.size());
    EXPECT_EQ(*kept % kCall == 0 || *kept == units.size(), true) << *kept;
    kept_seen.insert(*kept);
    ASSERT_TRUE(stage_from(*store, *kept));
    ASSERT_TRUE(store->commit_staged("long"));
    ASSERT_TRUE(store->finish_document("long"));
    const auto record = store->document_record("long");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->terms, whole.terms) << delay.count() << " ms, " << *kept << " kept";
    EXPECT_EQ(record->leaves, whole.leaves);
    const auto state = store->load_state();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->total_docs, 1 + whole.leaves);
    EXPECT_EQ((*state)->sum_token_len, keep.token_len + whole.token_len);
    for (const auto& [term, count] : (*state)->doc_freq) {
      const std::uint64_t in_keep = term == "shared" || term == "kept" ? 1 : 0;
      EXPECT_EQ(count, in_keep + (whole.terms.contains(term) ? whole.terms.at(term) : 0)) << term;
    }
    // Every counted term weighs under an id of its own, however the kill
    // fell among the commit's steps.
    std::set<std::uint32_t> ids;
    for (const auto& [term, count] : (*state)->doc_freq) {
      const auto id = (*state)->vocab.find(term);
      ASSERT_NE(id, (*state)->vocab.end()) << term << " after " << delay.count() << " ms";
      EXPECT_TRUE(ids.insert(id->second).second) << term << " shares id " << id->second;
    }

    // Staged under one cut, begun under another: nothing is kept.
    ASSERT_TRUE(store->begin_cut_document("long", {}, "cut-a", false));
    ASSERT_TRUE(store->stage_texts("long", {units[0]}));
    const auto other = store->begin_cut_document("long", {}, "cut-b", true);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, 0u);
  }
  // Some kill fell while texts were staged and not yet all committed.
  EXPECT_TRUE(std::any_of(kept_seen.begin(), kept_seen.end(), [](std::uint64_t kept) { return kept > 0; }));
}

TEST_F(Bm25StoreTest, ACorruptRecordIsReportedAndNeverOverwritten) {
  auto store = open_store(0s);
  ASSERT_TRUE(store->add_document(terms({"alpha"})));
  const std::vector<std::string> corrupt = {
      "{not json",
      R"({"vocab":{},"doc_freq":{},"total_docs":0,"sum_token_len":0,"vocab_counter":4294967296})",
      R"({"vocab":{},"doc_freq":{},"total_docs":-1,"sum_token_len":0,"vocab_counter":0})",
  };
  for (const auto& bytes : corrupt) {
    put_raw(bytes);
    clock_.advance(1);
    auto loaded = store->load_state();
    ASSERT_FALSE(loaded) << bytes;
    EXPECT_NE(loaded.error().message.find("unreadable"), std::string::npos) << loaded.error().message;
    auto written = store->add_document(terms({"beta"}));
    ASSERT_FALSE(written) << bytes;
    EXPECT_NE(written.error().message.find("BM25 add failed"), std::string::npos);
    EXPECT_EQ(raw_value(), bytes);
  }
}

TEST_F(Bm25StoreTest, ARecordWithoutTheDocumentBookkeepingReadsWithItEmpty) {
  auto store = open_store();
  put_raw(R"({"vocab":{"a":0},"doc_freq":{"a":2},"total_docs":2,"sum_token_len":5,"vocab_counter":1})");
  auto state = store->load_state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->doc_freq.at("a"), 2u);
  EXPECT_EQ((*state)->sum_token_len, 5u);
  EXPECT_TRUE((*state)->removed_doc_ids.empty());
  EXPECT_TRUE((*state)->doc_contributions.empty());
}

TEST_F(Bm25StoreTest, LoadsAnswerFromTheSnapshotUntilItIsOlderThanTheLifetime) {
  auto store = open_store(10s);
  auto written = store->add_document(terms({"alpha"}));
  ASSERT_TRUE(written);
  put_raw(R"({"vocab":{},"doc_freq":{},"total_docs":7,"sum_token_len":0,"vocab_counter":0})");

  clock_.advance(10'000);  // exactly the lifetime: still fresh
  auto cached = store->load_state();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->get(), written->get()) << "the same immutable snapshot is shared";

  clock_.advance(1);
  auto fresh = store->load_state();
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->total_docs, 7u);
}

TEST_F(Bm25StoreTest, ConcurrentWritersThroughOneOrTwoHandlesLoseNoChange) {
  auto first = open_store(0s);
  auto second = open_store(0s);
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    const Bm25Store& store = t % 2 == 0 ? *first : *second;
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto done = store.add_document(terms({"t" + std::to_string(t) + "-" + std::to_string(i), "common"}));
        ASSERT_TRUE(done) << done.error().message;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  clock_.advance(1);  // past the snapshot of `first`'s own last write
  auto state = first->load_state();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->total_docs, 4u * kPerThread);
  EXPECT_EQ((*state)->doc_freq.at("common"), 4u * kPerThread);
  EXPECT_EQ((*state)->vocab_counter, (*state)->vocab.size());
  EXPECT_EQ((*state)->vocab.size(), 4u * kPerThread + 1);
}

TEST_F(Bm25StoreTest, AProcessKilledWhileWritingLeavesTheLastCommittedRecord) {
  { auto created = open_store(); }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto store = Bm25Store::open(path_, 0s);
    if (!store) ::_exit(2);
    for (int i = 0;; ++i) {
      std::vector<std::string> words;
      for (int w = 0; w < 200; ++w) words.push_back("w" + std::to_string(i) + "-" + std::to_string(w));
      if (!(*store)->add_document(terms(std::move(words)))) ::_exit(3);
      if (i == 5) (void)!::write(ready[1], "x", 1);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto store = open_store();
  auto state = store->load_state();
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_GE((*state)->total_docs, 6u);
  EXPECT_EQ((*state)->sum_token_len, (*state)->total_docs * 200);
  EXPECT_EQ((*state)->vocab.size(), (*state)->total_docs * 200);
}

TEST_F(Bm25StoreTest, AnOlderSingleRecordMovesIntoRowsWithEveryWeightUnchanged) {
  const std::vector<std::string> texts = {
      "向量检索 uses BM25 weights, 向量检索 again", "我们在北京大学学习。", "Hello, World of sparse terms",
      "北京 的 学习 资料 and more words", "other text entirely", "GPT-4 uses BM25 too"};
  Bm25State state;
  for (std::size_t d = 0; d < texts.size(); ++d) {
    state.upsert_document("doc-" + std::to_string(d), {bm25_term_set(texts[d]), bm25_term_set(texts[(d + 1) % 6])},
                          {});
  }
  state.add_contribution(bm25_term_set("counted without a document"));
  state.remove_document("doc-2", {});
  state.remove_document("gone-before-counted", {bm25_term_set("Hello")});
  const std::string record = encode_bm25_state(state);
  {
    // The file as the single-record version left it: the kv table only.
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec("CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);"));
  }
  put_raw(record);
  std::vector<std::string> queries = texts;
  queries.push_back("BM25 学习 unknown-word");
  const auto weights_of = [&](const Bm25State& of) {
    std::vector<SparseVector> weights;
    for (const auto& query : queries) weights.push_back(bm25_weights(of, query));
    return weights;
  };
  const auto before = weights_of(state);
  for (int opening = 0; opening < 2; ++opening) {
    auto store = open_store();
    auto loaded = store->load_state();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(encode_bm25_state(**loaded), statistics_of(state)) << "opening " << opening;
    EXPECT_EQ(weights_of(**loaded), before) << "opening " << opening;
    expect_documents(*store, state, "opening " + std::to_string(opening));
    EXPECT_EQ(raw_value(), "") << "the record is gone once its rows are written";
  }
  // Later updates of the moved statistics match the same updates of the record.
  auto store = open_store();
  const std::vector<TermSet> fresh = {bm25_term_set("新的 文本 and BM25"), bm25_term_set("hello again")};
  auto replaced = store->replace_document("doc-1", fresh, {});
  ASSERT_TRUE(replaced);
  state.upsert_document("doc-1", fresh, {});
  ASSERT_TRUE(store->remove_document_once("doc-3", {}));
  auto removed = store->load_state();
  ASSERT_TRUE(removed);
  state.remove_document("doc-3", {});
  EXPECT_EQ(encode_bm25_state(**removed), statistics_of(state));
  auto reopened = open_store();
  EXPECT_EQ(encode_bm25_state(*reopened->load_state().value()), statistics_of(state));
  EXPECT_EQ(weights_of(*reopened->load_state().value()), weights_of(state));
  expect_documents(*reopened, state, "after the later updates");
}

// The rows of the version that kept each document's per-text term lists
// (one JSON array per document) become per-document counts on the first
// opening: every weight, and every later update, is the same.
TEST_F(Bm25StoreTest, StoredPerTextTermListsMoveIntoDocumentCountsWithEveryWeightUnchanged) {
  const std::vector<std::string> texts = {"向量检索 uses BM25 weights, 向量检索 again", "我们在北京大学学习。",
                                          "Hello, World of sparse terms", "北京 的 学习 资料 and more words"};
  Bm25State state;
  for (std::size_t d = 0; d < texts.size(); ++d) {
    state.upsert_document("doc-" + std::to_string(d), {bm25_term_set(texts[d]), bm25_term_set(texts[(d + 1) % 4])},
                          {});
  }
  state.remove_document("doc-1", {});
  {
    // The file as the per-term-rows version left it.
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec(
        "CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);"
        "CREATE TABLE bm25_terms(term TEXT PRIMARY KEY NOT NULL, term_id INTEGER, doc_freq INTEGER) WITHOUT ROWID;"
        "CREATE TABLE bm25_counters(name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE bm25_documents(doc_id TEXT PRIMARY KEY NOT NULL, removed INTEGER NOT NULL, units TEXT) "
        "WITHOUT ROWID;"));
    auto term = connection->prepare("INSERT INTO bm25_terms VALUES(?1, ?2, ?3)");
    for (const auto& [word, id] : state.vocab) {
      term->reset();
      ASSERT_TRUE(term->bind_text(1, word));
      ASSERT_TRUE(term->bind_int64(2, id));
      ASSERT_TRUE(term->bind_int64(3, static_cast<std::int64_t>(state.doc_freq.at(word))));
      ASSERT_TRUE(term->run());
    }
    auto counter = connection->prepare("INSERT INTO bm25_counters VALUES(?1, ?2)");
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"total_docs", state.total_docs}, {"sum_token_len", state.sum_token_len},
             {"vocab_counter", state.vocab_counter}, {"generation", 7}}) {
      counter->reset();
      ASSERT_TRUE(counter->bind_text(1, name));
      ASSERT_TRUE(counter->bind_int64(2, static_cast<std::int64_t>(value)));
      ASSERT_TRUE(counter->run());
    }
    auto document = connection->prepare("INSERT INTO bm25_documents VALUES(?1, ?2, ?3)");
    for (const auto& [doc_id, units] : state.doc_contributions) {
      document->reset();
      ASSERT_TRUE(document->bind_text(1, doc_id));
      ASSERT_TRUE(document->bind_int64(2, 0));
      ASSERT_TRUE(document->bind_text(3, encode_doc_contributions(units)));
      ASSERT_TRUE(document->run());
    }
    document->reset();
    ASSERT_TRUE(document->bind_text(1, "doc-1"));
    ASSERT_TRUE(document->bind_int64(2, 1));
    ASSERT_TRUE(document->bind_null(3));
    ASSERT_TRUE(document->run());
  }
  const auto weights_of = [&](const Bm25State& of) {
    std::vector<SparseVector> weights;
    for (const auto& text : texts) weights.push_back(bm25_weights(of, text + " unknown-word"));
    return weights;
  };
  const auto before = weights_of(state);
  for (int opening = 0; opening < 2; ++opening) {
    auto store = open_store();
    auto loaded = store->load_state();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(encode_bm25_state(**loaded), statistics_of(state)) << "opening " << opening;
    EXPECT_EQ(weights_of(**loaded), before) << "opening " << opening;
    expect_documents(*store, state, "opening " + std::to_string(opening));
  }
  {
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadOnly);
    auto left = connection->prepare("SELECT count(*) FROM bm25_documents WHERE units IS NOT NULL");
    ASSERT_TRUE(left->step().value());
    EXPECT_EQ(left->column_int64(0), 0) << "no per-text list is kept";
  }
  // A replace subtracts exactly the moved counts; a removal marks the document.
  auto store = open_store();
  const std::vector<TermSet> fresh = {bm25_term_set("新的 文本 and BM25"), bm25_term_set("hello again")};
  ASSERT_TRUE(store->replace_document("doc-0", fresh, {}));
  state.upsert_document("doc-0", fresh, {});
  ASSERT_TRUE(store->remove_document_once("doc-2", {}));
  auto removed = store->load_state();
  ASSERT_TRUE(removed);
  state.remove_document("doc-2", {});
  EXPECT_EQ(encode_bm25_state(**removed), statistics_of(state));
  EXPECT_EQ(weights_of(**removed), weights_of(state));
  expect_documents(*store, state, "after the later updates");
}

// A document staged window by window, committed, undone and committed again
// counts exactly as the same document added whole: the same ids in the same
// order, the same frequencies and counters; an undo brings back what the
// document added before (or nothing, for a new one), however many terms.
TEST_F(Bm25StoreTest, AStagedWriteCountsAsTheWholeDocumentAndItsUndoRestoresTheOneBefore) {
  auto units_of = [](std::size_t count, std::size_t width, const std::string& prefix) {
    std::vector<TermSet> units;
    for (std::size_t u = 0; u < count; ++u) {
      std::vector<std::string> words = {"shared", prefix + "-" + std::to_string(u % 7)};
      for (std::size_t w = 0; w < width; ++w) words.push_back(prefix + std::to_string(u * width + w));
      std::sort(words.begin(), words.end());
      units.push_back(terms(std::move(words)));
    }
    return units;
  };
  struct Case {
    const char* name;
    std::size_t units;
    std::size_t width;  // the distinct terms of each unit beside the shared ones
  };
  // The second case passes the number of terms whose rows follow a write
  // into the cached snapshot, so that snapshot is read afresh.
  for (const auto& c : {Case{"small", 9, 3}, Case{"past the carried rows", 300, 250}}) {
    std::filesystem::remove(path_);
    auto store = open_store(0s);
    Bm25State expected;
    const auto keep = units_of(3, 2, "keep");
    ASSERT_TRUE(store->replace_document("keep", keep, {})) << c.name;
    expected.upsert_document("keep", keep, {});
    const auto first = units_of(4, 2, "old");
    ASSERT_TRUE(store->replace_document("doc", first, {})) << c.name;
    expected.upsert_document("doc", first, {});
    const auto fresh = units_of(c.units, c.width, "new");

    for (const std::string& id : {std::string("doc"), std::string("brand-new")}) {
      ASSERT_TRUE(store->begin_document(id, {})) << c.name;
      for (std::size_t at = 0; at < fresh.size(); at += 7) {
        const std::vector<TermSet> window(fresh.begin() + static_cast<std::ptrdiff_t>(at),
                                          fresh.begin() + static_cast<std::ptrdiff_t>(std::min(fresh.size(), at + 7)));
        ASSERT_TRUE(store->stage_texts(id, window)) << c.name;
      }
      ASSERT_TRUE(store->commit_staged(id)) << c.name;
      Bm25State whole = expected;
      whole.upsert_document(id, fresh, {});
      EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(whole)) << c.name << " " << id;
      ASSERT_TRUE(store->undo_commit(id)) << c.name;
      // The counts before the commit; terms once counted keep their ids.
      Bm25State undone = expected;
      undone.vocab = whole.vocab;
      undone.vocab_counter = whole.vocab_counter;
      for (const auto& entry : whole.doc_freq) undone.doc_freq.try_emplace(entry.first, 0);
      if (id != "doc") undone.removed_doc_ids.insert(id);
      expected = undone;
      EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(expected)) << c.name << " " << id;
      expect_documents(*store, expected, std::string(c.name) + " undone " + id);
    }
    // Committed for good: the same as the whole document.
    ASSERT_TRUE(store->begin_document("doc", {})) << c.name;
    ASSERT_TRUE(store->stage_texts("doc", fresh)) << c.name;
    ASSERT_TRUE(store->commit_staged("doc")) << c.name;
    ASSERT_TRUE(store->finish_document("doc")) << c.name;
    expected.upsert_document("doc", fresh, {});
    auto reopened = open_store();
    EXPECT_EQ(encode_bm25_state(*reopened->load_state().value()), statistics_of(expected)) << c.name;
    expect_documents(*reopened, expected, c.name);
  }
}

// A document the statistics counted before they kept per-document records
// (no record, no mark) is taken at its earlier texts once, when its next
// write begins; a document they never counted subtracts nothing.
TEST_F(Bm25StoreTest, BeginningAWriteRecordsWhatAnUnrecordedDocumentAdded) {
  auto store = open_store();
  Bm25State expected;
  const std::vector<TermSet> legacy = {terms({"a", "b"}), terms({"b"})};
  ASSERT_TRUE(store->add_document(legacy[0]));
  ASSERT_TRUE(store->add_document(legacy[1]));
  for (const auto& unit : legacy) expected.add_contribution(unit);
  int asked = 0;
  ASSERT_TRUE(store->begin_document("old", [&] {
    ++asked;
    return legacy;
  }));
  ASSERT_TRUE(store->begin_document("old", [&] {
    ++asked;
    return legacy;
  }));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(store->document_record("old")->terms, record_of(legacy).terms);
  EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(expected));
  ASSERT_TRUE(store->stage_texts("old", {terms({"c"})}));
  ASSERT_TRUE(store->commit_staged("old"));
  expected.upsert_document("old", {terms({"c"})}, legacy);
  EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(expected));

  ASSERT_TRUE(store->begin_document("new", [] { return std::vector<TermSet>{}; }));
  ASSERT_TRUE(store->commit_staged("new"));
  EXPECT_EQ(encode_bm25_state(*store->load_state().value()), statistics_of(expected));
  EXPECT_TRUE(store->document_record("new")->recorded);
}

// In a file this version created every count is on record with its
// document, so a document with neither counts nor a mark counted nothing:
// its earlier texts are never asked for and beginning its write writes
// nothing. A file an earlier version made, or one that took counts without
// a document, keeps asking.
TEST_F(Bm25StoreTest, AnUnrecordedDocumentOfAFileThisVersionCreatedCountsNothing) {
  struct Case {
    const char* name;
    bool older_file;
    bool counted_without_document;
    int asked;
  };
  const std::vector<TermSet> earlier = {terms({"a", "b"})};
  for (const auto& c : {Case{"created here", false, false, 0}, Case{"made by an earlier version", true, false, 1},
                        Case{"counted without a document", false, true, 1}}) {
    std::filesystem::remove(path_);
    if (c.older_file) {
      auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadWriteCreate);
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->exec("CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);")) << c.name;
    }
    (void)open_store();
    auto store = open_store();
    ASSERT_TRUE(store->replace_document("keep", {terms({"a", "k"})}, {})) << c.name;
    if (c.counted_without_document) {
      ASSERT_TRUE(store->add_document(terms({"z"}))) << c.name;
    }
    const std::string before = encode_bm25_state(*store->load_state().value());
    int asked = 0;
    ASSERT_TRUE(store->begin_document("doc", [&] {
      ++asked;
      return earlier;
    })) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    const auto record = store->document_record("doc").value();
    EXPECT_EQ(record.recorded, c.asked == 1) << c.name;
    EXPECT_FALSE(record.uncounted) << c.name;
    // Nothing of the statistics moved; a removal then subtracts the earlier
    // texts only where they were taken as counted.
    EXPECT_EQ(encode_bm25_state(*store->load_state().value()), before) << c.name;
    ASSERT_TRUE(store->remove_document_once("doc", earlier)) << c.name;
    const Bm25State after = *store->load_state().value();
    EXPECT_EQ(after.doc_freq.at("a"), c.asked == 1 ? 0u : 1u) << c.name;
    EXPECT_TRUE(store->document_record("doc")->uncounted) << c.name;
  }
}

TEST_F(Bm25StoreTest, ASnapshotHeldByAReaderNeverChangesUnderIt) {
  auto store = open_store();
  ASSERT_TRUE(store->replace_document("a", {terms({"x", "y"})}, {}));
  {
    auto held = store->load_state();
    ASSERT_TRUE(held);
    const std::string seen = encode_bm25_state(**held);
    auto written = store->replace_document("b", {terms({"x", "z"})}, {});
    ASSERT_TRUE(written);
    EXPECT_EQ(encode_bm25_state(**held), seen);
    EXPECT_EQ((*written)->doc_freq.at("x"), 2u);
  }
  // With no snapshot out the next write changes the state in place; the
  // one it returns is still exact.
  auto again = store->replace_document("a", {terms({"z"})}, {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->doc_freq.at("x"), 1u);
  EXPECT_EQ((*again)->doc_freq.at("y"), 0u);
  EXPECT_EQ((*again)->doc_freq.at("z"), 2u);
  EXPECT_EQ((*again)->total_docs, 2u);
}

TEST_F(Bm25StoreTest, OpeningAFolderFailsWithTheStoreError) {
  auto store = Bm25Store::open(dir_.path(), 30s, clock_);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message.find("opening the BM25 store failed"), std::string::npos);
}

TEST(Bm25Tokenize, CutsLikeTheSharedSegmenterAndFoldsOnlyAsciiCapitals) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {"Hello, World", {"hello", ",", "world"}},
      {"ÄPFEL", {"Ä", "pfel"}},
      {"ＡＢ", {"Ａ", "Ｂ"}},
      {"GPT-4 uses BM25", {"gpt", "-", "4", "uses", "bm25"}},
      {"我们在北京大学学习。", {"我们", "在", "北京大学", "学习", "。"}},
      {"  \t\u3000\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bm25_tokenize(c.text), c.terms) << c.text;
}

TEST(Bm25Tokenize, TermSetCountsDistinctTerms) {
  const auto set = bm25_term_set("b a b. a");
  EXPECT_EQ(set.terms, (std::vector<std::string>{".", "a", "b"}));
  EXPECT_EQ(set.token_len, 3u);
}

// Fifty terms: "key" twice and 48 distinct fillers.
std::vector<std::string> fifty_terms() {
  std::vector<std::string> terms = {"key", "key"};
  for (int i = 0; i < 48; ++i) terms.push_back("f" + std::to_string(i));
  return terms;
}

TEST(Bm25Weights, MatchTheOkapiFormulaWorkedByHand) {
  struct Case {
    const char* name;
    Bm25State state;
    std::vector<std::string> terms;
    SparseVector expected;
  };
  Bm25State worked;
  worked.vocab = {{"key", 7}};
  worked.doc_freq = {{"key", 3}};
  worked.total_docs = 10;
  worked.sum_token_len = 1000;
  // K = (50*0.75/100 + 0.25) * 1.2 = 0.75; idf = ln(7.5/3.5 + 1); w = 4.4/2.75 * idf
  const float worked_weight = static_cast<float>(4.4 / 2.75 * std::log(7.5 / 3.5 + 1.0));

  Bm25State no_doc_freq;
  no_doc_freq.vocab = {{"x", 0}};
  no_doc_freq.total_docs = 4;
  no_doc_freq.sum_token_len = 4;
  Bm25State df_above_n;
  df_above_n.vocab = {{"x", 3}, {"y", 4}};
  df_above_n.doc_freq = {{"x", 5}, {"y", 1}};
  df_above_n.total_docs = 2;
  df_above_n.sum_token_len = 2;
  Bm25State empty_vocab;
  empty_vocab.total_docs = 3;
  empty_vocab.sum_token_len = 3;
  // "y zz": dl = 2, avgdl = 1, so K = (1.5 + 0.25) * 1.2 = 2.1 and w = 2.2/3.1 * idf.
  const float weight_y = static_cast<float>(2.2 / 3.1 * std::log((2 - 1 + 0.5) / 1.5 + 1.0));

  const std::vector<Case> cases = {
      {"worked example", worked, fifty_terms(), {{7, worked_weight}}},
      {"missing doc_freq counts as 0", no_doc_freq, {"x"}, {{0, static_cast<float>(std::log(10.0))}}},
      {"df above N weighs 0 and stays", df_above_n, {"x"}, {{3, 0.0F}}},
      {"known and unknown terms", df_above_n, {"y", "zz"}, {{4, weight_y}}},
      {"empty vocabulary", empty_vocab, {"x", "y"}, {}},
      {"no terms", worked, {}, {}},
  };
  for (const auto& c : cases) {
    const auto vector = bm25_weights_of_terms(c.state, c.terms);
    ASSERT_EQ(vector.size(), c.expected.size()) << c.name;
    for (const auto& [id, weight] : c.expected) {
      ASSERT_TRUE(vector.contains(id)) << c.name;
      EXPECT_NEAR(vector.at(id), weight, 1e-5) << c.name;
    }
  }
  EXPECT_NEAR(worked_weight, 1.832212, 1e-5);
}

TEST(Bm25Weights, ATermCountedAlongsideOthersWeighsItsRepeats) {
  Bm25State state;
  state.vocab = {{"a", 0}, {",", 1}};
  state.doc_freq = {{"a", 1}, {",", 1}};
  state.total_docs = 2;
  state.sum_token_len = 8;  // avgdl 4
  // a , a , a → dl 5, tf(a) 3, tf(,) 2; K = (5*0.75/4 + 0.25)*1.2
  const float k = ((5.0F * 0.75F) / 4.0F + 0.25F) * 1.2F;
  const float idf = std::log((2.0F - 1.0F + 0.5F) / 1.5F + 1.0F);
  const auto vector = bm25_weights_of_terms(state, {"a", ",", "a", ",", "a"});
  ASSERT_EQ(vector.size(), 2u);
  EXPECT_NEAR(vector.at(0), (3.0F * 2.2F) / (k + 3.0F) * idf, 1e-6);
  EXPECT_NEAR(vector.at(1), (2.0F * 2.2F) / (k + 2.0F) * idf, 1e-6);
}

TEST_F(Bm25StoreTest, SparseVectorsOfACountedTextFindEveryTerm) {
  auto store = open_store();
  const std::string text = "向量检索 uses BM25 weights, 向量检索 again";
  ASSERT_TRUE(store->add_document(bm25_term_set(text)));
  ASSERT_TRUE(store->add_document(bm25_term_set("other text entirely")));
  auto vector = bm25_sparse_vector(*store, text);
  ASSERT_TRUE(vector);
  EXPECT_EQ(vector->size(), bm25_term_set(text).terms.size());
  for (const auto& [id, weight] : *vector) EXPECT_GT(weight, 0.0F) << id;
  EXPECT_EQ(*vector, bm25_weights(*store->load_state().value(), text)) << "the text's own rows weigh as the whole";
  auto shouted = bm25_sparse_vector(*store, "向量检索 USES bm25 WEIGHTS, 向量检索 AGAIN");
  ASSERT_TRUE(shouted);
  EXPECT_EQ(*shouted, *vector) << "texts that differ in ASCII case weigh alike";
}

TEST(Bm25Weights, NegativeEntriesAreDroppedAndOthersKept) {
  SparseVector vector = {{1, -0.5F}, {2, 0.0F}, {3, std::nanf("")}, {4, 1.5F}, {5, -1e-9F}};
  EXPECT_EQ(drop_negative_sparse_weights(vector, "l3-0-abc"), 2u);
  EXPECT_EQ(vector.size(), 3u);
  EXPECT_FALSE(vector.contains(1));
  EXPECT_FALSE(vector.contains(5));
}

}  // namespace
}  // namespace ombrix::knowledge
