/*
 * Builds the SQLite schema for workbooks, documents, the knowledge base, client tokens, OAuth
 * clients and runtime settings as an ordered chain of SQL steps. Each step is a string constant,
 * and kSources pairs it with its "V{n}__{name}" label. domain_migration_sources hands out the raw
 * table and parse_domain_migrations turns it into what the runner applies. A step builds on the
 * tables, indexes and triggers left by those before it, so the order is fixed. The gate compares
 * recorded versions, names and checksums with this chain, so a schema change belongs in a new step
 * at the end, not in an edit of an existing one.
 */
#include "domain/domain_migrations.h"

#include <array>

namespace ombrix::domain {

namespace {

// latest_complete_snapshot_id has no REFERENCES clause; workbooks_latest_snapshot_guard checks it
// instead, which also lets it demand state 'complete' and the same workbook. Setting the pointer
// to NULL passes. In operations, the equality of two truth values ties status to time both ways:
// 'started' needs a NULL completed_at_ms, and the other two states need a time. runtime_settings
// can hold one row only, because its key must be 1. The closing INSERT creates that row, so later
// code can update it without first asking whether it exists, and later steps add their columns to
// it.
constexpr const char* kV1Init = R"sql(
CREATE TABLE workbooks (
  id TEXT PRIMARY KEY NOT NULL,
  display_name TEXT NOT NULL COLLATE BINARY CHECK (length(trim(display_name)) BETWEEN 1 AND 100),
  engine TEXT NOT NULL DEFAULT 'quillet' CHECK (engine = 'quillet'),
  snapshot_format_version INTEGER NOT NULL DEFAULT 1 CHECK (snapshot_format_version > 0),
  workbook_version INTEGER NOT NULL DEFAULT 0 CHECK (workbook_version >= 0),
  latest_complete_snapshot_id TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE UNIQUE INDEX workbooks_display_name_uq ON workbooks (display_name);
CREATE INDEX workbooks_recent_idx ON workbooks (updated_at_ms DESC, display_name ASC);

CREATE TABLE snapshots (
  id TEXT PRIMARY KEY NOT NULL,
  workbook_id TEXT NOT NULL REFERENCES workbooks (id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL UNIQUE
    CHECK (relative_path NOT LIKE '/%' AND relative_path NOT LIKE '%..%'),
  checksum_blake3 TEXT NOT NULL,
  byte_length INTEGER NOT NULL CHECK (byte_length >= 0),
  snapshot_format_version INTEGER NOT NULL CHECK (snapshot_format_version > 0),
  state TEXT NOT NULL CHECK (state IN ('pending', 'complete', 'rejected')),
  created_at_ms INTEGER NOT NULL,
  completed_at_ms INTEGER,
  CHECK (state <> 'complete' OR completed_at_ms IS NOT NULL)
);
CREATE INDEX snapshots_workbook_complete_idx ON snapshots (workbook_id, state, completed_at_ms DESC);

CREATE TABLE operations (
  operation_id TEXT PRIMARY KEY NOT NULL,
  request_id TEXT,
  workbook_id TEXT NOT NULL REFERENCES workbooks (id) ON DELETE CASCADE,
  source TEXT NOT NULL CHECK (source IN ('user', 'mcp')),
  expected_workbook_version INTEGER NOT NULL CHECK (expected_workbook_version >= 0),
  resulting_workbook_version INTEGER,
  before_snapshot_id TEXT REFERENCES snapshots (id),
  after_snapshot_id TEXT REFERENCES snapshots (id),
  status TEXT NOT NULL CHECK (status IN ('started', 'committed', 'rolled_back')),
  operation_count INTEGER NOT NULL CHECK (operation_count > 0),
  risk_summary TEXT,
  error_code TEXT,
  created_at_ms INTEGER NOT NULL,
  completed_at_ms INTEGER,
  CHECK ((status = 'started') = (completed_at_ms IS NULL)),
  CHECK (status <> 'committed'
         OR (resulting_workbook_version IS NOT NULL AND after_snapshot_id IS NOT NULL))
);
CREATE INDEX operations_workbook_created_idx ON operations (workbook_id, created_at_ms DESC);

CREATE TABLE recent_workbooks (
  workbook_id TEXT PRIMARY KEY NOT NULL REFERENCES workbooks (id) ON DELETE CASCADE,
  opened_at_ms INTEGER NOT NULL
);

CREATE TABLE client_tokens (
  client_id TEXT PRIMARY KEY NOT NULL,
  display_name TEXT NOT NULL,
  digest_version INTEGER NOT NULL CHECK (digest_version > 0),
  digest_salt BLOB NOT NULL,
  token_digest BLOB NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('active', 'revoked')),
  created_at_ms INTEGER NOT NULL,
  rotated_at_ms INTEGER,
  revoked_at_ms INTEGER,
  CHECK (length(digest_salt) > 0 AND length(token_digest) > 0),
  CHECK ((state = 'revoked' AND revoked_at_ms IS NOT NULL) OR state = 'active')
);

CREATE TABLE runtime_settings (
  singleton INTEGER PRIMARY KEY NOT NULL CHECK (singleton = 1),
  ai_connection_enabled INTEGER NOT NULL DEFAULT 0 CHECK (ai_connection_enabled IN (0, 1)),
  updated_at_ms INTEGER NOT NULL
);

CREATE TRIGGER workbooks_latest_snapshot_guard
BEFORE UPDATE OF latest_complete_snapshot_id ON workbooks
FOR EACH ROW
WHEN NEW.latest_complete_snapshot_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM snapshots
    WHERE id = NEW.latest_complete_snapshot_id AND workbook_id = NEW.id AND state = 'complete')
BEGIN
  SELECT RAISE(ABORT, 'latest snapshot must be complete and belong to workbook');
END;

INSERT INTO runtime_settings (singleton, ai_connection_enabled, updated_at_ms) VALUES (1, 0, 0);
)sql";

// Makes surrounding spaces irrelevant to a workbook's name. Under V1, 'Budget' and ' Budget' were
// two names. The new index compares trimmed values, so a database holding both fails at CREATE
// UNIQUE INDEX, and no name is altered or merged. Only once uniqueness is settled does the UPDATE
// store the trimmed form. From then on the triggers refuse an untrimmed name instead of trimming
// it, so callers must trim first. trim() with one argument removes spaces only, not tabs or line
// breaks, and BINARY keeps 'Budget' and 'budget' apart.
constexpr const char* kV2NormalizeWorkbookNames = R"sql(
DROP INDEX workbooks_display_name_uq;
CREATE UNIQUE INDEX workbooks_display_name_normalized_uq
  ON workbooks (trim(display_name) COLLATE BINARY);
UPDATE workbooks SET display_name = trim(display_name) WHERE display_name <> trim(display_name);

CREATE TRIGGER workbooks_display_name_trim_insert
BEFORE INSERT ON workbooks
FOR EACH ROW
WHEN NEW.display_name <> trim(NEW.display_name)
BEGIN
  SELECT RAISE(ABORT, 'display_name must be trimmed before storage');
END;

CREATE TRIGGER workbooks_display_name_trim_update
BEFORE UPDATE OF display_name ON workbooks
FOR EACH ROW
WHEN NEW.display_name <> trim(NEW.display_name)
BEGIN
  SELECT RAISE(ABORT, 'display_name must be trimmed before storage');
END;
)sql";

// SQLite adds a NOT NULL column to an existing table only with a default that is not NULL. The
// settings row from V1 therefore reads 'not_started' right after this step, with no UPDATE needed.
// A further state would need a rebuild of the table, since a CHECK cannot be altered in place.
constexpr const char* kV3RuntimeSettingsOnboardingState = R"sql(
ALTER TABLE runtime_settings ADD COLUMN onboarding_state TEXT NOT NULL DEFAULT 'not_started'
  CHECK (onboarding_state IN ('not_started', 'skipped', 'completed'));
)sql";

// Gives documents the same pattern as workbooks: rows in a parent table, snapshot rows that
// disappear with their parent, and a trigger that lets latest_complete_snapshot_id name only a
// complete snapshot of the same document. A snapshot therefore has to reach 'complete', with
// completed_at_ms set, before the document is pointed at it; the other order aborts. The path
// checks refuse a leading '/' and '..' anywhere, so 'a/b.json' passes while '/a' and 'a/../b' do
// not. Names are unique as stored, without trim triggers like those V2 put on workbooks.
constexpr const char* kV4DocsDocuments = R"sql(
CREATE TABLE documents (
  id TEXT PRIMARY KEY NOT NULL,
  display_name TEXT NOT NULL COLLATE BINARY CHECK (length(trim(display_name)) BETWEEN 1 AND 100),
  latest_complete_snapshot_id TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE UNIQUE INDEX documents_display_name_uq ON documents (display_name);
CREATE INDEX documents_recent_idx ON documents (updated_at_ms DESC, display_name ASC);

CREATE TABLE document_snapshots (
  id TEXT PRIMARY KEY NOT NULL,
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL
    CHECK (relative_path NOT LIKE '/%' AND relative_path NOT LIKE '%..%'),
  checksum_blake3 TEXT NOT NULL,
  byte_length INTEGER NOT NULL CHECK (byte_length >= 0),
  state TEXT NOT NULL CHECK (state IN ('pending', 'complete', 'rejected')),
  created_at_ms INTEGER NOT NULL,
  completed_at_ms INTEGER,
  CHECK (state <> 'complete' OR completed_at_ms IS NOT NULL)
);
CREATE UNIQUE INDEX document_snapshots_relative_path_uq ON document_snapshots (relative_path);
CREATE INDEX document_snapshots_recent_idx
  ON document_snapshots (document_id, state, completed_at_ms DESC);

CREATE TRIGGER documents_latest_snapshot_guard
BEFORE UPDATE OF latest_complete_snapshot_id ON documents
FOR EACH ROW
WHEN NEW.latest_complete_snapshot_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM document_snapshots
    WHERE id = NEW.latest_complete_snapshot_id AND document_id = NEW.id AND state = 'complete')
