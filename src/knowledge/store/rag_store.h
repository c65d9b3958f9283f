#pragma once
// The knowledge metadata database "rag.db": document records and their
// processing states, parent chunks, document source texts and the engine's
// own key/value state, reached through three interfaces.
//
// Every operation blocks on SQLite: callers run them on the blocking pool.
// Failures are RagStoreErrors: a kind and one text, the failed step's
// prefix (ending in ": ") and the database's description. Writes that
// belong together run in one transaction that is rolled back on every
// failure path, including a failed COMMIT and a caller that gives up, before
// its connection is reused.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "knowledge/table/read_concurrency.h"
#include "ports/rag_error.h"
#include "knowledge/store/rag_store_error.h"
#include "knowledge/store/search_hits.h"

namespace ombrix::sqlite {
class Connection;
}  // namespace ombrix::sqlite

namespace ombrix::knowledge {

inline constexpr std::string_view kRagDbFileName = "rag.db";
inline constexpr std::string_view kProcessingIndexName = "idx_documents_meta_processing_filename_scope";

struct DocumentMetaRecord {
  std::string doc_id;
  std::string filename;
  std::string file_path;
  std::string file_type;
  std::optional<std::int32_t> total_pages;
  std::optional<std::int32_t> chunk_count;
  std::string status;
  nlohmann::json metadata;  // null when the stored text is not JSON
  std::optional<std::string> error_summary;
  std::optional<std::string> cleanup_summary;
  std::int32_t retry_count = 0;
  std::string created_at;
  std::string updated_at;
};

enum class LocatorKind { TextLines, Docx, PdfPages, CsvRows, XlsxRows, Unavailable };

// "text_lines", "docx", "pdf_pages", "csv_rows", "xlsx_rows", "unavailable".
std::string_view locator_kind_stored_text(LocatorKind kind);
// Exactly one of the six texts, case-sensitive.
std::optional<LocatorKind> locator_kind_from_stored_text(std::string_view text);

// One level-1 chunk of a document as the reader of its text sees it.
struct SourceChunkRow {
  std::int64_t chunk_index = 0;
  // The first source page of the chunk; absent when the source has no pages.
  std::optional<std::int64_t> page_number;
  std::string text;

