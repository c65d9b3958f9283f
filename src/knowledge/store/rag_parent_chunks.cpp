// Parent chunks and document source texts of "rag.db".

#include <algorithm>
#include <memory>

#include "core/event_log.h"
#include "core/json_parse.h"
#include "knowledge/ingest/source_locator.h"
#include "knowledge/store/rag_sql.h"
#include "knowledge/store/rag_store.h"
#include "knowledge/store/text_tokens.h"

namespace ombrix::knowledge {
namespace {

constexpr const char* kUpsertParentChunk =
    "INSERT INTO parent_chunks ( chunk_id, text, filename, file_type, file_path, page_number, parent_chunk_id, "
    "root_chunk_id, chunk_level, chunk_idx, doc_id, source_span ) VALUES (?, ?, ?, '', '', 0, ?, '', ?, ?, ?, ?) "
    "ON CONFLICT (chunk_id) DO UPDATE SET text = excluded.text, filename = excluded.filename, parent_chunk_id = "
    "excluded.parent_chunk_id, chunk_level = excluded.chunk_level, chunk_idx = excluded.chunk_idx, doc_id = "
    "excluded.doc_id, source_span = excluded.source_span";

constexpr const char* kParentChunkSelect =
    "SELECT pc.chunk_id, pc.text, pc.filename, pc.parent_chunk_id, pc.chunk_level, pc.doc_id, pc.source_span, "
    "COALESCE(NULLIF(pc.metadata, '{}'), dm.metadata, '{}') AS metadata FROM parent_chunks pc LEFT JOIN "
    "documents_meta dm ON dm.doc_id = pc.doc_id WHERE ";

// The page column is not filled in; the page lives in the chunk's source span.
constexpr const char* kSourceChunkSelect =
    "SELECT chunk_idx, text, source_span FROM parent_chunks WHERE doc_id = ? AND chunk_level = 1 ORDER BY chunk_idx";

std::optional<std::int64_t> page_of_span(std::string_view span) {
  if (span.empty()) return std::nullopt;
  auto read = ChunkSourceSpan::from_json_content(span);
  if (!read) return std::nullopt;
  const auto* pages = std::get_if<PdfPagesLocator>(&read->locator.value());
  if (pages == nullptr || pages->start < 1) return std::nullopt;
  return static_cast<std::int64_t>(pages->start);
}

bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// Binds the eight values of the upsert for one hit.
void bind_parent_chunk(DbStatement& stmt, const RetrievalHit& hit) {
  std::string span;
  if (hit.source_reference) span = ChunkSourceSpan::to_json(hit.source_reference->locator);
  stmt.text(1, hit.chunk_id).text(2, hit.text).text(3, hit.filename.value_or(""));
  stmt.text(4, hit.parent_chunk_id.value_or("")).integer(5, hit.chunk_level);
  stmt.integer(6, chunk_index_from_id(hit.chunk_id)).text(7, hit.doc_id.value_or("")).text(8, span);
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

Result<RetrievalHit, DbError> parent_chunk_hit_from_row(const DbStatement& row) {
  RetrievalHit hit;
  std::string values[8];
  const char* names[8] = {"metadata", "chunk_id", "text", "filename", "parent_chunk_id", "doc_id", "source_span",
                          "chunk_level"};
  int columns[8];
  for (int i = 0; i < 8; ++i) {
    auto column = row.column(names[i]);
    if (!column) return make_err(std::move(column).error());
    columns[i] = *column;
    if (i < 7) values[i] = row.text_at(*column);
  }
  auto parsed = parse_json(values[0]);
  const nlohmann::json metadata = parsed ? std::move(parsed).value() : nlohmann::json(nullptr);
  hit.chunk_id = values[1];
  hit.text = values[2];
  hit.filename = values[3];
  if (!values[4].empty()) hit.parent_chunk_id = values[4];
  if (!values[5].empty()) hit.doc_id = values[5];
  hit.chunk_level = static_cast<std::int32_t>(row.int64_at(columns[7]));
  if (metadata.is_object()) {
    hit.platform = string_member(metadata, "platform");
    hit.source = string_member(metadata, "source");
    hit.org_id = string_member(metadata, "org_id");
    hit.user_id = string_member(metadata, "user_id");
    const auto tags = metadata.find("tags");
    if (tags != metadata.end() && tags->is_array()) {
      for (const auto& tag : *tags) {
        if (tag.is_string()) hit.tags.push_back(tag.get<std::string>());
      }
    }
    const auto is_public = metadata.find("is_public");
    hit.is_public = is_public != metadata.end() && is_public->is_boolean() && is_public->get<bool>();
  }
  hit.source_reference = build_source_excerpt_from_span(values[3], values[6], hit.text);
  hit.score = 0.0f;
  return hit;
}

Result<std::vector<RetrievalHit>, DbError> read_hits(DbStatement& stmt) {
  std::vector<RetrievalHit> hits;
  while (true) {
    auto row = stmt.step();
    if (!row) return make_err(std::move(row).error());
    if (!*row) return hits;
    auto hit = parent_chunk_hit_from_row(stmt);
    if (!hit) return make_err(std::move(hit).error());
    hits.push_back(std::move(hit).value());
  }
}

std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

template <typename Bind>
Result<std::uint64_t, std::string> run_single(RagConnectionPool& pool, const char* sql, std::string_view prefix,
                                              Bind bind) {
  auto lease = pool.acquire();
  if (!lease) return make_err(with_prefix(prefix, lease.error()));
  auto stmt = DbStatement::prepare(lease->get(), sql);
  if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
  bind(*stmt);
  auto changed = stmt->run();
  if (!changed) return make_err(with_prefix(prefix, changed.error()));
  return *changed;
}

}  // namespace

namespace {

// The pieces a whole text is written in.
constexpr std::size_t kSourceTextWriteBytes = std::size_t{1} << 20;

// The text handed out in bounded pieces from one string.
class WholeSourceText final : public SourceTextPieces {
 public:
  explicit WholeSourceText(std::string_view text) : text_(text) {}
  std::size_t size() const override { return text_.size(); }
  Status<std::string> write_to(const std::function<Status<std::string>(std::string_view)>& write) const override {
    for (std::size_t at = 0; at < text_.size(); at += kSourceTextWriteBytes) {
      if (auto done = write(text_.substr(at, kSourceTextWriteBytes)); !done) return done;
    }
    return Unit{};
  }

