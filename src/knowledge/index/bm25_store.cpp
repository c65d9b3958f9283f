#include "knowledge/index/bm25_store.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "storage/statement_cache.h"

namespace ombrix::knowledge {
namespace {

constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    // A large document's staged and added counts walk B-trees of millions of
    // rows; a bounded cache of a few megabytes each keeps them off the disk.
    "PRAGMA cache_size=-16384;"
    "PRAGMA temp.cache_size=-16384;"
    "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS bm25_terms("
    "  term TEXT PRIMARY KEY NOT NULL, term_id INTEGER, doc_freq INTEGER) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS bm25_counters(name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS bm25_documents("
    "  doc_id TEXT PRIMARY KEY NOT NULL, removed INTEGER NOT NULL, units TEXT) WITHOUT ROWID;"
    // What each document added: slot 0 is its record, slot 1 what a write
    // in progress took out (kept for its undo).
    "CREATE TABLE IF NOT EXISTS bm25_document_terms(doc_id TEXT NOT NULL, slot INTEGER NOT NULL, term TEXT NOT NULL,"
    "  leaves INTEGER NOT NULL, PRIMARY KEY(doc_id, slot, term)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS bm25_document_counts(doc_id TEXT NOT NULL, slot INTEGER NOT NULL,"
    "  leaves INTEGER NOT NULL, token_len INTEGER NOT NULL, PRIMARY KEY(doc_id, slot)) WITHOUT ROWID;"
    // What a write in progress cut its committed record from (its writer's
    // note), for a resume to reuse that cut; gone with the write.
    "CREATE TABLE IF NOT EXISTS bm25_cut_notes(doc_id TEXT PRIMARY KEY NOT NULL, note TEXT NOT NULL) WITHOUT ROWID;"
    // A write's staged counts are kept in the file, so a write stopped while
    // it counts a long document (a crash included) leaves the next one the
    // texts it counted; each staged row says what cut it belongs to, and a
    // write of any other cut drops them first. `committing`: a commit of
    // them has begun (every new term's id is in `new_id`), and its parts
    // move them into the record. No second index: the commit walks the terms
    // in their own order, and each part's deletes would scatter over one.
    "CREATE TABLE IF NOT EXISTS bm25_staged_terms(doc_id TEXT NOT NULL, term TEXT NOT NULL,"
    "  leaves INTEGER NOT NULL, first_seen INTEGER NOT NULL, new_id INTEGER, PRIMARY KEY(doc_id, term)) WITHOUT ROWID;"
    // Each staging call's terms as one run, in term order: a call appends
    // its rows next to each other rather than among the terms staged
    // before, which put a page in the log for nearly every term once the
    // staging outgrew a call. The commit folds the runs into the staged
    // terms, part by part in term order.
    "CREATE TABLE IF NOT EXISTS bm25_staged_runs(doc_id TEXT NOT NULL, run INTEGER NOT NULL, term TEXT NOT NULL,"
    "  leaves INTEGER NOT NULL, first_seen INTEGER NOT NULL, PRIMARY KEY(doc_id, run, term)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS bm25_staged_counts(doc_id TEXT PRIMARY KEY NOT NULL, leaves INTEGER NOT NULL,"
    "  token_len INTEGER NOT NULL, seen INTEGER NOT NULL, cut TEXT NOT NULL DEFAULT '',"
    "  committing INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
    "CREATE TEMP TABLE IF NOT EXISTS bm25_new_terms(seq INTEGER PRIMARY KEY, term TEXT NOT NULL);"
    // The ids a commit gives its new terms, in the terms' order.
    "CREATE TEMP TABLE IF NOT EXISTS bm25_new_ids(term TEXT PRIMARY KEY NOT NULL, id INTEGER NOT NULL) WITHOUT ROWID;";

constexpr std::string_view kTotalDocs = "total_docs";
constexpr std::string_view kSumTokenLen = "sum_token_len";
constexpr std::string_view kVocabCounter = "vocab_counter";
constexpr std::string_view kGeneration = "generation";
// Present while every contribution the statistics hold is on record with
// its document: set when the file is created, dropped by any write of
// contributions without a document and by moving an older record in. With
// it, a document with neither counts nor a mark counts nothing, so a write
// needs no mark (and no sync) before the other stores are touched.
constexpr std::string_view kEveryDocumentRecorded = "every_document_recorded";

RagError unreadable_record(const std::string& why) {
  return RagError::internal("BM25 statistics record is unreadable: " + why);
}

// Resets a statement when the scope ends, so a row left unread does not
// keep the read transaction open.
class StatementUse {
 public:
  explicit StatementUse(sqlite::Statement& statement) : statement_(statement) { statement_.reset(); }
  ~StatementUse() { statement_.reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite::Statement* operator->() { return &statement_; }
  sqlite::Statement& operator*() { return statement_; }

 private:
  sqlite::Statement& statement_;
};

using sqlite::CachedStatement;

// The store's connection, compiling each statement text once: the
// per-document writes run a few dozen statements each, and compiling them
// cost as much as running them. Used under the store's lock only.
class CachedConnection {
 public:
  explicit CachedConnection(sqlite::Connection& connection) : connection_(connection) {}

  Result<CachedStatement, sqlite::Error> prepare(std::string_view sql) { return statements_.take(connection_, sql); }
  Status<sqlite::Error> exec(std::string_view sql) { return connection_.exec(sql); }
  std::int64_t changes() const { return connection_.changes(); }

 private:
  sqlite::Connection& connection_;
  sqlite::StatementCache statements_;
};

template <typename Map>
std::optional<typename Map::mapped_type> lookup(const Map& map, const std::string& key) {
  const auto entry = map.find(key);
  if (entry == map.end()) return std::nullopt;
  return entry->second;
}

Status<sqlite::Error> bind_optional(sqlite::Statement& statement, int index, std::optional<std::uint64_t> value) {
  if (!value) return statement.bind_null(index);
  return statement.bind_int64(index, static_cast<std::int64_t>(*value));
}

}  // namespace

// One update of the terms and counters alone: the units whose terms it may
// touch and the update itself. `apply` must read and write nothing of the
// state but these.
struct Bm25Store::Change {
  std::vector<const TermSet*> units;
  std::function<void(Bm25State&)> apply;
};

struct Bm25StoreStatements {
  CachedConnection sql;
  sqlite::Statement read_generation;
  sqlite::Statement read_legacy;
  sqlite::Statement put_term;
  sqlite::Statement put_counter;

  static Result<std::unique_ptr<Bm25StoreStatements>, sqlite::Error> prepare(sqlite::Connection& connection) {
    const char* sql[] = {
        "SELECT value FROM bm25_counters WHERE name = 'generation'",
        "SELECT value FROM kv WHERE key = 'bm25_state'",
        "INSERT OR REPLACE INTO bm25_terms(term, term_id, doc_freq) VALUES(?1, ?2, ?3)",
        "INSERT OR REPLACE INTO bm25_counters(name, value) VALUES(?1, ?2)",
    };
    std::vector<sqlite::Statement> prepared;
    for (const char* text : sql) {
      auto statement = connection.prepare(text);
      if (!statement) return make_err(std::move(statement).error());
      prepared.push_back(std::move(statement).value());
    }
    return std::unique_ptr<Bm25StoreStatements>(new Bm25StoreStatements{CachedConnection(connection),
                                                                        std::move(prepared[0]), std::move(prepared[1]),
                                                      std::move(prepared[2]), std::move(prepared[3])});
  }

  Result<std::int64_t, sqlite::Error> generation() {
    StatementUse use(read_generation);
    auto row = use->step();
    if (!row) return make_err(std::move(row).error());
    return *row ? use->column_int64(0) : 0;
  }