BEGIN
  SELECT RAISE(ABORT, 'latest document snapshot must be complete and belong to document');
END;
)sql";

// Existing documents start at 0. The column itself has no CHECK. The rules for how it may move
// come with V11 and bind only documents whose doc_format is 'brisko-docx'.
constexpr const char* kV5DocumentsContentVersion = R"sql(
ALTER TABLE documents ADD COLUMN content_version INTEGER NOT NULL DEFAULT 0;
)sql";

// The path check pins a snapshot to a file directly inside one folder. GLOB's '*' also matches
// '/', so the prefix alone would admit subfolders; counting slashes as the length lost by removing
// them closes that. 'integrations/slides/snapshots/p1' has 3 and passes,
// 'integrations/slides/snapshots/a/p1' has 4 and fails. The other terms refuse a backslash
// (char(92)), a colon, '..', a name starting with a dot and an empty name. The NUL test casts to
// BLOB because SQLite's length() on text stops at the first NUL. V15 drops both tables, yet this
// step stays, since recorded histories contain it.
constexpr const char* kV6SlidesPresentations = R"sql(
CREATE TABLE presentations (
  id TEXT PRIMARY KEY NOT NULL,
  display_name TEXT NOT NULL COLLATE BINARY CHECK (length(trim(display_name)) BETWEEN 1 AND 100),
  latest_complete_snapshot_id TEXT,
  content_version INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE UNIQUE INDEX presentations_display_name_uq ON presentations (display_name);
CREATE INDEX presentations_recent_idx ON presentations (updated_at_ms DESC, display_name ASC);

CREATE TABLE presentation_snapshots (
  id TEXT PRIMARY KEY NOT NULL,
  presentation_id TEXT NOT NULL REFERENCES presentations (id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL CHECK (
    relative_path GLOB 'integrations/slides/snapshots/*'
    AND instr(CAST(relative_path AS BLOB), x'00') = 0
    AND instr(relative_path, char(92)) = 0
    AND instr(relative_path, ':') = 0
    AND instr(relative_path, '..') = 0
    AND instr(relative_path, '/.') = 0
    AND relative_path NOT GLOB '*/'
    AND length(relative_path) - length(replace(relative_path, '/', '')) = 3),
  checksum_blake3 TEXT NOT NULL,
  byte_length INTEGER NOT NULL CHECK (byte_length >= 0),
  state TEXT NOT NULL CHECK (state IN ('pending', 'complete', 'rejected')),
  created_at_ms INTEGER NOT NULL,
  completed_at_ms INTEGER,
  CHECK (state <> 'complete' OR completed_at_ms IS NOT NULL)
);
CREATE UNIQUE INDEX presentation_snapshots_relative_path_uq
  ON presentation_snapshots (relative_path);
CREATE INDEX presentation_snapshots_recent_idx
  ON presentation_snapshots (presentation_id, state, completed_at_ms DESC);

CREATE TRIGGER presentations_latest_snapshot_guard
BEFORE UPDATE OF latest_complete_snapshot_id ON presentations
FOR EACH ROW
WHEN NEW.latest_complete_snapshot_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM presentation_snapshots
    WHERE id = NEW.latest_complete_snapshot_id AND presentation_id = NEW.id
      AND state = 'complete')
BEGIN
  SELECT RAISE(ABORT, 'latest presentation snapshot must be complete and belong to presentation');
END;
)sql";

// resource_id refers to a workbook, a document or a presentation depending on app, which a foreign
// key cannot express. The three AFTER DELETE triggers do the work of a cascade instead, each
// matching app as well as the id, so equal ids in two apps do not affect each other. The table
// holds a 32-byte digest as its key, with no column for the nonce itself. The partial index
// contains only rows not yet consumed, so a row leaves it once consumed_at is set. DROP TABLE does
// not fire such triggers, which matters to later steps that rebuild a parent table.
constexpr const char* kV7BrowserNonces = R"sql(
CREATE TABLE browser_nonces (
  nonce_digest BLOB PRIMARY KEY NOT NULL CHECK (length(nonce_digest) = 32),
  app TEXT NOT NULL CHECK (app IN ('sheets', 'docs', 'slides')),
  resource_id TEXT NOT NULL CHECK (length(resource_id) BETWEEN 1 AND 128),
  expires_at INTEGER NOT NULL CHECK (expires_at > 0),
  consumed_at INTEGER CHECK (consumed_at IS NULL OR consumed_at > 0)
);
CREATE INDEX browser_nonces_resource_idx ON browser_nonces (app, resource_id);
CREATE INDEX browser_nonces_expires_unconsumed_idx ON browser_nonces (expires_at)
  WHERE consumed_at IS NULL;

CREATE TRIGGER browser_nonces_delete_on_workbook
AFTER DELETE ON workbooks
FOR EACH ROW
BEGIN
  DELETE FROM browser_nonces WHERE app = 'sheets' AND resource_id = OLD.id;
END;

CREATE TRIGGER browser_nonces_delete_on_document
AFTER DELETE ON documents
FOR EACH ROW
BEGIN
  DELETE FROM browser_nonces WHERE app = 'docs' AND resource_id = OLD.id;
END;

CREATE TRIGGER browser_nonces_delete_on_presentation
AFTER DELETE ON presentations
FOR EACH ROW
BEGIN
  DELETE FROM browser_nonces WHERE app = 'slides' AND resource_id = OLD.id;
END;
)sql";

// The unique index on documents skips rows being deleted, so the same content can be added to a
// library again while its old row is still 'deleting', but not twice among live rows. The
// journal's key allows one 'ingest' and one 'delete' row per document. Each operation has its own
// open state, 'pending' for ingest and 'deleting' for delete, and the recovery index holds just
// those open rows. A library cannot be deleted while documents refer to it, because that reference
// has no delete action; its file grants go with it.
constexpr const char* kV8KnowledgeGovernance = R"sql(
CREATE TABLE knowledge_libraries (
  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) BETWEEN 1 AND 128),
  display_name TEXT NOT NULL COLLATE BINARY CHECK (length(trim(display_name)) BETWEEN 1 AND 100),
  domain TEXT NOT NULL DEFAULT 'source' CHECK (domain IN ('source', 'artifact')),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX knowledge_libraries_domain_idx ON knowledge_libraries (domain, updated_at_ms DESC);

CREATE TABLE knowledge_documents (
  doc_id TEXT PRIMARY KEY NOT NULL CHECK (length(doc_id) BETWEEN 1 AND 128),
  library_id TEXT NOT NULL REFERENCES knowledge_libraries (id),
  status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'failed', 'deleting')),
  content_sha256 TEXT NOT NULL CHECK (content_sha256 GLOB '[0-9a-f]*'),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE UNIQUE INDEX knowledge_documents_library_sha256_live_uq
  ON knowledge_documents (library_id, content_sha256) WHERE status <> 'deleting';
CREATE INDEX knowledge_documents_library_status_idx ON knowledge_documents (library_id, status);

