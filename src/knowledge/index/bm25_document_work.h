#pragma once
// Internal to the BM25 statistics store (bm25_store.h): one change of a
// document's rows in progress (Bm25DocumentWork) and the steps a change is
// made of: taking a slot of the document's terms out of the statistics or
// putting it in, part by part, staging and committing a long document's
// counts, and carrying the rows a change touched into the cached snapshot.
// Every step runs in the store's transaction, under its lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "knowledge/index/bm25_rows.h"
#include "knowledge/index/bm25_sql.h"
#include "knowledge/providers/wire_records.h"

namespace ombrix::knowledge {

// One term's row as a write left it.
struct TermRow {
  std::string term;
  std::optional<std::uint32_t> id;
  std::optional<std::uint64_t> doc_freq;
};

// At most this many terms' rows are carried into the cached snapshot after
// a write; past it the snapshot is read afresh when next asked for.
inline constexpr std::size_t kCarriedTermRows = std::size_t{1} << 16;

// One change of a document's rows in progress, over the store's connection.
struct Bm25DocumentWork {
  bm25::CachedConnection& connection;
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

}  // namespace ombrix::knowledge

namespace ombrix::knowledge::bm25 {

// The slots of a document's rows: its record, and what a write in
// progress took out of it (kept for its undo).
inline constexpr std::int64_t kRecorded = 0;
inline constexpr std::int64_t kSetAside = 1;

// A document's rows change a part at a time: the first kTermsPerPart of
// its terms in a slot or in its staging, in term order, each part but the
// last committed on its own. Every part leaves the document's record
// saying exactly what the statistics hold of it, so a stop between parts (a
// crash included) is as exact as one before or after, and one part's log
// stays within a few megabytes: as one transaction, a document of millions
// of distinct terms put hundreds of megabytes in the log. Readers between
// parts see the document counted in part.
inline constexpr std::int64_t kTermsPerPart = 4096;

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

// The first part of the document's (?1) terms and their texts in `slot`.
std::string slot_part(std::int64_t slot);

// Moves the first part of the document's terms in `slot` to `to`, or
// deletes it when there is none; the number of rows it took.
Result<std::int64_t, std::string> take_part(Bm25DocumentWork& work, std::int64_t slot, std::optional<std::int64_t> to);

// Notes the rows of the terms the document has in `slot` (only its first
// part when `part`), as they stand.
Status<std::string> collect_slot(Bm25DocumentWork& work, std::int64_t slot, bool part = false);

// Adds a text count and length to the work's counters.
void add_counts(Bm25DocumentWork& work, const DocumentCounts& counts);

// Moves the document's counts in `from` to `to` (deletes them when none).
Status<std::string> move_counts(Bm25DocumentWork& work, std::int64_t from, std::optional<std::int64_t> to);

// Takes what the document has in `slot` out of the statistics, its rows
// moved to `to` (deleted when none), noting the changed rows when `note`.
// Terms without a text count were never counted: they only move.
Status<std::string> take_slot_out(Bm25DocumentWork& work, std::int64_t slot, std::optional<std::int64_t> to,
                                  bool note);

// Deletes the document's rows in `slot`, which count nothing.
Status<std::string> drop_slot_in_parts(Bm25DocumentWork& work, std::int64_t slot);

// Adds the terms `source` lists for the document (columns term and leaves,
// ?1 its id), new terms taking the next ids in `order`.
Status<std::string> add_terms(Bm25DocumentWork& work, const std::string& source, const std::string& order,
                              DocumentCounts counts);

// Drops everything the document has staged.
Status<std::string> clear_staged(CachedConnection& connection, const std::string& doc_id);

// Sets aside what the document added, adds and records the staged counts;
// when `continues`, goes on with a commit stopped while it added them
// (those on record are not added again).
Status<std::string> commit_staged_counts(Bm25DocumentWork& work, bool continues);

// The document's record, unless it has none and no mark: then `legacy`
// (counted before documents were recorded) becomes its record.
Result<bool, std::string> adopt_legacy(Bm25DocumentWork& work, const std::vector<DocContribution>& legacy);

// At the start of a write: a document with no record and no mark gets what
// `legacy` says it added (counted before documents were recorded), or the
// mark that it added nothing.
Status<std::string> record_before_a_write(Bm25DocumentWork& work,
                                          const std::function<std::vector<DocContribution>()>& legacy);

// Carries the counters and the rows a write touched into the cached state.
void carry_rows(Bm25State& state, const Bm25State& counters, std::vector<TermRow>& rows);

}  // namespace ombrix::knowledge::bm25