  Result<std::optional<std::string>, sqlite::Error> legacy_record() {
    StatementUse use(read_legacy);
    auto row = use->step();
    if (!row) return make_err(std::move(row).error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(use->column_text(0));
  }

  Status<sqlite::Error> term(const std::string& term, std::optional<std::uint64_t> id,
                             std::optional<std::uint64_t> doc_freq) {
    StatementUse use(put_term);
    if (auto bound = use->bind_text(1, term); !bound) return bound;
    if (auto bound = bind_optional(*use, 2, id); !bound) return bound;
    if (auto bound = bind_optional(*use, 3, doc_freq); !bound) return bound;
    return use->run();
  }

  Status<sqlite::Error> counter(std::string_view name, std::uint64_t value) {
    StatementUse use(put_counter);
    if (auto bound = use->bind_text(1, name); !bound) return bound;
    if (auto bound = use->bind_int64(2, static_cast<std::int64_t>(value)); !bound) return bound;
    return use->run();
  }

};

namespace {

using Statements = Bm25StoreStatements;
Result<std::uint64_t, std::string> non_negative(std::int64_t value, std::string_view what) {
  if (value < 0) return make_err(std::string(what) + " is negative");
  return static_cast<std::uint64_t>(value);
}


// --- per-document rows --------------------------------------------------------------

using Binding = std::variant<std::string_view, std::int64_t>;

Result<CachedStatement, std::string> bound(CachedConnection& connection, std::string_view sql,
                                             std::initializer_list<Binding> bindings) {
  auto statement = connection.prepare(sql);
  if (!statement) return make_err(statement.error().message);
  int index = 1;
  for (const auto& binding : bindings) {
    auto done = std::holds_alternative<std::int64_t>(binding)
                    ? statement->bind_int64(index, std::get<std::int64_t>(binding))
                    : statement->bind_text(index, std::get<std::string_view>(binding));
    if (!done) return make_err(done.error().message);
    ++index;
  }
  return std::move(statement).value();
}

Status<std::string> run_sql(CachedConnection& connection, std::string_view sql,
                            std::initializer_list<Binding> bindings) {
  auto statement = bound(connection, sql, bindings);
  if (!statement) return make_err(std::move(statement).error());
  if (auto ran = statement->run(); !ran) return make_err(ran.error().message);
  return Unit{};
}

// Binds `bindings` afresh and runs a prepared statement.
Status<std::string> rerun(CachedStatement& statement, std::initializer_list<Binding> bindings) {
  statement.reset();
  int index = 1;
  for (const auto& binding : bindings) {
    auto done = std::holds_alternative<std::int64_t>(binding)
                    ? statement.bind_int64(index, std::get<std::int64_t>(binding))
                    : statement.bind_text(index, std::get<std::string_view>(binding));
    if (!done) return make_err(done.error().message);
    ++index;
  }
  if (auto ran = statement.run(); !ran) return make_err(ran.error().message);
  return Unit{};
}

// Runs each step while the ones before succeeded.
template <typename... Steps>
Status<std::string> in_order(Steps&&... steps) {
  Status<std::string> result = Unit{};
  ((result = result ? steps() : std::move(result)), ...);
  return result;
}

// A text count and total length.
struct DocumentCounts {
  std::uint64_t leaves = 0;
  std::uint64_t token_len = 0;
};

Result<std::optional<DocumentCounts>, std::string> counts_of(CachedConnection& connection, std::string_view sql,
                                                            std::initializer_list<Binding> bindings) {
  auto statement = bound(connection, sql, bindings);
  if (!statement) return make_err(std::move(statement).error());
  auto row = statement->step();
  if (!row) return make_err(row.error().message);
  if (!*row) return std::optional<DocumentCounts>{};
  auto leaves = non_negative(statement->column_int64(0), "a document's text count");
  auto length = non_negative(statement->column_int64(1), "a document's length");
  if (!leaves) return make_err(std::move(leaves).error());
  if (!length) return make_err(std::move(length).error());
  return std::optional<DocumentCounts>(DocumentCounts{*leaves, *length});
}

Result<std::optional<DocumentCounts>, std::string> slot_counts(CachedConnection& connection, const std::string& doc_id,
                                                              std::int64_t slot) {
  return counts_of(connection, "SELECT leaves, token_len FROM bm25_document_counts WHERE doc_id = ?1 AND slot = ?2",
                   {doc_id, slot});
}

Result<bool, std::string> is_marked_uncounted(CachedConnection& connection, const std::string& doc_id) {
  auto statement = bound(connection, "SELECT removed FROM bm25_documents WHERE doc_id = ?1", {doc_id});
  if (!statement) return make_err(std::move(statement).error());
  auto row = statement->step();
  if (!row) return make_err(row.error().message);
  return *row && statement->column_int64(0) != 0;
}

Result<bool, std::string> counter_present(CachedConnection& connection, std::string_view name) {
  auto statement = bound(connection, "SELECT 1 FROM bm25_counters WHERE name = ?1", {name});
  if (!statement) return make_err(std::move(statement).error());
  auto row = statement->step();
  if (!row) return make_err(row.error().message);
  return *row;
}

Status<std::string> mark_uncounted(CachedConnection& connection, const std::string& doc_id, bool marked) {
  if (!marked) return run_sql(connection, "DELETE FROM bm25_documents WHERE doc_id = ?1", {doc_id});
  return run_sql(connection, "INSERT OR REPLACE INTO bm25_documents(doc_id, removed, units) VALUES(?1, 1, NULL)",
                 {doc_id});
}

// Records `units` (each term once per unit) as what the document added.
Status<std::string> record_units(CachedConnection& connection, const std::string& doc_id, std::int64_t slot,
                                 const std::vector<DocContribution>& units) {
  std::map<std::string_view, std::int64_t> terms;
  std::uint64_t length = 0;
  for (const auto& unit : units) {
    length += unit.token_len;
    std::set<std::string_view> counted;
    for (const auto& term : unit.terms) {
      if (counted.insert(term).second) ++terms[term];
    }
  }
  auto statement = connection.prepare(
      "INSERT OR REPLACE INTO bm25_document_terms(doc_id, slot, term, leaves) VALUES(?1, ?2, ?3, ?4)");
  if (!statement) return make_err(statement.error().message);
  for (const auto& [term, leaves] : terms) {
    if (auto put = rerun(*statement, {doc_id, slot, term, leaves}); !put) return put;
  }
  return run_sql(connection,
                 "INSERT OR REPLACE INTO bm25_document_counts(doc_id, slot, leaves, token_len) VALUES(?1, ?2, ?3, ?4)",
                 {doc_id, slot, static_cast<std::int64_t>(units.size()), static_cast<std::int64_t>(length)});
}

// Moves the older form, each document's per-text term lists, into counts.
Status<std::string> migrate_unit_lists(CachedConnection& connection) {
  auto listed = connection.prepare("SELECT doc_id, removed, units FROM bm25_documents WHERE units IS NOT NULL");
  if (!listed) return make_err(listed.error().message);
  bool any = false;
  for (;;) {
    auto row = listed->step();
    if (!row) return make_err(row.error().message);
    if (!*row) break;
    any = true;
    if (listed->column_int64(1) != 0) continue;
    const auto doc_id = listed->column_text(0);
    auto units = decode_doc_contributions(listed->column_text(2));
    if (!units) return make_err("units of " + doc_id + ": " + units.error().message);
    if (auto recorded = record_units(connection, doc_id, 0, *units); !recorded) return recorded;
  }
  listed->reset();
  if (!any) return Unit{};
  if (auto dropped = connection.exec("DELETE FROM bm25_documents WHERE removed = 0;"
                                     "UPDATE bm25_documents SET units = NULL WHERE units IS NOT NULL;");
      !dropped) {
    return make_err(dropped.error().message);
  }
  return Unit{};
}


Status<std::string> write_counters(Statements& statements, const Bm25State& before, const Bm25State& after,
                                   bool everything) {
  const std::pair<std::string_view, std::pair<std::uint64_t, std::uint64_t>> counters[] = {
      {kTotalDocs, {before.total_docs, after.total_docs}},
      {kSumTokenLen, {before.sum_token_len, after.sum_token_len}},
      {kVocabCounter, {before.vocab_counter, after.vocab_counter}},
  };
  for (const auto& [name, values] : counters) {
    if (!everything && values.first == values.second) continue;
    if (auto put = statements.counter(name, values.second); !put) return make_err(put.error().message);
  }
  return Unit{};
}

// Every row of `state`, replacing whatever the tables held.
Status<std::string> write_all_rows(CachedConnection& connection, Statements& statements, const Bm25State& state) {
  if (auto cleared = connection.exec("DELETE FROM bm25_terms; DELETE FROM bm25_documents; DELETE FROM bm25_counters;"
                                     "DELETE FROM bm25_document_terms; DELETE FROM bm25_document_counts;");
      !cleared) {
    return make_err(cleared.error().message);
  }
  if (auto counters = write_counters(statements, state, state, true); !counters) return counters;
  std::set<std::string_view> terms;
  for (const auto& [term, id] : state.vocab) terms.insert(term);
  for (const auto& [term, count] : state.doc_freq) terms.insert(term);
  for (const auto term : terms) {
    const std::string key(term);
    const auto id = lookup(state.vocab, key);
    if (auto put = statements.term(key, id ? std::optional<std::uint64_t>(*id) : std::nullopt,
                                   lookup(state.doc_freq, key));
        !put) {
      return make_err(put.error().message);
    }
  }
  for (const auto& doc_id : state.removed_doc_ids) {
    if (auto marked = mark_uncounted(connection, doc_id, true); !marked) return marked;
  }
  for (const auto& [doc_id, units] : state.doc_contributions) {
    if (auto recorded = record_units(connection, doc_id, 0, units); !recorded) return recorded;
  }
  return Unit{};
}

Status<std::string> read_counters(CachedConnection& connection, Bm25State& state) {
  auto statement = connection.prepare("SELECT name, value FROM bm25_counters");
  if (!statement) return make_err(statement.error().message);
  for (;;) {
    auto row = statement->step();
    if (!row) return make_err(row.error().message);
    if (!*row) return Unit{};
    const auto name = statement->column_text(0);
    auto value = non_negative(statement->column_int64(1), name);
    if (!value) return make_err(std::move(value).error());
    if (name == kTotalDocs) state.total_docs = *value;
    if (name == kSumTokenLen) state.sum_token_len = *value;
    if (name == kVocabCounter) {
      if (*value > std::numeric_limits<std::uint32_t>::max()) return make_err(std::string("vocab_counter is too large"));
      state.vocab_counter = static_cast<std::uint32_t>(*value);
    }
  }
}

Status<std::string> read_terms(CachedConnection& connection, Bm25State& state) {
  auto statement = connection.prepare("SELECT term, term_id, doc_freq FROM bm25_terms");
  if (!statement) return make_err(statement.error().message);
  for (;;) {
    auto row = statement->step();
    if (!row) return make_err(row.error().message);
    if (!*row) return Unit{};
    auto term = statement->column_text(0);
    if (statement->column_type(1) != sqlite::ColumnType::Null) {
      const auto id = statement->column_int64(1);
      if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) return make_err("term id of " + term + " is out of range");
      state.vocab.emplace_hint(state.vocab.end(), term, static_cast<std::uint32_t>(id));
    }
    if (statement->column_type(2) != sqlite::ColumnType::Null) {
      auto count = non_negative(statement->column_int64(2), "doc_freq of " + term);
      if (!count) return make_err(std::move(count).error());
      state.doc_freq.emplace_hint(state.doc_freq.end(), std::move(term), *count);
    }
  }
}

Result<std::shared_ptr<Bm25State>, std::string> read_all_rows(CachedConnection& connection) {
  auto state = std::make_shared<Bm25State>();
  for (auto* read : {&read_counters, &read_terms}) {
    if (auto done = (*read)(connection, *state); !done) return make_err(std::move(done).error());
  }
  return state;
}

// The distinct terms a change may touch, sorted.
using Terms = std::vector<std::string>;

// Where each touched term sits in the full state (end when absent), so a
// change is carried back into it without searching the library's terms again.
struct Slots {
  std::vector<std::map<std::string, std::uint32_t>::iterator> vocab;
  std::vector<std::map<std::string, std::uint64_t>::iterator> doc_freq;
};

// The part of `state` a change may read or write: the counters and the
// entries of `terms`.
Bm25State excerpt(Bm25State& state, const Terms& terms, Slots& slots) {
  Bm25State part;
  part.total_docs = state.total_docs;
  part.sum_token_len = state.sum_token_len;
  part.vocab_counter = state.vocab_counter;
  slots.vocab.reserve(terms.size());
  slots.doc_freq.reserve(terms.size());
  for (const auto& term : terms) {
    const auto id = slots.vocab.emplace_back(state.vocab.find(term));
    if (id != state.vocab.end()) part.vocab.emplace_hint(part.vocab.end(), term, id->second);
    const auto count = slots.doc_freq.emplace_back(state.doc_freq.find(term));
    if (count != state.doc_freq.end()) part.doc_freq.emplace_hint(part.doc_freq.end(), term, count->second);
  }
  return part;
}

// The value of `key` in an excerpt's map walked in step with the sorted
// terms (its keys are among them).
template <typename Map>
std::optional<typename Map::mapped_type> step_value(typename Map::const_iterator& at, const Map& map,
                                                    const std::string& key) {
  if (at == map.end() || at->first != key) return std::nullopt;
  return (at++)->second;
}

// Writes the rows where `after` differs from `before` over the excerpt's keys.
Status<std::string> write_changed_rows(Statements& statements, const Bm25State& before, const Bm25State& after,
                                       const Terms& terms) {
  if (auto counters = write_counters(statements, before, after, false); !counters) return counters;
  auto id_before = before.vocab.cbegin();
  auto id_after = after.vocab.cbegin();
  auto count_before = before.doc_freq.cbegin();
  auto count_after = after.doc_freq.cbegin();
  for (const auto& term : terms) {
    const auto old_id = step_value(id_before, before.vocab, term);
    const auto id = step_value(id_after, after.vocab, term);
    const auto old_count = step_value(count_before, before.doc_freq, term);
    const auto count = step_value(count_after, after.doc_freq, term);
    if (id == old_id && count == old_count) continue;
    if (auto put = statements.term(term, id ? std::optional<std::uint64_t>(*id) : std::nullopt, count); !put) {
      return make_err(put.error().message);
    }
  }
  return Unit{};
}

// Sets `key` in `map` (`slot` is where it sits, end when absent) to its
// entry in `part`, whose keys `at` walks in step with the sorted terms, or
// removes it when `part` has none. A new entry's node moves over, so a long
// document's new terms are not copied into the statistics a second time.
template <typename Map>
void carry(Map& map, typename Map::iterator slot, Map& part, typename Map::iterator& at, const std::string& key) {
  if (at == part.end() || at->first != key) {
    if (slot != map.end()) map.erase(slot);
    return;
  }
  const auto next = std::next(at);
  if (slot == map.end()) {
    map.insert(part.extract(at));
  } else {
    slot->second = at->second;
  }
  at = next;
}

// Carries the excerpt's keys of `part` over into `state`; `slots` are where
// the excerpt found them in `state`, when it was taken from this very state.
void merge(Bm25State& state, Bm25State&& part, const Terms& terms, const Slots* slots) {
  state.total_docs = part.total_docs;
  state.sum_token_len = part.sum_token_len;
  state.vocab_counter = part.vocab_counter;
  auto id = part.vocab.begin();
  auto count = part.doc_freq.begin();
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto& term = terms[i];
    carry(state.vocab, slots ? slots->vocab[i] : state.vocab.find(term), part.vocab, id, term);
    carry(state.doc_freq, slots ? slots->doc_freq[i] : state.doc_freq.find(term), part.doc_freq, count, term);
  }
}

}  // namespace

Bm25Store::Bm25Store(sqlite::Connection connection, std::chrono::seconds lifetime, const Clock& clock)
    : connection_(std::move(connection)), lifetime_(lifetime), clock_(clock) {}

Bm25Store::~Bm25Store() = default;

namespace {

constexpr std::int64_t kNewFilePageBytes = 1024;
constexpr std::int64_t kCheckpointLogBytes = std::int64_t{4} << 20;
// SQLite reuses a log file at the largest size it ever reached unless told
// a limit; every write transaction here stays well below it.
constexpr std::int64_t kLogLimitBytes = std::int64_t{16} << 20;

Status<sqlite::Error> checkpoint_every(sqlite::Connection& connection, std::int64_t log_bytes) {
  auto size = connection.prepare("PRAGMA page_size");
  if (!size) return make_err(std::move(size).error());
  auto row = size->step();
  if (!row) return make_err(std::move(row).error());
  const std::int64_t page_bytes = *row ? std::max<std::int64_t>(size->column_int64(0), 512) : 4096;
  return connection.exec("PRAGMA wal_autocheckpoint=" + std::to_string(log_bytes / page_bytes) + ";");
}

// A file an earlier version staged in lacks the column of the new terms'
// ids, and has an index of the staged terms in the order first seen, which
// every part of a commit would update all over. The index goes once no
// document is staged (dropping one that holds rows would put all of it in
// one transaction's log); until then it only slows the commit down.
Status<sqlite::Error> upgrade_staging(sqlite::Connection& connection) {
  auto column = connection.prepare("SELECT count(*) FROM pragma_table_info('bm25_staged_terms') WHERE name = 'new_id'");
  if (!column) return make_err(std::move(column).error());
  auto listed = column->step();
  if (!listed) return make_err(std::move(listed).error());
  if (*listed && column->column_int64(0) == 0) {
    if (auto added = connection.exec("ALTER TABLE bm25_staged_terms ADD COLUMN new_id INTEGER;"); !added) return added;
  }
  column->reset();
  auto staged = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'bm25_staged_order') "
      "AND NOT EXISTS(SELECT 1 FROM bm25_staged_terms)");
  if (!staged) return make_err(std::move(staged).error());
  auto row = staged->step();
  if (!row) return make_err(std::move(row).error());
  const bool drop = *row && staged->column_int64(0) != 0;
  staged->reset();
  if (drop) return connection.exec("DROP INDEX IF EXISTS bm25_staged_order;");
  return Unit{};
}

}  // namespace