CREATE TABLE knowledge_ingest_journal (
  doc_id TEXT NOT NULL REFERENCES knowledge_documents (doc_id) ON DELETE CASCADE,
  operation TEXT NOT NULL CHECK (operation IN ('ingest', 'delete')),
  status TEXT NOT NULL CHECK (status IN ('pending', 'deleting', 'completed', 'failed')),
  failure_category TEXT CHECK (failure_category IS NULL OR failure_category IN (
    'parse_failed', 'engine_failed', 'io_failed', 'invalid_grant', 'provider_blocked',
    'internal')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (doc_id, operation),
  CHECK ((operation = 'ingest' AND status IN ('pending', 'completed', 'failed'))
         OR (operation = 'delete' AND status IN ('deleting', 'completed', 'failed')))
);
CREATE INDEX knowledge_ingest_journal_recovery_idx ON knowledge_ingest_journal (status)
  WHERE status IN ('pending', 'deleting');

CREATE TABLE knowledge_provider_consents (
  identity_key TEXT PRIMARY KEY NOT NULL CHECK (length(identity_key) BETWEEN 1 AND 256),
  origin TEXT NOT NULL CHECK (length(origin) BETWEEN 1 AND 256),
  vendor TEXT NOT NULL CHECK (length(vendor) BETWEEN 1 AND 128),
  decision TEXT NOT NULL
    CHECK (decision IN ('confirmed', 'declined', 'dismissed', 'unknown', 'disabled')),
  display_name TEXT NOT NULL CHECK (length(trim(display_name)) BETWEEN 1 AND 200),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  decided_at_ms INTEGER CHECK (decided_at_ms IS NULL OR decided_at_ms > 0)
);
CREATE UNIQUE INDEX knowledge_provider_consents_origin_vendor_uq
  ON knowledge_provider_consents (origin, vendor);

CREATE TABLE knowledge_file_grants (
  grant_id TEXT PRIMARY KEY NOT NULL CHECK (length(grant_id) BETWEEN 1 AND 128),
  grant_digest BLOB NOT NULL CHECK (length(grant_digest) = 32),
  library_id TEXT NOT NULL REFERENCES knowledge_libraries (id) ON DELETE CASCADE,
  basename TEXT NOT NULL CHECK (
    length(trim(basename)) BETWEEN 1 AND 255
    AND instr(basename, '/') = 0
    AND instr(basename, char(92)) = 0
    AND instr(basename, '..') = 0),
  expires_at INTEGER NOT NULL CHECK (expires_at > 0),
  consumed_at INTEGER CHECK (consumed_at IS NULL OR consumed_at > 0),
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX knowledge_file_grants_library_unconsumed_idx
  ON knowledge_file_grants (library_id, expires_at) WHERE consumed_at IS NULL;
)sql";

// SQLite cannot change a CHECK in place, so the table is rebuilt. V8's pattern ties down only the
// first character; the new test wants exactly 64 lowercase hex digits, and a stored row that does
// not fit fails the copy and so the step. The journal is rebuilt too, because dropping
// knowledge_documents with foreign keys on deletes its rows first, which would cascade into a
// journal still referring to it. RENAME rewrites the new journal's reference to the final table
// name. The indexes come last, because index names are unique per database and the old ones free
// theirs only when dropped.
constexpr const char* kV9KnowledgeDocumentsSha256Check = R"sql(
CREATE TABLE knowledge_documents__v9 (
  doc_id TEXT PRIMARY KEY NOT NULL CHECK (length(doc_id) BETWEEN 1 AND 128),
  library_id TEXT NOT NULL REFERENCES knowledge_libraries (id),
  status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'failed', 'deleting')),
  content_sha256 TEXT NOT NULL
    CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE knowledge_ingest_journal__v9 (
  doc_id TEXT NOT NULL REFERENCES knowledge_documents__v9 (doc_id) ON DELETE CASCADE,
  operation TEXT NOT NULL CHECK (operation IN ('ingest', 'delete')),
  status TEXT NOT NULL CHECK (status IN ('pending', 'deleting', 'completed', 'failed')),
  failure_category TEXT CHECK (failure_category IS NULL OR failure_category IN (
    'parse_failed', 'engine_failed', 'io_failed', 'invalid_grant', 'provider_blocked',
    'internal')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (doc_id, operation),
  CHECK ((operation = 'ingest' AND status IN ('pending', 'completed', 'failed'))
         OR (operation = 'delete' AND status IN ('deleting', 'completed', 'failed')))
);

INSERT INTO knowledge_documents__v9
  (doc_id, library_id, status, content_sha256, created_at_ms, updated_at_ms)
  SELECT doc_id, library_id, status, content_sha256, created_at_ms, updated_at_ms
  FROM knowledge_documents;
INSERT INTO knowledge_ingest_journal__v9
  (doc_id, operation, status, failure_category, attempt_count, created_at_ms, updated_at_ms)
  SELECT doc_id, operation, status, failure_category, attempt_count, created_at_ms, updated_at_ms
  FROM knowledge_ingest_journal;

DROP TABLE knowledge_ingest_journal;
DROP TABLE knowledge_documents;
ALTER TABLE knowledge_documents__v9 RENAME TO knowledge_documents;
ALTER TABLE knowledge_ingest_journal__v9 RENAME TO knowledge_ingest_journal;

CREATE UNIQUE INDEX knowledge_documents_library_sha256_live_uq
  ON knowledge_documents (library_id, content_sha256) WHERE status <> 'deleting';
CREATE INDEX knowledge_documents_library_status_idx ON knowledge_documents (library_id, status);
CREATE INDEX knowledge_ingest_journal_recovery_idx ON knowledge_ingest_journal (status)
  WHERE status IN ('pending', 'deleting');
)sql";

// Removing domain from libraries means rebuilding all four tables, because documents and grants
// refer to libraries and the journal to documents. knowledge_v9_verify serves as an assertion: its
// CHECK accepts only 1, so a mismatch inserts 0 and stops the step. With 5 old libraries and 4
// copied, the counts differ, CASE yields 0 and the INSERT fails. It has to run before the DROPs,
// while old and new rows can still be compared. Counts cover each table; libraries are also
// compared column by column with IS, which treats two NULLs as equal. The drops then go from
// children to parents.
constexpr const char* kV10KnowledgeDropDomain = R"sql(
CREATE TABLE knowledge_libraries_new (
  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) BETWEEN 1 AND 128),
  display_name TEXT NOT NULL COLLATE BINARY CHECK (length(trim(display_name)) BETWEEN 1 AND 100),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE knowledge_documents_new (
  doc_id TEXT PRIMARY KEY NOT NULL CHECK (length(doc_id) BETWEEN 1 AND 128),
  library_id TEXT NOT NULL REFERENCES knowledge_libraries_new (id),
  status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'failed', 'deleting')),
  content_sha256 TEXT NOT NULL
    CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE knowledge_ingest_journal_new (
  doc_id TEXT NOT NULL REFERENCES knowledge_documents_new (doc_id) ON DELETE CASCADE,
  operation TEXT NOT NULL CHECK (operation IN ('ingest', 'delete')),
  status TEXT NOT NULL CHECK (status IN ('pending', 'deleting', 'completed', 'failed')),
  failure_category TEXT CHECK (failure_category IS NULL OR failure_category IN (
    'parse_failed', 'engine_failed', 'io_failed', 'invalid_grant', 'provider_blocked',
    'internal')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (doc_id, operation),
  CHECK ((operation = 'ingest' AND status IN ('pending', 'completed', 'failed'))
         OR (operation = 'delete' AND status IN ('deleting', 'completed', 'failed')))
);
CREATE TABLE knowledge_file_grants_new (
  grant_id TEXT PRIMARY KEY NOT NULL CHECK (length(grant_id) BETWEEN 1 AND 128),
  grant_digest BLOB NOT NULL CHECK (length(grant_digest) = 32),
  library_id TEXT NOT NULL REFERENCES knowledge_libraries_new (id) ON DELETE CASCADE,
  basename TEXT NOT NULL CHECK (
    length(trim(basename)) BETWEEN 1 AND 255
    AND instr(basename, '/') = 0
    AND instr(basename, char(92)) = 0
    AND instr(basename, '..') = 0),
  expires_at INTEGER NOT NULL CHECK (expires_at > 0),
  consumed_at INTEGER CHECK (consumed_at IS NULL OR consumed_at > 0),
  created_at_ms INTEGER NOT NULL
);

INSERT INTO knowledge_libraries_new (id, display_name, created_at_ms, updated_at_ms)
  SELECT id, display_name, created_at_ms, updated_at_ms FROM knowledge_libraries;
INSERT INTO knowledge_documents_new
  (doc_id, library_id, status, content_sha256, created_at_ms, updated_at_ms)
  SELECT doc_id, library_id, status, content_sha256, created_at_ms, updated_at_ms
  FROM knowledge_documents;
INSERT INTO knowledge_ingest_journal_new
  (doc_id, operation, status, failure_category, attempt_count, created_at_ms, updated_at_ms)
  SELECT doc_id, operation, status, failure_category, attempt_count, created_at_ms, updated_at_ms
  FROM knowledge_ingest_journal;
INSERT INTO knowledge_file_grants_new
  (grant_id, grant_digest, library_id, basename, expires_at, consumed_at, created_at_ms)
  SELECT grant_id, grant_digest, library_id, basename, expires_at, consumed_at, created_at_ms
  FROM knowledge_file_grants;

CREATE TABLE knowledge_v9_verify (ok INTEGER NOT NULL CHECK (ok = 1));
INSERT INTO knowledge_v9_verify (ok) SELECT CASE WHEN
      (SELECT count(*) FROM knowledge_libraries) = (SELECT count(*) FROM knowledge_libraries_new)
  AND (SELECT count(*) FROM knowledge_documents) = (SELECT count(*) FROM knowledge_documents_new)
  AND (SELECT count(*) FROM knowledge_ingest_journal)
      = (SELECT count(*) FROM knowledge_ingest_journal_new)
  AND (SELECT count(*) FROM knowledge_file_grants)
      = (SELECT count(*) FROM knowledge_file_grants_new)
  AND NOT EXISTS (
    SELECT 1 FROM knowledge_libraries AS old_library
    WHERE NOT EXISTS (
      SELECT 1 FROM knowledge_libraries_new AS new_library
      WHERE new_library.id = old_library.id
        AND new_library.display_name IS old_library.display_name
        AND new_library.created_at_ms IS old_library.created_at_ms
        AND new_library.updated_at_ms IS old_library.updated_at_ms))
  THEN 1 ELSE 0 END;
DROP TABLE knowledge_v9_verify;

DROP TABLE knowledge_ingest_journal;
DROP TABLE knowledge_file_grants;
DROP TABLE knowledge_documents;
DROP TABLE knowledge_libraries;
ALTER TABLE knowledge_libraries_new RENAME TO knowledge_libraries;
ALTER TABLE knowledge_documents_new RENAME TO knowledge_documents;
ALTER TABLE knowledge_ingest_journal_new RENAME TO knowledge_ingest_journal;
ALTER TABLE knowledge_file_grants_new RENAME TO knowledge_file_grants;

CREATE UNIQUE INDEX knowledge_documents_library_sha256_live_uq
  ON knowledge_documents (library_id, content_sha256) WHERE status <> 'deleting';
CREATE INDEX knowledge_documents_library_status_idx ON knowledge_documents (library_id, status);
CREATE INDEX knowledge_ingest_journal_recovery_idx ON knowledge_ingest_journal (status)
  WHERE status IN ('pending', 'deleting');
CREATE INDEX knowledge_file_grants_library_unconsumed_idx
  ON knowledge_file_grants (library_id, expires_at) WHERE consumed_at IS NULL;
)sql";

