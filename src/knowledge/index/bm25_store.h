#pragma once
// The corpus statistics of the sparse index in a small SQLite file: one row
// per term (its id and document frequency), one per counter, and per
// document either what it added (for each of its terms the number of its
// level-3 texts holding it, with its text count and total length) or a mark
// that it counts nothing. An update writes only the rows it changes, in one
// immediate transaction committed with a full sync (a document's rows a few
// thousand terms at a time, each part leaving its record exact, so the
// write-ahead log stays small whatever the document), on the small pages a
// new file takes, so its cost follows the document, not the library (a file
// with larger pages keeps them), and a crash leaves the last committed
// statistics; a document's recorded counts are written in the very
// transaction that adds them, so taking a document out subtracts exactly
// what it added. A file this version created holds only such records, so
// there a document with neither counts nor a mark counts nothing and a
// write's beginning writes nothing. A long document's terms are staged window by window in the
// file (kept across a crash for the write that resumes it), so neither its
// texts' term lists nor its counts are held in memory; each window's terms
// go in as a run of their own in term order, and the commit folds the runs
// together and adds the terms in term order, so what the staging and the
// commit write follows the document's terms, never their square. A library kept as the older single JSON record
// (key "bm25_state" of the table kv), or with each document's per-text term
// lists, is moved into these rows on first use. Nothing of the library's
// terms is held unless load_state is asked: it reads a shared immutable
// snapshot of every term and counter, served from memory while it is
// younger than the cache lifetime (past it a generation counter tells
// whether another handle wrote since) and kept up with this handle's
// writes of small documents.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "ports/rag_error.h"
#include "knowledge/providers/wire_records.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge {

// The distinct terms of one level-3 text and their number.
using TermSet = DocContribution;
// The terms and counters; snapshots carry no per-document bookkeeping.
using Bm25Snapshot = std::shared_ptr<const Bm25State>;

// What the statistics hold of one document.
struct Bm25DocumentRecord {
  bool uncounted = false;  // marked as counting nothing (removed, or not yet added)
  bool recorded = false;   // `leaves`, `token_len` and `terms` are what it added
  std::uint64_t leaves = 0;
  std::uint64_t token_len = 0;
  std::map<std::string, std::uint64_t> terms;  // term → its texts holding it
};

inline constexpr std::string_view kBm25StateKey = "bm25_state";

struct Bm25StoreStatements;  // the store's prepared statements
struct Bm25DocumentWork;     // one change of a document's rows in progress

// The operations the index writer and the document clean-up use; tests put
// a failing store behind it.
class Bm25StatisticsStore {
 public:
  virtual ~Bm25StatisticsStore() = default;
  virtual Result<Bm25Snapshot, RagError> load_state() const = 0;
  virtual Result<Bm25Snapshot, RagError> add_document(const TermSet& terms) const = 0;
  virtual Result<Bm25Snapshot, RagError> remove_document(const TermSet& terms) const = 0;
  // Takes the document's recorded contribution (else `fallback`) out once;
  // later calls for the same id change nothing. Reads nothing of the
  // library beyond the document's own rows.
  virtual Status<RagError> remove_document_once(const std::string& doc_id,
                                                const std::vector<TermSet>& fallback) const = 0;
  // Replaces what the document contributed by `fresh`; `old` stands in for
  // a document that has neither a recorded contribution nor a removed mark.
  virtual Result<Bm25Snapshot, RagError> replace_document(const std::string& doc_id, std::vector<TermSet> fresh,
                                                          const std::vector<TermSet>& old) const = 0;

  // The counters and, of `terms`, those the statistics know: all a text's
  // weights need, read without the library's whole vocabulary.
  virtual Result<Bm25Snapshot, RagError> load_terms(const std::vector<std::string>& terms) const = 0;

  // A write of one document, in this order: begin (before any other store
  // is written), stage its texts' terms window by window, commit (adds them
  // in place of what the document added before), then finish once every
  // store holds the document, or undo the commit. One write of a document
  // at a time, through one store.
  //
  // Makes sure the document's contribution is on record: a document with
  // neither counts nor a mark has `legacy()` (its earlier texts, counted by
  // a version that kept no bookkeeping) recorded as what it added, or is
  // marked as counting nothing. A write stopped anywhere later (a crash
  // included) leaves a record that says exactly what the statistics hold of
  // it. Drops whatever was staged for it.
  virtual Status<RagError> begin_document(const std::string& doc_id,
                                          const std::function<std::vector<TermSet>()>& legacy) const = 0;
  // Adds these texts to the document's staged counts (synced: a crash keeps
  // every call that returned).
  virtual Status<RagError> stage_texts(const std::string& doc_id, const std::vector<TermSet>& texts) const = 0;
  // begin_document for a write whose texts are cut from `cut` (a key that
  // differs whenever the texts could): with `keep_staged`, the texts an
  // interrupted write of that very cut staged stay staged and their number
  // is returned, for the write to stage only the texts after them; any
  // other staging is dropped and what is staged next is kept under `cut`.
  // A store that keeps no staging returns 0 after begin_document.
  virtual Result<std::uint64_t, RagError> begin_cut_document(const std::string& doc_id,
                                                             const std::function<std::vector<TermSet>()>& legacy,
                                                             const std::string& cut, bool keep_staged) const;
  // Subtracts what the document added (kept aside for an undo), adds the
  // staged counts and records them (in parts for a document of many
  // terms); counts equal to the record change nothing.
  virtual Status<RagError> commit_staged(const std::string& doc_id) const = 0;
  // Takes the committed counts out again and puts back what was kept aside
  // (or the mark of counting nothing).
  virtual Status<RagError> undo_commit(const std::string& doc_id) const = 0;
  // Forgets what was kept aside.
  virtual Status<RagError> finish_document(const std::string& doc_id) const = 0;

