/*
 * Turns rows of the statistics file into counts, marks and a Bm25State, and back again. Small
 * lookups bind one query, take at most its first row and treat a missing row as an answer rather
 * than an error. Whole-state work goes two ways: write_all_rows empties the tables and refills
 * them through write_counters, mark_uncounted and record_units, while read_all_rows fills a fresh
 * state through read_counters and read_terms. Nothing here begins or commits a transaction, so a
 * failure halfway leaves earlier changes for the caller to roll back.
 */
#include "knowledge/index/bm25_rows.h"

#include <limits>
#include <map>
#include <set>

namespace ombrix::knowledge::bm25 {

RagError unreadable_record(const std::string& why) {
  return RagError::internal("BM25 statistics record is unreadable: " + why);
}

// The query must select the text count first and the length second, since columns are read by
// position. No row gives an empty optional, which differs from a row holding 0 and 0: the first
// means nothing is on record, the second a record of nothing. A negative value in either column is
// an error.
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
  // The column is read only when there is a row. A row with removed = 0 gives false, the same as
  // no row.
  return *row && statement->column_int64(0) != 0;
}

// Presence alone counts, so a counter stored as 0 is still present. This is what lets a counter
// row serve as a flag.
Result<bool, std::string> counter_present(CachedConnection& connection, std::string_view name) {
  auto statement = bound(connection, "SELECT 1 FROM bm25_counters WHERE name = ?1", {name});
  if (!statement) return make_err(std::move(statement).error());
  auto row = statement->step();
  if (!row) return make_err(row.error().message);
  return *row;
}

// Dropping the mark deletes the whole row, and setting it replaces the row with units NULL. Either
// way an older unit list still in that row is lost, so it has to be moved into counts first.
Status<std::string> mark_uncounted(CachedConnection& connection, const std::string& doc_id, bool marked) {
  if (!marked) return run_sql(connection, "DELETE FROM bm25_documents WHERE doc_id = ?1", {doc_id});
  return run_sql(connection, "INSERT OR REPLACE INTO bm25_documents(doc_id, removed, units) VALUES(?1, 1, NULL)",
                 {doc_id});
}

// Records `units` (each term once per unit) as what the document added.
Status<std::string> record_units(CachedConnection& connection, const std::string& doc_id, std::int64_t slot,
                                 const std::vector<DocContribution>& units) {
  // The keys are views into `units`, which outlives the map. Two units with terms a, b, a (length
  // 3) and a (length 1) give a = 2, b = 1, and a counts row of 2 texts and length 4.
  std::map<std::string_view, std::int64_t> terms;
  std::uint64_t length = 0;
  for (const auto& unit : units) {
    length += unit.token_len;
    std::set<std::string_view> counted;
    for (const auto& term : unit.terms) {
      // The set is new for each unit, so a term repeated within one text raises its count once.
      if (counted.insert(term).second) ++terms[term];
    }
  }
  // Replaces rows of the same document, slot and term only. Terms already in the slot that `units`
  // lacks stay there, so a caller replacing a record must clear the slot beforehand.
  auto statement = connection.prepare(
      "INSERT OR REPLACE INTO bm25_document_terms(doc_id, slot, term, leaves) VALUES(?1, ?2, ?3, ?4)");
  if (!statement) return make_err(statement.error().message);
  for (const auto& [term, leaves] : terms) {
    if (auto put = rerun(*statement, {doc_id, slot, term, leaves}); !put) return put;
  }
  // Written even when `units` is empty, as 0 and 0, so that the document still has a record.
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
    // Set before marked documents are skipped, so their leftover lists are cleared below too, and
    // a later call finds nothing to move.
    any = true;
    if (listed->column_int64(1) != 0) continue;
    const auto doc_id = listed->column_text(0);
    auto units = decode_doc_contributions(listed->column_text(2));
    if (!units) return make_err("units of " + doc_id + ": " + units.error().message);
    // Writes to the term and count tables, not to the one being scanned, so the open read is not
    // disturbed.
    if (auto recorded = record_units(connection, doc_id, 0, *units); !recorded) return recorded;
  }
  // Ends the read before the same table is changed below.
  listed->reset();
  if (!any) return Unit{};
  // Unmarked documents now live in the count tables and lose their row here. Marked ones keep
  // theirs, without the list.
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
    // With total_docs 5 before and after, and sum_token_len going from 100 to 90, only
    // sum_token_len is written.
    if (!everything && values.first == values.second) continue;
    if (auto put = statements.counter(name, values.second); !put) return make_err(put.error().message);
  }
  return Unit{};
}

// Every row of `state`, replacing whatever the tables held.
Status<std::string> write_all_rows(CachedConnection& connection, Statements& statements, const Bm25State& state) {
  // Emptying bm25_counters also removes the generation and every_document_recorded rows, which
  // nothing below puts back. The staged tables and cut notes are left alone.
  if (auto cleared = connection.exec("DELETE FROM bm25_terms; DELETE FROM bm25_documents; DELETE FROM bm25_counters;"
                                     "DELETE FROM bm25_document_terms; DELETE FROM bm25_document_counts;");
      !cleared) {
    return make_err(cleared.error().message);
  }
  // The state is passed as both before and after, so no value differs. `everything` is what makes
  // the three rows get written to the emptied table.
  if (auto counters = write_counters(statements, state, state, true); !counters) return counters;
  // Gathers the terms of both maps so that each gets one row with both columns. Writing the maps
  // one after the other would let the second replace blank out what the first had stored. A term
  // found in one map only gets NULL in the other column.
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

// Counters without a row leave their field in `state` as it was. Names not matched below are
// ignored, but their values are still checked, so a negative one fails the read.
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
      // Checked before narrowing, because a larger value would wrap to a small one and new terms
      // could then be given ids already in use.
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
    // NULL means the term has no entry in that map, mirroring write_all_rows. A stored doc_freq of
    // 0 is kept as an entry.
    if (statement->column_type(1) != sqlite::ColumnType::Null) {
      const auto id = statement->column_int64(1);
      if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) return make_err("term id of " + term + " is out of range");
      // The end is a good hint when rows arrive in key order. The query does not ask for an order,
      // and a wrong hint costs time, not correctness. The term is copied here because the doc_freq
      // step still needs it and moves it last.
      state.vocab.emplace_hint(state.vocab.end(), term, static_cast<std::uint32_t>(id));
    }
    if (statement->column_type(2) != sqlite::ColumnType::Null) {
      auto count = non_negative(statement->column_int64(2), "doc_freq of " + term);
      if (!count) return make_err(std::move(count).error());
      state.doc_freq.emplace_hint(state.doc_freq.end(), std::move(term), *count);
    }
  }
}

// Document marks and contributions are not read, so passing the result to write_all_rows would
// erase every document's record. The state is handed out only when both reads succeed.
Result<std::shared_ptr<Bm25State>, std::string> read_all_rows(CachedConnection& connection) {
  auto state = std::make_shared<Bm25State>();
  for (auto* read : {&read_counters, &read_terms}) {
    if (auto done = (*read)(connection, *state); !done) return make_err(std::move(done).error());
  }
  return state;
}

}  // namespace ombrix::knowledge::bm25