// A brisko document moves its pointer and version together. Going from version 3 to 4 needs a
// complete file row of the same document with content_version 4, and both columns set in one
// UPDATE; 3 to 5 aborts. A NULL pointer is allowed only at version 0. The path follows from the
// other columns: document 'd1', version 4 and file 'f9' give
// 'integrations/docs/brisko/d1/v4-f9.docx'. A file row can be neither changed nor deleted while a
// document points at it, so it must be finished first. Deleting the document still works, since
// its row is gone before the cascade reaches the files.
constexpr const char* kV11BriskoDocsFileAuthority = R"sql(
ALTER TABLE documents ADD COLUMN doc_format TEXT NOT NULL DEFAULT 'canvas-editor'
  CHECK (doc_format IN ('canvas-editor', 'brisko-docx'));
ALTER TABLE documents ADD COLUMN latest_complete_docx_id TEXT;

CREATE TABLE document_docx_files (
  id TEXT PRIMARY KEY NOT NULL
    CHECK (id NOT GLOB '*[^0-9a-zA-Z_-]*' AND length(id) BETWEEN 1 AND 64),
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE
    CHECK (document_id NOT GLOB '*[^0-9a-zA-Z_-]*' AND length(document_id) BETWEEN 1 AND 64),
  relative_path TEXT NOT NULL
    CHECK (relative_path = 'integrations/docs/brisko/' || document_id || '/v'
                           || CAST(content_version AS TEXT) || '-' || id || '.docx')
    CHECK (relative_path NOT LIKE '/%' AND relative_path NOT LIKE '%..%'
           AND length(relative_path) <= 255),
  content_blake3 TEXT NOT NULL
    CHECK (length(content_blake3) = 64 AND content_blake3 NOT GLOB '*[^0-9a-f]*'),
  byte_length INTEGER NOT NULL CHECK (byte_length >= 0 AND byte_length <= 67108864),
  content_version INTEGER NOT NULL CHECK (content_version >= 0),
  origin TEXT NOT NULL CHECK (origin IN ('create', 'import', 'save', 'save_as')),
  state TEXT NOT NULL CHECK (state IN ('pending', 'complete', 'rejected')),
  created_at_ms INTEGER NOT NULL,
  completed_at_ms INTEGER
    CHECK ((state = 'complete' AND completed_at_ms IS NOT NULL) OR state != 'complete')
);
CREATE UNIQUE INDEX document_docx_files_relative_path_uq ON document_docx_files (relative_path);
CREATE INDEX document_docx_files_recent_idx
  ON document_docx_files (document_id, state, completed_at_ms DESC);
CREATE UNIQUE INDEX document_docx_files_complete_version_uq
  ON document_docx_files (document_id, content_version) WHERE state = 'complete';

CREATE TRIGGER documents_doc_format_guard
BEFORE UPDATE OF doc_format ON documents
FOR EACH ROW
WHEN NEW.doc_format IS NOT OLD.doc_format
BEGIN
  SELECT RAISE(ABORT, 'doc_format is immutable');
END;

CREATE TRIGGER documents_brisko_update_guard
BEFORE UPDATE OF latest_complete_docx_id, content_version ON documents
FOR EACH ROW
WHEN NEW.doc_format = 'brisko-docx'
BEGIN
  SELECT RAISE(ABORT, 'brisko null pointer implies content_version 0')
  WHERE NEW.latest_complete_docx_id IS NULL AND NEW.content_version IS NOT 0;
  SELECT RAISE(ABORT, 'latest docx must be complete, same document, version-consistent')
  WHERE NEW.latest_complete_docx_id IS NOT NULL
    AND NOT EXISTS (
      SELECT 1 FROM document_docx_files
      WHERE id = NEW.latest_complete_docx_id AND document_id = NEW.id AND state = 'complete'
        AND content_version = NEW.content_version);
  SELECT RAISE(ABORT, 'content_version must advance by exactly 1')
  WHERE NEW.content_version IS NOT OLD.content_version
    AND NEW.content_version IS NOT OLD.content_version + 1;
END;

CREATE TRIGGER documents_brisko_insert_guard
BEFORE INSERT ON documents
FOR EACH ROW
WHEN NEW.doc_format = 'brisko-docx'
BEGIN
  SELECT RAISE(ABORT, 'brisko null pointer implies content_version 0')
  WHERE NEW.latest_complete_docx_id IS NULL AND NEW.content_version IS NOT 0;
  SELECT RAISE(ABORT, 'latest docx must be complete, same document, version-consistent')
  WHERE NEW.latest_complete_docx_id IS NOT NULL
    AND NOT EXISTS (
      SELECT 1 FROM document_docx_files
      WHERE id = NEW.latest_complete_docx_id AND document_id = NEW.id AND state = 'complete'
        AND content_version = NEW.content_version);
END;

CREATE TRIGGER document_docx_files_delete_guard
BEFORE DELETE ON document_docx_files
FOR EACH ROW
WHEN EXISTS (
  SELECT 1 FROM documents
  WHERE doc_format = 'brisko-docx' AND latest_complete_docx_id = OLD.id)
BEGIN
  SELECT RAISE(ABORT, 'cannot delete a referenced complete docx file');
END;

CREATE TRIGGER document_docx_files_update_guard
BEFORE UPDATE ON document_docx_files
FOR EACH ROW
WHEN EXISTS (
  SELECT 1 FROM documents
  WHERE doc_format = 'brisko-docx' AND latest_complete_docx_id = OLD.id)
BEGIN
  SELECT RAISE(ABORT, 'a referenced complete docx file is immutable');
END;
)sql";