Result<std::unique_ptr<Bm25Store>, RagError> Bm25Store::open(const std::filesystem::path& path,
                                                             std::chrono::seconds cache_lifetime,
                                                             const Clock& clock) {
  const auto failed = [](const sqlite::Error& error) {
    return RagError::internal("opening the BM25 store failed: " + error.message);
  };
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate);
  if (!connection) return make_err(failed(connection.error()));
  bool created = false;
  {
    auto tables = connection->prepare(
        "SELECT count(*) FROM sqlite_master WHERE name IN ('kv', 'bm25_terms', 'bm25_counters', 'bm25_documents')");
    if (!tables) return make_err(failed(tables.error()));
    auto listed = tables->step();
    if (!listed) return make_err(failed(listed.error()));
    created = *listed && tables->column_int64(0) == 0;
  }
  // Each document's write rewrites the frequency row of every term it
  // holds, and those rows lie scattered over the terms' B-tree: the
  // write-ahead log takes a whole page for each term touched, synced, so
  // with large pages a write's cost grows with the library's vocabulary.
  // Small pages keep it near the bytes that change. A file that exists
  // keeps its own size, which only a rewrite of the whole file could change.
  if (created) {
    if (auto paged = connection->exec("PRAGMA page_size=" + std::to_string(kNewFilePageBytes) + ";"); !paged) {
      return make_err(failed(paged.error()));
    }
  }
  if (auto schema = connection->exec(kSchema); !schema) return make_err(failed(schema.error()));
  if (auto upgraded = upgrade_staging(*connection); !upgraded) return make_err(failed(upgraded.error()));
  // The log is folded back into the file after as many bytes whatever the
  // page size, not after as many pages.
  if (auto checkpointing = checkpoint_every(*connection, kCheckpointLogBytes); !checkpointing) {
    return make_err(failed(checkpointing.error()));
  }
  if (auto limited = connection->exec("PRAGMA journal_size_limit=" + std::to_string(kLogLimitBytes) + ";"); !limited) {
    return make_err(failed(limited.error()));
  }
  // A log an earlier run left long (or a version before the limit) is
  // folded in and cut now rather than at the first write. The statistics
  // have this connection as their only one, so no reader holds it back; a
  // checkpoint that cannot finish leaves the log to the writes.
  (void)connection->exec("PRAGMA wal_checkpoint(TRUNCATE);");
  // A crash before this row is in leaves a file without it: the slower,
  // equally exact way.
  if (created) {
    if (auto marked = connection->exec("INSERT OR REPLACE INTO bm25_counters(name, value) "
                                       "VALUES('every_document_recorded', 1)");
        !marked) {
      return make_err(failed(marked.error()));
    }
  }
  auto store = std::unique_ptr<Bm25Store>(new Bm25Store(std::move(connection).value(), cache_lifetime, clock));
  auto statements = Bm25StoreStatements::prepare(store->connection_);
  if (!statements) return make_err(failed(statements.error()));
  store->statements_ = std::move(statements).value();
  // An older single record moves into rows before the first caller needs
  // them; one that does not decode stays as it is and is reported by every
  // later read and write. The library's terms are not read into memory here:
  // writes and weights read only the rows they need.
  if (auto legacy = store->statements_->legacy_record(); legacy && *legacy) {
    std::lock_guard lock(store->store_mutex_);
    (void)store->write("migration", Change{{}, [](Bm25State&) {}});
    std::lock_guard cache(store->cache_mutex_);
    store->state_.reset();
    store->generation_ = -1;
  }
  // Per-text term lists of an earlier version become per-document counts,
  // all in one transaction.
  auto transaction = sqlite::Transaction::begin(store->connection_, sqlite::TransactionMode::Immediate);
  if (!transaction) return make_err(failed(transaction.error()));
  if (auto migrated = migrate_unit_lists(store->statements_->sql); !migrated) {
    return make_err(RagError::internal("opening the BM25 store failed: " + migrated.error()));
  }
  if (auto committed = transaction->commit(); !committed) return make_err(failed(committed.error()));
  return store;
}

Result<Bm25Snapshot, RagError> Bm25Store::load_state() const {
  {
    std::lock_guard lock(cache_mutex_);
    if (state_ && stamped_ && clock_.now_steady() - *stamped_ <= lifetime_) return Bm25Snapshot(state_);
  }
  std::lock_guard lock(store_mutex_);
  return refresh_locked();
}

Result<Bm25Snapshot, RagError> Bm25Store::refresh_locked() const {
  const auto failed = [](const std::string& why) { return RagError::internal("BM25 read failed: " + why); };
  auto transaction = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Deferred);
  if (!transaction) return make_err(failed(transaction.error().message));
  auto generation = statements_->generation();
  if (!generation) return make_err(failed(generation.error().message));
  auto legacy = statements_->legacy_record();
  if (!legacy) return make_err(failed(legacy.error().message));
  if (*legacy) {
    if (auto decoded = decode_bm25_state(**legacy); !decoded) return make_err(unreadable_record(decoded.error().message));
    transaction->rollback();
    return write("migration", Change{{}, [](Bm25State&) {}});
  }
  if (state_ && *generation == generation_) return publish(nullptr, generation_);
  auto state = read_all_rows(statements_->sql);
  if (!state) return make_err(unreadable_record(state.error()));
  return publish(std::move(state).value(), *generation);
}

Bm25Snapshot Bm25Store::publish(std::shared_ptr<Bm25State> state, std::int64_t generation) const {
  std::lock_guard lock(cache_mutex_);
  if (state) state_ = std::move(state);
  generation_ = generation;
  stamped_ = clock_.now_steady();
  return state_;
}