  // The texts the document's record counts; none when it has no record (or
  // the store keeps none).
  virtual Result<std::optional<std::uint64_t>, RagError> recorded_texts(const std::string& doc_id) const;

  // The writer's note of what the document's committed record was cut from,
  // kept (synced) until the write finishes, is undone or the document is
  // removed, so a resumed write can tell that its first pass is stored. A
  // store that keeps none has no note: a resume then cuts again.
  virtual Status<RagError> note_cut(const std::string& doc_id, const std::string& note) const;
  virtual Result<std::optional<std::string>, RagError> noted_cut(const std::string& doc_id) const;
  virtual Status<RagError> forget_cut(const std::string& doc_id) const;
};

// Any thread may read or write the statistics; the two locks below say
// what each guards. Snapshots handed out are immutable and may be kept on
// any thread after the store is gone.
class Bm25Store final : public Bm25StatisticsStore {
 public:
  // Opens (creating when missing) the key-value file at `path`.
  static Result<std::unique_ptr<Bm25Store>, RagError> open(const std::filesystem::path& path,
                                                           std::chrono::seconds cache_lifetime,
                                                           const Clock& clock = system_clock());

  // A stored record that does not decode is reported, never read as empty:
  // the statistics of the whole library would be lost on the next write.
  Result<Bm25Snapshot, RagError> load_state() const override;
  Result<Bm25Snapshot, RagError> add_document(const TermSet& terms) const override;
  Result<Bm25Snapshot, RagError> remove_document(const TermSet& terms) const override;
  Status<RagError> remove_document_once(const std::string& doc_id,
                                        const std::vector<TermSet>& fallback) const override;
  Result<Bm25Snapshot, RagError> replace_document(const std::string& doc_id, std::vector<TermSet> fresh,
                                                  const std::vector<TermSet>& old) const override;
  Result<Bm25Snapshot, RagError> load_terms(const std::vector<std::string>& terms) const override;
  Status<RagError> begin_document(const std::string& doc_id,
                                  const std::function<std::vector<TermSet>()>& legacy) const override;
  Status<RagError> stage_texts(const std::string& doc_id, const std::vector<TermSet>& texts) const override;
  Result<std::uint64_t, RagError> begin_cut_document(const std::string& doc_id,
                                                     const std::function<std::vector<TermSet>()>& legacy,
                                                     const std::string& cut, bool keep_staged) const override;
  Status<RagError> commit_staged(const std::string& doc_id) const override;
  Status<RagError> undo_commit(const std::string& doc_id) const override;
  Status<RagError> finish_document(const std::string& doc_id) const override;

  // What the statistics hold of `doc_id`, read from the file.
  Result<Bm25DocumentRecord, RagError> document_record(const std::string& doc_id) const;
  Result<std::optional<std::uint64_t>, RagError> recorded_texts(const std::string& doc_id) const override;
  Status<RagError> note_cut(const std::string& doc_id, const std::string& note) const override;
  Result<std::optional<std::string>, RagError> noted_cut(const std::string& doc_id) const override;
  Status<RagError> forget_cut(const std::string& doc_id) const override;

  ~Bm25Store() override;
  Bm25Store(const Bm25Store&) = delete;
  Bm25Store& operator=(const Bm25Store&) = delete;

 private:
  struct Change;
  Bm25Store(sqlite::Connection connection, std::chrono::seconds lifetime, const Clock& clock);
  Result<Bm25Snapshot, RagError> refresh_locked() const;
  Result<Bm25Snapshot, RagError> write(std::string_view operation, Change change) const;
  Status<RagError> write_document(std::string_view operation, const std::string& doc_id,
                                  const std::function<Status<std::string>(Bm25DocumentWork&)>& step) const;
  Status<RagError> forget_cut_locked(const std::string& doc_id) const;
  Status<RagError> stage_locked(const std::string& doc_id, const std::vector<TermSet>& texts) const;
  Bm25Snapshot publish(std::shared_ptr<Bm25State> state, std::int64_t generation) const;

  // Guards the connection, its statements, `generation_`,
  // `unchanged_commits_` and `staging_cuts_`; held across a read or a whole
  // write transaction, so in-process writers are serialised and a
  // publication always follows the store order. Other processes wait on
  // SQLite's own lock.
  mutable std::mutex store_mutex_;
  mutable sqlite::Connection connection_;
  mutable std::unique_ptr<Bm25StoreStatements> statements_;
  // The generation of the rows `state_` reflects; -1 before the first read.
  mutable std::int64_t generation_ = -1;
  // Documents whose last commit found the staged counts already on record
  // (so an undo has nothing to take back).
  mutable std::set<std::string> unchanged_commits_;
  // The cut each document's write in progress stages its texts under.
  mutable std::map<std::string, std::string> staging_cuts_;
  // Guards `state_` and `stamped_`. A writer changes `state_` in place only
  // while no snapshot of it is out (it holds the only reference), else it
  // publishes a changed copy.
  mutable std::mutex cache_mutex_;
  mutable std::shared_ptr<Bm25State> state_;
  mutable std::optional<std::chrono::steady_clock::time_point> stamped_;
  std::chrono::seconds lifetime_;
  const Clock& clock_;
};

}  // namespace ombrix::knowledge