// Widening the engine CHECK means rebuilding workbooks and the three tables that refer to it.
// Dropping workbooks also drops its triggers and indexes, so the V1, V2 and V7 ones are created
// again; one forgotten here would vanish silently. They follow the copy, so they do not fire for
// copied rows. A brisko workbook starts at version 0 without a pointer, because its files can
// refer only to a workbook that already exists. Later versions advance by 1, each with a complete
// file of that version. workbooks_engine_guard makes the move to 'brisko-xlsx' one-way.
constexpr const char* kV12BriskoSheetsFileAuthority = R"sql(
CREATE TABLE workbooks__v12 (
  id TEXT PRIMARY KEY NOT NULL,
  display_name TEXT NOT NULL COLLATE BINARY CHECK (length(trim(display_name)) BETWEEN 1 AND 100),
  engine TEXT NOT NULL DEFAULT 'quillet' CHECK (engine IN ('quillet', 'brisko-xlsx')),
  snapshot_format_version INTEGER NOT NULL DEFAULT 1 CHECK (snapshot_format_version > 0),
  workbook_version INTEGER NOT NULL DEFAULT 0 CHECK (workbook_version >= 0),
  latest_complete_snapshot_id TEXT,
  latest_complete_xlsx_id TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE snapshots__v12 (
  id TEXT PRIMARY KEY NOT NULL,
  workbook_id TEXT NOT NULL REFERENCES workbooks__v12 (id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL UNIQUE
    CHECK (relative_path NOT LIKE '/%' AND relative_path NOT LIKE '%..%'),
  checksum_blake3 TEXT NOT NULL,
  byte_length INTEGER NOT NULL CHECK (byte_length >= 0),
  snapshot_format_version INTEGER NOT NULL CHECK (snapshot_format_version > 0),
  state TEXT NOT NULL CHECK (state IN ('pending', 'complete', 'rejected')),
  created_at_ms INTEGER NOT NULL,
  completed_at_ms INTEGER,
  CHECK (state <> 'complete' OR completed_at_ms IS NOT NULL)
);
CREATE TABLE operations__v12 (
  operation_id TEXT PRIMARY KEY NOT NULL,
  request_id TEXT,
  workbook_id TEXT NOT NULL REFERENCES workbooks__v12 (id) ON DELETE CASCADE,
  source TEXT NOT NULL CHECK (source IN ('user', 'mcp')),
  expected_workbook_version INTEGER NOT NULL CHECK (expected_workbook_version >= 0),
  resulting_workbook_version INTEGER,
  before_snapshot_id TEXT REFERENCES snapshots__v12 (id),
  after_snapshot_id TEXT REFERENCES snapshots__v12 (id),
  status TEXT NOT NULL CHECK (status IN ('started', 'committed', 'rolled_back')),
  operation_count INTEGER NOT NULL CHECK (operation_count > 0),
  risk_summary TEXT,
  error_code TEXT,
  created_at_ms INTEGER NOT NULL,
  completed_at_ms INTEGER,
  CHECK ((status = 'started') = (completed_at_ms IS NULL)),
  CHECK (status <> 'committed'
         OR (resulting_workbook_version IS NOT NULL AND after_snapshot_id IS NOT NULL))
);
CREATE TABLE recent_workbooks__v12 (
  workbook_id TEXT PRIMARY KEY NOT NULL REFERENCES workbooks__v12 (id) ON DELETE CASCADE,
  opened_at_ms INTEGER NOT NULL
);

INSERT INTO workbooks__v12
  (id, display_name, engine, snapshot_format_version, workbook_version,
   latest_complete_snapshot_id, latest_complete_xlsx_id, created_at_ms, updated_at_ms)
  SELECT id, display_name, engine, snapshot_format_version, workbook_version,
         latest_complete_snapshot_id, NULL, created_at_ms, updated_at_ms
  FROM workbooks;
INSERT INTO snapshots__v12
  (id, workbook_id, relative_path, checksum_blake3, byte_length, snapshot_format_version, state,
   created_at_ms, completed_at_ms)
  SELECT id, workbook_id, relative_path, checksum_blake3, byte_length, snapshot_format_version,
         state, created_at_ms, completed_at_ms
  FROM snapshots;
INSERT INTO operations__v12
  (operation_id, request_id, workbook_id, source, expected_workbook_version,
   resulting_workbook_version, before_snapshot_id, after_snapshot_id, status, operation_count,
   risk_summary, error_code, created_at_ms, completed_at_ms)
  SELECT operation_id, request_id, workbook_id, source, expected_workbook_version,
         resulting_workbook_version, before_snapshot_id, after_snapshot_id, status,
         operation_count, risk_summary, error_code, created_at_ms, completed_at_ms
  FROM operations;
INSERT INTO recent_workbooks__v12 (workbook_id, opened_at_ms)
  SELECT workbook_id, opened_at_ms FROM recent_workbooks;

DROP TABLE operations;
DROP TABLE recent_workbooks;
DROP TABLE snapshots;
DROP TABLE workbooks;
ALTER TABLE workbooks__v12 RENAME TO workbooks;
ALTER TABLE snapshots__v12 RENAME TO snapshots;
ALTER TABLE operations__v12 RENAME TO operations;
ALTER TABLE recent_workbooks__v12 RENAME TO recent_workbooks;

CREATE UNIQUE INDEX workbooks_display_name_normalized_uq
  ON workbooks (trim(display_name) COLLATE BINARY);
CREATE INDEX workbooks_recent_idx ON workbooks (updated_at_ms DESC, display_name ASC);
CREATE INDEX snapshots_workbook_complete_idx ON snapshots (workbook_id, state, completed_at_ms DESC);
CREATE INDEX operations_workbook_created_idx ON operations (workbook_id, created_at_ms DESC);

CREATE TABLE workbook_xlsx_files (
  id TEXT PRIMARY KEY NOT NULL
    CHECK (id NOT GLOB '*[^0-9a-zA-Z_-]*' AND length(id) BETWEEN 1 AND 64),
  workbook_id TEXT NOT NULL REFERENCES workbooks (id) ON DELETE CASCADE
    CHECK (workbook_id NOT GLOB '*[^0-9a-zA-Z_-]*' AND length(workbook_id) BETWEEN 1 AND 64),
  relative_path TEXT NOT NULL
    CHECK (relative_path = 'integrations/sheets/brisko/' || workbook_id || '/v'
                           || CAST(content_version AS TEXT) || '-' || id || '.xlsx')
    CHECK (relative_path NOT LIKE '/%' AND relative_path NOT LIKE '%..%'
           AND length(relative_path) <= 255),
  content_blake3 TEXT NOT NULL
    CHECK (length(content_blake3) = 64 AND content_blake3 NOT GLOB '*[^0-9a-f]*'),
  byte_length INTEGER NOT NULL CHECK (byte_length >= 0),
  content_version INTEGER NOT NULL CHECK (content_version >= 0),
  origin TEXT NOT NULL CHECK (origin IN ('create', 'import', 'save', 'save_as')),
  state TEXT NOT NULL CHECK (state IN ('pending', 'complete', 'rejected')),
  created_at_ms INTEGER NOT NULL,
  completed_at_ms INTEGER,
  CHECK (state <> 'complete' OR completed_at_ms IS NOT NULL)
);
CREATE UNIQUE INDEX workbook_xlsx_files_relative_path_uq ON workbook_xlsx_files (relative_path);
CREATE INDEX workbook_xlsx_files_recent_idx
  ON workbook_xlsx_files (workbook_id, state, completed_at_ms DESC);
CREATE UNIQUE INDEX workbook_xlsx_files_complete_version_uq
  ON workbook_xlsx_files (workbook_id, content_version) WHERE state = 'complete';

CREATE TRIGGER workbooks_latest_snapshot_guard
BEFORE UPDATE OF latest_complete_snapshot_id ON workbooks
FOR EACH ROW
WHEN NEW.latest_complete_snapshot_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM snapshots
    WHERE id = NEW.latest_complete_snapshot_id AND workbook_id = NEW.id AND state = 'complete')
BEGIN
  SELECT RAISE(ABORT, 'latest snapshot must be complete and belong to workbook');
END;

CREATE TRIGGER workbooks_display_name_trim_insert
BEFORE INSERT ON workbooks
FOR EACH ROW
WHEN NEW.display_name <> trim(NEW.display_name)
BEGIN
  SELECT RAISE(ABORT, 'display_name must be trimmed before storage');
END;

CREATE TRIGGER workbooks_display_name_trim_update
BEFORE UPDATE OF display_name ON workbooks
FOR EACH ROW
WHEN NEW.display_name <> trim(NEW.display_name)
BEGIN
  SELECT RAISE(ABORT, 'display_name must be trimmed before storage');
END;

CREATE TRIGGER browser_nonces_delete_on_workbook
AFTER DELETE ON workbooks
FOR EACH ROW
BEGIN
  DELETE FROM browser_nonces WHERE app = 'sheets' AND resource_id = OLD.id;
END;

CREATE TRIGGER workbooks_engine_guard
BEFORE UPDATE OF engine ON workbooks
FOR EACH ROW
WHEN OLD.engine = 'brisko-xlsx' AND NEW.engine IS NOT 'brisko-xlsx'
BEGIN
  SELECT RAISE(ABORT, 'brisko engine is immutable');
END;

CREATE TRIGGER workbooks_brisko_insert_guard
BEFORE INSERT ON workbooks
FOR EACH ROW
WHEN NEW.engine = 'brisko-xlsx'
  AND (NEW.workbook_version IS NOT 0 OR NEW.latest_complete_xlsx_id IS NOT NULL)
BEGIN
  SELECT RAISE(ABORT, 'new brisko workbook must start at version 0 without pointer');
END;

CREATE TRIGGER workbooks_brisko_update_guard
BEFORE UPDATE OF latest_complete_xlsx_id, workbook_version ON workbooks
FOR EACH ROW
WHEN OLD.engine = 'brisko-xlsx' AND NEW.engine = 'brisko-xlsx'
BEGIN
  SELECT RAISE(ABORT, 'brisko null pointer implies workbook_version 0')
  WHERE NEW.latest_complete_xlsx_id IS NULL AND NEW.workbook_version IS NOT 0;
  SELECT RAISE(ABORT, 'latest xlsx must be complete, same workbook, version-consistent')
  WHERE NEW.latest_complete_xlsx_id IS NOT NULL
    AND NOT EXISTS (
      SELECT 1 FROM workbook_xlsx_files
      WHERE id = NEW.latest_complete_xlsx_id AND workbook_id = NEW.id AND state = 'complete'
        AND content_version = NEW.workbook_version);
  SELECT RAISE(ABORT, 'workbook_version must advance by exactly 1')
  WHERE NEW.workbook_version IS NOT OLD.workbook_version
    AND NEW.workbook_version IS NOT OLD.workbook_version + 1;
END;

CREATE TRIGGER workbook_xlsx_files_delete_guard
BEFORE DELETE ON workbook_xlsx_files
FOR EACH ROW
WHEN EXISTS (
  SELECT 1 FROM workbooks
  WHERE engine = 'brisko-xlsx' AND latest_complete_xlsx_id = OLD.id)
BEGIN
  SELECT RAISE(ABORT, 'cannot delete a referenced complete xlsx file');
END;

CREATE TRIGGER workbook_xlsx_files_update_guard
BEFORE UPDATE ON workbook_xlsx_files
FOR EACH ROW
WHEN EXISTS (
  SELECT 1 FROM workbooks
  WHERE engine = 'brisko-xlsx' AND latest_complete_xlsx_id = OLD.id)
BEGIN
  SELECT RAISE(ABORT, 'a referenced complete xlsx file is immutable');
END;
)sql";

// Covers the one UPDATE that workbooks_brisko_update_guard passes over: that guard needs the old
// engine to be brisko already, so the switching statement itself went unchecked. A workbook may
// switch with no pointer at version 0, or with a pointer to its own complete file whose
// content_version equals the version being set. One at version 7 can thus switch by setting engine
// and pointer together, given a complete file of version 7. The rule of advancing by 1 does not
// apply to the switch. V14 drops this trigger along with the old table and leaves it out, as one
// engine remains.
constexpr const char* kV13BriskoSheetsEngineEnterGuard = R"sql(
CREATE TRIGGER workbooks_brisko_engine_enter_guard
BEFORE UPDATE OF engine ON workbooks
FOR EACH ROW
WHEN OLD.engine = 'quillet' AND NEW.engine = 'brisko-xlsx'
BEGIN
  SELECT RAISE(ABORT, 'entering brisko with a null pointer implies workbook_version 0')
  WHERE NEW.latest_complete_xlsx_id IS NULL AND NEW.workbook_version IS NOT 0;
  SELECT RAISE(ABORT, 'entering brisko requires a complete xlsx at the new version')
  WHERE NEW.latest_complete_xlsx_id IS NOT NULL
    AND NOT EXISTS (
      SELECT 1 FROM workbook_xlsx_files
      WHERE id = NEW.latest_complete_xlsx_id AND workbook_id = NEW.id AND state = 'complete'
        AND content_version = NEW.workbook_version);
