#pragma once
// The stores' side of one document's write: what the writer's chunks
// become in the metadata store, the full text, the sparse-index statistics
// and the vector store, and what a stopped or failed write leaves of them.
//
// The chunks go over twice: begin's pass writes the level-1 and level-2
// rows a window at a time (those short of a window go with the first
// window of leaves) and stages the leaves' terms with the statistics
// (counted there, not held here); add and flush then write the leaves'
// rows, embeddings and vector rows a window at a time. The statistics take
// the document's counts once the first window has embedded, so a document
// whose embedding fails at once never changes them. Any failure undoes what
// was written; the statistics were told of the write before any store was
// touched, so a write stopped anywhere never makes them subtract what they
// did not add.
//
// One caller: the coroutine that runs the document's write calls begin
// once, then add and flush in turn, then finish, or abandon after any call
// that failed. Not shared between threads; every call blocks on the stores
// (flush also awaits the embedder).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "knowledge/index/bm25_store.h"
#include "knowledge/index/index_write_context.h"
#include "knowledge/index/stored_chunk_rows.h"
#include "knowledge/ingest/char_chunk_stream.h"
#include "knowledge/store/rag_store.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

// A document's chunks in batches, parents before the leaves they hold, in
// the order the stores receive them; each pass goes over them afresh.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual void start_pass() = 0;
  // The next batch (valid until the next call); `more` false on the last.
  virtual CharChunkBatch& next(bool& more) = 0;
};

// What a write needs of its document besides its chunks.
struct ChunkedInput {
  const SourceTextPieces& full_text;
  LocatorKind locator_kind = LocatorKind::Unavailable;
  std::string parse_engine;
  std::string language;
  // What the chunks are cut from, as a key that differs whenever the cut
  // could: a resume whose statistics' note names it reuses the first pass
  // stored. Empty where the cut is not repeatable (a chat model's).
  std::string cut_source;
};

// A resume shows the leaves stored, of the total its statistics recorded,
// before it does any work of its own (converting an office file or scanning
// a long text again takes a while).
void report_stored_leaves(const IndexWriterContext& context, const std::string& doc_id);

class ChunkWriter {
 public:
  // Borrows all three, which must outlive it. `cut_prefix` names the cut
  // and the document's fields (empty where the cut is not repeatable): the
  // key the staged terms and the note of a stored first pass are kept under.
  // Touches no store.
  ChunkWriter(const IndexWriterContext& context, const ChunkedInput& input, const IngestDocument& document,
              std::string cut_prefix);
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Tells the statistics of the write, drops the vector rows a write that
  // resumes nothing replaces and the rows left waiting for their vectors,
  // then makes the first pass over `chunks`: the parent rows in windows
  // (the first replacing the document's rows and full text) and the leaves'
  // terms staged with the statistics, kStagedLeaves at a time. A resume over
  // a first pass stored whole skips the pass; a resume whose staged terms
  // were kept stages only the leaves after them and then commits the counts.
  // Reports progress once the leaves are counted. A kill during it leaves
  // the staged terms under the cut for the next start, every vector row, and
  // the parent rows stored so far (the next write replaces or keeps them).
  Status<RagError> begin(ChunkSource& chunks);

  // Takes the batch's leaves (moved out; the batch's parents were written
  // by begin), to be written by the next flush. Touches no store: a kill
  // after it leaves what the call before it left.
  void add(CharChunkBatch& batch);

  // Writes each whole window of the leaves taken, and on the `last` call
  // the rest (one window at least, to replace the document's rows when it
  // has no leaf): the window's rows with any parents still held, then its
  // embeddings a call at a time, the statistics' commit on the first, and
  // its vector rows (or rows waiting for their vectors once an embedding
  // call failed while the write may wait). A window an interrupted write
  // stored as this one would is not embedded again. Reports progress after
  // each window. Stops before a window and between embedding calls when
  // asked. A kill between windows leaves every window stored whole, the
  // next resume keeps them; one within a window leaves its metadata rows
  // without vectors, and the resume embeds that window again.
  boost::asio::awaitable<Status<RagError>> flush(bool last);

  // After the last flush: the statistics drop what an undo would have put
  // back, and the report of the write. A kill before it leaves only that
  // copy behind, which the next write of the document drops.
  IndexWriteReport finish();

  // After a call that failed with `failure`: a stopped write leaves
  // everything for the next one to resume; a failed one undoes what the
  // failure left written (the vector rows, the waiting rows, the cut note,
  // the metadata rows and full text, the committed counts), or only the
  // vector rows where it failed before the first rows were stored. Gives
  // the failure back.
  RagError abandon(RagError failure);

 private:
  // What abandon undoes, set where the write failed.
  enum class Leave { AsIs, Vectors, RowsAndVectors, Undone };
  struct StoredCut {
    std::size_t leaves = 0;
    std::size_t parents = 0;
  };
  struct KeptRows {
    bool all = false;
    std::vector<std::string> present;
  };

  static std::optional<StoredCut> stored_cut(const Bm25StatisticsStore& bm25, const std::string& doc_id,
                                             const std::string& prefix);
  Status<RagError> open();
  Status<RagError> first_pass(ChunkSource& chunks);
  Status<RagError> take_batch(const CharChunkBatch& batch);
  Status<RagError> stage_terms(bool last);
  Status<RagError> flush_parents(bool last);
  bool rows_hold(const std::vector<RetrievalHit>& records) const;
  Status<RagError> replace_earlier_rows(const std::vector<RetrievalHit>& records);
  Status<RagStoreError> upsert_rows(const std::vector<RetrievalHit>& records);
  Status<RagError> commit_once();
  KeptRows kept_rows(const std::vector<ChunkRecord>& chunk);
  boost::asio::awaitable<Status<RagError>> write_window(std::vector<ChunkRecord>& chunk);
  void report_progress() const;
  void undo(std::string_view reason);
  void drop_document_vectors(std::string_view reason);
  bool stopped() const;
  RagError fail(Leave leave, std::string_view reason, RagError failure);

  const IndexWriterContext& context_;
  const ChunkedInput& input_;
  const IngestDocument& document_;
  const std::string cut_prefix_;
  const std::size_t window_;

  std::size_t kept_staged_ = 0;
  std::optional<StoredCut> reused_cut_;
  // Shown from the write's start (see report_stored_leaves).
  std::size_t stored_floor_ = 0;
  std::size_t leaves_cut_ = 0;

  // First pass.
  std::vector<RetrievalHit> pending_;
  bool replaced_ = false;
  bool keep_rows_ = false;
  std::size_t parent_count_ = 0;
  std::size_t staged_leaves_ = 0;
  std::vector<TermSet> unstaged_;
  // The first window's leaves keep their terms from the first pass for
  // their weights (most documents are one window), so they are cut once.
  std::vector<std::vector<std::string>> first_window_terms_;

  // Second pass. Set by the first embedding call that fails while the write
  // may wait for the embedder: from there on no window embeds.
  std::optional<RagError> waiting_cause_;
  std::size_t leaves_waiting_ = 0;
  bool committed_ = false;
  bool inserted_any_ = false;
  std::vector<ChunkRecord> leaves_;
  std::size_t leaf_count_ = 0;
  std::size_t leaves_kept_ = 0;  // leaves whose stored rows an earlier write left
  bool looking_up_ = false;
  std::size_t windows_seen_ = 0;
  bool written_any_ = false;

  Leave leave_ = Leave::AsIs;
  std::string_view leave_reason_;
};

}  // namespace ombrix::knowledge
