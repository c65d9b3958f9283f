// Parent chunks and document source texts of "rag.db".

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>

#include "core/event_log.h"
#include "core/json_parse.h"
#include "knowledge/ingest/source_locator.h"
#include "knowledge/store/rag_connection_pool.h"
#include "knowledge/store/rag_statements.h"
#include "knowledge/store/rag_store.h"
#include "knowledge/text_index/text_tokens.h"

namespace ombrix::knowledge {
namespace {

// The eight placeholders are filled in this order by bind_parent_chunk, so the two change
// together. A chunk id already stored has its row updated in place, even when it belonged to
// another document; the columns given as constants here, and metadata, which is not named, keep
// what that row held.
constexpr const char* kUpsertParentChunk =
    "INSERT INTO parent_chunks ( chunk_id, text, filename, file_type, file_path, page_number, parent_chunk_id, "
    "root_chunk_id, chunk_level, chunk_idx, doc_id, source_span ) VALUES (?, ?, ?, '', '', 0, ?, '', ?, ?, ?, ?) "
    "ON CONFLICT (chunk_id) DO UPDATE SET text = excluded.text, filename = excluded.filename, parent_chunk_id = "
    "excluded.parent_chunk_id, chunk_level = excluded.chunk_level, chunk_idx = excluded.chunk_idx, doc_id = "
    "excluded.doc_id, source_span = excluded.source_span";

// The columns are read by position in parent_chunk_hit_from_row.
constexpr const char* kParentChunkSelect =
    "SELECT pc.chunk_id, pc.text, pc.filename, pc.parent_chunk_id, pc.chunk_level, pc.doc_id, pc.source_span, "
    "COALESCE(NULLIF(pc.metadata, '{}'), dm.metadata, '{}') AS metadata FROM parent_chunks pc LEFT JOIN "
    "documents_meta dm ON dm.doc_id = pc.doc_id WHERE ";

// The page column is not filled in; the page lives in the chunk's source span.
constexpr const char* kSourceChunkSelect =
    "SELECT chunk_idx, text, source_span FROM parent_chunks WHERE doc_id = ? AND chunk_level = 1 ORDER BY chunk_idx";

// The first page of a PDF span: pages 3 to 5 give 3. An empty or unreadable span, a locator of
// another kind and a start below 1 all give no page instead of an error, so one odd span does not
// fail the whole read.
std::optional<std::int64_t> page_of_span(std::string_view span) {
  if (span.empty()) return std::nullopt;
  auto read = ChunkSourceSpan::from_json_content(span);
  if (!read) return std::nullopt;
  const auto* pages = std::get_if<PdfPagesLocator>(&read->locator.value());
  if (pages == nullptr || pages->start < 1) return std::nullopt;
  return static_cast<std::int64_t>(pages->start);
}

// An id of nothing but white space counts as blank too; the upsert loops skip such chunks.
bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// Binds the eight values of the upsert for one hit.
Status<sqlite::Error> bind_parent_chunk(sqlite::Statement& stmt, const RetrievalHit& hit) {
  std::string span;
  // Without a source reference the span stays the empty string, which page_of_span reads back as
  // no page.
  if (hit.source_reference) span = ChunkSourceSpan::to_json(hit.source_reference->locator);
  Binder binder(stmt);
  // The calls follow the placeholders of kUpsertParentChunk from left to right. Absent optionals
  // are stored as empty strings; parent_chunk_hit_from_row turns an empty parent or document id
  // back into an absent one, while an empty filename comes back as a filename that is set.
  binder.text(hit.chunk_id).text(hit.text).text(hit.filename.value_or(""));
  binder.text(hit.parent_chunk_id.value_or("")).integer(hit.chunk_level);
  // The index comes from the chunk id, not from a field of the hit; fetch_source_chunks later
  // sorts by it.
  binder.integer(chunk_index_from_id(hit.chunk_id)).text(hit.doc_id.value_or("")).text(span);
  return binder.status();
}

// A missing key, a value that is not a string and an empty string are all the same to the caller:
// no value.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// Decodes a row selected with kParentChunkSelect.
RetrievalHit parent_chunk_hit_from_row(const sqlite::Statement& row) {
  RetrievalHit hit;
  // Column 7 is the chunk's own metadata, or the document's when the chunk has NULL or '{}', or
  // '{}' when neither has any. A chunk with '{}' in a document with '{"org_id":"a"}' thus reads
  // org_id "a". Text that is not JSON becomes a null value here, which skips the block below and
  // leaves its fields at their defaults.
  auto parsed = parse_json(row.column_text(7));
  const nlohmann::json metadata = parsed ? std::move(parsed).value() : nlohmann::json(nullptr);
  hit.chunk_id = row.column_text(0);
  hit.text = row.column_text(1);
  const std::string filename = row.column_text(2);
  hit.filename = filename;
  if (std::string parent = row.column_text(3); !parent.empty()) hit.parent_chunk_id = std::move(parent);
  hit.chunk_level = static_cast<std::int32_t>(row.column_int64(4));
  if (std::string doc_id = row.column_text(5); !doc_id.empty()) hit.doc_id = std::move(doc_id);
  if (metadata.is_object()) {
    hit.platform = string_member(metadata, "platform");
    hit.source = string_member(metadata, "source");
    hit.org_id = string_member(metadata, "org_id");
    hit.user_id = string_member(metadata, "user_id");
    const auto tags = metadata.find("tags");
    if (tags != metadata.end() && tags->is_array()) {
      // An entry that is not a string is passed over and the other tags are kept.
      for (const auto& tag : *tags) {
        if (tag.is_string()) hit.tags.push_back(tag.get<std::string>());
      }
    }
    const auto is_public = metadata.find("is_public");
    // Only the JSON value true makes the hit public; the string "true", the number 1 and a missing
    // key all give false.
    hit.is_public = is_public != metadata.end() && is_public->is_boolean() && is_public->get<bool>();
  }
  // The excerpt is cut from hit.text, so this has to come after the text is set.
  hit.source_reference = build_source_excerpt_from_span(filename, row.column_text(6), hit.text);
  hit.score = 0.0f;
  return hit;
}

// Takes a statement that is already bound and steps it to its end. A failing step gives the error
// alone; the rows read before it are dropped.
Result<std::vector<RetrievalHit>, sqlite::Error> read_hits(sqlite::Statement& stmt) {
  std::vector<RetrievalHit> hits;
  while (true) {
    auto row = stmt.step();
    if (!row) return make_err(std::move(row).error());
    if (!*row) return hits;
    hits.push_back(parent_chunk_hit_from_row(stmt));
  }
}

// Binds every id in order.
Status<sqlite::Error> bind_ids(sqlite::Statement& stmt, const std::vector<std::string>& ids) {
  Binder binder(stmt);
  for (const auto& id : ids) binder.text(id);
  return binder.status();
}

// 3 gives "?,?,?", so the ids are bound as values and do not become part of the SQL. 0 gives an
// empty string, and the callers return before this for an empty list.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// Runs one statement with one text parameter on a pooled connection.
Result<std::uint64_t, RagStoreError> run_single(RagConnectionPool& pool, const char* sql, std::string_view prefix,
                                                std::string_view value) {
  // Declared before the statement, so it is destroyed after it: the statement is gone before the
  // connection goes back to the pool, where another thread may take it. The methods below keep the
  // same order.
  auto lease = pool.acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  auto stmt = lease->connection().prepare(sql);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  if (auto bound = Binder(*stmt).text(value).status(); !bound) return make_err(store_error(prefix, bound.error()));
  auto changed = run_counting(lease->connection(), *stmt);
  if (!changed) return make_err(store_error(prefix, changed.error()));
  return *changed;
}

// Prepares a statement with one text parameter, for the steps of a transaction.
Result<sqlite::Statement, sqlite::Error> prepare_with(sqlite::Connection& db, const char* sql,
                                                      std::string_view value) {
  auto stmt = db.prepare(sql);
  if (!stmt) return make_err(std::move(stmt).error());
  if (auto bound = Binder(*stmt).text(value).status(); !bound) return make_err(std::move(bound).error());
  return std::move(stmt).value();
}

}  // namespace

namespace {

// The pieces a whole text is written in.
constexpr std::size_t kSourceTextWriteBytes = std::size_t{1} << 20;

// A text longer than this is kept in rows of this many bytes, each written
// in a transaction of its own: written whole in one, a 100 MB text went
// through the write-ahead log at once.
constexpr std::size_t kSourcePieceBytes = std::size_t{4} << 20;

// Removes the document's source text row inside the caller's transaction;
// its pieces go after the commit, with drop_unnamed_pieces.
Result<std::uint64_t, RagStoreError> delete_source_rows(sqlite::Connection& db, std::string_view doc_id,
                                                        std::string_view prefix) {
  // The pieces wait for the commit because a rollback brings the row back, and it would then name
  // pieces that are gone. Once the row's removal is committed, its pieces are unnamed and
  // drop_unnamed_pieces finds them.
  auto stmt = prepare_with(db, "DELETE FROM document_source_text WHERE doc_id = ?", doc_id);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  auto done = run_counting(db, *stmt);
  if (!done) return make_err(store_error(prefix, done.error()));
  return *done;
}

// Removes every piece of the document's text that its row does not name
// (a text it had, a write that stopped part way or failed, a document
// gone), one piece per transaction with `after_commit` after each: a
// deleted page is overwritten in the file, so a removal goes through the
// log as a write does.
Status<RagStoreError> drop_unnamed_pieces(sqlite::Connection& db, std::string_view doc_id,
                                          const std::function<void()>& after_commit) {
  constexpr std::string_view prefix = "remove source text pieces failed: ";
  for (;;) {
    auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
    if (!tx) return make_err(store_error(prefix, tx.error()));
    // IS NOT, unlike <>, also holds against NULL, which the inner SELECT gives when the document
    // has no row or its row names no pieces. With pieces of texts 7 and 9 and a row naming 7,
    // those of 9 go; with the row gone, both go. The one parameter ?1 serves both places.
    auto stmt = prepare_with(db,
                             "DELETE FROM document_source_pieces WHERE rowid = (SELECT rowid FROM "
                             "document_source_pieces WHERE doc_id = ?1 AND text_id IS NOT (SELECT pieces_id FROM "
                             "document_source_text WHERE doc_id = ?1) LIMIT 1)",
                             doc_id);
    if (!stmt) return make_err(store_error(prefix, stmt.error()));
    auto removed = run_counting(db, *stmt);
    if (!removed) return make_err(store_error(prefix, removed.error()));
    if (auto committed = tx->commit(); !committed) return make_err(store_error(prefix, committed.error()));
    // A round that finds nothing ends the loop, so two leftover pieces take three transactions and
    // two calls of after_commit.
    if (*removed == 0) return Unit{};
    after_commit();
  }
}

// The text handed out in bounded pieces from one string.
class WholeSourceText final : public SourceTextPieces {
 public:
  // Keeps a view, not a copy: the string behind it has to outlive this object.
  explicit WholeSourceText(std::string_view text) : text_(text) {}
  std::size_t size() const override { return text_.size(); }
  Status<std::string> write_to(const std::function<Status<std::string>(std::string_view)>& write) const override {
    // A text of 2.5 MiB goes out as 1, 1 and 0.5 MiB. An empty text makes no call of `write` at
    // all.
    for (std::size_t at = 0; at < text_.size(); at += kSourceTextWriteBytes) {
      if (auto done = write(text_.substr(at, kSourceTextWriteBytes)); !done) return done;
    }
    return Unit{};
  }

