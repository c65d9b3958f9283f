#pragma once
// Internal to the BM25 statistics store (bm25_store.h): the statistics
// file's schema and its rows: the counters, the terms, and what each
// document added (its counts and, per term, its texts), read and written
// over the store's connection in the caller's transaction. Used under the
// store's lock only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/index/bm25_statements.h"
#include "knowledge/index/bm25_sql.h"
#include "knowledge/providers/wire_records.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge::bm25 {

using Statements = Bm25StoreStatements;

inline constexpr std::string_view kSchema =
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

inline constexpr std::string_view kTotalDocs = "total_docs";
inline constexpr std::string_view kSumTokenLen = "sum_token_len";
inline constexpr std::string_view kVocabCounter = "vocab_counter";
inline constexpr std::string_view kGeneration = "generation";
// Present while every contribution the statistics hold is on record with
// its document: set when the file is created, dropped by any write of
// contributions without a document and by moving an older record in. With
// it, a document with neither counts nor a mark counts nothing, so a write
// needs no mark (and no sync) before the other stores are touched.
inline constexpr std::string_view kEveryDocumentRecorded = "every_document_recorded";

// "BM25 statistics record is unreadable: <why>".
RagError unreadable_record(const std::string& why);

// A text count and total length.
struct DocumentCounts {
  std::uint64_t leaves = 0;
  std::uint64_t token_len = 0;
};

// The counts the one row of `sql` holds (leaves, token_len); none without a row.
Result<std::optional<DocumentCounts>, std::string> counts_of(CachedConnection& connection, std::string_view sql,
                                                            std::initializer_list<Binding> bindings);

// The document's counts in `slot`; none without them.
Result<std::optional<DocumentCounts>, std::string> slot_counts(CachedConnection& connection, const std::string& doc_id,
                                                              std::int64_t slot);

// Whether the document carries the mark that it counts nothing.
Result<bool, std::string> is_marked_uncounted(CachedConnection& connection, const std::string& doc_id);

// Whether the counter `name` has a row.
Result<bool, std::string> counter_present(CachedConnection& connection, std::string_view name);

// Sets or drops the document's mark that it counts nothing.
Status<std::string> mark_uncounted(CachedConnection& connection, const std::string& doc_id, bool marked);

// Records `units` (each term once per unit) as what the document added.
Status<std::string> record_units(CachedConnection& connection, const std::string& doc_id, std::int64_t slot,
                                 const std::vector<DocContribution>& units);

// Moves the older form, each document's per-text term lists, into counts.
Status<std::string> migrate_unit_lists(CachedConnection& connection);

// The counters that differ between `before` and `after` (all when
// `everything`), written as `after` has them.
Status<std::string> write_counters(Statements& statements, const Bm25State& before, const Bm25State& after,
                                   bool everything);

// Every row of `state`, replacing whatever the tables held.
Status<std::string> write_all_rows(CachedConnection& connection, Statements& statements, const Bm25State& state);

// The counters into `state`; a negative or oversized value fails.
Status<std::string> read_counters(CachedConnection& connection, Bm25State& state);

// Every term's id and document frequency into `state`.
Status<std::string> read_terms(CachedConnection& connection, Bm25State& state);

// The counters and every term, as one state.
Result<std::shared_ptr<Bm25State>, std::string> read_all_rows(CachedConnection& connection);

}  // namespace ombrix::knowledge::bm25