  bool operator==(const SourceChunkRow&) const = default;
};

struct ProcessingClaim {
  enum class Kind { Acquired, Conflict };
  Kind kind = Kind::Acquired;
  // The document that holds the lock, for Conflict.
  std::optional<DocumentMetaRecord> holder;
};

// The chunk index of a stored chunk id: the id's own part after the last ':'
// (the part before is the document id, which may hold '-'), split at '-';
// the second piece as a signed 32-bit decimal, else 0.
std::int32_t chunk_index_from_id(std::string_view chunk_id);

// The processing timeout from RAG_DOCUMENT_PROCESSING_TIMEOUT_SECONDS, read
// once per process: 1800 when unset or unusable, absent for 0 or less.
std::optional<std::int64_t> document_processing_timeout();
// The rule above applied to one value of the variable (absent: unset).
std::optional<std::int64_t> parse_processing_timeout(const std::optional<std::string>& value);

class DocumentMetaStore {
 public:
  virtual ~DocumentMetaStore() = default;
  // Claims the processing lock of the record's file name and scope by
  // inserting the record; a stale holder is released first when the
  // processing timeout is set.
  virtual Result<ProcessingClaim, RagStoreError> begin_processing(const DocumentMetaRecord& record,
                                                                  std::string_view org_id) = 0;
  virtual Result<std::optional<DocumentMetaRecord>, RagStoreError> get_document(std::string_view doc_id) = 0;
  // Documents in `status` ("active" when absent), newest first; each given
  // scope value must match the metadata key.
  virtual Result<std::vector<DocumentMetaRecord>, RagStoreError> list_documents(
      const std::optional<std::string>& org_id, const std::optional<std::string>& user_id,
      const std::optional<std::string>& platform, const std::optional<std::string>& status) = 0;
  virtual Result<std::uint64_t, RagStoreError> update_status(std::string_view doc_id, std::string_view status) = 0;
  // Back to "processing" with the record's file name, path, type and
  // metadata, for a deleted row whose content was emptied; summaries and the
  // retry count stay.
  virtual Result<std::uint64_t, RagStoreError> reopen_document(const DocumentMetaRecord& record) = 0;
  virtual Result<std::vector<RetrievalHit>, RagStoreError> fetch_parent_chunks_by_doc_id(std::string_view doc_id) = 0;
  // The ids of the document's chunk rows alone: a large document's rows
  // hold its text three times over. By default taken from the rows.
  virtual Result<std::vector<std::string>, RagStoreError> fetch_chunk_ids_by_doc_id(std::string_view doc_id);
  virtual Result<std::uint64_t, RagStoreError> delete_parent_chunks_by_doc_id(std::string_view doc_id) = 0;
  // The same a bounded number of rows per transaction, so that no one
  // transaction puts a large document's pages in the write-ahead log; a
  // failure midway leaves the rows not yet deleted. By default one call of
  // the above.
  virtual Status<RagStoreError> delete_parent_chunks_in_batches(std::string_view doc_id);
  virtual Result<std::uint64_t, RagStoreError> delete_parent_chunks_by_filename(std::string_view filename) = 0;
  // "failed" with both summaries, retry count + 1.
  virtual Result<std::uint64_t, RagStoreError> mark_attempt_failed(std::string_view doc_id, std::string_view error_summary,
                                                                   std::string_view cleanup_summary) = 0;
  // "failed" with both summaries, retry count kept.
  virtual Result<std::uint64_t, RagStoreError> mark_document_failed(std::string_view doc_id, std::string_view error_summary,
                                                                    std::string_view cleanup_summary) = 0;
  // Fails every processing row (idle longer than the age limit, when given).
  virtual Result<std::uint64_t, RagStoreError> fail_stale_processing(std::string_view error_summary,
                                                                     std::optional<std::int64_t> age_limit_secs) = 0;
  // In one write transaction: retires the other active documents of the same
  // file name and scope and activates this one; returns the retired records
  // as they were before.
  virtual Result<std::vector<DocumentMetaRecord>, RagStoreError> activate_document(
      std::string_view doc_id, std::string_view filename, std::string_view org_id, std::string_view user_id,
      std::string_view platform, std::int32_t chunk_count, nlohmann::json metadata) = 0;
  virtual Result<std::vector<RetrievalHit>, RagStoreError> fetch_parent_chunks(const std::vector<std::string>& chunk_ids) = 0;
  // Inserts or updates the rows in one transaction.
  virtual Result<std::uint64_t, RagStoreError> upsert_parent_chunks(const std::vector<RetrievalHit>& chunks) = 0;
  // The ids among these whose parent chunk belongs to an active document.
  virtual Result<std::vector<std::string>, RagStoreError> fetch_active_chunk_ids(const std::vector<std::string>& chunk_ids) = 0;
  virtual Result<std::uint64_t, RagStoreError> update_distill_progress(std::int64_t round, std::string_view status,
                                                                       std::int64_t merged_count) = 0;
  virtual Result<bool, RagStoreError> distill_running() = 0;
  // Blanks the descriptive columns; the row and its status stay.
  virtual Result<std::uint64_t, RagStoreError> scrub_document(std::string_view doc_id) = 0;
};

// A document's text handed out in pieces, so that a long one can be stored
// without ever being whole in memory.
class SourceTextPieces {
 public:
  virtual ~SourceTextPieces() = default;
  // The text's length in bytes, all pieces together.
  virtual std::size_t size() const = 0;
  // Hands the whole text to `write`, in order, a piece at a time; stops at
  // the first failure and answers it.
  virtual Status<std::string> write_to(const std::function<Status<std::string>(std::string_view)>& write) const = 0;
};

class SourceTextStore {
 public:
  virtual ~SourceTextStore() = default;
  // Replaces a document's parent chunks and its source text in one
  // transaction.
  virtual Status<RagStoreError> replace_document_source(std::string_view doc_id, const std::vector<RetrievalHit>& chunks,
                                                      std::string_view text, LocatorKind locator_kind) = 0;
  // The same with the text in pieces. By default the pieces are joined and
  // handed to the call above; a store that can write the text as it comes
  // should.
  virtual Status<RagStoreError> stream_document_source(std::string_view doc_id, const std::vector<RetrievalHit>& chunks,
                                                     const SourceTextPieces& text, LocatorKind locator_kind);
  // The same, but the document's other parent chunks stay: a resumed write
  // keeps the rows the interrupted one stored. A store that cannot keep them
  // replaces them as above.
  virtual Status<RagStoreError> stream_source_keeping_chunks(std::string_view doc_id,
                                                             const std::vector<RetrievalHit>& chunks,
                                                             const SourceTextPieces& text, LocatorKind locator_kind);
  // Removes both in one transaction; answers the source text rows removed.
  // Both removals also drop what keep_conversion kept for the document.
  virtual Result<std::uint64_t, RagStoreError> delete_document_source(std::string_view doc_id) = 0;
  virtual Result<std::uint64_t, RagStoreError> delete_source_text(std::string_view doc_id) = 0;
  virtual Result<std::optional<std::string>, RagStoreError> fetch_source_text(std::string_view doc_id) = 0;
  virtual Result<std::optional<LocatorKind>, RagStoreError> fetch_locator_kind(std::string_view doc_id) = 0;