 private:
  std::string_view text_;
};

// Hands `text` to `flush` in blocks of exactly `block_bytes` (the last one
// shorter), gathered in `buffer`; the last block is left in `buffer` for the
// caller. The pieces of a scanned file can be a few bytes each.
template <class Flush>
Status<std::string> gather_in_blocks(const SourceTextPieces& text, std::size_t block_bytes, std::string& buffer,
                                     Flush& flush) {
  // With blocks of 4 bytes, the parts "abc" and "defg" flush "abcd" once and leave "efg" in the
  // buffer. `flush` must empty the buffer when it succeeds: a buffer left full makes `take` 0,
  // `part` no longer shrinks and the loop does not end. The buffer must come in shorter than a
  // block for the same reason.
  return text.write_to([&](std::string_view part) -> Status<std::string> {
    while (!part.empty()) {
      const std::size_t take = std::min(part.size(), block_bytes - buffer.size());
      buffer.append(part.substr(0, take));
      part.remove_prefix(take);
      if (buffer.size() == block_bytes) {
        if (auto done = flush(); !done) return done;
      }
    }
    return Unit{};
  });
}

// Writes the pieces into the row's zero-filled blob, gathered into writes
// of kSourceTextWriteBytes (the pieces of a scanned file can be a few bytes
// each); the pieces must fill the blob exactly.
Status<RagStoreError> write_source_blob(sqlite::Connection& db, std::int64_t row, const char* column,
                                        const SourceTextPieces& text) {
  constexpr std::string_view prefix = "replace_document_source write source text failed: ";
  auto blob = sqlite::BlobWriter::open(db, "document_source_text", column, row);
  if (!blob) return make_err(store_error(prefix, blob.error()));
  const std::size_t size = text.size();
  std::string buffer;
  buffer.reserve(kSourceTextWriteBytes);
  std::size_t written = 0;
  // The callbacks of SourceTextPieces can pass on a string only, so the full error is put aside
  // here and picked up after the walk, with its kind intact.
  std::optional<RagStoreError> failure;
  auto flush = [&]() -> Status<std::string> {
    if (buffer.empty()) return Unit{};
    // Checked before the write, so nothing goes past the blob, whose length was fixed from
    // text.size() when the row was inserted. With 10 bytes announced, a buffer that would bring
    // the total to 12 fails here.
    if (written + buffer.size() > size) {
      failure = data_error(std::string(prefix) + "text longer than announced");
      return make_err(failure->message);
    }
    if (auto done = blob->write(buffer, written); !done) {
      failure = store_error(prefix, done.error());
      return make_err(failure->message);
    }
    written += buffer.size();
    buffer.clear();
    return Unit{};
  };
  auto gathered = gather_in_blocks(text, kSourceTextWriteBytes, buffer, flush);
  // `failure` is set when a flush failed. When it is empty, the text itself could not be read, and
  // its message gets the prefix of this step.
  if (!gathered) return make_err(failure ? std::move(*failure) : data_error(std::string(prefix) + gathered.error()));
  // The last, shorter block is still in the buffer; for an empty text this does nothing.
  if (auto done = flush(); !done) return make_err(std::move(*failure));
  // A text that ends early would leave the rest of the blob as zero bytes, so it counts as an
  // error and the caller returns without committing.
  if (written != size) return make_err(data_error(std::string(prefix) + "text shorter than announced"));
  return Unit{};
}

}  // namespace

// The default for a store without streaming: it joins the text in memory and hands it to
// replace_document_source. RagSqliteStore goes the other way, its replace_document_source wrapping
// the string and calling this method. A store that does so must override this one as well, or the
// two call each other without end.
Status<RagStoreError> SourceTextStore::stream_document_source(std::string_view doc_id,
                                                              const std::vector<RetrievalHit>& chunks,
                                                              const SourceTextPieces& text, LocatorKind locator_kind) {
  std::string joined;
  joined.reserve(text.size());
  auto gathered = text.write_to([&](std::string_view piece) -> Status<std::string> {
    joined.append(piece);
    return Unit{};
  });
  if (!gathered) return make_err(data_error("replace_document_source read source text failed: " + gathered.error()));
  return replace_document_source(doc_id, chunks, joined, locator_kind);
}

// The default does not treat the other chunks in a special way; what becomes of them is up to
// stream_document_source.
Status<RagStoreError> SourceTextStore::stream_source_keeping_chunks(std::string_view doc_id,
                                                                   const std::vector<RetrievalHit>& chunks,
                                                                   const SourceTextPieces& text,
                                                                   LocatorKind locator_kind) {
  return stream_document_source(doc_id, chunks, text, locator_kind);
}

Status<RagStoreError> RagSqliteStore::replace_document_source(std::string_view doc_id,
                                                              const std::vector<RetrievalHit>& chunks,
                                                              std::string_view text, LocatorKind locator_kind) {
  return stream_document_source(doc_id, chunks, WholeSourceText(text), locator_kind);
}

namespace {

// Chunk rows deleted per transaction when a document's rows go: about a
// megabyte of pages each.
constexpr int kDeleteBatchRows = 1024;

}  // namespace

// Called after a commit, as SQLite refuses a checkpoint on a connection that is inside a
// transaction. It reports nothing to the caller: what was written is committed already, so a
// failed checkpoint is logged and the log file simply stays larger until a later call.
void RagSqliteStore::bound_wal(sqlite::Connection& db, std::uint64_t next_write_bytes) const {
  std::error_code missing;
  const auto size = std::filesystem::file_size(options_.path.string() + "-wal", missing);
  // No log file means nothing to copy back. The size of the coming write is added so that the log
  // is dealt with before it outgrows the bound: under a bound of 64 MiB, a log of 61 MiB passes
  // with 2 MiB to come and is checkpointed with 4.
  if (missing || size + next_write_bytes <= options_.wal_checkpoint_bytes) return;
  // Never waits for readers: a writer held up here would hold up the
  // import's stop as well. What it copies back lets the next write start
  // the log over, cut to journal_size_limit; a reader still on an older
  // snapshot leaves that to a later write.
  int log_frames = 0;
  int checkpointed = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &checkpointed);
  if (rc != SQLITE_OK) {
    log_event(EventLevel::Debug, "rag.db write-ahead log checkpoint incomplete",
              {{"target", "rag_store"}, {"code", std::to_string(rc)}, {"wal_bytes", std::to_string(size)}});
  }
}