 private:
  std::string_view text_;
};

// Writes the pieces into the row's zero-filled blob, gathered into writes
// of kSourceTextWriteBytes (the pieces of a scanned file can be a few bytes
// each); the pieces must fill the blob exactly.
Status<std::string> write_source_blob(sqlite3* db, std::int64_t row, const char* column, const SourceTextPieces& text) {
  constexpr std::string_view prefix = "replace_document_source write source text failed: ";
  sqlite3_blob* raw = nullptr;
  if (sqlite3_blob_open(db, "main", "document_source_text", column, row, 1, &raw) != SQLITE_OK) {
    sqlite3_blob_close(raw);
    return make_err(std::string(prefix) + sqlite3_errmsg(db));
  }
  const std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob*)> blob(raw, sqlite3_blob_close);
  const std::size_t size = text.size();
  std::string buffer;
  buffer.reserve(kSourceTextWriteBytes);
  std::size_t written = 0;
  auto flush = [&]() -> Status<std::string> {
    if (buffer.empty()) return Unit{};
    if (written + buffer.size() > size) return make_err(std::string(prefix) + "text longer than announced");
    if (sqlite3_blob_write(blob.get(), buffer.data(), static_cast<int>(buffer.size()), static_cast<int>(written)) !=
        SQLITE_OK) {
      return make_err(std::string(prefix) + sqlite3_errmsg(db));
    }
    written += buffer.size();
    buffer.clear();
    return Unit{};
  };
  auto gathered = text.write_to([&](std::string_view piece) -> Status<std::string> {
    while (!piece.empty()) {
      const std::size_t take = std::min(piece.size(), kSourceTextWriteBytes - buffer.size());
      buffer.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (buffer.size() == kSourceTextWriteBytes) {
        if (auto done = flush(); !done) return done;
      }
    }
    return Unit{};
  });
  if (!gathered) return gathered;
  if (auto done = flush(); !done) return done;
  if (written != size) return make_err(std::string(prefix) + "text shorter than announced");
  return Unit{};
}

}  // namespace

Status<std::string> SourceTextStore::stream_document_source(std::string_view doc_id,
                                                            const std::vector<RetrievalHit>& chunks,
                                                            const SourceTextPieces& text, LocatorKind locator_kind) {
  std::string joined;
  joined.reserve(text.size());
  auto gathered = text.write_to([&](std::string_view piece) -> Status<std::string> {
    joined.append(piece);
    return Unit{};
  });
  if (!gathered) return gathered;
  return replace_document_source(doc_id, chunks, joined, locator_kind);
}

Status<std::string> RagSqliteStore::replace_document_source(std::string_view doc_id,
                                                            const std::vector<RetrievalHit>& chunks,
                                                            std::string_view text, LocatorKind locator_kind) {
  return stream_document_source(doc_id, chunks, WholeSourceText(text), locator_kind);
}

Status<std::string> RagSqliteStore::stream_document_source(std::string_view doc_id,
                                                           const std::vector<RetrievalHit>& chunks,
                                                           const SourceTextPieces& text, LocatorKind locator_kind) {
  auto lease = pool_->acquire();
  if (!lease) return make_err(with_prefix("begin replace_document_source tx failed: ", lease.error()));
  sqlite3* db = lease->get();
  auto tx = DbTransaction::begin(db, true);
  if (!tx) return make_err(with_prefix("begin replace_document_source tx failed: ", tx.error()));
  struct Delete {
    const char* sql;
    const char* prefix;
  };
  for (const auto& step : {Delete{"DELETE FROM parent_chunks WHERE doc_id = ?",
                                  "replace_document_source delete old chunks failed: "},
                           Delete{"DELETE FROM document_source_text WHERE doc_id = ?",
                                  "replace_document_source delete old source text failed: "}}) {
    auto stmt = DbStatement::prepare(db, step.sql);
    if (!stmt) return make_err(with_prefix(step.prefix, stmt.error()));
    stmt->text(1, doc_id);
    if (auto done = stmt->run(); !done) return make_err(with_prefix(step.prefix, done.error()));
  }
  {
    constexpr std::string_view prefix = "replace_document_source upsert parent_chunk failed: ";
    auto stmt = DbStatement::prepare(db, kUpsertParentChunk);
    if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
    for (const auto& hit : chunks) {
      if (blank(hit.chunk_id)) continue;
      stmt->reset();
      bind_parent_chunk(*stmt, hit);
      if (auto done = stmt->run(); !done) return make_err(with_prefix(prefix, done.error()));
    }
  }
  {
    // Zero-filled blobs of the text's and the kind's lengths, then both
    // written into them: binding the text would have SQLite copy it and
    // build its record whole, and a zero blob stays unexpanded only when
    // no column after it holds bytes, so the kind after it is a blob too.
    constexpr std::string_view prefix = "replace_document_source upsert source text failed: ";
    const std::string_view kind = locator_kind_stored_text(locator_kind);
    auto stmt = DbStatement::prepare(db,
                                     "INSERT INTO document_source_text (doc_id, text, locator_kind) "
                                     "VALUES (?, zeroblob(?), zeroblob(?))");
    if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
    stmt->text(1, doc_id)
        .integer(2, static_cast<std::int64_t>(text.size()))
        .integer(3, static_cast<std::int64_t>(kind.size()));
    if (auto done = stmt->run(); !done) return make_err(with_prefix(prefix, done.error()));
    const auto row = sqlite3_last_insert_rowid(db);
    if (auto written = write_source_blob(db, row, "locator_kind", WholeSourceText(kind)); !written) return written;
    if (auto written = write_source_blob(db, row, "text", text); !written) return written;
  }
  if (auto committed = tx->commit(); !committed) {
    return make_err(with_prefix("replace_document_source commit failed: ", committed.error()));
  }
  return Unit{};
}

Result<std::uint64_t, std::string> RagSqliteStore::delete_document_source(std::string_view doc_id) {
  auto lease = pool_->acquire();
  if (!lease) return make_err(with_prefix("begin delete_document_source tx failed: ", lease.error()));
  sqlite3* db = lease->get();
  auto tx = DbTransaction::begin(db, true);
  if (!tx) return make_err(with_prefix("begin delete_document_source tx failed: ", tx.error()));
  std::uint64_t removed = 0;
  {
    constexpr std::string_view prefix = "delete_document_source parent_chunks failed: ";
    auto stmt = DbStatement::prepare(db, "DELETE FROM parent_chunks WHERE doc_id = ?");
    if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
    stmt->text(1, doc_id);
    if (auto done = stmt->run(); !done) return make_err(with_prefix(prefix, done.error()));
  }
  {
    constexpr std::string_view prefix = "delete_document_source source_text failed: ";
    auto stmt = DbStatement::prepare(db, "DELETE FROM document_source_text WHERE doc_id = ?");
    if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
    stmt->text(1, doc_id);
    auto done = stmt->run();
    if (!done) return make_err(with_prefix(prefix, done.error()));
    removed = *done;
  }
  if (auto committed = tx->commit(); !committed) {
    return make_err(with_prefix("delete_document_source commit failed: ", committed.error()));
  }
  return removed;
}

Result<std::uint64_t, std::string> RagSqliteStore::delete_source_text(std::string_view doc_id) {
  return run_single(*pool_, "DELETE FROM document_source_text WHERE doc_id = ?", "delete source_text failed: ",
                    [&](DbStatement& stmt) { stmt.text(1, doc_id); });
}

Result<std::optional<std::string>, std::string> RagSqliteStore::fetch_source_text(std::string_view doc_id) {
  constexpr std::string_view prefix = "fetch source text failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(with_prefix(prefix, lease.error()));
  auto stmt = DbStatement::prepare(lease->get(), "SELECT text FROM document_source_text WHERE doc_id = ?");
  if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
  stmt->text(1, doc_id);
  auto row = stmt->step();
  if (!row) return make_err(with_prefix(prefix, row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->text_at(0));
}

Result<std::optional<LocatorKind>, std::string> RagSqliteStore::fetch_locator_kind(std::string_view doc_id) {
  constexpr std::string_view prefix = "fetch document locator kind failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(with_prefix(prefix, lease.error()));
  auto stmt = DbStatement::prepare(lease->get(), "SELECT locator_kind FROM document_source_text WHERE doc_id = ?");
  if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
  stmt->text(1, doc_id);
  auto row = stmt->step();
  if (!row) return make_err(with_prefix(prefix, row.error()));
  if (!*row) return std::optional<LocatorKind>();
  const std::string text = stmt->text_at(0);
  const auto kind = locator_kind_from_stored_text(text);
  if (!kind) return make_err("unknown locator_kind encoding: '" + text + "'");
  return std::optional<LocatorKind>(*kind);
}

Result<std::uint64_t, std::string> RagSqliteStore::delete_parent_chunks_by_doc_id(std::string_view doc_id) {
  return run_single(*pool_, "DELETE FROM parent_chunks WHERE doc_id = ?", "delete parent_chunks by doc_id failed: ",
                    [&](DbStatement& stmt) { stmt.text(1, doc_id); });
}

Result<std::uint64_t, std::string> RagSqliteStore::delete_parent_chunks_by_filename(std::string_view filename) {
  return run_single(*pool_, "DELETE FROM parent_chunks WHERE filename = ?", "delete parent_chunks failed: ",
                    [&](DbStatement& stmt) { stmt.text(1, filename); });
}

Result<std::uint64_t, std::string> RagSqliteStore::upsert_parent_chunks(const std::vector<RetrievalHit>& chunks) {
  // One transaction for the batch: a commit per row would sync once per row.
  constexpr std::string_view prefix = "upsert parent_chunk failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(with_prefix(prefix, lease.error()));
  sqlite3* db = lease->get();
  auto tx = DbTransaction::begin(db, true);
  if (!tx) return make_err(with_prefix(prefix, tx.error()));
  auto stmt = DbStatement::prepare(db, kUpsertParentChunk);
  if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
  std::uint64_t affected = 0;
  for (const auto& hit : chunks) {
    if (blank(hit.chunk_id)) continue;
    stmt->reset();
    bind_parent_chunk(*stmt, hit);
    auto changed = stmt->run();
    if (!changed) return make_err(with_prefix(prefix, changed.error()));
    affected += *changed;
  }
  if (auto committed = tx->commit(); !committed) return make_err(with_prefix(prefix, committed.error()));
  return affected;
}

Result<std::vector<RetrievalHit>, std::string> RagSqliteStore::fetch_parent_chunks_by_doc_id(std::string_view doc_id) {
  constexpr std::string_view prefix = "fetch parent_chunks by doc_id failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(with_prefix(prefix, lease.error()));
  auto stmt = DbStatement::prepare(lease->get(), std::string(kParentChunkSelect) + "pc.doc_id = ?");
  if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
  stmt->text(1, doc_id);
  auto hits = read_hits(*stmt);
  if (!hits) return make_err(with_prefix(prefix, hits.error()));
  return std::move(hits).value();
}

Result<std::vector<std::string>, std::string> DocumentMetaStore::fetch_chunk_ids_by_doc_id(std::string_view doc_id) {
  auto rows = fetch_parent_chunks_by_doc_id(doc_id);
  if (!rows) return make_err(std::move(rows).error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (auto& row : *rows) ids.push_back(std::move(row.chunk_id));
  return ids;
}

Result<std::vector<std::string>, std::string> RagSqliteStore::fetch_chunk_ids_by_doc_id(std::string_view doc_id) {
  constexpr std::string_view prefix = "fetch chunk ids by doc_id failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(with_prefix(prefix, lease.error()));
  auto stmt = DbStatement::prepare(lease->get(), "SELECT chunk_id FROM parent_chunks WHERE doc_id = ?");
  if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
  stmt->text(1, doc_id);
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return make_err(with_prefix(prefix, row.error()));
    if (!*row) return ids;
    ids.push_back(stmt->text_at(0));
  }
}

Result<std::vector<SourceChunkRow>, std::string> RagSqliteStore::fetch_source_chunks(std::string_view doc_id) {
  constexpr std::string_view prefix = "fetch source chunks by doc_id failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(with_prefix(prefix, lease.error()));
  auto stmt = DbStatement::prepare(lease->get(), kSourceChunkSelect);
  if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
  stmt->text(1, doc_id);
  std::vector<SourceChunkRow> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return make_err(with_prefix(prefix, row.error()));
    if (!*row) return rows;
    rows.push_back(SourceChunkRow{stmt->int64_at(0), page_of_span(stmt->text_at(2)), stmt->text_at(1)});
  }
}

Result<std::vector<RetrievalHit>, std::string> RagSqliteStore::fetch_parent_chunks(
    const std::vector<std::string>& chunk_ids) {
  if (chunk_ids.empty()) return std::vector<RetrievalHit>{};
  constexpr std::string_view prefix = "fetch parent_chunks failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(with_prefix(prefix, lease.error()));
  auto stmt = DbStatement::prepare(lease->get(), std::string(kParentChunkSelect) + "pc.chunk_id IN (" +
                                                     placeholders(chunk_ids.size()) + ")");
  if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
  for (std::size_t i = 0; i < chunk_ids.size(); ++i) stmt->text(static_cast<int>(i) + 1, chunk_ids[i]);
  auto hits = read_hits(*stmt);
  if (!hits) return make_err(with_prefix(prefix, hits.error()));
  return std::move(hits).value();
}

Result<std::vector<std::string>, std::string> RagSqliteStore::fetch_active_chunk_ids(
    const std::vector<std::string>& chunk_ids) {
  if (chunk_ids.empty()) return std::vector<std::string>{};
  constexpr std::string_view prefix = "fetch active chunk ids failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(with_prefix(prefix, lease.error()));
  auto stmt = DbStatement::prepare(lease->get(),
                                   "SELECT pc.chunk_id FROM parent_chunks pc JOIN documents_meta dm ON dm.doc_id = "
                                   "pc.doc_id WHERE pc.chunk_id IN (" +
                                       placeholders(chunk_ids.size()) + ") AND dm.status = 'active'");
  if (!stmt) return make_err(with_prefix(prefix, stmt.error()));
  for (std::size_t i = 0; i < chunk_ids.size(); ++i) stmt->text(static_cast<int>(i) + 1, chunk_ids[i]);
  std::vector<std::string> ids;
  while (true) {
    auto row = stmt->step();
    if (!row) return make_err(with_prefix(prefix, row.error()));
    if (!*row) break;
    auto column = stmt->column("chunk_id");
    if (!column) return make_err(with_prefix(prefix, column.error()));
    ids.push_back(stmt->text_at(*column));
  }
  return ids;
}

std::optional<RetrievalHit> RagSqliteStore::get_parent_chunk(std::string_view chunk_id) {
  auto hits = fetch_parent_chunks({std::string(chunk_id)});
  if (!hits) {
    // Absent by contract, but a broken store must still show in the log.
    log_event(EventLevel::Warn, "parent chunk lookup failed", {{"error", hits.error()}});
    return std::nullopt;
  }
  if (hits->empty()) return std::nullopt;
  return std::move(hits->front());
}

}  // namespace ombrix::knowledge
