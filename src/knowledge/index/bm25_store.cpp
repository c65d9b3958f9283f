#include "knowledge/index/bm25_store.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace ombrix::knowledge {
namespace {

constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS bm25_terms("
    "  term TEXT PRIMARY KEY NOT NULL, term_id INTEGER, doc_freq INTEGER) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS bm25_counters(name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS bm25_documents("
    "  doc_id TEXT PRIMARY KEY NOT NULL, removed INTEGER NOT NULL, units TEXT) WITHOUT ROWID;";

constexpr std::string_view kTotalDocs = "total_docs";
constexpr std::string_view kSumTokenLen = "sum_token_len";
constexpr std::string_view kVocabCounter = "vocab_counter";
constexpr std::string_view kGeneration = "generation";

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

// One update: the units whose terms it may touch, the document whose row it
// may touch (its recorded units are touched too), and the update itself.
// `apply` must read and write nothing of the state but these.
struct Bm25Store::Change {
  std::vector<const TermSet*> units;
  std::optional<std::string> doc_id;
  std::function<void(Bm25State&)> apply;
};

struct Bm25StoreStatements {
  sqlite::Statement read_generation;
  sqlite::Statement read_legacy;
  sqlite::Statement put_term;
  sqlite::Statement put_counter;
  sqlite::Statement put_document;
  sqlite::Statement drop_document;

  static Result<std::unique_ptr<Bm25StoreStatements>, sqlite::Error> prepare(sqlite::Connection& connection) {
    const char* sql[] = {
        "SELECT value FROM bm25_counters WHERE name = 'generation'",
        "SELECT value FROM kv WHERE key = 'bm25_state'",
        "INSERT OR REPLACE INTO bm25_terms(term, term_id, doc_freq) VALUES(?1, ?2, ?3)",
        "INSERT OR REPLACE INTO bm25_counters(name, value) VALUES(?1, ?2)",
        "INSERT OR REPLACE INTO bm25_documents(doc_id, removed, units) VALUES(?1, ?2, ?3)",
        "DELETE FROM bm25_documents WHERE doc_id = ?1",
    };
    std::vector<sqlite::Statement> prepared;
    for (const char* text : sql) {
      auto statement = connection.prepare(text);
      if (!statement) return make_err(std::move(statement).error());
      prepared.push_back(std::move(statement).value());
    }
    return std::unique_ptr<Bm25StoreStatements>(new Bm25StoreStatements{std::move(prepared[0]), std::move(prepared[1]),
                                                      std::move(prepared[2]), std::move(prepared[3]),
                                                      std::move(prepared[4]), std::move(prepared[5])});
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

  Status<sqlite::Error> document(const std::string& doc_id, bool removed, const std::vector<DocContribution>* units) {
    if (!removed && !units) {
      StatementUse use(drop_document);
      if (auto bound = use->bind_text(1, doc_id); !bound) return bound;
      return use->run();
    }
    StatementUse use(put_document);
    if (auto bound = use->bind_text(1, doc_id); !bound) return bound;
    if (auto bound = use->bind_int64(2, removed ? 1 : 0); !bound) return bound;
    if (units) {
      if (auto bound = use->bind_text(3, encode_doc_contributions(*units)); !bound) return bound;
    } else if (auto bound = use->bind_null(3); !bound) {
      return bound;
    }
    return use->run();
  }
};

namespace {

using Statements = Bm25StoreStatements;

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
Status<std::string> write_all_rows(sqlite::Connection& connection, Statements& statements, const Bm25State& state) {
  if (auto cleared = connection.exec("DELETE FROM bm25_terms; DELETE FROM bm25_documents; DELETE FROM bm25_counters;");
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
  std::set<std::string_view> documents(state.removed_doc_ids.begin(), state.removed_doc_ids.end());
  for (const auto& [doc_id, units] : state.doc_contributions) documents.insert(doc_id);
  for (const auto doc_id : documents) {
    const std::string key(doc_id);
    const auto units = state.doc_contributions.find(key);
    if (auto put = statements.document(key, state.removed_doc_ids.contains(key),
                                       units == state.doc_contributions.end() ? nullptr : &units->second);
        !put) {
      return make_err(put.error().message);
    }
  }
  return Unit{};
}

Result<std::uint64_t, std::string> non_negative(std::int64_t value, std::string_view what) {
  if (value < 0) return make_err(std::string(what) + " is negative");
  return static_cast<std::uint64_t>(value);
}

Status<std::string> read_counters(sqlite::Connection& connection, Bm25State& state) {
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

Status<std::string> read_terms(sqlite::Connection& connection, Bm25State& state) {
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

Status<std::string> read_documents(sqlite::Connection& connection, Bm25State& state) {
  auto statement = connection.prepare("SELECT doc_id, removed, units FROM bm25_documents");
  if (!statement) return make_err(statement.error().message);
  for (;;) {
    auto row = statement->step();
    if (!row) return make_err(row.error().message);
    if (!*row) return Unit{};
    auto doc_id = statement->column_text(0);
    if (statement->column_int64(1) != 0) state.removed_doc_ids.insert(state.removed_doc_ids.end(), doc_id);
    if (statement->column_type(2) == sqlite::ColumnType::Null) continue;
    auto units = decode_doc_contributions(statement->column_text(2));
    if (!units) return make_err("units of " + doc_id + ": " + units.error().message);
    state.doc_contributions.emplace_hint(state.doc_contributions.end(), std::move(doc_id), std::move(units).value());
  }
}

Result<std::shared_ptr<Bm25State>, std::string> read_all_rows(sqlite::Connection& connection) {
  auto state = std::make_shared<Bm25State>();
  for (auto* read : {&read_counters, &read_terms, &read_documents}) {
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

// The part of `state` a change may read or write: the counters, the entries
// of `terms` and the rows of `doc_id`.
Bm25State excerpt(Bm25State& state, const Terms& terms, const std::optional<std::string>& doc_id, Slots& slots) {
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
  if (doc_id) {
    if (state.removed_doc_ids.contains(*doc_id)) part.removed_doc_ids.insert(*doc_id);
    if (auto units = lookup(state.doc_contributions, *doc_id)) part.doc_contributions.emplace(*doc_id, std::move(*units));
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
                                       const Terms& terms, const std::optional<std::string>& doc_id) {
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
  if (!doc_id) return Unit{};
  const bool removed = after.removed_doc_ids.contains(*doc_id);
  // Found in place, not copied: a long document's units are as large as
  // its terms.
  const auto units = after.doc_contributions.find(*doc_id);
  const auto old_units = before.doc_contributions.find(*doc_id);
  const bool has_units = units != after.doc_contributions.end();
  const bool had_units = old_units != before.doc_contributions.end();
  if (removed == before.removed_doc_ids.contains(*doc_id) && has_units == had_units &&
      (!has_units || units->second == old_units->second)) {
    return Unit{};
  }
  if (auto put = statements.document(*doc_id, removed, has_units ? &units->second : nullptr); !put) {
    return make_err(put.error().message);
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
void merge(Bm25State& state, Bm25State&& part, const Terms& terms, const Slots* slots,
           const std::optional<std::string>& doc_id) {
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
  if (!doc_id) return;
  if (part.removed_doc_ids.contains(*doc_id)) {
    state.removed_doc_ids.insert(*doc_id);
  } else {
    state.removed_doc_ids.erase(*doc_id);
  }
  auto units = part.doc_contributions.find(*doc_id);
  if (units == part.doc_contributions.end()) {
    state.doc_contributions.erase(*doc_id);
  } else {
    state.doc_contributions[*doc_id] = std::move(units->second);
  }
}

}  // namespace

Bm25Store::Bm25Store(sqlite::Connection connection, std::chrono::seconds lifetime, const Clock& clock)
    : connection_(std::move(connection)), lifetime_(lifetime), clock_(clock) {}

Bm25Store::~Bm25Store() = default;

Result<std::unique_ptr<Bm25Store>, RagError> Bm25Store::open(const std::filesystem::path& path,
                                                             std::chrono::seconds cache_lifetime,
                                                             const Clock& clock) {
  const auto failed = [](const sqlite::Error& error) {
    return RagError::internal("opening the BM25 store failed: " + error.message);
  };
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate);
  if (!connection) return make_err(failed(connection.error()));
  if (auto schema = connection->exec(kSchema); !schema) return make_err(failed(schema.error()));
  auto store = std::unique_ptr<Bm25Store>(new Bm25Store(std::move(connection).value(), cache_lifetime, clock));
  auto statements = Bm25StoreStatements::prepare(store->connection_);
  if (!statements) return make_err(failed(statements.error()));
  store->statements_ = std::move(statements).value();
  // Reads the statistics (moving an older record into rows) before the first
  // caller needs them. A record that does not decode stays as it is and is
  // reported by every later read and write. The first read still asks the
  // file whether anything changed since.
  (void)store->load_state();
  store->stamped_.reset();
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
    return write("migration", Change{{}, std::nullopt, [](Bm25State&) {}});
  }
  if (state_ && *generation == generation_) return publish(nullptr, generation_);
  auto state = read_all_rows(connection_);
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
    if (auto written = write_all_rows(connection_, *statements_, *reloaded); !written) {
      return make_err(failed(written.error()));
    }
    if (auto dropped = connection_.exec("DELETE FROM kv WHERE key = 'bm25_state'"); !dropped) {
      return make_err(failed(dropped.error().message));
    }
  } else if (!state_ || *generation != generation_) {
    auto rows = read_all_rows(connection_);
    if (!rows) return make_err(failed(unreadable_record(rows.error()).message));
    reloaded = std::move(rows).value();
  }
  Bm25State& current = reloaded ? *reloaded : *state_;

  // Distinct terms gathered as views first: a long document repeats each
  // of its terms in many units.
  std::unordered_set<std::string_view> distinct;
  for (const auto* unit : change.units) distinct.insert(unit->terms.begin(), unit->terms.end());
  if (change.doc_id) {
    if (const auto recorded = current.doc_contributions.find(*change.doc_id); recorded != current.doc_contributions.end()) {
      for (const auto& unit : recorded->second) distinct.insert(unit.terms.begin(), unit.terms.end());
    }
  }
  Terms terms(distinct.begin(), distinct.end());
  distinct = {};
  std::sort(terms.begin(), terms.end());
  Slots slots;
  const Bm25State before = excerpt(current, terms, change.doc_id, slots);
  Bm25State after = before;
  change.apply(after);
  if (auto written = write_changed_rows(*statements_, before, after, terms, change.doc_id); !written) {
    return make_err(failed(written.error()));
  }
  const std::int64_t next = *generation + 1;
  if (auto counted = statements_->counter(kGeneration, static_cast<std::uint64_t>(next)); !counted) {
    return make_err(failed(counted.error().message));
  }
  if (auto committed = transaction->commit(); !committed) return make_err(failed(committed.error().message));

  if (reloaded) {
    merge(*reloaded, std::move(after), terms, &slots, change.doc_id);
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
  merge(*state_, std::move(after), terms, in_place, change.doc_id);
  generation_ = next;
  stamped_ = clock_.now_steady();
  return Bm25Snapshot(state_);
}

Result<Bm25Snapshot, RagError> Bm25Store::add_document(const TermSet& terms) const {
  std::lock_guard lock(store_mutex_);
  return write("add", Change{{&terms}, std::nullopt, [&](Bm25State& state) { state.add_contribution(terms); }});
}

Result<Bm25Snapshot, RagError> Bm25Store::remove_document(const TermSet& terms) const {
  std::lock_guard lock(store_mutex_);
  return write("remove", Change{{&terms}, std::nullopt, [&](Bm25State& state) { state.remove_contribution(terms); }});
}

Result<Bm25Snapshot, RagError> Bm25Store::remove_document_once(const std::string& doc_id,
                                                               const std::vector<TermSet>& fallback) const {
  Change change{{}, doc_id, [&](Bm25State& state) { state.remove_document(doc_id, fallback); }};
  for (const auto& unit : fallback) change.units.push_back(&unit);
  std::lock_guard lock(store_mutex_);
  return write("remove-once", std::move(change));
}

Result<Bm25Snapshot, RagError> Bm25Store::replace_document(const std::string& doc_id, std::vector<TermSet> fresh,
                                                           const std::vector<TermSet>& old) const {
  // The units' terms are gathered before the update moves them away.
  Change change{{}, doc_id, [&](Bm25State& state) { state.upsert_document(doc_id, std::move(fresh), old); }};
  for (const auto* list : {static_cast<const std::vector<TermSet>*>(&fresh), &old}) {
    for (const auto& unit : *list) change.units.push_back(&unit);
  }
  std::lock_guard lock(store_mutex_);
  return write("replace", std::move(change));
}

}  // namespace ombrix::knowledge
