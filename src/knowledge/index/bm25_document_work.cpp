#include "knowledge/index/bm25_document_work.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace ombrix::knowledge::bm25 {

constexpr std::uint64_t kIdSpace = std::uint64_t{1} << 32;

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
Status<std::string> collect_slot(Bm25DocumentWork& work, std::int64_t slot, bool part) {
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
                                          const std::function<std::vector<DocContribution>()>& legacy) {
  auto recorded = slot_counts(work.connection, work.doc_id, kRecorded);
  if (!recorded) return make_err(std::move(recorded).error());
  auto marked = is_marked_uncounted(work.connection, work.doc_id);
  if (!marked) return make_err(std::move(marked).error());
  if (*recorded || *marked || work.every_recorded) return Unit{};
  const auto units = legacy ? legacy() : std::vector<DocContribution>{};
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

}  // namespace ombrix::knowledge::bm25