  // What converting a document's file gave besides its text (the writer's
  // own encoding, opaque here), kept while the document's write is under
  // way so that a resume of the same file reads it beside the stored text
  // instead of converting again. `key` names the file's bytes and the
  // conversion's settings; keeping replaces what the document had. A store
  // that cannot keep it keeps nothing, and the resume converts again.
  virtual Status<RagStoreError> keep_conversion(std::string_view doc_id, std::string_view key,
                                                std::string_view segments);
  // What was kept for the document under exactly `key`; none for another
  // key or nothing kept.
  virtual Result<std::optional<std::string>, RagStoreError> kept_conversion(std::string_view doc_id,
                                                                           std::string_view key);
  virtual Status<RagStoreError> drop_conversion(std::string_view doc_id);
};

class ParentChunkLookup {
 public:
  virtual ~ParentChunkLookup() = default;
  // The parent chunk, or absent when there is none or the read failed (the
  // failure is logged as a warning).
  virtual std::optional<RetrievalHit> get_parent_chunk(std::string_view chunk_id) = 0;
};

struct RagStoreOptions {
  std::filesystem::path path;
  bool create_if_missing = true;
  std::uint32_t max_connections = static_cast<std::uint32_t>(knowledge_store_connections());
  // How long an operation waits for a free pooled connection.
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::milliseconds busy_timeout{5000};
  // Past this many bytes of write-ahead log, a chunk or source write that
  // has committed checkpoints it (never waiting for readers); the log is cut
  // back to this size whenever it resets.
  std::uint64_t wal_checkpoint_bytes = std::uint64_t{16} << 20;
  // The processing timeout, asked on every claim.
  std::function<std::optional<std::int64_t>()> processing_timeout = &document_processing_timeout;
};

class RagConnectionPool;

class RagSqliteStore final : public DocumentMetaStore, public SourceTextStore, public ParentChunkLookup {
 public:
  // Opens the pool (WAL, synchronous NORMAL, busy timeout) and brings the
  // schema up to date with the migration runner: a new file gets the
  // migrations, a file made before the schema history existed is upgraded
  // as it always was and its history recorded.
  static Result<std::shared_ptr<RagSqliteStore>, RagStoreError> connect(RagStoreOptions options);

  ~RagSqliteStore() override;

  // engine_metadata
  Result<std::optional<std::string>, RagStoreError> get_engine_metadata(std::string_view key);
  // Writes every pair in one transaction; a failure stores none of them.
  Status<RagStoreError> put_engine_metadata(const std::vector<std::pair<std::string, std::string>>& pairs);

  // DocumentMetaStore
  Result<ProcessingClaim, RagStoreError> begin_processing(const DocumentMetaRecord& record, std::string_view org_id) override;
  Result<std::optional<DocumentMetaRecord>, RagStoreError> get_document(std::string_view doc_id) override;
  Result<std::vector<DocumentMetaRecord>, RagStoreError> list_documents(const std::optional<std::string>& org_id,
                                                                      const std::optional<std::string>& user_id,
                                                                      const std::optional<std::string>& platform,
                                                                      const std::optional<std::string>& status) override;
  Result<std::uint64_t, RagStoreError> update_status(std::string_view doc_id, std::string_view status) override;
  Result<std::uint64_t, RagStoreError> reopen_document(const DocumentMetaRecord& record) override;
  Result<std::vector<RetrievalHit>, RagStoreError> fetch_parent_chunks_by_doc_id(std::string_view doc_id) override;
  Result<std::vector<std::string>, RagStoreError> fetch_chunk_ids_by_doc_id(std::string_view doc_id) override;
  Result<std::uint64_t, RagStoreError> delete_parent_chunks_by_doc_id(std::string_view doc_id) override;
  Status<RagStoreError> delete_parent_chunks_in_batches(std::string_view doc_id) override;
  Result<std::uint64_t, RagStoreError> delete_parent_chunks_by_filename(std::string_view filename) override;
  Result<std::uint64_t, RagStoreError> mark_attempt_failed(std::string_view doc_id, std::string_view error_summary,
                                                         std::string_view cleanup_summary) override;
  Result<std::uint64_t, RagStoreError> mark_document_failed(std::string_view doc_id, std::string_view error_summary,
                                                          std::string_view cleanup_summary) override;
  Result<std::uint64_t, RagStoreError> fail_stale_processing(std::string_view error_summary,
                                                           std::optional<std::int64_t> age_limit_secs) override;
  Result<std::vector<DocumentMetaRecord>, RagStoreError> activate_document(std::string_view doc_id, std::string_view filename,
                                                                         std::string_view org_id, std::string_view user_id,
                                                                         std::string_view platform, std::int32_t chunk_count,
                                                                         nlohmann::json metadata) override;
  Result<std::vector<RetrievalHit>, RagStoreError> fetch_parent_chunks(const std::vector<std::string>& chunk_ids) override;
  // The document's level-1 chunks in chunk order: the lower levels are
  // windows inside them and would repeat their text.
  Result<std::vector<SourceChunkRow>, RagStoreError> fetch_source_chunks(std::string_view doc_id);
  Result<std::uint64_t, RagStoreError> upsert_parent_chunks(const std::vector<RetrievalHit>& chunks) override;
  Result<std::vector<std::string>, RagStoreError> fetch_active_chunk_ids(const std::vector<std::string>& chunk_ids) override;
  Result<std::uint64_t, RagStoreError> update_distill_progress(std::int64_t round, std::string_view status,
                                                               std::int64_t merged_count) override;
  Result<bool, RagStoreError> distill_running() override;
  Result<std::uint64_t, RagStoreError> scrub_document(std::string_view doc_id) override;