// Runs under `store_mutex_` (taken by the callers below or by the read that
// found an older record to move).
Result<Bm25Snapshot, RagError> Bm25Store::write(std::string_view operation, Change change) const {
  const auto failed = [operation](const std::string& why) {
    return RagError::internal("BM25 " + std::string(operation) + " failed: store transaction failed (" + why + ")");
  };
  auto transaction = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate);
  if (!transaction) return make_err(failed(transaction.error().message));
  auto generation = statements_->generation();
  if (!generation) return make_err(failed(generation.error().message));
  auto legacy = statements_->legacy_record();
  if (!legacy) return make_err(failed(legacy.error().message));

  // The full state the change applies to: the older record when one is
  // there (it is newer than any rows), the rows when another handle wrote
  // since, else what this handle holds.
  std::shared_ptr<Bm25State> reloaded;
  if (*legacy) {
    auto decoded = decode_bm25_state(**legacy);
    if (!decoded) return make_err(failed(unreadable_record(decoded.error().message).message));
    reloaded = std::make_shared<Bm25State>(std::move(decoded).value());
    if (auto written = write_all_rows(statements_->sql, *statements_, *reloaded); !written) {
      return make_err(failed(written.error()));
    }
    if (auto dropped = statements_->sql.exec("DELETE FROM kv WHERE key = 'bm25_state'"); !dropped) {
      return make_err(failed(dropped.error().message));
    }
    // The documents now live in their rows only.
    reloaded->doc_contributions.clear();
    reloaded->removed_doc_ids.clear();
  } else if (!state_ || *generation != generation_) {
    auto rows = read_all_rows(statements_->sql);
    if (!rows) return make_err(failed(unreadable_record(rows.error()).message));
    reloaded = std::move(rows).value();
  }
  Bm25State& current = reloaded ? *reloaded : *state_;

  // Distinct terms gathered as views first: a long document repeats each
  // of its terms in many units.
  std::unordered_set<std::string_view> distinct;
  for (const auto* unit : change.units) distinct.insert(unit->terms.begin(), unit->terms.end());
  Terms terms(distinct.begin(), distinct.end());
  distinct = {};
  std::sort(terms.begin(), terms.end());
  Slots slots;
  const Bm25State before = excerpt(current, terms, slots);
  Bm25State after = before;
  change.apply(after);
  if (auto written = write_changed_rows(*statements_, before, after, terms); !written) {
    return make_err(failed(written.error()));
  }
  const std::int64_t next = *generation + 1;
  if (auto counted = statements_->counter(kGeneration, static_cast<std::uint64_t>(next)); !counted) {
    return make_err(failed(counted.error().message));
  }
  // Counts without a document's record (or moved in from an older record).
  if (auto dropped = run_sql(statements_->sql, "DELETE FROM bm25_counters WHERE name = ?1", {kEveryDocumentRecorded});
      !dropped) {
    return make_err(failed(dropped.error()));
  }
  if (auto committed = transaction->commit(); !committed) return make_err(failed(committed.error().message));

  if (reloaded) {
    merge(*reloaded, std::move(after), terms, &slots);
    return publish(std::move(reloaded), next);
  }
  std::lock_guard lock(cache_mutex_);
  // Nobody else holds the state: no reader can take it while the cache
  // lock is held, so it changes in place; else readers keep their snapshot
  // and the change goes into a copy.
  const Slots* in_place = &slots;
  if (state_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the release of the last snapshot
  } else {
    state_ = std::make_shared<Bm25State>(*state_);
    in_place = nullptr;
  }
  merge(*state_, std::move(after), terms, in_place);
  generation_ = next;
  stamped_ = clock_.now_steady();
  return Bm25Snapshot(state_);
}

Result<Bm25Snapshot, RagError> Bm25Store::add_document(const TermSet& terms) const {
  std::lock_guard lock(store_mutex_);
  return write("add", Change{{&terms}, [&](Bm25State& state) { state.add_contribution(terms); }});
}

Result<Bm25Snapshot, RagError> Bm25Store::remove_document(const TermSet& terms) const {
  std::lock_guard lock(store_mutex_);
  return write("remove", Change{{&terms}, [&](Bm25State& state) { state.remove_contribution(terms); }});
}

// --- document writes ------------------------------------------------------------------

// One term's row as a write left it.
struct TermRow {
  std::string term;
  std::optional<std::uint32_t> id;
  std::optional<std::uint64_t> doc_freq;
};

// At most this many terms' rows are carried into the cached snapshot after
// a write; past it the snapshot is read afresh when next asked for.
constexpr std::size_t kCarriedTermRows = std::size_t{1} << 16;

struct Bm25DocumentWork {
  CachedConnection& connection;
  const std::string& doc_id;
  Bm25State counters;  // read at the start, changed by the work
  bool changed = false;
  bool every_recorded = false;  // kEveryDocumentRecorded is set
  bool collect = false;  // the cached snapshot follows the file
  std::vector<TermRow> touched;
  bool overflow = false;
  // Commits what the work did so far and begins the next transaction (see
  // kTermsPerPart).
  std::function<Status<std::string>()> next_part;
};

namespace {

constexpr std::int64_t kRecorded = 0;
constexpr std::int64_t kSetAside = 1;
constexpr std::uint64_t kIdSpace = std::uint64_t{1} << 32;

// A document's rows change a part at a time: the first kTermsPerPart of
// its terms in a slot or in its staging, in term order, each part but the
// last committed on its own. Every part leaves the document's record
// saying exactly what the statistics hold of it, so a stop between parts (a
// crash included) is as exact as one before or after, and one part's log
// stays within a few megabytes: as one transaction, a document of millions
// of distinct terms put hundreds of megabytes in the log. Readers between
// parts see the document counted in part.
constexpr std::int64_t kTermsPerPart = 4096;
const std::string kPartLimit = " LIMIT " + std::to_string(kTermsPerPart);

// The first part of the document's (?1) terms and their texts in `slot`.
std::string slot_part(std::int64_t slot) {
  return "(SELECT term, leaves FROM bm25_document_terms WHERE doc_id = ?1 AND slot = " + std::to_string(slot) +
         " ORDER BY term" + kPartLimit + ")";
}

// In term order, as every table a part writes is keyed: a part then
// changes a few pages of each, next to those the part before changed. In
// any other order its terms fall on as many pages of each as it has terms,
// once the tables outgrow a part, and a commit's log and time grow with the
// square of the document's terms.
const std::string kStagedPart =
    "(SELECT term, leaves, new_id FROM bm25_staged_terms WHERE doc_id = ?1 ORDER BY term" + kPartLimit + ")";

// Runs `part`, which takes the rows it changed out of where it found them
// and says how many it took, until one takes less than a whole part; the
// work so far is committed after each whole one.
template <typename Part>
Status<std::string> in_parts(Bm25DocumentWork& work, Part&& part) {
  for (;;) {
    Result<std::int64_t, std::string> taken = part();
    if (!taken) return make_err(std::move(taken).error());
    if (*taken < kTermsPerPart) return Unit{};
    if (auto next = work.next_part(); !next) return next;
  }
}

// Moves the first part of the document's terms in `slot` to `to`, or
// deletes it when there is none; the number of rows it took.
Result<std::int64_t, std::string> take_part(Bm25DocumentWork& work, std::int64_t slot, std::optional<std::int64_t> to) {
  const std::string where = " WHERE doc_id = ?1 AND slot = " + std::to_string(slot) +
                            " AND term IN (SELECT term FROM " + slot_part(slot) + ")";
  auto ran = to ? run_sql(work.connection, "UPDATE bm25_document_terms SET slot = " + std::to_string(*to) + where,
                          {work.doc_id})
                : run_sql(work.connection, "DELETE FROM bm25_document_terms" + where, {work.doc_id});
  if (!ran) return make_err(std::move(ran).error());
  return work.connection.changes();
}

// Notes the rows of the terms the document has in `slot` (only its first
// part when `part`), as they stand.
Status<std::string> collect_slot(Bm25DocumentWork& work, std::int64_t slot, bool part = false) {
  if (!work.collect || work.overflow) return Unit{};
  const std::string terms = part ? slot_part(slot)
                                 : "(SELECT term FROM bm25_document_terms WHERE doc_id = ?1 AND slot = " +
                                       std::to_string(slot) + ")";
  auto statement = bound(work.connection,
                         "SELECT t.term, t.term_id, t.doc_freq FROM " + terms +
                             " AS d JOIN bm25_terms t ON t.term = d.term",
                         {work.doc_id});
  if (!statement) return make_err(std::move(statement).error());
  for (;;) {
    auto row = statement->step();
    if (!row) return make_err(row.error().message);
    if (!*row) return Unit{};
    if (work.touched.size() >= kCarriedTermRows) {
      work.overflow = true;
      work.touched = {};
      return Unit{};
    }
    TermRow term{statement->column_text(0), std::nullopt, std::nullopt};
    if (statement->column_type(1) != sqlite::ColumnType::Null) {
      term.id = static_cast<std::uint32_t>(statement->column_int64(1));
    }
    if (statement->column_type(2) != sqlite::ColumnType::Null) {
      term.doc_freq = static_cast<std::uint64_t>(std::max<std::int64_t>(statement->column_int64(2), 0));
    }
    work.touched.push_back(std::move(term));
  }
}

// Takes the first part of what the document has in `slot` out of the
// terms' counts, which stop at 0 as a unit's removal does.
Status<std::string> subtract_part(Bm25DocumentWork& work, std::int64_t slot) {
  work.changed = true;
  return run_sql(work.connection,
                 "UPDATE bm25_terms SET doc_freq = MAX(bm25_terms.doc_freq - d.leaves, 0) FROM " + slot_part(slot) +
                     " AS d WHERE bm25_terms.term = d.term AND bm25_terms.doc_freq > 0",
                 {work.doc_id});
}

void subtract_counts(Bm25DocumentWork& work, const DocumentCounts& counts) {
  auto& state = work.counters;
  state.total_docs = state.total_docs > counts.leaves ? state.total_docs - counts.leaves : 0;
  state.sum_token_len = state.sum_token_len > counts.token_len ? state.sum_token_len - counts.token_len : 0;
  work.changed = true;
}

void add_counts(Bm25DocumentWork& work, const DocumentCounts& counts) {
  work.counters.total_docs += counts.leaves;
  work.counters.sum_token_len += counts.token_len;
  work.changed = true;
}

Status<std::string> move_counts(Bm25DocumentWork& work, std::int64_t from, std::optional<std::int64_t> to) {
  if (!to) {
    return run_sql(work.connection, "DELETE FROM bm25_document_counts WHERE doc_id = ?1 AND slot = ?2",
                   {work.doc_id, from});
  }
  return run_sql(work.connection, "UPDATE bm25_document_counts SET slot = ?3 WHERE doc_id = ?1 AND slot = ?2",
                 {work.doc_id, from, *to});
}

// Takes what the document has in `slot` out of the statistics, its rows
// moved to `to` (deleted when none), noting the changed rows when `note`.
// Terms without a text count were never counted: they only move.
Status<std::string> take_slot_out(Bm25DocumentWork& work, std::int64_t slot, std::optional<std::int64_t> to,
                                  bool note) {
  auto counts = slot_counts(work.connection, work.doc_id, slot);
  if (!counts) return make_err(std::move(counts).error());
  auto taken = in_parts(work, [&]() -> Result<std::int64_t, std::string> {
    if (*counts) {
      if (auto subtracted = subtract_part(work, slot); !subtracted) return make_err(std::move(subtracted).error());
      if (note) {
        if (auto noted = collect_slot(work, slot, true); !noted) return make_err(std::move(noted).error());
      }
    }
    return take_part(work, slot, to);
  });
  if (!taken) return taken;
  if (*counts) subtract_counts(work, **counts);
  return move_counts(work, slot, to);
}

// Deletes the document's rows in `slot`, which count nothing.
Status<std::string> drop_slot_in_parts(Bm25DocumentWork& work, std::int64_t slot) {
  if (auto dropped = in_parts(work, [&] { return take_part(work, slot, std::nullopt); }); !dropped) return dropped;
  return move_counts(work, slot, std::nullopt);
}

// Adds the terms `source` lists for the document (columns term and leaves,
// ?1 its id), new terms taking the next ids in `order`.
Status<std::string> add_terms(Bm25DocumentWork& work, const std::string& source, const std::string& order,
                              DocumentCounts counts) {
  if (auto cleared = work.connection.exec("DELETE FROM temp.bm25_new_terms"); !cleared) {
    return make_err(cleared.error().message);
  }
  if (auto listed = run_sql(work.connection,
                            "INSERT INTO temp.bm25_new_terms(term) SELECT s.term FROM " + source +
                                " LEFT JOIN bm25_terms t ON t.term = s.term WHERE t.term_id IS NULL ORDER BY " + order,
                            {work.doc_id});
      !listed) {
    return listed;
  }
  const auto fresh = static_cast<std::uint64_t>(work.connection.changes());
  auto& state = work.counters;
  if (auto ids = run_sql(work.connection,
                         "INSERT INTO bm25_terms(term, term_id, doc_freq) SELECT term, (?2 + seq - 1) % 4294967296, "
                         "NULL FROM temp.bm25_new_terms WHERE true ORDER BY term "
                         "ON CONFLICT(term) DO UPDATE SET term_id = excluded.term_id",
                         {work.doc_id, static_cast<std::int64_t>(state.vocab_counter)});
      !ids) {
    return ids;
  }
  state.vocab_counter = static_cast<std::uint32_t>((state.vocab_counter + fresh) % kIdSpace);
  if (auto counted = run_sql(work.connection,
                             "INSERT INTO bm25_terms(term, term_id, doc_freq) SELECT s.term, NULL, s.leaves FROM " +
                                 source +
                                 " WHERE true ON CONFLICT(term) DO UPDATE SET "
                                 "doc_freq = coalesce(bm25_terms.doc_freq, 0) + excluded.doc_freq",
                             {work.doc_id});
      !counted) {
    return counted;
  }
  state.total_docs += counts.leaves;
  state.sum_token_len += counts.token_len;
  work.changed = true;
  return Unit{};
}


Status<std::string> clear_staged(CachedConnection& connection, const std::string& doc_id) {
  if (auto terms = run_sql(connection, "DELETE FROM bm25_staged_terms WHERE doc_id = ?1", {doc_id}); !terms) {
    return terms;
  }
  if (auto runs = run_sql(connection, "DELETE FROM bm25_staged_runs WHERE doc_id = ?1", {doc_id}); !runs) return runs;
  return run_sql(connection, "DELETE FROM bm25_staged_counts WHERE doc_id = ?1", {doc_id});
}

// The next row of one run of the document's staging, in term order.
struct RunCursor {
  CachedStatement rows;
  std::int64_t run = 0;
  std::string term;
  std::int64_t leaves = 0;
  std::int64_t first_seen = 0;

