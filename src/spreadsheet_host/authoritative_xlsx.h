#pragma once
// The file side of a workbook's stored versions: every version file is
// written under a temporary name created new, flushed, renamed into place,
// its folder flushed, then read back and compared byte for byte with what
// was meant before any row names it with its BLAKE3 digest and length; a
// load checks digest and length against the row. A file the engine writes
// under the temporary name itself is read (mapped) once instead, and what
// it holds is what the caller proves and the row names.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/file_bytes.h"
#include "core/file_system.h"
#include "core/result.h"
#include "spreadsheet_host/xlsx_authority.h"

namespace ombrix::spreadsheet_host {

// Why a workbook file could not be written or loaded; the ordinals are the
// failure classes the save messages are chosen by.
enum class SaveFailureKind : std::uint8_t {
  AccessDenied = 0,  // read-only target or permission denied
  DiskFull = 1,
  Io = 2,            // any other write or read failure
  Mismatch = 3,      // read back differently, or differs from its row
  Database = 4,      // a registry statement or transaction failed
};

// Permission or read-only file system: AccessDenied; no space (errno 28):
// DiskFull; anything else: Io.
SaveFailureKind classify_storage_io_error(const IoError& error);

// Larger files are refused before they are read.
inline constexpr std::size_t kMaxWorkbookFileBytes = std::size_t{512} << 20;

// Whether `id` may name a workbook or a file on disk: 1 to 64 characters,
// each an ASCII letter, a digit, '_' or '-' (the registry's own rule), so no
// id can reach outside its workbook folder.
bool is_storable_id(std::string_view id);

// Creates `folder` with its missing parents, each new one private to the
// user (0700) like everything under the data folder.
bool create_private_directories(FileSystem& fs, const std::filesystem::path& folder);

struct VerifiedFile {
  std::string content_blake3;
  std::int64_t byte_length = 0;
};

// Writes `bytes` to `target` through ".{temp_stem}.tmp.xlsx" beside it
// (created new, flushed, closed, renamed over `target`, folder flushed),
// creating missing folders, then reads `target` back. When what was read
// differs from `bytes` the target is removed and the result is Mismatch.
// A temporary file left by a failure before the rename stays.
Result<VerifiedFile, SaveFailureKind> write_verified_xlsx(FileSystem& fs,
                                                          const std::filesystem::path& target,
                                                          std::string_view temp_stem,
                                                          std::string_view bytes);

// What `record_authoritative_xlsx` recorded.
struct CommittedXlsxFile {
  std::string relative_path;
  std::string content_blake3;
  std::uint64_t content_version = 0;
  std::uint64_t workbook_version = 0;
  std::uint64_t byte_length = 0;
};

struct AuthoritativeTarget {
  std::string workbook_id;
  std::int64_t expected_version = 0;
  std::string origin;  // "save" or "save_as"
};

// Writes the next version's file (`file_id`, version expected + 1), verifies
// it, inserts its row pending and completes it while moving the workbook
// from the expected version. A registry refusal (the workbook moved on
// meanwhile among them) is Database; the file and its pending row stay for
// the sweep.
Result<CommittedXlsxFile, SaveFailureKind> record_authoritative_xlsx(
    FileSystem& fs, XlsxAuthority& authority, const AuthoritativeTarget& target,
    std::string_view file_id, std::string_view bytes, std::int64_t now_ms);

// The next version's file as another process (the engine) writes it
// straight into the workbook's folder under its temporary name, so that its
// bytes reach the disk once: the staged file is mapped for the caller to
// prove, and flushed to the disk and digested on threads of their own
// meanwhile. Only a settled file is renamed to its version's name; one never
// settled is removed by the destructor. One thread uses it at a time.
class StagedXlsxFile {
 public:
  // The temporary name beside the version's own for `file_id` at version
  // `target.expected_version + 1`; nothing is created but missing folders.
  static Result<std::filesystem::path, SaveFailureKind> stage(FileSystem& fs, const std::filesystem::path& data_root,
                                                             const AuthoritativeTarget& target,
                                                             std::string_view file_id);
  // The file written at `staged`, mapped, its flush and digest begun.
  static Result<std::unique_ptr<StagedXlsxFile>, SaveFailureKind> open(FileSystem& fs,
                                                                       std::filesystem::path staged);
  ~StagedXlsxFile();
  StagedXlsxFile(const StagedXlsxFile&) = delete;
  StagedXlsxFile& operator=(const StagedXlsxFile&) = delete;

  // The bytes on disk, valid while this object lives.
  std::string_view bytes() const { return bytes_.view(); }
  // Waits for the flush and the digest, then renames the file to `target`
  // and flushes its folder.
  Result<VerifiedFile, SaveFailureKind> settle_as(const std::filesystem::path& target);

 private:
  StagedXlsxFile(FileSystem& fs, std::filesystem::path staged, FileBytes bytes);

  FileSystem& fs_;
  std::filesystem::path staged_;
  FileBytes bytes_;
  Status<IoError> flushed_ = Unit{};
  std::string digest_;
  std::thread flush_;
  std::thread digest_thread_;
  bool settled_ = false;
};

// record_authoritative_xlsx for a staged file: settles it under the version
// name for `file_id` (the one it was staged for) and records it alike.
Result<CommittedXlsxFile, SaveFailureKind> record_staged_xlsx(XlsxAuthority& authority, const AuthoritativeTarget& target,
                                                              std::string_view file_id, StagedXlsxFile& staged,
                                                              std::int64_t now_ms);

struct AuthoritativeXlsx {
  std::filesystem::path path;
  std::string bytes;
};

// The workbook's latest complete file, checked against its row's digest and
// length (Mismatch otherwise); none when the workbook or its pointed row is
// missing. Changes nothing.
Result<std::optional<AuthoritativeXlsx>, SaveFailureKind> read_authoritative_xlsx(
    FileSystem& fs, XlsxAuthority& authority, std::string_view workbook_id);

// Identifiers: "xlsx-" + nanoseconds + n, "wb-xlsx-" + nanoseconds + "-" + n,
// and nanoseconds + "-" + n, each n from its own process-wide counter (the
// file ids' is the naming counter below), so two made in one nanosecond
// still differ.
std::string next_xlsx_file_id();
// The next value of the naming counter behind stored file ids and save
// staging folders: 0 first, one more per call, from any thread.
std::uint64_t next_workbook_file_name_number();
std::string next_workbook_id();
std::string next_import_token();

}  // namespace ombrix::spreadsheet_host