Status<RagStoreError> RagSqliteStore::delete_parent_chunks_in_batches(std::string_view doc_id) {
  auto deleted = delete_parent_chunks_by_doc_id(doc_id);
  if (!deleted) return make_err(std::move(deleted).error());
  return Unit{};
}

Status<RagStoreError> RagSqliteStore::stream_document_source(std::string_view doc_id,
                                                             const std::vector<RetrievalHit>& chunks,
                                                             const SourceTextPieces& text, LocatorKind locator_kind) {
  // false: the document's earlier chunks are all deleted, and the text is written again without
  // being compared with the stored one.
  return write_document_source(doc_id, chunks, text, locator_kind, false);
}

Status<RagStoreError> RagSqliteStore::stream_source_keeping_chunks(std::string_view doc_id,
                                                                   const std::vector<RetrievalHit>& chunks,
                                                                   const SourceTextPieces& text,
                                                                   LocatorKind locator_kind) {
  // true: chunks that are not in `chunks` stay, and a stored text equal to `text` is left alone.
  return write_document_source(doc_id, chunks, text, locator_kind, true);
}

namespace {

// Whether the rows `stored` steps through (one piece of text each, in
// order) hold exactly the bytes of `text`.
bool pieces_hold(sqlite::Statement& stored, const SourceTextPieces& text) {
  // What is left of the current row, as a view into memory SQLite owns. That memory holds until
  // the next step, so next_row is called only once the view is used up.
  std::string_view row;
  auto next_row = [&] {
    auto found = stored.step();
    if (!found || !*found) return false;
    const auto bytes = stored.column_blob_view(0);
    row = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  };
  auto compared = text.write_to([&](std::string_view piece) -> Status<std::string> {
    // Rows and incoming pieces are cut at different places, so each turn compares the shorter of
    // the two remainders. Rows "abcd" and "ef" against pieces "abc" and "def" compare 3, 1 and 2
    // bytes. Running out of rows while bytes of the piece remain means the stored text is shorter.
    while (!piece.empty()) {
      // A loop and not a single step, so that a row without bytes is passed over.
      while (row.empty()) {
        if (!next_row()) return make_err(std::string("differs"));
      }
      const std::size_t take = std::min(piece.size(), row.size());
      if (piece.substr(0, take) != row.substr(0, take)) return make_err(std::string("differs"));
      piece.remove_prefix(take);
      row.remove_prefix(take);
    }
    return Unit{};
  });
  if (!compared) return false;
  while (row.empty()) {
    if (!next_row()) return true;
  }
  return false;
}

// Whether the document's stored source text and locator kind are these
// bytes, read in pieces through the blob or the text's piece rows (never
// whole); false when it has none or they cannot be read.
bool stored_source_is(sqlite::Connection& db, std::string_view doc_id, const SourceTextPieces& text,
                      std::string_view kind) {
  // The kind is stored as a blob (see write_document_source), hence the cast before it is compared
  // as text. For a blob, length() counts bytes, the same unit as text.size().
  auto row = prepare_with(db,
                          "SELECT rowid, length(text), CAST(locator_kind AS TEXT), pieces_id FROM "
                          "document_source_text WHERE doc_id = ?",
                          doc_id);
  if (!row) return false;
  auto found = row->step();
  if (!found || !*found) return false;
  const std::int64_t rowid = row->column_int64(0);
  const std::int64_t length = row->column_int64(1);
  const std::optional<std::int64_t> pieces_id =
      row->column_type(3) == sqlite::ColumnType::Null ? std::nullopt : std::optional(row->column_int64(3));
  if (row->column_text(2) != kind) return false;
  // The values needed are copied out by now, so the statement can end its read before the text is
  // read.
  row->reset();
  // This comes before the length check because a text kept in pieces leaves the row's own text
  // empty: its length there is 0 and says nothing about the stored text.
  if (pieces_id) {
    auto pieces = db.prepare("SELECT text FROM document_source_pieces WHERE doc_id = ? AND text_id = ? ORDER BY piece");
    if (!pieces || !Binder(*pieces).text(doc_id).integer(*pieces_id).status()) return false;
    return pieces_hold(*pieces, text);
  }
  // The loop below looks only at the bytes `text` hands over, so a stored "abcd" would pass for
  // "abc" without this check.
  if (length != static_cast<std::int64_t>(text.size())) return false;
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db.raw(), "main", "document_source_text", "text", rowid, 0, &blob) != SQLITE_OK) {
    // After a failed open the handle is null, and closing a null handle does nothing.
    sqlite3_blob_close(blob);
    return false;
  }
  std::string stored;
  int offset = 0;
  auto compared = text.write_to([&](std::string_view piece) -> Status<std::string> {
    // Holds one piece at a time, so the memory used follows the largest piece and not the whole
    // text.
    stored.resize(piece.size());
    if (sqlite3_blob_read(blob, stored.data(), static_cast<int>(piece.size()), offset) != SQLITE_OK ||
        std::string_view(stored) != piece) {
      return make_err(std::string("differs"));
    }
    offset += static_cast<int>(piece.size());
    return Unit{};
  });
  sqlite3_blob_close(blob);
  return compared.ok();
}

