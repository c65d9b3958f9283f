// File grants, direct imports and the start-up staging sweep.

#include <sys/stat.h>

#include <limits>
#include <set>
#include <system_error>

#include "core/blake3.h"
#include "core/event_log.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "knowledge/governance/governance_sql.h"
#include "knowledge/governance/knowledge_governance.h"
#include "knowledge/governance/staging.h"
#include "knowledge/ingest/source_excerpt.h"

namespace ombrix::knowledge {
namespace {

using Error = KnowledgeGovernanceError;
using governance_sql::bind_all;

// Five minutes from issue to expiry.
constexpr std::int64_t kGrantLifetimeMs = 300'000;
// 24 hours; younger staging files may belong to an import still under way.
constexpr std::int64_t kStagingOrphanAgeMs = 86'400'000;

// The display name of a chosen file: its last component through
// display_filename_from_path, "document" when it has none or it is not UTF-8.
std::string display_name_of_path(const std::filesystem::path& source) {
  std::string last = source.filename().string();
  if (last.empty() || !is_valid_utf8(last)) last = "document";
  return display_filename_from_path(last);
}

// `b` must not be negative, or the subtraction in the check would itself overflow. A sum past the
// maximum stays at the maximum, so a late clock cannot wrap an expiry into the past.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// Zero stands for an empty file as well as for one whose size cannot be read.
std::uint64_t staged_size(const std::filesystem::path& staged) {
  std::error_code error;
  auto size = std::filesystem::file_size(staged, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// Last modification of `path` in epoch milliseconds, without following a
// link; nothing when it cannot be examined.
std::optional<std::int64_t> modified_ms(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  // 1,700 s and 250,000,000 ns become 1,700,250 ms; the rest below a millisecond is dropped.
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

// ---------------------------------------------------------------------------
// File grants

GovernanceResult<std::string> KnowledgeGovernance::issue_file_grant(std::string_view library_id,
                                                                    const std::filesystem::path& source_path) {
  const std::string base_name = display_name_of_path(source_path);
  // Only the display name is checked, not the directories of the path. Any ".." counts, so
  // "a..b.txt" is refused as well.
  if (base_name.find('/') != std::string::npos || base_name.find('\\') != std::string::npos ||
      base_name.find("..") != std::string::npos) {
    return make_err(Error::invalid_grant());
  }
  const std::string grant_id = new_id();
  const Blake3Digest digest = blake3(grant_id);
  const std::int64_t now = now_ms();
  const std::int64_t expires_at = saturating_add(now, kGrantLifetimeMs);
  {
    // The connection lock is released before the grant lock is taken, here and in
    // redeem_file_grant. The two are not nested, so there is no lock order to keep between them.
    std::lock_guard lock(connection_mutex_);
    auto statement = connection_.prepare(
        "INSERT INTO knowledge_file_grants "
        "(grant_id, grant_digest, library_id, basename, expires_at, consumed_at, created_at_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6)");
    // The chain stops at the first failure and runs the insert last. A storage failure here is
    // reported as an invalid grant.
    if (!statement || !statement->bind_text(1, grant_id) ||
        !statement->bind_blob(2, std::vector<std::uint8_t>(digest.begin(), digest.end())) ||
        !statement->bind_text(3, library_id) || !statement->bind_text(4, base_name) ||
        !statement->bind_int64(5, expires_at) || !statement->bind_int64(6, now) || !statement->run()) {
      return make_err(Error::invalid_grant());
    }
  }
  // The row holds just the base name; the full path lives in this map alone. It is added after the
  // insert succeeded, so a failed insert leaves no path behind, and a row whose map entry is gone
  // cannot be redeemed.
  std::lock_guard lock(grant_mutex_);
  grant_paths_[grant_id] = source_path;
  return grant_id;
}

GovernanceResult<StagedDocument> KnowledgeGovernance::redeem_file_grant(std::string_view library_id,
                                                                        std::string_view grant_id) {
  // Checked before the grant is touched, so asking with an unknown library does not use it up.
  auto exists = library_exists(library_id);
  if (!exists) return make_err(Error::storage());
  if (!*exists) return make_err(Error::not_found());

  const std::int64_t now = now_ms();
  std::string base_name;
  {
    // Checked and consumed by one statement, so of two redemptions at most
    // one passes, and no read snapshot is held open into the write (which
    // SQLite could not wait on beside another writer).
    std::lock_guard lock(connection_mutex_);
    // The expiry is exclusive: a grant issued at 1,000 expires at 301,000, so it passes at 300,999
    // and fails at 301,000. An unknown id, another library, a used grant and an expired one all
    // give no row and the same error.
    auto consume = connection_.prepare(
        "UPDATE knowledge_file_grants SET consumed_at = ?3 "
        "WHERE grant_id = ?1 AND library_id = ?2 AND consumed_at IS NULL AND expires_at > ?3 RETURNING basename");
    if (!consume || !bind_all(*consume, grant_id, library_id, now)) return make_err(Error::invalid_grant());
    auto row = consume->step();
    if (!row || !*row) return make_err(Error::invalid_grant());
    base_name = consume->column_text(0);
    // The returned row is not yet the end of the statement. SQLite commits the update when the
    // statement finishes, so that outcome is checked before the file is staged.
    if (!consume->run()) return make_err(Error::invalid_grant());
  }
  std::filesystem::path source;
  {
    std::lock_guard lock(grant_mutex_);
    auto found = grant_paths_.find(std::string(grant_id));
    // From here on the grant is already consumed. A missing path or a failed copy does not give it
    // back; another try needs a new grant.
    if (found == grant_paths_.end()) return make_err(Error::invalid_grant());
    source = std::move(found->second);
    grant_paths_.erase(found);
  }
  return stage_copied_file(library_id, source, base_name, "file", true);
}

// Issues and redeems in one go. A failure to issue is the outer error; a failure to redeem sits
// inside the RedeemedGrant, so the caller still learns the grant id.
GovernanceResult<KnowledgeGovernance::RedeemedGrant> KnowledgeGovernance::import_picked_file(
    std::string_view library_id, const std::filesystem::path& source_path) {
  auto grant = issue_file_grant(library_id, source_path);
  if (!grant) return make_err(std::move(grant).error());
  auto staged = redeem_file_grant(library_id, *grant);
  return RedeemedGrant{std::move(grant).value(), std::move(staged)};
}

GovernanceResult<StagedDocument> KnowledgeGovernance::stage_copied_file(std::string_view library_id,
                                                                        const std::filesystem::path& source_path,
                                                                        std::string_view display_name,
                                                                        std::string_view origin,
                                                                        bool report_other_library) {
  // Each import stages under a fresh id, in a fixed order: data, name, metadata, duplicate check,
  // document row. The row comes last, so it never refers to files that were not written. Files
  // left by an earlier return have no row, which is what sweep_orphaned_staging looks for.
  const std::string doc_id = new_id();
  const std::filesystem::path staged = staged_path(doc_id);
  FileSystem& fs = *options_.fs;
  auto digest = copy_to_staging(fs, source_path, staged);
  if (!digest) return make_err(std::move(digest).error());
  // Measured on the staged copy, since the source may change after the copy.
  const std::uint64_t byte_length = staged_size(staged);
  if (auto written = write_staging_basename(fs, staging_root_, doc_id, display_name); !written) {
    return make_err(std::move(written).error());
  }
  StagingMeta meta{std::string(origin), std::string(display_name), coarse_type_of_file_name(display_name),
                   byte_length};
  if (auto written = write_staging_meta(fs, staging_root_, doc_id, meta); !written) {
    return make_err(std::move(written).error());
  }
  remember_origin(doc_id, meta.origin);
  // Both branches check for duplicates and insert the row; the longer one below also looks for the
  // content in other libraries.
  if (!report_other_library) return finish_staged_import(library_id, doc_id, *digest, staged);

  auto duplicate = find_same_library_duplicate(library_id, *digest);
  if (!duplicate) return make_err(Error::storage());
  if (*duplicate) {
    // Removes just this import's files, as they carry the new id. The error names the older
    // document, which stays untouched.
    remove_staged_files(fs, staging_root_, doc_id);
    forget_origin(doc_id);
    return make_err(Error::dedupe_hit(**duplicate));
  }
  auto other = find_other_library_with_content(library_id, *digest);
  if (!other) return make_err(Error::storage());
  // Content held by another library is only logged and does not stop the import.
  if (*other) {
    log_event(EventLevel::Info, "same content exists in another library; indexes stay independent",
              {{"other_library", **other}});
  }
  if (!insert_pending_document(doc_id, library_id, *digest)) return make_err(Error::storage());
  return StagedDocument{doc_id, staged};
}

// ---------------------------------------------------------------------------
// Direct imports

GovernanceResult<StagedDocument> KnowledgeGovernance::stage_path_import(std::string_view library_id,
                                                                        const std::filesystem::path& source_path,
                                                                        std::string_view origin) {
  auto exists = library_exists(library_id);
  if (!exists) return make_err(Error::storage());
  if (!*exists) return make_err(Error::not_found());
  const std::string display_name = display_name_of_path(source_path);
  // Direct imports have no grant step to vet the name, so it is checked here, before anything is
  // copied.
  if (!is_safe_staging_name(display_name)) return make_err(Error::invalid_grant());
  return stage_copied_file(library_id, source_path, display_name, origin, false);
}

GovernanceResult<StagedDocument> KnowledgeGovernance::stage_content_import(std::string_view library_id,
                                                                           std::string_view title,
                                                                           std::string_view content,
                                                                           std::string_view origin) {
  auto exists = library_exists(library_id);
  if (!exists) return make_err(Error::storage());
  if (!*exists) return make_err(Error::not_found());
  // Inline content is bounded like any imported file.
  if (content.size() > kMaxImportBytes) {
    return make_err(Error::engine(IngestFailureCategory::IoFailed, "source exceeds 200 MB"));
  }

  const std::string display_name = staged_content_name(display_filename_from_path(title));
  if (!is_safe_staging_name(display_name)) return make_err(Error::invalid_grant());

  const std::string doc_id = new_id();
  const std::filesystem::path staged = staged_path(doc_id);
  FileSystem& fs = *options_.fs;
  if (!write_staged_content(fs, staged, content)) return make_err(Error::storage());
  // This digest goes into the same duplicate lookup as that of a copied file, so both must keep
  // one hash and one text form for equal content to match.
  const std::string digest = sha256_hex(content);
  if (auto written = write_staging_basename(fs, staging_root_, doc_id, display_name); !written) {
    return make_err(std::move(written).error());
  }
  StagingMeta meta{std::string(origin), display_name, coarse_type_of_file_name(display_name), content.size()};
  if (auto written = write_staging_meta(fs, staging_root_, doc_id, meta); !written) {
    return make_err(std::move(written).error());
  }
  remember_origin(doc_id, meta.origin);
  return finish_staged_import(library_id, doc_id, digest, staged);
}

// The common end of direct imports: the files must already be staged and the origin remembered,
// because a duplicate undoes both. Otherwise the pending row is inserted and the staged path
// returned.
GovernanceResult<StagedDocument> KnowledgeGovernance::finish_staged_import(std::string_view library_id,
                                                                           std::string_view doc_id,
                                                                           std::string_view content_sha256,
                                                                           const std::filesystem::path& staged_path) {
  auto duplicate = find_same_library_duplicate(library_id, content_sha256);
  if (!duplicate) return make_err(Error::storage());
  if (*duplicate) {
    remove_staged_files(*options_.fs, staging_root_, doc_id);
    forget_origin(doc_id);
    return make_err(Error::dedupe_hit(**duplicate));
  }
  if (!insert_pending_document(doc_id, library_id, content_sha256)) return make_err(Error::storage());
  return StagedDocument{std::string(doc_id), staged_path};
}

// ---------------------------------------------------------------------------
// Start-up sweep

void KnowledgeGovernance::sweep_orphaned_staging() {
  std::error_code error;
  std::filesystem::directory_iterator listing(staging_root_, error);
  if (error) return;
  const std::int64_t now = now_ms();
  // With the clock at 200,000,000 the cutoff is 113,600,000. A clock reading less than one day
  // gives no cutoff, and then nothing is removed.
  const std::optional<std::int64_t> cutoff =
      now >= kStagingOrphanAgeMs ? std::optional<std::int64_t>(now - kStagingOrphanAgeMs) : std::nullopt;

  std::set<std::string> handled;
  for (const auto& item : listing) {
    std::string name = item.path().filename().string();
    if (!is_valid_utf8(name)) continue;
    std::string_view id = name;
    // Reduces a document's files to one id: "x", "x.basename" and "x.meta" all become "x". A name
    // that is nothing but a suffix is left whole.
    for (std::string_view suffix : {std::string_view(".basename"), std::string_view(".meta")}) {
      if (id.size() > suffix.size() && id.ends_with(suffix)) {
        id.remove_suffix(suffix.size());
        break;
      }
    }
    // The set lets each id through once, whichever of its files is listed first. Names that are
    // not document ids are left alone.
    if (!handled.insert(std::string(id)).second || !is_staging_document_id(id)) continue;

    // Files are kept while an ingest is pending, and also when the journal cannot be read: in
    // doubt the sweep deletes nothing.
    auto pending = journal_status(id, "ingest", "pending");
    if (!pending || *pending) continue;
    {
      std::lock_guard lock(connection_mutex_);
      auto statement = connection_.prepare("SELECT 1 FROM knowledge_documents WHERE doc_id = ?1");
      if (!statement || !statement->bind_text(1, id)) continue;
      auto row = statement->step();
      // A document row of any status keeps the files, and so does a failed query.
      if (!row || *row) continue;
    }
    if (!cutoff) continue;
    auto data_modified = modified_ms(staging_root_ / std::string(id));
    auto base_modified = modified_ms(staging_root_ / (std::string(id) + ".basename"));
    // The data file's age decides; the name file's age counts only when the data file cannot be
    // examined. If neither can, the entry stays. The comparison is strict, so a file modified
    // exactly at the cutoff is kept.
    const bool old = data_modified ? *data_modified < *cutoff : base_modified && *base_modified < *cutoff;
    if (old) {
      remove_staged_files(*options_.fs, staging_root_, id);
      forget_origin(id);
    }
  }
}

}  // namespace ombrix::knowledge
