#pragma once
// The corpus statistics of the sparse index in a small SQLite file: one row
// per term (its id and document frequency), one per counter and one per
// document with recorded units or a removed mark. An update writes only the
// rows it changes, in one immediate transaction committed with a full sync,
// so its cost follows the document, not the library, and a crash leaves the
// last committed statistics. A library kept as the older single JSON record
// (key "bm25_state" of the table kv) is moved into the rows on first use.
// Readers get a shared immutable snapshot, served from memory while it is
// younger than the cache lifetime; past it a generation counter tells
// whether another handle wrote since.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "knowledge/providers/rag_error.h"
#include "knowledge/providers/wire_records.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge {

// The distinct terms of one level-3 text and their number.
using TermSet = DocContribution;
using Bm25Snapshot = std::shared_ptr<const Bm25State>;

inline constexpr std::string_view kBm25StateKey = "bm25_state";

struct Bm25StoreStatements;  // the store's prepared statements

// The operations the index writer and the document clean-up use; tests put
// a failing store behind it.
class Bm25StatisticsStore {
 public:
  virtual ~Bm25StatisticsStore() = default;
  virtual Result<Bm25Snapshot, RagError> load_state() const = 0;
  virtual Result<Bm25Snapshot, RagError> add_document(const TermSet& terms) const = 0;
  virtual Result<Bm25Snapshot, RagError> remove_document(const TermSet& terms) const = 0;
  // Takes the document's recorded contribution (else `fallback`) out once;
  // later calls for the same id change nothing.
  virtual Result<Bm25Snapshot, RagError> remove_document_once(const std::string& doc_id,
                                                              const std::vector<TermSet>& fallback) const = 0;
  // Replaces what the document contributed by `fresh`; `old` stands in for
  // a document that has neither a recorded contribution nor a removed mark.
  // `fresh` is taken, so a long document's units are not copied on the way
  // into the statistics.
  virtual Result<Bm25Snapshot, RagError> replace_document(const std::string& doc_id, std::vector<TermSet> fresh,
                                                          const std::vector<TermSet>& old) const = 0;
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
  Result<Bm25Snapshot, RagError> remove_document_once(const std::string& doc_id,
                                                      const std::vector<TermSet>& fallback) const override;
  Result<Bm25Snapshot, RagError> replace_document(const std::string& doc_id, std::vector<TermSet> fresh,
                                                  const std::vector<TermSet>& old) const override;

  ~Bm25Store() override;
  Bm25Store(const Bm25Store&) = delete;
  Bm25Store& operator=(const Bm25Store&) = delete;

 private:
  struct Change;
  Bm25Store(sqlite::Connection connection, std::chrono::seconds lifetime, const Clock& clock);
  Result<Bm25Snapshot, RagError> refresh_locked() const;
  Result<Bm25Snapshot, RagError> write(std::string_view operation, Change change) const;
  Bm25Snapshot publish(std::shared_ptr<Bm25State> state, std::int64_t generation) const;

  // Guards the connection, its statements and `generation_`; held across a
  // read or a whole write transaction, so in-process writers are serialised
  // and a publication always follows the store order. Other processes wait
  // on SQLite's own lock.
  mutable std::mutex store_mutex_;
  mutable sqlite::Connection connection_;
  mutable std::unique_ptr<Bm25StoreStatements> statements_;
  // The generation of the rows `state_` reflects; -1 before the first read.
  mutable std::int64_t generation_ = -1;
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