// An id for one written text's pieces, unlike any other of the document's.
std::int64_t new_text_id() {
  // One generator per thread, so that no lock is needed. The shift clears the top bit, which keeps
  // the id between 0 and 2^63 - 1 once it is a signed integer.
  static thread_local std::mt19937_64 generator(std::random_device{}());
  return static_cast<std::int64_t>(generator() >> 1);
}

// One statement with the document's id, inside the caller's transaction.
Status<RagStoreError> run_with(sqlite::Connection& db, const char* sql, std::string_view doc_id,
                               std::string_view prefix) {
  auto stmt = prepare_with(db, sql, doc_id);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  if (auto done = stmt->run(); !done) return make_err(store_error(prefix, done.error()));
  return Unit{};
}

// Writes `text` as piece rows of kSourcePieceBytes under a new text id, each
// in its own transaction with `after_commit` after it; the document's row
// still names the text it had. Pieces an interrupted or failed write left
// go first; a failure removes what this one wrote.
Result<std::int64_t, RagStoreError> write_source_pieces(sqlite::Connection& db, std::string_view doc_id,
                                                        const SourceTextPieces& text,
                                                        const std::function<void()>& after_commit) {
  constexpr std::string_view prefix = "replace_document_source write source text failed: ";
  // Has to come before the first new piece: until the document's row names the new text id, the
  // new pieces are unnamed as well, and a call during the write would delete them.
  if (auto cleared = drop_unnamed_pieces(db, doc_id, after_commit); !cleared) return make_err(cleared.error());
  const std::int64_t text_id = new_text_id();
  const std::size_t size = text.size();
  std::string buffer;
  buffer.reserve(kSourcePieceBytes);
  std::size_t written = 0;
  std::int64_t piece = 0;
  std::optional<RagStoreError> failure;
  auto flush = [&]() -> Status<std::string> {
    if (buffer.empty()) return Unit{};
    if (written + buffer.size() > size) {
      failure = data_error(std::string(prefix) + "text longer than announced");
      return make_err(failure->message);
    }
    // The transaction lives in this inner function and has ended by the time after_commit runs,
    // which may checkpoint the log.
    auto stored = [&]() -> Status<RagStoreError> {
      auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
      if (!tx) return make_err(store_error(prefix, tx.error()));
      auto stmt = db.prepare("INSERT INTO document_source_pieces (doc_id, text_id, piece, text) VALUES (?, ?, ?, ?)");
      if (!stmt) return make_err(store_error(prefix, stmt.error()));
      if (auto bound = Binder(*stmt).text(doc_id).integer(text_id).integer(piece).status(); !bound) {
        return make_err(store_error(prefix, bound.error()));
      }
      // Parameter 4 is bound apart from the Binder, as bytes. The buffer is cleared only after the
      // statement has run.
      if (auto bound = stmt->bind_blob_view(4, std::as_bytes(std::span(buffer.data(), buffer.size()))); !bound) {
        return make_err(store_error(prefix, bound.error()));
      }
      if (auto done = stmt->run(); !done) return make_err(store_error(prefix, done.error()));
      if (auto committed = tx->commit(); !committed) return make_err(store_error(prefix, committed.error()));
      return Unit{};
    }();
    if (!stored) {
      failure = std::move(stored).error();
      return make_err(failure->message);
    }
    after_commit();
    // Counted after the commit, so `written` and `piece` describe what is really stored. A text of
    // 9 MiB gives pieces 0 and 1 of 4 MiB and piece 2 of 1 MiB.
    written += buffer.size();
    buffer.clear();
    ++piece;
    return Unit{};
  };
  auto gathered = gather_in_blocks(text, kSourcePieceBytes, buffer, flush);
  // Writes the last block, which gather_in_blocks leaves in the buffer. It is skipped after a
  // failed walk, whose buffer may hold part of a broken text.
  if (gathered && !flush()) gathered = make_err(failure->message);
  if (gathered && written != size) failure = data_error(std::string(prefix) + "text shorter than announced");
  // The cleanup takes every piece the row does not name, this write's among them, and leaves the
  // text the document had. Its own result is ignored so that the caller gets the first error.
  if (!gathered || failure) {
    (void)drop_unnamed_pieces(db, doc_id, after_commit);
    return make_err(failure ? std::move(*failure) : data_error(std::string(prefix) + gathered.error()));
  }
  // Nothing refers to this id yet; the pieces become the document's text when a row with it in
  // pieces_id is committed.
  return text_id;
}

}  // namespace