  Result<bool, std::string> advance() {
    auto row = rows.step();
    if (!row) return make_err(row.error().message);
    if (!*row) return false;
    term = rows.column_text(0);
    leaves = rows.column_int64(1);
    first_seen = rows.column_int64(2);
    return true;
  }
};

// The runs the document's staging calls left, a seek each.
Result<std::vector<std::int64_t>, std::string> staged_runs(CachedConnection& connection, const std::string& doc_id) {
  std::vector<std::int64_t> runs;
  for (std::int64_t after = std::numeric_limits<std::int64_t>::min();;) {
    auto next = bound(connection, "SELECT min(run) FROM bm25_staged_runs WHERE doc_id = ?1 AND run > ?2",
                      {doc_id, after});
    if (!next) return make_err(std::move(next).error());
    auto row = next->step();
    if (!row) return make_err(row.error().message);
    if (!*row || next->column_type(0) == sqlite::ColumnType::Null) return runs;
    after = next->column_int64(0);
    runs.push_back(after);
  }
}

// Folds the document's runs into its staged terms, the first kTermsPerPart
// terms of all runs at a time: their texts added up and their first place
// the earliest, written in term order, and taken out of the runs in the same
// transaction, so a stop between parts loses and repeats nothing.
Status<std::string> merge_runs(Bm25DocumentWork& work) {
  auto& connection = work.connection;
  auto runs = staged_runs(connection, work.doc_id);
  if (!runs) return make_err(std::move(runs).error());
  std::vector<RunCursor> cursors;
  cursors.reserve(runs->size());
  for (const auto run : *runs) {
    auto rows = bound(connection,
                      "SELECT term, leaves, first_seen FROM bm25_staged_runs WHERE doc_id = ?1 AND run = ?2 ORDER BY term",
                      {work.doc_id, run});
    if (!rows) return make_err(std::move(rows).error());
    cursors.push_back(RunCursor{std::move(rows).value(), run, {}, 0, 0});
  }
  struct Merged {
    std::string term;
    std::int64_t leaves = 0;
    std::int64_t first_seen = 0;
  };
  auto merge_part = [&]() -> Result<std::int64_t, std::string> {
    // Each run read from its start: what earlier parts took is gone.
    auto later = [&](std::size_t a, std::size_t b) { return cursors[a].term > cursors[b].term; };
    std::vector<std::size_t> heap;
    for (std::size_t at = 0; at < cursors.size(); ++at) {
      cursors[at].rows.reset();
      auto more = cursors[at].advance();
      if (!more) return make_err(std::move(more).error());
      if (*more) heap.push_back(at);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    std::vector<Merged> part;
    while (!heap.empty() && part.size() < static_cast<std::size_t>(kTermsPerPart)) {
      Merged merged{cursors[heap.front()].term, 0, std::numeric_limits<std::int64_t>::max()};
      while (!heap.empty() && cursors[heap.front()].term == merged.term) {
        std::pop_heap(heap.begin(), heap.end(), later);
        auto& cursor = cursors[heap.back()];
        merged.leaves += cursor.leaves;
        merged.first_seen = std::min(merged.first_seen, cursor.first_seen);
        auto more = cursor.advance();
        if (!more) return make_err(std::move(more).error());
        if (*more) {
          std::push_heap(heap.begin(), heap.end(), later);
        } else {
          heap.pop_back();
        }
      }
      part.push_back(std::move(merged));
    }
    for (auto& cursor : cursors) cursor.rows.reset();
    if (part.empty()) return std::int64_t{0};
    auto put = connection.prepare(
        "INSERT INTO bm25_staged_terms(doc_id, term, leaves, first_seen) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(doc_id, term) DO UPDATE SET leaves = leaves + excluded.leaves, "
        "first_seen = min(first_seen, excluded.first_seen)");
    if (!put) return make_err(put.error().message);
    for (const auto& merged : part) {
      if (auto done = rerun(*put, {work.doc_id, merged.term, merged.leaves, merged.first_seen}); !done) {
        return make_err(std::move(done).error());
      }
    }
    auto take = connection.prepare("DELETE FROM bm25_staged_runs WHERE doc_id = ?1 AND run = ?2 AND term <= ?3");
    if (!take) return make_err(take.error().message);
    for (const auto& cursor : cursors) {
      if (auto done = rerun(*take, {work.doc_id, cursor.run, part.back().term}); !done) {
        return make_err(std::move(done).error());
      }
    }
    return static_cast<std::int64_t>(part.size());
  };
  return in_parts(work, merge_part);
}

// Gives the document's staged terms that the statistics do not know (of
// those without an id yet, unless `all`) the next ids, in the order they
// were first seen, as a whole document's terms take them; the ids go into
// the staged rows in term order, a part per transaction, the counter in the
// work's last transaction. A stop before the commit's first part leaves the
// ids unused: the commit that follows names its terms again.
Status<std::string> name_new_terms(Bm25DocumentWork& work, bool all) {
  auto& connection = work.connection;
  if (auto cleared = connection.exec("DELETE FROM temp.bm25_new_ids"); !cleared) {
    return make_err(cleared.error().message);
  }
  auto& state = work.counters;
  if (auto ranked = run_sql(connection,
                            "INSERT INTO temp.bm25_new_ids(term, id) SELECT term, (?2 + rank - 1) % 4294967296 FROM "
                            "(SELECT s.term, row_number() OVER (ORDER BY s.first_seen, s.term) AS rank "
                            "FROM bm25_staged_terms s WHERE s.doc_id = ?1 AND (?3 OR s.new_id IS NULL) AND NOT EXISTS "
                            "(SELECT 1 FROM bm25_terms t WHERE t.term = s.term AND t.term_id IS NOT NULL)) "
                            "WHERE true ORDER BY term",
                            {work.doc_id, static_cast<std::int64_t>(state.vocab_counter), std::int64_t{all ? 1 : 0}});
      !ranked) {
    return ranked;
  }
  const auto fresh = static_cast<std::uint64_t>(connection.changes());
  if (fresh == 0) return Unit{};
  std::string after;
  auto name_part = [&]() -> Result<std::int64_t, std::string> {
    auto part = bound(connection,
                      "SELECT count(*), max(term) FROM (SELECT term FROM temp.bm25_new_ids WHERE term > ?1 "
                      "ORDER BY term" + kPartLimit + ")",
                      {after});
    if (!part) return make_err(std::move(part).error());
    auto row = part->step();
    if (!row) return make_err(row.error().message);
    const std::int64_t taken = *row ? part->column_int64(0) : 0;
    std::string last = taken > 0 ? part->column_text(1) : std::string();
    part->reset();
    if (taken == 0) return taken;
    if (auto named = run_sql(connection,
                             "UPDATE bm25_staged_terms SET new_id = n.id FROM temp.bm25_new_ids AS n "
                             "WHERE bm25_staged_terms.doc_id = ?1 AND bm25_staged_terms.term = n.term "
                             "AND n.term > ?2 AND n.term <= ?3",
                             {work.doc_id, after, last});
        !named) {
      return make_err(std::move(named).error());
    }
    after = std::move(last);
    return taken;
  };
  if (auto named = in_parts(work, name_part); !named) return named;
  state.vocab_counter = static_cast<std::uint32_t>((state.vocab_counter + fresh) % kIdSpace);
  work.changed = true;
  return Unit{};
}

// Sets aside what the document added, adds and records the staged counts;
// when `continues`, goes on with a commit stopped while it added them
// (those on record are not added again).
Status<std::string> commit_staged_counts(Bm25DocumentWork& work, bool continues) {
  auto& connection = work.connection;
  const auto& doc_id = work.doc_id;
  auto staged = counts_of(connection, "SELECT leaves, token_len FROM bm25_staged_counts WHERE doc_id = ?1",
                          {doc_id});
  if (!staged) return make_err(std::move(staged).error());
  const DocumentCounts counts = staged->value_or(DocumentCounts{});
  // The staged terms move into the record part by part; the record counts
  // no texts until the last part adds them.
  auto add_staged_part = [&]() -> Result<std::int64_t, std::string> {
    auto added = in_order(
        [&] {
          work.changed = true;
          return run_sql(connection,
                         "INSERT INTO bm25_terms(term, term_id, doc_freq) SELECT s.term, s.new_id, s.leaves FROM " +
                             kStagedPart +
                             " AS s WHERE true ON CONFLICT(term) DO UPDATE SET "
                             "term_id = coalesce(bm25_terms.term_id, excluded.term_id), "
                             "doc_freq = coalesce(bm25_terms.doc_freq, 0) + excluded.doc_freq",
                         {doc_id});
        },
        [&] {
          return run_sql(connection,
                         "INSERT INTO bm25_document_terms(doc_id, slot, term, leaves) SELECT ?1, 0, term, leaves FROM " +
                             kStagedPart,
                         {doc_id});
        },
        [&] {
          return run_sql(connection,
                         "DELETE FROM bm25_staged_terms WHERE doc_id = ?1 AND term IN "
                         "(SELECT term FROM " + kStagedPart + ")",
                         {doc_id});
        });
    if (!added) return make_err(std::move(added).error());
    return connection.changes();
  };
  auto begin = [&] {
    if (continues) {
      return in_order(
          [&] {
            return run_sql(connection,
                           "DELETE FROM bm25_staged_terms WHERE doc_id = ?1 AND term IN "
                           "(SELECT term FROM bm25_document_terms WHERE doc_id = ?1 AND slot = 0)",
                           {doc_id});
          },
          // Staged by a version that gave ids as it added the terms.
          [&] { return name_new_terms(work, false); });
    }
    return in_order([&] { return name_new_terms(work, true); },
                    [&] {
                      return run_sql(connection, "UPDATE bm25_staged_counts SET committing = 1 WHERE doc_id = ?1",
                                     {doc_id});
                    },
                    [&] { return drop_slot_in_parts(work, kSetAside); },
                    [&] { return take_slot_out(work, kRecorded, kSetAside, false); },
                    [&] { return mark_uncounted(connection, doc_id, false); },
                    [&] {
                      return run_sql(connection,
                                     "INSERT INTO bm25_document_counts(doc_id, slot, leaves, token_len) "
                                     "VALUES(?1, 0, 0, 0)",
                                     {doc_id});
                    });
  };
  return in_order([&] { return merge_runs(work); }, [&] { return begin(); },
                  [&] { return in_parts(work, add_staged_part); },
                  [&] {
                    add_counts(work, counts);
                    return run_sql(connection,
                                   "UPDATE bm25_document_counts SET leaves = ?2, token_len = ?3 "
                                   "WHERE doc_id = ?1 AND slot = 0",
                                   {doc_id, static_cast<std::int64_t>(counts.leaves),
                                    static_cast<std::int64_t>(counts.token_len)});
                  },
                  [&] { return clear_staged(connection, doc_id); }, [&] { return collect_slot(work, kRecorded); },
                  [&] { return collect_slot(work, kSetAside); });
}

// The document's record, unless it has none and no mark: then `legacy`
// (counted before documents were recorded) becomes its record.
Result<bool, std::string> adopt_legacy(Bm25DocumentWork& work, const std::vector<DocContribution>& legacy) {
  auto recorded = slot_counts(work.connection, work.doc_id, kRecorded);
  if (!recorded) return make_err(std::move(recorded).error());
  if (*recorded) return true;
  if (work.every_recorded) return false;
  auto marked = is_marked_uncounted(work.connection, work.doc_id);
  if (!marked) return make_err(std::move(marked).error());
  if (*marked || legacy.empty()) return false;
  if (auto adopted = record_units(work.connection, work.doc_id, kRecorded, legacy); !adopted) {
    return make_err(std::move(adopted).error());
  }
  return true;
}

// At the start of a write: a document with no record and no mark gets what
// `legacy` says it added (counted before documents were recorded), or the
// mark that it added nothing.
Status<std::string> record_before_a_write(Bm25DocumentWork& work,
                                          const std::function<std::vector<TermSet>()>& legacy) {
  auto recorded = slot_counts(work.connection, work.doc_id, kRecorded);
  if (!recorded) return make_err(std::move(recorded).error());
  auto marked = is_marked_uncounted(work.connection, work.doc_id);
  if (!marked) return make_err(std::move(marked).error());
  if (*recorded || *marked || work.every_recorded) return Unit{};
  const auto units = legacy ? legacy() : std::vector<TermSet>{};
  if (units.empty()) return mark_uncounted(work.connection, work.doc_id, true);
  return record_units(work.connection, work.doc_id, kRecorded, units);
}

void carry_rows(Bm25State& state, const Bm25State& counters, std::vector<TermRow>& rows) {
  state.total_docs = counters.total_docs;
  state.sum_token_len = counters.sum_token_len;
  state.vocab_counter = counters.vocab_counter;
  for (auto& row : rows) {
    if (row.id) {
      state.vocab.insert_or_assign(row.term, *row.id);
    } else {
      state.vocab.erase(row.term);
    }
    if (row.doc_freq) {
      state.doc_freq.insert_or_assign(std::move(row.term), *row.doc_freq);
    } else {
      state.doc_freq.erase(row.term);
    }
  }
}

}  // namespace

// Runs under `store_mutex_`.
Status<RagError> Bm25Store::write_document(std::string_view operation, const std::string& doc_id,
                                           const std::function<Status<std::string>(Bm25DocumentWork&)>& step) const {
  const auto failed = [operation](const std::string& why) {
    return RagError::internal("BM25 " + std::string(operation) + " failed: store transaction failed (" + why + ")");
  };
  // An older single record is moved into rows first.
  auto legacy = statements_->legacy_record();
  if (!legacy) return make_err(failed(legacy.error().message));
  if (*legacy) {
    if (auto migrated = write("migration", Change{{}, [](Bm25State&) {}}); !migrated) {
      return make_err(std::move(migrated).error());
    }
  }
  auto begun = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate);
  if (!begun) return make_err(failed(begun.error().message));
  std::optional<sqlite::Transaction> transaction(std::move(begun).value());
  auto generation = statements_->generation();
  if (!generation) return make_err(failed(generation.error().message));
  Bm25DocumentWork work{statements_->sql, doc_id, {}};
  if (auto counters = read_counters(statements_->sql, work.counters); !counters) {
    return make_err(failed(counters.error()));
  }
  Bm25State before = work.counters;
  auto every_recorded = counter_present(work.connection, kEveryDocumentRecorded);
  if (!every_recorded) return make_err(failed(every_recorded.error()));
  work.every_recorded = *every_recorded;
  work.collect = state_ && *generation == generation_;
  std::int64_t next = *generation;
  bool changed = false;
  // The counters and generation of what the transaction changed, then its commit.
  auto commit = [&]() -> Status<std::string> {
    if (work.changed) {
      changed = true;
      if (auto counters = write_counters(*statements_, before, work.counters, false); !counters) return counters;
      if (auto counted = statements_->counter(kGeneration, static_cast<std::uint64_t>(++next)); !counted) {
        return make_err(counted.error().message);
      }
    }
    if (auto committed = transaction->commit(); !committed) return make_err(committed.error().message);
    return Unit{};
  };
  bool parted = false;
  work.next_part = [&]() -> Status<std::string> {
    if (auto committed = commit(); !committed) return committed;
    // The snapshot is read afresh once the write ends: its rows are past
    // what a write carries.
    parted = true;
    work.overflow = true;
    work.touched = {};
    work.changed = false;
    before = work.counters;
    auto again = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate);
    if (!again) return make_err(again.error().message);
    transaction.emplace(std::move(again).value());
    return Unit{};
  };
  Status<std::string> done = step(work);
  if (done) done = commit();
  if (!done) {
    transaction.reset();
    if (parted) {
      std::lock_guard lock(cache_mutex_);
      state_.reset();
      generation_ = -1;
    }
    return make_err(failed(done.error()));
  }
  if (!changed) return Unit{};

  std::lock_guard lock(cache_mutex_);
  if (!work.collect || work.overflow) {
    // Read afresh when next asked for.
    state_.reset();
    generation_ = -1;
    return Unit{};
  }
  if (state_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the release of the last snapshot
  } else {
    state_ = std::make_shared<Bm25State>(*state_);
  }
  carry_rows(*state_, work.counters, work.touched);
  generation_ = next;
  stamped_ = clock_.now_steady();
  return Unit{};
}

