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

#include "knowledge/index/bm25_document_work.h"
#include "knowledge/index/bm25_rows.h"
#include "knowledge/index/bm25_sql.h"
#include "knowledge/index/bm25_statements.h"
#include "storage/statement_cache.h"

namespace ombrix::knowledge {

using namespace bm25;

// One update of the terms and counters alone: the units whose terms it may
// touch and the update itself. `apply` must read and write nothing of the
// state but these.
struct Bm25Store::Change {
  std::vector<const TermSet*> units;
  std::function<void(Bm25State&)> apply;
};

namespace {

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