// Works in three stages: a long text is stored as unnamed pieces, one transaction then swaps
// chunks and source row together, and the pieces of the former text go last. Until the middle
// stage commits, readers see the old document whole. When that stage fails, the new pieces stay
// unnamed and the document's next write or removal drops them.
Status<RagStoreError> RagSqliteStore::write_document_source(std::string_view doc_id,
                                                            const std::vector<RetrievalHit>& chunks,
                                                            const SourceTextPieces& text, LocatorKind locator_kind,
                                                            bool keep_other_chunks) {
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error("begin replace_document_source tx failed: ", lease.error()));
  sqlite::Connection& db = lease->connection();
  const std::string_view kind = locator_kind_stored_text(locator_kind);
  // A long text goes in pieces before the transaction that makes it the
  // document's; the text the document had stays its own until then.
  std::optional<std::int64_t> pieces_id;
  bool text_stored = false;
  // A text of exactly 4 MiB still goes into the row; one byte more and it goes into pieces.
  if (text.size() > kSourcePieceBytes) {
    // Compared before any piece is written, so a resumed import does not store a long text a
    // second time. Without keep_other_chunks the stored text is not even looked at.
    text_stored = keep_other_chunks && stored_source_is(db, doc_id, text, kind);
    if (!text_stored) {
      auto written = write_source_pieces(db, doc_id, text, [&] { bound_wal(db, kSourcePieceBytes); });
      if (!written) return make_err(std::move(written).error());
      pieces_id = *written;
    }
  }
  // Immediate takes the write lock at the start. The comparison below reads before anything is
  // written, and a deferred transaction that reads first can be refused its later write when
  // another connection has committed in between.
  auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
  if (!tx) return make_err(store_error("begin replace_document_source tx failed: ", tx.error()));
  // A resumed write finds the text the interrupted one stored: writing it
  // again at every start put the whole text in the log once more.
  if (!pieces_id && !text_stored) text_stored = keep_other_chunks && stored_source_is(db, doc_id, text, kind);
  // When the other chunks are kept, the upsert below still overwrites those whose ids are in
  // `chunks`.
  if (!keep_other_chunks) {
    if (auto done = run_with(db, "DELETE FROM parent_chunks WHERE doc_id = ?", doc_id,
                             "replace_document_source delete old chunks failed: ");
        !done) {
      return done;
    }
  }
  if (!text_stored) {
    constexpr std::string_view prefix = "replace_document_source delete old source text failed: ";
    // The insert further down has no conflict clause, so the old row goes first. Both are in this
    // transaction, and no other connection sees the document without its text. With the row goes
    // its pieces_id, which leaves the former pieces unnamed.
    if (auto done = run_with(db, "DELETE FROM document_source_text WHERE doc_id = ?", doc_id, prefix);
        !done) {
      return done;
    }
  }
  {
    constexpr std::string_view prefix = "replace_document_source upsert parent_chunk failed: ";
    auto stmt = db.prepare(kUpsertParentChunk);
    if (!stmt) return make_err(store_error(prefix, stmt.error()));
    for (const auto& hit : chunks) {
      // Skipped without an error, so fewer rows than chunks may be stored.
      if (blank(hit.chunk_id)) continue;
      // SQLite accepts new bindings only on a statement that has been reset, so this is needed
      // from the second chunk on.
      stmt->reset();
      if (auto bound = bind_parent_chunk(*stmt, hit); !bound) return make_err(store_error(prefix, bound.error()));
      if (auto done = stmt->run(); !done) return make_err(store_error(prefix, done.error()));
    }
  }
  if (!text_stored) {
    // Zero-filled blobs of the text's and the kind's lengths, then both
    // written into them: binding the text would have SQLite copy it and
    // build its record whole, and a zero blob stays unexpanded only when
    // no column after it holds bytes, so the kind after it is a blob too.
    // A text in pieces leaves the row's own text empty.
    constexpr std::string_view prefix = "replace_document_source upsert source text failed: ";
    auto stmt = db.prepare(
        "INSERT INTO document_source_text (doc_id, text, locator_kind, pieces_id) VALUES (?, zeroblob(?), "
        "zeroblob(?), ?)");
    if (!stmt) return make_err(store_error(prefix, stmt.error()));
    Binder binder(*stmt);
    // For a text in pieces the blob has length 0 and pieces_id carries the id. Otherwise the blob
    // has the size the text announces and pieces_id is NULL, which is how fetch_source_text tells
    // the two apart.
    binder.text(doc_id).integer(pieces_id ? 0 : static_cast<std::int64_t>(text.size()));
    binder.integer(static_cast<std::int64_t>(kind.size())).optional_integer(pieces_id);
    if (auto bound = binder.status(); !bound) return make_err(store_error(prefix, bound.error()));
    if (auto done = stmt->run(); !done) return make_err(store_error(prefix, done.error()));
    // Read right after the insert: another insert on this connection would change it. The blob
    // writes below find their row by it.
    const std::int64_t row = db.last_insert_rowid();
    if (auto written = write_source_blob(db, row, "locator_kind", WholeSourceText(kind)); !written) return written;
    if (!pieces_id) {
      if (auto written = write_source_blob(db, row, "text", text); !written) return written;
    }
  }
  // New chunks, text, locator kind and pieces_id become visible to other connections together
  // here. An error after this point concerns the cleanup; the new content stays.
  if (auto committed = tx->commit(); !committed) {
    return make_err(store_error("replace_document_source commit failed: ", committed.error()));
  }
  bound_wal(db);
  // The pieces of the text it had: the row no longer names them.
  if (!text_stored) return drop_unnamed_pieces(db, doc_id, [&] { bound_wal(db, kSourcePieceBytes); });
  return Unit{};
}