// Runs under `store_mutex_`. The texts and the counts that say how many are
// staged change in one synced transaction, so a crash keeps whole calls.
Status<RagError> Bm25Store::stage_locked(const std::string& doc_id, const std::vector<TermSet>& texts) const {
  const auto failed = [](const std::string& why) {
    return RagError::internal("BM25 staging failed: store transaction failed (" + why + ")");
  };
  auto transaction = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate);
  if (!transaction) return make_err(failed(transaction.error().message));
  auto seen_row = bound(statements_->sql, "SELECT seen FROM bm25_staged_counts WHERE doc_id = ?1", {doc_id});
  if (!seen_row) return make_err(failed(seen_row.error()));
  auto row = seen_row->step();
  if (!row) return make_err(failed(row.error().message));
  std::int64_t seen = *row ? seen_row->column_int64(0) : 0;
  seen_row->reset();
  // The texts' terms first, each with its texts and its first place among
  // the document's terms (new terms take ids in that order).
  struct Staged {
    std::int64_t leaves = 0;
    std::int64_t first_seen = 0;
  };
  // Sorted: the call's run is written in its own order.
  const std::int64_t run = seen;
  std::map<std::string_view, Staged> terms;
  std::int64_t length = 0;
  for (const auto& text : texts) {
    length += static_cast<std::int64_t>(text.token_len);
    std::unordered_set<std::string_view> counted;
    for (const auto& term : text.terms) {
      if (!counted.insert(term).second) continue;
      auto [entry, fresh] = terms.try_emplace(term, Staged{0, seen});
      ++entry->second.leaves;
      ++seen;
    }
  }
  auto put = statements_->sql.prepare(
      "INSERT INTO bm25_staged_runs(doc_id, run, term, leaves, first_seen) VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!put) return make_err(failed(put.error().message));
  for (const auto& [term, staged] : terms) {
    if (auto done = rerun(*put, {doc_id, run, term, staged.leaves, staged.first_seen}); !done) {
      return make_err(failed(done.error()));
    }
  }
  const auto cut = staging_cuts_.find(doc_id);
  if (auto counted = run_sql(statements_->sql,
                             "INSERT INTO bm25_staged_counts(doc_id, leaves, token_len, seen, cut) "
                             "VALUES(?1, ?2, ?3, ?4, ?5) "
                             "ON CONFLICT(doc_id) DO UPDATE SET leaves = leaves + excluded.leaves, "
                             "token_len = token_len + excluded.token_len, seen = excluded.seen",
                             {doc_id, static_cast<std::int64_t>(texts.size()), length, seen,
                              cut == staging_cuts_.end() ? std::string() : cut->second});
      !counted) {
    return make_err(failed(counted.error()));
  }
  if (auto committed = transaction->commit(); !committed) return make_err(failed(committed.error().message));
  return Unit{};
}