END;
)sql";

// Keeps only brisko workbooks at version 1 or later with a file pointer; the rest go, together
// with their files, operations, recent entries and nonces. A workbook at version 3 with a pointer
// stays, one at version 0 does not. The nonces need their own DELETE, run while both workbook
// tables exist, because DROP TABLE fires no triggers. The insert guard now wants the complete file
// row to exist before its workbook, so the file's foreign key is deferred: in one transaction
// insert the file, then the workbook, then commit. Outside a transaction the file insert fails.
constexpr const char* kV14RetireQuilletSchema = R"sql(
CREATE TABLE workbooks__v14 (
  id TEXT PRIMARY KEY NOT NULL,
  display_name TEXT NOT NULL COLLATE BINARY CHECK (length(trim(display_name)) BETWEEN 1 AND 100),
  engine TEXT NOT NULL DEFAULT 'brisko-xlsx' CHECK (engine = 'brisko-xlsx'),
  workbook_version INTEGER NOT NULL DEFAULT 1 CHECK (workbook_version >= 1),
  latest_complete_xlsx_id TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE workbook_xlsx_files__v14 (
  id TEXT PRIMARY KEY NOT NULL
    CHECK (id NOT GLOB '*[^0-9a-zA-Z_-]*' AND length(id) BETWEEN 1 AND 64),
  workbook_id TEXT NOT NULL
    REFERENCES workbooks__v14 (id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED
    CHECK (workbook_id NOT GLOB '*[^0-9a-zA-Z_-]*' AND length(workbook_id) BETWEEN 1 AND 64),
  relative_path TEXT NOT NULL
    CHECK (relative_path = 'integrations/sheets/brisko/' || workbook_id || '/v'
                           || CAST(content_version AS TEXT) || '-' || id || '.xlsx')
    CHECK (relative_path NOT LIKE '/%' AND relative_path NOT LIKE '%..%'
           AND length(relative_path) <= 255),
  content_blake3 TEXT NOT NULL
    CHECK (length(content_blake3) = 64 AND content_blake3 NOT GLOB '*[^0-9a-f]*'),
  byte_length INTEGER NOT NULL CHECK (byte_length >= 0),
  content_version INTEGER NOT NULL CHECK (content_version >= 1),
  origin TEXT NOT NULL CHECK (origin IN ('create', 'import', 'save', 'save_as')),
  state TEXT NOT NULL CHECK (state IN ('pending', 'complete', 'rejected')),
  created_at_ms INTEGER NOT NULL,
  completed_at_ms INTEGER,
  CHECK (state <> 'complete' OR completed_at_ms IS NOT NULL)
);
CREATE TABLE operations__v14 (
  operation_id TEXT PRIMARY KEY NOT NULL,
  request_id TEXT,
  workbook_id TEXT NOT NULL REFERENCES workbooks__v14 (id) ON DELETE CASCADE,
  source TEXT NOT NULL CHECK (source IN ('user', 'mcp')),
  expected_workbook_version INTEGER NOT NULL CHECK (expected_workbook_version >= 0),
  resulting_workbook_version INTEGER,
  status TEXT NOT NULL CHECK (status IN ('started', 'committed', 'rolled_back')),
  operation_count INTEGER NOT NULL CHECK (operation_count > 0),
  risk_summary TEXT,
  error_code TEXT,
  created_at_ms INTEGER NOT NULL,
  completed_at_ms INTEGER,
  CHECK ((status = 'started') = (completed_at_ms IS NULL)),
  CHECK (status <> 'committed' OR resulting_workbook_version IS NOT NULL)
);
CREATE TABLE recent_workbooks__v14 (
  workbook_id TEXT PRIMARY KEY NOT NULL REFERENCES workbooks__v14 (id) ON DELETE CASCADE,
  opened_at_ms INTEGER NOT NULL
);

INSERT INTO workbooks__v14
  (id, display_name, engine, workbook_version, latest_complete_xlsx_id, created_at_ms,
   updated_at_ms)
  SELECT id, display_name, 'brisko-xlsx', workbook_version, latest_complete_xlsx_id,
         created_at_ms, updated_at_ms
  FROM workbooks
  WHERE engine = 'brisko-xlsx' AND workbook_version >= 1 AND latest_complete_xlsx_id IS NOT NULL;
INSERT INTO workbook_xlsx_files__v14
  (id, workbook_id, relative_path, content_blake3, byte_length, content_version, origin, state,
   created_at_ms, completed_at_ms)
  SELECT id, workbook_id, relative_path, content_blake3, byte_length, content_version, origin,
         state, created_at_ms, completed_at_ms
  FROM workbook_xlsx_files
  WHERE workbook_id IN (SELECT id FROM workbooks__v14);
INSERT INTO operations__v14
  (operation_id, request_id, workbook_id, source, expected_workbook_version,
   resulting_workbook_version, status, operation_count, risk_summary, error_code, created_at_ms,
   completed_at_ms)
  SELECT operation_id, request_id, workbook_id, source, expected_workbook_version,
         resulting_workbook_version, status, operation_count, risk_summary, error_code,
         created_at_ms, completed_at_ms
  FROM operations
  WHERE workbook_id IN (SELECT id FROM workbooks__v14);
INSERT INTO recent_workbooks__v14 (workbook_id, opened_at_ms)
  SELECT workbook_id, opened_at_ms FROM recent_workbooks
  WHERE workbook_id IN (SELECT id FROM workbooks__v14);

DELETE FROM browser_nonces
WHERE app = 'sheets'
  AND resource_id IN (
    SELECT id FROM workbooks WHERE id NOT IN (SELECT id FROM workbooks__v14));

DROP TABLE operations;
DROP TABLE recent_workbooks;
DROP TABLE workbook_xlsx_files;
DROP TABLE snapshots;
DROP TABLE workbooks;
ALTER TABLE workbooks__v14 RENAME TO workbooks;
ALTER TABLE workbook_xlsx_files__v14 RENAME TO workbook_xlsx_files;
ALTER TABLE operations__v14 RENAME TO operations;
ALTER TABLE recent_workbooks__v14 RENAME TO recent_workbooks;

CREATE UNIQUE INDEX workbooks_display_name_normalized_uq
  ON workbooks (trim(display_name) COLLATE BINARY);
CREATE INDEX workbooks_recent_idx ON workbooks (updated_at_ms DESC, display_name ASC);
CREATE INDEX operations_workbook_created_idx ON operations (workbook_id, created_at_ms DESC);
CREATE UNIQUE INDEX workbook_xlsx_files_relative_path_uq ON workbook_xlsx_files (relative_path);
CREATE INDEX workbook_xlsx_files_recent_idx
  ON workbook_xlsx_files (workbook_id, state, completed_at_ms DESC);
CREATE UNIQUE INDEX workbook_xlsx_files_complete_version_uq
  ON workbook_xlsx_files (workbook_id, content_version) WHERE state = 'complete';

CREATE TRIGGER workbooks_brisko_insert_guard
BEFORE INSERT ON workbooks
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'a new workbook must start at version 1 or later')
  WHERE NEW.workbook_version < 1;
  SELECT RAISE(ABORT, 'a new workbook requires a complete xlsx pointer')
  WHERE NEW.latest_complete_xlsx_id IS NULL;
  SELECT RAISE(ABORT, 'a new workbook pointer must reference its own complete xlsx at that version')
  WHERE NOT EXISTS (
    SELECT 1 FROM workbook_xlsx_files
    WHERE id = NEW.latest_complete_xlsx_id AND workbook_id = NEW.id AND state = 'complete'
      AND content_version = NEW.workbook_version);
END;

CREATE TRIGGER workbooks_brisko_update_guard
BEFORE UPDATE OF latest_complete_xlsx_id, workbook_version ON workbooks
FOR EACH ROW
BEGIN
  SELECT RAISE(ABORT, 'a workbook must always keep a complete xlsx pointer')
  WHERE NEW.latest_complete_xlsx_id IS NULL;
  SELECT RAISE(ABORT, 'a workbook version must be 1 or later')
  WHERE NEW.workbook_version < 1;
  SELECT RAISE(ABORT, 'latest xlsx must be complete, same workbook, version-consistent')
  WHERE NOT EXISTS (
    SELECT 1 FROM workbook_xlsx_files
    WHERE id = NEW.latest_complete_xlsx_id AND workbook_id = NEW.id AND state = 'complete'
      AND content_version = NEW.workbook_version);
  SELECT RAISE(ABORT, 'workbook_version must advance by exactly 1')
  WHERE NEW.workbook_version IS NOT OLD.workbook_version
    AND NEW.workbook_version IS NOT OLD.workbook_version + 1;
END;

CREATE TRIGGER workbooks_engine_guard
BEFORE UPDATE OF engine ON workbooks
FOR EACH ROW
WHEN NEW.engine IS NOT 'brisko-xlsx'
BEGIN
  SELECT RAISE(ABORT, 'engine is brisko-xlsx in V14 and cannot change');
END;

CREATE TRIGGER workbooks_display_name_trim_insert
BEFORE INSERT ON workbooks
FOR EACH ROW
WHEN NEW.display_name <> trim(NEW.display_name)
BEGIN
  SELECT RAISE(ABORT, 'display_name must be trimmed before storage');
END;

CREATE TRIGGER workbooks_display_name_trim_update
BEFORE UPDATE OF display_name ON workbooks
FOR EACH ROW
WHEN NEW.display_name <> trim(NEW.display_name)
BEGIN
  SELECT RAISE(ABORT, 'display_name must be trimmed before storage');
END;

CREATE TRIGGER browser_nonces_delete_on_workbook
AFTER DELETE ON workbooks
FOR EACH ROW
BEGIN
  DELETE FROM browser_nonces WHERE app = 'sheets' AND resource_id = OLD.id;
END;

CREATE TRIGGER workbook_xlsx_files_delete_guard
BEFORE DELETE ON workbook_xlsx_files
FOR EACH ROW
WHEN EXISTS (SELECT 1 FROM workbooks WHERE latest_complete_xlsx_id = OLD.id)
BEGIN
  SELECT RAISE(ABORT, 'cannot delete a referenced complete xlsx file');
END;

CREATE TRIGGER workbook_xlsx_files_update_guard
BEFORE UPDATE ON workbook_xlsx_files
FOR EACH ROW
WHEN EXISTS (SELECT 1 FROM workbooks WHERE latest_complete_xlsx_id = OLD.id)
BEGIN
  SELECT RAISE(ABORT, 'a referenced complete xlsx file is immutable');
END;
)sql";