// Removes the rows in one transaction, then the pieces and the kept conversion in small ones. The
// number returned is that of source text rows, not of chunks or pieces. After an error past the
// commit, a repeated call removes what is left but counts 0, as the row has gone already.
Result<std::uint64_t, RagStoreError> RagSqliteStore::delete_document_source(std::string_view doc_id) {
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error("begin delete_document_source tx failed: ", lease.error()));
  sqlite::Connection& db = lease->connection();
  auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
  if (!tx) return make_err(store_error("begin delete_document_source tx failed: ", tx.error()));
  std::uint64_t removed = 0;
  {
    constexpr std::string_view prefix = "delete_document_source parent_chunks failed: ";
    // In the same transaction as the source text, so that neither is left without the other.
    auto stmt = prepare_with(db, "DELETE FROM parent_chunks WHERE doc_id = ?", doc_id);
    if (!stmt) return make_err(store_error(prefix, stmt.error()));
    if (auto done = stmt->run(); !done) return make_err(store_error(prefix, done.error()));
  }
  auto source = delete_source_rows(db, doc_id, "delete_document_source source_text failed: ");
  if (!source) return make_err(std::move(source).error());
  removed = *source;
  if (auto committed = tx->commit(); !committed) {
    return make_err(store_error("delete_document_source commit failed: ", committed.error()));
  }
  bound_wal(db);
  // With the row gone every piece of the document counts as unnamed, so all of its pieces go.
  if (auto dropped = drop_unnamed_pieces(db, doc_id, [&] { bound_wal(db, kSourcePieceBytes); }); !dropped) {
    return make_err(std::move(dropped).error());
  }
  if (auto dropped = drop_conversion_on(db, doc_id); !dropped) return make_err(std::move(dropped).error());
  return removed;
}

// Does what delete_document_source does except that the parent chunks stay; it returns the same
// count of source text rows.
Result<std::uint64_t, RagStoreError> RagSqliteStore::delete_source_text(std::string_view doc_id) {
  constexpr std::string_view prefix = "delete source_text failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  sqlite::Connection& db = lease->connection();
  auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
  if (!tx) return make_err(store_error(prefix, tx.error()));
  auto removed = delete_source_rows(db, doc_id, prefix);
  if (!removed) return make_err(std::move(removed).error());
  if (auto committed = tx->commit(); !committed) return make_err(store_error(prefix, committed.error()));
  bound_wal(db);
  if (auto dropped = drop_unnamed_pieces(db, doc_id, [&] { bound_wal(db, kSourcePieceBytes); }); !dropped) {
    return make_err(std::move(dropped).error());
  }
  if (auto dropped = drop_conversion_on(db, doc_id); !dropped) return make_err(std::move(dropped).error());
  return *removed;
}