Status<RagError> Bm25Store::remove_document_once(const std::string& doc_id,
                                                 const std::vector<TermSet>& fallback) const {
  std::lock_guard lock(store_mutex_);
  if (doc_id.empty()) {
    Change change{{}, [&](Bm25State& state) { state.remove_document(doc_id, fallback); }};
    for (const auto& unit : fallback) change.units.push_back(&unit);
    if (auto removed = write("remove-once", std::move(change)); !removed) return make_err(std::move(removed).error());
    return Unit{};
  }
  if (auto forgotten = forget_cut_locked(doc_id); !forgotten.ok()) return forgotten;
  auto removed = write_document("remove-once", doc_id, [&](Bm25DocumentWork& work) -> Status<std::string> {
    // What an interrupted write staged for it goes with it.
    if (auto cleared = clear_staged(work.connection, doc_id); !cleared) return cleared;
    auto marked = is_marked_uncounted(work.connection, doc_id);
    if (!marked) return make_err(std::move(marked).error());
    if (*marked) return Unit{};
    auto recorded = adopt_legacy(work, fallback);
    if (!recorded) return make_err(std::move(recorded).error());
    return in_order([&] { return take_slot_out(work, kRecorded, std::nullopt, true); },
                    [&] { return drop_slot_in_parts(work, kSetAside); },
                    [&] { return mark_uncounted(work.connection, doc_id, true); });
  });
  return removed;
}

Result<Bm25Snapshot, RagError> Bm25Store::replace_document(const std::string& doc_id, std::vector<TermSet> fresh,
                                                           const std::vector<TermSet>& old) const {
  std::lock_guard lock(store_mutex_);
  if (doc_id.empty()) {
    Change change{{}, [&](Bm25State& state) { state.upsert_document(doc_id, fresh, old); }};
    for (const auto& unit : fresh) change.units.push_back(&unit);
    return write("replace", std::move(change));
  }
  const auto failed = [](const std::string& why) {
    return RagError::internal("BM25 replace failed: store transaction failed (" + why + ")");
  };
  if (auto cleared = clear_staged(statements_->sql, doc_id); !cleared) return make_err(failed(cleared.error()));
  if (auto staged = stage_locked(doc_id, fresh); !staged) return make_err(std::move(staged).error());
  fresh = {};
  auto replaced = write_document("replace", doc_id, [&](Bm25DocumentWork& work) -> Status<std::string> {
    if (auto recorded = adopt_legacy(work, old); !recorded) return make_err(std::move(recorded).error());
    if (auto committed = commit_staged_counts(work, false); !committed) return committed;
    return drop_slot_in_parts(work, kSetAside);
  });
  if (!replaced) {
    (void)clear_staged(statements_->sql, doc_id);
    return make_err(std::move(replaced).error());
  }
  return refresh_locked();
}

Status<RagError> Bm25Store::begin_document(const std::string& doc_id,
                                           const std::function<std::vector<TermSet>()>& legacy) const {
  std::lock_guard lock(store_mutex_);
  unchanged_commits_.erase(doc_id);
  staging_cuts_.erase(doc_id);
  return write_document("begin", doc_id, [&](Bm25DocumentWork& work) -> Status<std::string> {
    if (auto cleared = clear_staged(work.connection, doc_id); !cleared) return cleared;
    return record_before_a_write(work, legacy);
  });
}

Status<RagError> Bm25Store::stage_texts(const std::string& doc_id, const std::vector<TermSet>& texts) const {
  std::lock_guard lock(store_mutex_);
  return stage_locked(doc_id, texts);
}

Result<std::uint64_t, RagError> Bm25Store::begin_cut_document(const std::string& doc_id,
                                                              const std::function<std::vector<TermSet>()>& legacy,
                                                              const std::string& cut, bool keep_staged) const {
  std::lock_guard lock(store_mutex_);
  unchanged_commits_.erase(doc_id);
  std::uint64_t kept = 0;
  auto begun = write_document("begin", doc_id, [&](Bm25DocumentWork& work) -> Status<std::string> {
    auto staged = bound(work.connection, "SELECT leaves, cut FROM bm25_staged_counts WHERE doc_id = ?1", {doc_id});
    if (!staged) return make_err(std::move(staged).error());
    auto row = staged->step();
    if (!row) return make_err(row.error().message);
    const bool same_cut = *row && staged->column_text(1) == cut;
    if (keep_staged && same_cut) kept = static_cast<std::uint64_t>(staged->column_int64(0));
    staged->reset();
    if (kept == 0) {
      if (auto cleared = clear_staged(work.connection, doc_id); !cleared) return cleared;
    }
    return record_before_a_write(work, legacy);
  });
  if (!begun.ok()) return make_err(std::move(begun).error());
  staging_cuts_.insert_or_assign(doc_id, cut);
  return kept;
}

namespace {

// The one count `sql` answers with the document's id as its parameter.
Result<std::int64_t, std::string> count_of_document(CachedConnection& connection, std::string_view sql,
                                                    const std::string& doc_id) {
  auto statement = bound(connection, sql, {doc_id});
  if (!statement) return make_err(std::move(statement).error());
  auto row = statement->step();
  if (!row) return make_err(row.error().message);
  return *row ? statement->column_int64(0) : 0;
}

// Every term the document (?1) has staged and its texts, whether folded in
// or still in the runs: the checks below read it once, writing nothing.
const std::string kAllStaged =
    "(SELECT term, sum(leaves) AS leaves FROM (SELECT term, leaves FROM bm25_staged_terms WHERE doc_id = ?1 "
    "UNION ALL SELECT term, leaves FROM bm25_staged_runs WHERE doc_id = ?1) GROUP BY term)";

// Whether the staged counts are the very ones the document has on record
// (a resumed write of what an interrupted one committed), read without
// writing anything.
Result<bool, std::string> staged_as_recorded(CachedConnection& connection, const std::string& doc_id) {
  auto recorded = slot_counts(connection, doc_id, kRecorded);
  if (!recorded) return make_err(std::move(recorded).error());
  auto staged = counts_of(connection, "SELECT leaves, token_len FROM bm25_staged_counts WHERE doc_id = ?1",
                          {doc_id});
  if (!staged) return make_err(std::move(staged).error());
  if (!*recorded || !*staged || (*recorded)->leaves != (*staged)->leaves ||
      (*recorded)->token_len != (*staged)->token_len) {
    return false;
  }
  auto marked = is_marked_uncounted(connection, doc_id);
  if (!marked) return make_err(std::move(marked).error());
  if (*marked) return false;
  auto count = [&](std::string_view sql) { return count_of_document(connection, sql, doc_id); };
  auto staged_terms = count("SELECT count(*) FROM " + kAllStaged);
  if (!staged_terms) return make_err(std::move(staged_terms).error());
  auto recorded_terms = count("SELECT count(*) FROM bm25_document_terms WHERE doc_id = ?1 AND slot = 0");
  if (!recorded_terms) return make_err(std::move(recorded_terms).error());
  if (*staged_terms != *recorded_terms) return false;
  auto differing = count(
      "SELECT count(*) FROM " + kAllStaged +
      " AS s LEFT JOIN bm25_document_terms d ON d.doc_id = ?1 AND d.slot = 0 AND d.term = s.term "
      "WHERE d.leaves IS NULL OR d.leaves <> s.leaves");
  if (!differing) return make_err(std::move(differing).error());
  return *differing == 0;
}

// Whether the record is one a commit of these very staged counts began and
// did not finish: it counts no texts yet, and every term it holds is staged
// with the same texts.
Result<bool, std::string> staged_continue_record(CachedConnection& connection, const std::string& doc_id) {
  auto recorded = slot_counts(connection, doc_id, kRecorded);
  if (!recorded) return make_err(std::move(recorded).error());
  if (!*recorded || (*recorded)->leaves != 0 || (*recorded)->token_len != 0) return false;
  auto marked = is_marked_uncounted(connection, doc_id);
  if (!marked) return make_err(std::move(marked).error());
  if (*marked) return false;
  auto count = [&](std::string_view sql) { return count_of_document(connection, sql, doc_id); };
  auto recorded_terms = count("SELECT count(*) FROM bm25_document_terms WHERE doc_id = ?1 AND slot = 0");
  if (!recorded_terms) return make_err(std::move(recorded_terms).error());
  if (*recorded_terms == 0) return false;
  auto differing = count(
      "SELECT count(*) FROM bm25_document_terms d LEFT JOIN " + kAllStaged +
      " AS s ON s.term = d.term WHERE d.doc_id = ?1 AND d.slot = 0 AND (s.leaves IS NULL OR s.leaves <> d.leaves)");
  if (!differing) return make_err(std::move(differing).error());
  return *differing == 0;
}

}  // namespace