// presentation_snapshots goes before presentations, because it refers to it. Triggers and indexes
// would vanish with their tables anyway; dropping them by name first means no trigger is left
// naming a table that has gone. IF EXISTS makes an absent object no error. browser_nonces is not
// rebuilt, so its app CHECK still accepts 'slides'.
constexpr const char* kV15RetireSlidesSchema = R"sql(
DROP TRIGGER IF EXISTS presentations_latest_snapshot_guard;
DROP TRIGGER IF EXISTS browser_nonces_delete_on_presentation;
DROP INDEX IF EXISTS presentation_snapshots_relative_path_uq;
DROP INDEX IF EXISTS presentation_snapshots_recent_idx;
DROP INDEX IF EXISTS presentations_display_name_uq;
DROP INDEX IF EXISTS presentations_recent_idx;
DROP TABLE IF EXISTS presentation_snapshots;
DROP TABLE IF EXISTS presentations;
)sql";

// The column is nullable, so the settings row holds NULL until a version is written. There is no
// CHECK on its format; any text is stored as given.
constexpr const char* kV16AddUpdateDismissedVersion = R"sql(
ALTER TABLE runtime_settings ADD COLUMN update_dismissed_version TEXT DEFAULT NULL;
)sql";

// SQLite has no boolean type, so 0 and 1 stand in, and the CHECK keeps other numbers out, as
// ai_connection_enabled does in V1. The default of 0 leaves the tunnel off for a database that is
// migrated.
constexpr const char* kV17AddTunnelEnabled = R"sql(
ALTER TABLE runtime_settings ADD COLUMN tunnel_enabled INTEGER NOT NULL DEFAULT 0
  CHECK (tunnel_enabled IN (0, 1));
)sql";

// The table gets a digest, a salt and two counters, and no column for the secret itself. All four
// start as NULL. Each CHECK looks only at its own column: the digest must be exactly 32 bytes, the
// salt not empty, the numbers above 0. Nothing in the schema ties the four together, so a digest
// without a salt would be accepted; code that writes them has to set or clear them in one UPDATE.
// V23 does tie such a group together, for OAuth clients.
constexpr const char* kV18AddTunnelSecret = R"sql(
ALTER TABLE runtime_settings ADD COLUMN tunnel_secret_digest BLOB DEFAULT NULL
  CHECK (tunnel_secret_digest IS NULL OR length(tunnel_secret_digest) = 32);
ALTER TABLE runtime_settings ADD COLUMN tunnel_secret_salt BLOB DEFAULT NULL
  CHECK (tunnel_secret_salt IS NULL OR length(tunnel_secret_salt) > 0);
ALTER TABLE runtime_settings ADD COLUMN tunnel_secret_version INTEGER DEFAULT NULL
  CHECK (tunnel_secret_version IS NULL OR tunnel_secret_version > 0);
ALTER TABLE runtime_settings ADD COLUMN tunnel_secret_generation INTEGER DEFAULT NULL
  CHECK (tunnel_secret_generation IS NULL OR tunnel_secret_generation > 0);
)sql";

// The hostname is checked by what it must not contain. NOT GLOB '*[^...]*' reads as: no character
// outside letters, digits, dot and hyphen. The hyphen stands last in the set so that it counts as
// itself and not as a range. The substr tests look at the first and the last character (position
// -1), and the instr tests find an empty part or a part that starts or ends with a hyphen. So
// 'a.b-c' passes, while '.a', 'a..b', 'a-.b' and 'a-' fail. Mode 'named' does not by itself
// require a hostname; the columns are checked separately.
constexpr const char* kV19AddTunnelNamedConfig = R"sql(
ALTER TABLE runtime_settings ADD COLUMN tunnel_mode TEXT NOT NULL DEFAULT 'quick'
  CHECK (tunnel_mode IN ('quick', 'named'));
ALTER TABLE runtime_settings ADD COLUMN tunnel_named_hostname TEXT DEFAULT NULL
  CHECK (tunnel_named_hostname IS NULL OR (
    length(tunnel_named_hostname) BETWEEN 1 AND 253
    AND tunnel_named_hostname NOT GLOB '*[^0-9A-Za-z.-]*'
    AND substr(tunnel_named_hostname, 1, 1) <> '.'
    AND substr(tunnel_named_hostname, -1, 1) <> '.'
    AND instr(tunnel_named_hostname, '..') = 0
    AND substr(tunnel_named_hostname, 1, 1) <> '-'
    AND substr(tunnel_named_hostname, -1, 1) <> '-'
    AND instr(tunnel_named_hostname, '-.') = 0
    AND instr(tunnel_named_hostname, '.-') = 0));
ALTER TABLE runtime_settings ADD COLUMN tunnel_named_credential_version INTEGER DEFAULT NULL
  CHECK (tunnel_named_credential_version IS NULL OR tunnel_named_credential_version > 0);
)sql";

// Tokens that already exist start at revision 1, the lowest value allowed. V21 stores a
// source_credential_revision with the same lower bound in each OAuth grant, so the two numbers can
// be compared directly.
constexpr const char* kV20AddClientTokenCredentialRevision = R"sql(
ALTER TABLE client_tokens ADD COLUMN credential_revision INTEGER NOT NULL DEFAULT 1
  CHECK (credential_revision >= 1);
)sql";

// Each grant has at most one unused refresh digest, because oauth_refresh_lineage_unused_uq covers
// only rows with used = 0. Replacing a digest therefore has an order: set used = 1 on the old row
// first, then insert the new one with used = 0; the other way round violates the index. Used rows
// may pile up, so an old digest can still be found and traced to its grant. Deleting a grant
// removes its digests, while setting its state to 'revoked' leaves them. source_client_id is plain
// text without a foreign key, so deleting a client token does not remove its grants.
constexpr const char* kV21AddOauthPersistentGrants = R"sql(
CREATE TABLE oauth_grants (
  grant_id TEXT PRIMARY KEY NOT NULL,
  source_client_id TEXT NOT NULL,
  source_credential_revision INTEGER NOT NULL CHECK (source_credential_revision >= 1),
  oauth_client_id TEXT NOT NULL,
  issuer TEXT NOT NULL,
  scope TEXT NOT NULL,
  resource TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('active', 'revoked')),
  created_at_ms INTEGER NOT NULL,
  last_active_ms INTEGER NOT NULL
);
CREATE INDEX oauth_grants_state_idx ON oauth_grants (state);
CREATE INDEX oauth_grants_resource_idx ON oauth_grants (resource);

CREATE TABLE oauth_refresh_lineage (
  digest BLOB PRIMARY KEY NOT NULL CHECK (length(digest) = 32),
  grant_id TEXT NOT NULL REFERENCES oauth_grants (grant_id) ON DELETE CASCADE,
  used INTEGER NOT NULL CHECK (used IN (0, 1)),
  expires_at INTEGER NOT NULL
);
CREATE INDEX oauth_refresh_lineage_grant_id_idx ON oauth_refresh_lineage (grant_id);
CREATE INDEX oauth_refresh_lineage_expires_at_idx ON oauth_refresh_lineage (expires_at);
CREATE UNIQUE INDEX oauth_refresh_lineage_unused_uq ON oauth_refresh_lineage (grant_id)
  WHERE used = 0;
)sql";