Result<std::optional<std::string>, RagStoreError> RagSqliteStore::fetch_source_text(std::string_view doc_id) {
  constexpr std::string_view prefix = "fetch source text failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  sqlite::Connection& db = lease->connection();
  // The row and the pieces it names, as of one moment.
  auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Deferred);
  if (!tx) return make_err(store_error(prefix, tx.error()));
  auto stmt = prepare_with(db, "SELECT text, pieces_id FROM document_source_text WHERE doc_id = ?", doc_id);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  auto row = stmt->step();
  if (!row) return make_err(store_error(prefix, row.error()));
  // A document without a source text is a success with no value, unlike one whose stored text is
  // empty.
  if (!*row) return std::optional<std::string>();
  std::string text = stmt->column_text(0);
  // No pieces_id: the whole text is in the row itself. Otherwise that column is empty and the
  // pieces are appended to it.
  if (stmt->column_type(1) == sqlite::ColumnType::Null) return std::optional<std::string>(std::move(text));
  // Choosing by text_id leaves out the pieces of a write still under way or broken off, which may
  // be stored for the same document. The order of `piece` puts the bytes back in the order they
  // were written.
  auto pieces = db.prepare("SELECT text FROM document_source_pieces WHERE doc_id = ? AND text_id = ? ORDER BY piece");
  if (!pieces) return make_err(store_error(prefix, pieces.error()));
  if (auto bound = Binder(*pieces).text(doc_id).integer(stmt->column_int64(1)).status(); !bound) {
    return make_err(store_error(prefix, bound.error()));
  }
  for (;;) {
    auto piece = pieces->step();
    if (!piece) return make_err(store_error(prefix, piece.error()));
    if (!*piece) return std::optional<std::string>(std::move(text));
    const auto bytes = pieces->column_blob_view(0);
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
}

Result<std::optional<LocatorKind>, RagStoreError> RagSqliteStore::fetch_locator_kind(std::string_view doc_id) {
  constexpr std::string_view prefix = "fetch document locator kind failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  auto stmt =
      prepare_with(lease->connection(), "SELECT locator_kind FROM document_source_text WHERE doc_id = ?", doc_id);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  auto row = stmt->step();
  if (!row) return make_err(store_error(prefix, row.error()));
  if (!*row) return std::optional<LocatorKind>();
  const std::string text = stmt->column_text(0);
  const auto kind = locator_kind_from_stored_text(text);
  // A stored kind that cannot be decoded is an error, so that the caller does not take it for a
  // document without a source text, which gives no value above.
  if (!kind) return make_err(data_error("unknown locator_kind encoding: '" + text + "'"));
  return std::optional<LocatorKind>(*kind);
}

// In batches, each its own commit: a removal goes through the log as a
// write does (deleted pages are overwritten), and a large document's rows
// in one delete put them all in the log at once.
Result<std::uint64_t, RagStoreError> RagSqliteStore::delete_parent_chunks_by_doc_id(std::string_view doc_id) {
  constexpr std::string_view prefix = "delete parent_chunks by doc_id failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  sqlite::Connection& db = lease->connection();
  std::uint64_t total = 0;
  for (;;) {
    // There is no explicit transaction, so each statement commits by itself. An error in a later
    // round leaves the earlier batches deleted, and calling again goes on with the rest.
    auto stmt = db.prepare(
        "DELETE FROM parent_chunks WHERE rowid IN (SELECT rowid FROM parent_chunks WHERE doc_id = ? LIMIT ?)");
    if (!stmt) return make_err(store_error(prefix, stmt.error()));
    if (auto bound = Binder(*stmt).text(doc_id).integer(kDeleteBatchRows).status(); !bound) {
      return make_err(store_error(prefix, bound.error()));
    }
    auto deleted = run_counting(db, *stmt);
    if (!deleted) return make_err(store_error(prefix, deleted.error()));
    total += *deleted;
    bound_wal(db);
    // A batch that is not full was the last. 2500 rows go as 1024, 1024 and 452; with exactly 2048
    // a third round deletes 0 and ends the loop.
    if (*deleted < static_cast<std::uint64_t>(kDeleteBatchRows)) return total;
  }
}

// Takes the chunks of every document with this file name, in a single delete.
Result<std::uint64_t, RagStoreError> RagSqliteStore::delete_parent_chunks_by_filename(std::string_view filename) {
  return run_single(*pool_, "DELETE FROM parent_chunks WHERE filename = ?", "delete parent_chunks failed: ", filename);
}

Result<std::uint64_t, RagStoreError> RagSqliteStore::upsert_parent_chunks(const std::vector<RetrievalHit>& chunks) {
  // One transaction for the batch: a commit per row would sync once per row.
  constexpr std::string_view prefix = "upsert parent_chunk failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  sqlite::Connection& db = lease->connection();
  auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
  if (!tx) return make_err(store_error(prefix, tx.error()));
  auto stmt = db.prepare(kUpsertParentChunk);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  // Rows that were updated count like rows that were inserted. An id given twice in the batch is
  // written twice and the later chunk stays.
  std::uint64_t affected = 0;
  for (const auto& hit : chunks) {
    if (blank(hit.chunk_id)) continue;
    stmt->reset();
    if (auto bound = bind_parent_chunk(*stmt, hit); !bound) return make_err(store_error(prefix, bound.error()));
    auto changed = run_counting(db, *stmt);
    if (!changed) return make_err(store_error(prefix, changed.error()));
    affected += *changed;
  }
  // An error before this point means that none of the batch is stored, whatever `affected` had
  // reached.
  if (auto committed = tx->commit(); !committed) return make_err(store_error(prefix, committed.error()));
  bound_wal(db);
  return affected;
}

Result<std::vector<RetrievalHit>, RagStoreError> RagSqliteStore::fetch_parent_chunks_by_doc_id(std::string_view doc_id) {
  constexpr std::string_view prefix = "fetch parent_chunks by doc_id failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  // kParentChunkSelect ends in WHERE, and each caller adds its own condition. There is no ORDER
  // BY, so callers must not rely on the order of the hits.
  auto stmt = lease->connection().prepare(std::string(kParentChunkSelect) + "pc.doc_id = ?");
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  if (auto bound = Binder(*stmt).text(doc_id).status(); !bound) return make_err(store_error(prefix, bound.error()));
  auto hits = read_hits(*stmt);
  if (!hits) return make_err(store_error(prefix, hits.error()));
  return std::move(hits).value();
}