  // SourceTextStore
  // Both write the text through incremental blob writes, a piece at a
  // time, so SQLite never holds it whole either; it and its locator kind
  // are stored as blobs of their bytes (read back as text).
  Status<RagStoreError> replace_document_source(std::string_view doc_id, const std::vector<RetrievalHit>& chunks,
                                              std::string_view text, LocatorKind locator_kind) override;
  Status<RagStoreError> stream_document_source(std::string_view doc_id, const std::vector<RetrievalHit>& chunks,
                                             const SourceTextPieces& text, LocatorKind locator_kind) override;
  Status<RagStoreError> stream_source_keeping_chunks(std::string_view doc_id, const std::vector<RetrievalHit>& chunks,
                                                     const SourceTextPieces& text, LocatorKind locator_kind) override;
  Result<std::uint64_t, RagStoreError> delete_document_source(std::string_view doc_id) override;
  Result<std::uint64_t, RagStoreError> delete_source_text(std::string_view doc_id) override;
  Result<std::optional<std::string>, RagStoreError> fetch_source_text(std::string_view doc_id) override;
  Result<std::optional<LocatorKind>, RagStoreError> fetch_locator_kind(std::string_view doc_id) override;
  // Kept in bounded pieces, each a transaction of its own; the row naming
  // them is written last, so a kill part way keeps nothing usable and the
  // next keep or drop removes what it left.
  Status<RagStoreError> keep_conversion(std::string_view doc_id, std::string_view key,
                                        std::string_view segments) override;
  Result<std::optional<std::string>, RagStoreError> kept_conversion(std::string_view doc_id,
                                                                   std::string_view key) override;
  Status<RagStoreError> drop_conversion(std::string_view doc_id) override;

  // ParentChunkLookup
  std::optional<RetrievalHit> get_parent_chunk(std::string_view chunk_id) override;

  // Expires the stale processing rows of one file name and scope.
  Result<std::uint64_t, RagStoreError> expire_stale_processing(std::string_view filename, std::string_view org_id,
                                                               std::string_view user_id, std::string_view platform,
                                                               std::int64_t timeout_secs);
  Status<RagStoreError> insert_document(const DocumentMetaRecord& record);

 private:
  RagSqliteStore(std::shared_ptr<RagConnectionPool> pool, RagStoreOptions options);
  Status<RagStoreError> migrate();
  // The parent chunk of one id (none or one), through a reused statement.
  Result<std::vector<RetrievalHit>, RagStoreError> fetch_parent_chunk(std::string_view chunk_id);
  // Checkpoints the log without waiting once it has passed the bound (or
  // would with `next_write_bytes` more); called after a commit, never
  // inside a transaction.
  void bound_wal(sqlite::Connection& db, std::uint64_t next_write_bytes = 0) const;
  Status<RagStoreError> drop_conversion_on(sqlite::Connection& db, std::string_view doc_id) const;
  Status<RagStoreError> write_document_source(std::string_view doc_id, const std::vector<RetrievalHit>& chunks,
                                              const SourceTextPieces& text, LocatorKind locator_kind,
                                              bool keep_other_chunks);

  std::shared_ptr<RagConnectionPool> pool_;
  RagStoreOptions options_;
};

}  // namespace ombrix::knowledge