// Registers the clients known from the start, marked built_in = 1. The parent rows are inserted
// before their redirects, because the foreign key is checked at the end of each statement.
// Redirects are keyed by client and position, so a client can have several in a stable order,
// numbered from 0, and they vanish with the client. The approval time is a fixed number and not
// the current time, so the step writes the same rows in each database.
constexpr const char* kV22AddOauthClientRegistry = R"sql(
CREATE TABLE oauth_clients (
  client_id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('cimd')),
  display_name TEXT NOT NULL,
  approved_at_ms INTEGER NOT NULL,
  built_in INTEGER NOT NULL CHECK (built_in IN (0, 1))
);
CREATE TABLE oauth_client_redirects (
  client_id TEXT NOT NULL REFERENCES oauth_clients (client_id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  redirect_uri TEXT NOT NULL,
  PRIMARY KEY (client_id, position)
);

INSERT INTO oauth_clients (client_id, kind, display_name, approved_at_ms, built_in) VALUES
  ('https://claude.ai/oauth/mcp-oauth-client-metadata', 'cimd', 'Claude', 1791763200000, 1),
  ('https://claude.ai/oauth/claude-code-client-metadata', 'cimd', 'Claude Code', 1791763200000, 1),
  ('https://chatgpt.com/oauth/codex/client.json', 'cimd', 'Codex', 1791763200000, 1),
  ('https://chatgpt.com/oauth/client.json', 'cimd', 'ChatGPT', 1791763200000, 1);
INSERT INTO oauth_client_redirects (client_id, position, redirect_uri) VALUES
  ('https://claude.ai/oauth/mcp-oauth-client-metadata', 0,
   'https://claude.ai/api/mcp/auth_callback'),
  ('https://claude.ai/oauth/claude-code-client-metadata', 0, 'http://localhost/callback'),
  ('https://claude.ai/oauth/claude-code-client-metadata', 1, 'http://127.0.0.1/callback'),
  ('https://chatgpt.com/oauth/codex/client.json', 0, 'http://127.0.0.1/callback'),
  ('https://chatgpt.com/oauth/codex/client.json', 1, 'http://localhost/callback'),
  ('https://chatgpt.com/oauth/client.json', 0,
   'https://chatgpt.com/connector_platform_oauth_redirect');
)sql";

// Adds a second kind of client, with rules per kind. A 'cimd' row must leave all seven new columns
// NULL, which is how the existing rows are copied. A 'preregistered' row needs a state, and its
// four secret columns are all set or all NULL: a digest without a salt is refused.
// source_client_id has no delete action, so a client token cannot be deleted while a client refers
// to it. The redirects are copied and their old table dropped first; otherwise the implicit delete
// in dropping oauth_clients would cascade into them.
constexpr const char* kV23AddClientOauthPreregistration = R"sql(
CREATE TABLE oauth_clients_new (
  client_id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('cimd', 'preregistered')),
  display_name TEXT NOT NULL,
  approved_at_ms INTEGER NOT NULL,
  built_in INTEGER NOT NULL CHECK (built_in IN (0, 1)),
  secret_digest BLOB,
  secret_salt BLOB,
  secret_digest_version INTEGER,
  secret_generation INTEGER,
  source_client_id TEXT REFERENCES client_tokens (client_id),
  preregistered_state TEXT
    CHECK (preregistered_state IS NULL
           OR preregistered_state IN ('pending_callback', 'active', 'disabled')),
  credential_created_at_ms INTEGER,
  CHECK (kind <> 'cimd' OR (
    secret_digest IS NULL AND secret_salt IS NULL AND secret_digest_version IS NULL
    AND secret_generation IS NULL AND source_client_id IS NULL
    AND preregistered_state IS NULL AND credential_created_at_ms IS NULL)),
  CHECK (kind <> 'preregistered' OR (
    preregistered_state IS NOT NULL
    AND ((secret_digest IS NULL AND secret_salt IS NULL AND secret_digest_version IS NULL
          AND secret_generation IS NULL)
         OR (secret_digest IS NOT NULL AND secret_salt IS NOT NULL
             AND secret_digest_version IS NOT NULL AND secret_generation IS NOT NULL))))
);
CREATE TABLE oauth_client_redirects_new (
  client_id TEXT NOT NULL REFERENCES oauth_clients_new (client_id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  redirect_uri TEXT NOT NULL,
  PRIMARY KEY (client_id, position)
);

INSERT INTO oauth_clients_new
  (client_id, kind, display_name, approved_at_ms, built_in, secret_digest, secret_salt,
   secret_digest_version, secret_generation, source_client_id, preregistered_state,
   credential_created_at_ms)
  SELECT client_id, kind, display_name, approved_at_ms, built_in, NULL, NULL, NULL, NULL, NULL,
         NULL, NULL
  FROM oauth_clients;
INSERT INTO oauth_client_redirects_new (client_id, position, redirect_uri)
  SELECT client_id, position, redirect_uri FROM oauth_client_redirects;

DROP TABLE oauth_client_redirects;
DROP TABLE oauth_clients;
ALTER TABLE oauth_clients_new RENAME TO oauth_clients;
ALTER TABLE oauth_client_redirects_new RENAME TO oauth_client_redirects;
)sql";

// The client may already be in the registry, approved before this step ran, and a plain INSERT
// would then fail on its key. ON CONFLICT changes only built_in, so an existing row keeps its
// display name and approval time. Its redirects are removed before the new ones go in, because a
// stored row at position 0 or 1 would collide with the key (client_id, position), and one at
// position 2 would otherwise remain. For a client not seen before, the DELETE matches nothing.
// Either way exactly these two redirects are left.
constexpr const char* kV24AddGrokOauthClient = R"sql(
INSERT INTO oauth_clients (client_id, kind, display_name, approved_at_ms, built_in)
  VALUES ('https://grok.com/oauth/mcp-client.json', 'cimd', 'Grok', 1792022400000, 1)
  ON CONFLICT (client_id) DO UPDATE SET built_in = 1;
DELETE FROM oauth_client_redirects WHERE client_id = 'https://grok.com/oauth/mcp-client.json';
INSERT INTO oauth_client_redirects (client_id, position, redirect_uri) VALUES
  ('https://grok.com/oauth/mcp-client.json', 0,
   'https://grok.com/connectors-oauth-exchange-code/'),
  ('https://grok.com/oauth/mcp-client.json', 1,
   'https://console.x.ai/connectors-oauth-exchange-code/');
)sql";

// Why the knowledge base refused a document (the limit it went over, the
// construct it holds), in the user's words: the category alone told a file
// over a limit that it was damaged.
constexpr const char* kV25AddKnowledgeFailureReason = R"sql(
ALTER TABLE knowledge_ingest_journal ADD COLUMN failure_reason TEXT
  CHECK (failure_reason IS NULL OR length(failure_reason) BETWEEN 1 AND 2000);
)sql";

// The chain in the order it runs. The label carries both version and name, and databases record
// them, so renaming, reordering or removing an entry makes the gate refuse files that were
// accepted before. A new step needs three things: its SQL constant, an entry at the end with the
// next number, and kDomainMigrationCount raised by one. More entries than that count do not
// compile. The entries point at string literals and own no memory.
constexpr std::array<migration::MigrationSource, kDomainMigrationCount> kSources{{
    {"V1__init", kV1Init},
    {"V2__normalize_workbook_names", kV2NormalizeWorkbookNames},
    {"V3__runtime_settings_onboarding_state", kV3RuntimeSettingsOnboardingState},
    {"V4__docs_documents", kV4DocsDocuments},
    {"V5__documents_content_version", kV5DocumentsContentVersion},
    {"V6__slides_presentations", kV6SlidesPresentations},
    {"V7__browser_nonces", kV7BrowserNonces},
    {"V8__knowledge_governance", kV8KnowledgeGovernance},
    {"V9__knowledge_documents_sha256_check", kV9KnowledgeDocumentsSha256Check},
    {"V10__knowledge_drop_domain", kV10KnowledgeDropDomain},
    {"V11__brisko_docs_file_authority", kV11BriskoDocsFileAuthority},
    {"V12__brisko_sheets_file_authority", kV12BriskoSheetsFileAuthority},
    {"V13__brisko_sheets_engine_enter_guard", kV13BriskoSheetsEngineEnterGuard},
    {"V14__retire_quillet_schema", kV14RetireQuilletSchema},
    {"V15__retire_slides_schema", kV15RetireSlidesSchema},
    {"V16__add_update_dismissed_version", kV16AddUpdateDismissedVersion},
    {"V17__add_tunnel_enabled", kV17AddTunnelEnabled},
    {"V18__add_tunnel_secret", kV18AddTunnelSecret},
    {"V19__add_tunnel_named_config", kV19AddTunnelNamedConfig},
    {"V20__add_client_token_credential_revision", kV20AddClientTokenCredentialRevision},
    {"V21__add_oauth_persistent_grants", kV21AddOauthPersistentGrants},
    {"V22__add_oauth_client_registry", kV22AddOauthClientRegistry},
    {"V23__add_client_oauth_preregistration", kV23AddClientOauthPreregistration},
    {"V24__add_grok_oauth_client", kV24AddGrokOauthClient},
    {"V25__add_knowledge_failure_reason", kV25AddKnowledgeFailureReason},
}};

}  // namespace

// Returns a view of the constant array, not a copy. The array lives as long as the program, so the
// span and the text it points to may be kept without any care for lifetime.
std::span<const migration::MigrationSource> domain_migration_sources() { return kSources; }

// Parses the same array that domain_migration_sources exposes, so the two cannot disagree. Nothing
// is cached: each call parses afresh and gives the caller a vector of its own. A parse failure is
// returned as a MigrationError and not handled here; run_domain_migrations is documented to report
// it as Sql.
Result<std::vector<migration::Migration>, migration::MigrationError> parse_domain_migrations() {
  return migration::parse_migrations(kSources);
}

}  // namespace ombrix::domain