// The default gives up the count and nothing else; whether the rows really go in batches depends
// on the store's delete_parent_chunks_by_doc_id.
Status<RagStoreError> DocumentMetaStore::delete_parent_chunks_in_batches(std::string_view doc_id) {
  auto deleted = delete_parent_chunks_by_doc_id(doc_id);
  if (!deleted) return make_err(std::move(deleted).error());
  return Unit{};
}

// The default reads whole chunks, texts included, to keep their ids. RagSqliteStore overrides it
// with a query for the id column alone.
Result<std::vector<std::string>, RagStoreError> DocumentMetaStore::fetch_chunk_ids_by_doc_id(std::string_view doc_id) {
  auto rows = fetch_parent_chunks_by_doc_id(doc_id);
  if (!rows) return make_err(std::move(rows).error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto& row : *rows) ids.push_back(std::move(row.chunk_id));
  return ids;
}

Result<std::vector<std::string>, RagStoreError> RagSqliteStore::fetch_chunk_ids_by_doc_id(std::string_view doc_id) {
  constexpr std::string_view prefix = "fetch chunk ids by doc_id failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  auto stmt = prepare_with(lease->connection(), "SELECT chunk_id FROM parent_chunks WHERE doc_id = ?", doc_id);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return make_err(store_error(prefix, row.error()));
    if (!*row) return ids;
    ids.push_back(stmt->column_text(0));
  }
}

Result<std::vector<SourceChunkRow>, RagStoreError> RagSqliteStore::fetch_source_chunks(std::string_view doc_id) {
  constexpr std::string_view prefix = "fetch source chunks by doc_id failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  auto stmt = prepare_with(lease->connection(), kSourceChunkSelect, doc_id);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  std::vector<SourceChunkRow> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return make_err(store_error(prefix, row.error()));
    if (!*row) return rows;
    // The select gives index, text and span, while the row struct takes index, page and text,
    // hence the order 0, 2, 1. Only chunks of level 1 are selected, in the order of their index.
    rows.push_back(SourceChunkRow{stmt->column_int64(0), page_of_span(stmt->column_text(2)), stmt->column_text(1)});
  }
}

Result<std::vector<RetrievalHit>, RagStoreError> RagSqliteStore::fetch_parent_chunks(
    const std::vector<std::string>& chunk_ids) {
  // With no ids there is nothing to look up, and no connection is taken from the pool.
  if (chunk_ids.empty()) return std::vector<RetrievalHit>{};
  constexpr std::string_view prefix = "fetch parent_chunks failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  // The answer does not follow chunk_ids: an id that is not stored is left out without an error,
  // an id given twice gives one hit, and the order is up to SQLite. Callers match the hits by
  // their chunk_id.
  auto stmt = lease->connection().prepare(std::string(kParentChunkSelect) + "pc.chunk_id IN (" +
                                          placeholders(chunk_ids.size()) + ")");
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  if (auto bound = bind_ids(*stmt, chunk_ids); !bound) return make_err(store_error(prefix, bound.error()));
  auto hits = read_hits(*stmt);
  if (!hits) return make_err(store_error(prefix, hits.error()));
  return std::move(hits).value();
}

Result<std::vector<std::string>, RagStoreError> RagSqliteStore::fetch_active_chunk_ids(
    const std::vector<std::string>& chunk_ids) {
  if (chunk_ids.empty()) return std::vector<std::string>{};
  constexpr std::string_view prefix = "fetch active chunk ids failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  // The plain JOIN also leaves out a chunk whose document has no row in documents_meta, where the
  // LEFT JOIN of kParentChunkSelect would keep it. What comes back is the part of chunk_ids whose
  // documents are active.
  auto stmt = lease->connection().prepare(
      "SELECT pc.chunk_id FROM parent_chunks pc JOIN documents_meta dm ON dm.doc_id = pc.doc_id WHERE pc.chunk_id "
      "IN (" +
      placeholders(chunk_ids.size()) + ") AND dm.status = 'active'");
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  if (auto bound = bind_ids(*stmt, chunk_ids); !bound) return make_err(store_error(prefix, bound.error()));
  std::vector<std::string> ids;
  while (true) {
    auto row = stmt->step();
    if (!row) return make_err(store_error(prefix, row.error()));
    if (!*row) break;
    ids.push_back(stmt->column_text(0));
  }
  return ids;
}

Result<std::vector<RetrievalHit>, RagStoreError> RagSqliteStore::fetch_parent_chunk(std::string_view chunk_id) {
  constexpr std::string_view prefix = "fetch parent_chunks failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  // Every search walks a few hits up to their roots, one lookup a step: the
  // statement is prepared once per pooled connection.
  static const std::string kSql = std::string(kParentChunkSelect) + "pc.chunk_id IN (?)";
  // The cache finds the statement by its text, so this text must not vary from call to call; the
  // id is bound instead. `stmt` is declared after the lease and so ends before it, as the cache
  // requires.
  auto stmt = lease->cached(kSql);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  if (auto bound = Binder(**stmt).text(chunk_id).status(); !bound) return make_err(store_error(prefix, bound.error()));
  // A list although one id is asked for: no hit means an unknown chunk, while a failed lookup is
  // an error. get_parent_chunk folds the two into one.
  auto hits = read_hits(**stmt);
  if (!hits) return make_err(store_error(prefix, hits.error()));
  return std::move(hits).value();
}

std::optional<RetrievalHit> RagSqliteStore::get_parent_chunk(std::string_view chunk_id) {
  auto hits = fetch_parent_chunk(chunk_id);
  if (!hits) {
    // Absent by contract, but a broken store must still show in the log.
    log_event(EventLevel::Warn, "parent chunk lookup failed", {{"error", hits.error().message}});
    // The caller cannot tell this from an unknown id; one that needs the difference calls
    // fetch_parent_chunk.
    return std::nullopt;
  }
  if (hits->empty()) return std::nullopt;
  return std::move(hits->front());
}

}  // namespace ombrix::knowledge