Status<RagError> Bm25Store::commit_staged(const std::string& doc_id) const {
  std::lock_guard lock(store_mutex_);
  unchanged_commits_.erase(doc_id);
  // Committing counts equal to the record would set the whole record aside
  // and add it back, a few rows per term of the document: a resumed import
  // would rewrite all of a long document's statistics at every start. A
  // commit of the same counts stopped part way goes on where it stopped.
  bool continues = false;
  {
    auto transaction = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Deferred);
    if (!transaction) return make_err(RagError::internal("BM25 replace failed: " + transaction.error().message));
    // A commit of these very staged rows began before a stop: the terms it
    // moved into the record left the staging in the same part.
    auto begun = count_of_document(statements_->sql,
                                   "SELECT committing FROM bm25_staged_counts WHERE doc_id = ?1", doc_id);
    if (!begun) return make_err(RagError::internal("BM25 replace failed: " + begun.error()));
    if (*begun != 0) {
      transaction->rollback();
      return write_document("replace", doc_id, [](Bm25DocumentWork& work) { return commit_staged_counts(work, true); });
    }
    auto same = staged_as_recorded(statements_->sql, doc_id);
    if (!same) return make_err(RagError::internal("BM25 replace failed: " + same.error()));
    auto unfinished = *same ? Result<bool, std::string>(false) : staged_continue_record(statements_->sql, doc_id);
    if (!unfinished) return make_err(RagError::internal("BM25 replace failed: " + unfinished.error()));
    transaction->rollback();
    continues = *unfinished;
    if (*same) {
      if (auto cleared = clear_staged(statements_->sql, doc_id); !cleared) {
        return make_err(RagError::internal("BM25 replace failed: " + cleared.error()));
      }
      unchanged_commits_.insert(doc_id);
      return Unit{};
    }
  }
  return write_document("replace", doc_id,
                        [continues](Bm25DocumentWork& work) { return commit_staged_counts(work, continues); });
}

Status<RagError> Bm25Store::undo_commit(const std::string& doc_id) const {
  std::lock_guard lock(store_mutex_);
  // A commit that found its counts on record changed nothing to undo.
  staging_cuts_.erase(doc_id);
  if (auto forgotten = forget_cut_locked(doc_id); !forgotten.ok()) return forgotten;
  if (unchanged_commits_.erase(doc_id) > 0) return Unit{};
  return write_document("undo", doc_id, [&](Bm25DocumentWork& work) -> Status<std::string> {
    auto& connection = work.connection;
    if (auto taken = take_slot_out(work, kRecorded, std::nullopt, true); !taken) return taken;
    auto aside = slot_counts(connection, doc_id, kSetAside);
    if (!aside) return make_err(std::move(aside).error());
    if (!*aside) return mark_uncounted(connection, doc_id, true);
    const DocumentCounts counts = **aside;
    // Put back part by part; the record counts no texts until the last part.
    auto restore_part = [&]() -> Result<std::int64_t, std::string> {
      auto added = in_order([&] { return add_terms(work, slot_part(kSetAside) + " AS s", "s.term", DocumentCounts{}); },
                            [&] { return collect_slot(work, kSetAside, true); });
      if (!added) return make_err(std::move(added).error());
      return take_part(work, kSetAside, kRecorded);
    };
    return in_order(
        [&] {
          return run_sql(connection,
                         "INSERT INTO bm25_document_counts(doc_id, slot, leaves, token_len) VALUES(?1, 0, 0, 0)",
                         {doc_id});
        },
        [&] { return in_parts(work, restore_part); },
        [&] {
          add_counts(work, counts);
          return run_sql(connection,
                         "UPDATE bm25_document_counts SET leaves = ?2, token_len = ?3 WHERE doc_id = ?1 AND slot = 0",
                         {doc_id, static_cast<std::int64_t>(counts.leaves), static_cast<std::int64_t>(counts.token_len)});
        },
        [&] { return move_counts(work, kSetAside, std::nullopt); });
  });
}

Status<RagError> Bm25Store::finish_document(const std::string& doc_id) const {
  std::lock_guard lock(store_mutex_);
  unchanged_commits_.erase(doc_id);
  staging_cuts_.erase(doc_id);
  if (auto forgotten = forget_cut_locked(doc_id); !forgotten.ok()) return forgotten;
  return write_document("finish", doc_id, [&](Bm25DocumentWork& work) { return drop_slot_in_parts(work, kSetAside); });
}

Result<Bm25Snapshot, RagError> Bm25Store::load_terms(const std::vector<std::string>& terms) const {
  std::lock_guard lock(store_mutex_);
  const auto failed = [](const std::string& why) { return RagError::internal("BM25 read failed: " + why); };
  auto legacy = statements_->legacy_record();
  if (!legacy) return make_err(failed(legacy.error().message));
  if (*legacy) {
    if (auto migrated = refresh_locked(); !migrated) return make_err(std::move(migrated).error());
  }
  auto transaction = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Deferred);
  if (!transaction) return make_err(failed(transaction.error().message));
  auto state = std::make_shared<Bm25State>();
  if (auto counters = read_counters(statements_->sql, *state); !counters) {
    return make_err(unreadable_record(counters.error()));
  }
  auto lookup_term = statements_->sql.prepare("SELECT term_id, doc_freq FROM bm25_terms WHERE term = ?1");
  if (!lookup_term) return make_err(failed(lookup_term.error().message));
  for (const auto& term : terms) {
    if (state->vocab.contains(term) || state->doc_freq.contains(term)) continue;
    lookup_term->reset();
    if (auto bound_term = lookup_term->bind_text(1, term); !bound_term) return make_err(failed(bound_term.error().message));
    auto row = lookup_term->step();
    if (!row) return make_err(failed(row.error().message));
    if (!*row) continue;
    if (lookup_term->column_type(0) != sqlite::ColumnType::Null) {
      state->vocab.emplace(term, static_cast<std::uint32_t>(lookup_term->column_int64(0)));
    }
    if (lookup_term->column_type(1) != sqlite::ColumnType::Null) {
      state->doc_freq.emplace(term, static_cast<std::uint64_t>(std::max<std::int64_t>(lookup_term->column_int64(1), 0)));
    }
  }
  lookup_term->reset();
  return Bm25Snapshot(std::move(state));
}

Result<std::optional<std::uint64_t>, RagError> Bm25StatisticsStore::recorded_texts(const std::string&) const {
  return std::optional<std::uint64_t>{};
}

Result<std::uint64_t, RagError> Bm25StatisticsStore::begin_cut_document(
    const std::string& doc_id, const std::function<std::vector<TermSet>()>& legacy, const std::string&, bool) const {
  if (auto begun = begin_document(doc_id, legacy); !begun.ok()) return make_err(std::move(begun).error());
  return std::uint64_t{0};
}

Status<RagError> Bm25StatisticsStore::note_cut(const std::string&, const std::string&) const { return Unit{}; }

Result<std::optional<std::string>, RagError> Bm25StatisticsStore::noted_cut(const std::string&) const {
  return std::optional<std::string>{};
}

Status<RagError> Bm25StatisticsStore::forget_cut(const std::string&) const { return Unit{}; }

Status<RagError> Bm25Store::note_cut(const std::string& doc_id, const std::string& note) const {
  std::lock_guard lock(store_mutex_);
  if (auto noted = run_sql(statements_->sql,
                           "INSERT INTO bm25_cut_notes(doc_id, note) VALUES(?1, ?2) "
                           "ON CONFLICT(doc_id) DO UPDATE SET note = excluded.note",
                           {doc_id, note});
      !noted) {
    return make_err(RagError::internal("BM25 write failed: " + noted.error()));
  }
  return Unit{};
}

Result<std::optional<std::string>, RagError> Bm25Store::noted_cut(const std::string& doc_id) const {
  std::lock_guard lock(store_mutex_);
  auto statement = bound(statements_->sql, "SELECT note FROM bm25_cut_notes WHERE doc_id = ?1", {doc_id});
  if (!statement) return make_err(RagError::internal("BM25 read failed: " + statement.error()));
  auto row = statement->step();
  if (!row) return make_err(RagError::internal("BM25 read failed: " + row.error().message));
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(statement->column_text(0));
}

Status<RagError> Bm25Store::forget_cut(const std::string& doc_id) const {
  std::lock_guard lock(store_mutex_);
  return forget_cut_locked(doc_id);
}

Status<RagError> Bm25Store::forget_cut_locked(const std::string& doc_id) const {
  if (auto dropped = run_sql(statements_->sql, "DELETE FROM bm25_cut_notes WHERE doc_id = ?1", {doc_id}); !dropped) {
    return make_err(RagError::internal("BM25 write failed: " + dropped.error()));
  }
  return Unit{};
}

Result<std::optional<std::uint64_t>, RagError> Bm25Store::recorded_texts(const std::string& doc_id) const {
  std::lock_guard lock(store_mutex_);
  auto counts = slot_counts(statements_->sql, doc_id, kRecorded);
  if (!counts) return make_err(RagError::internal("BM25 read failed: " + counts.error()));
  if (!*counts) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>((*counts)->leaves);
}

Result<Bm25DocumentRecord, RagError> Bm25Store::document_record(const std::string& doc_id) const {
  std::lock_guard lock(store_mutex_);
  const auto failed = [](const std::string& why) { return RagError::internal("BM25 read failed: " + why); };
  auto transaction = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Deferred);
  if (!transaction) return make_err(failed(transaction.error().message));
  Bm25DocumentRecord record;
  auto marked = is_marked_uncounted(statements_->sql, doc_id);
  if (!marked) return make_err(failed(marked.error()));
  record.uncounted = *marked;
  auto counts = slot_counts(statements_->sql, doc_id, kRecorded);
  if (!counts) return make_err(failed(counts.error()));
  if (!*counts) return record;
  record.recorded = true;
  record.leaves = (*counts)->leaves;
  record.token_len = (*counts)->token_len;
  auto terms =
      bound(statements_->sql, "SELECT term, leaves FROM bm25_document_terms WHERE doc_id = ?1 AND slot = 0", {doc_id});
  if (!terms) return make_err(failed(terms.error()));
  for (;;) {
    auto row = terms->step();
    if (!row) return make_err(failed(row.error().message));
    if (!*row) return record;
    record.terms.emplace(terms->column_text(0), static_cast<std::uint64_t>(terms->column_int64(1)));
  }
}

}  // namespace ombrix::knowledge
