#pragma once
// Saving a workbook in steps: the front end reads package entries of the
// workbook's current file, patches them, uploads them in chunks and commits;
// the commit builds the package (from the current file and the uploads, or
// from the engine's editing session), proves its styles against the
// session, writes it atomically with read-back and records the new version
// with a compare-and-set. The same commands write, restore and discard the
// workbook's recovery draft and rescue a draft or the last complete version.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error_envelope.h"
#include "core/file_system.h"
#include "core/result.h"
#include "wire_records/save_inputs.h"
#include "wire_records/sheet_results.h"
#include "spreadsheet_host/export_fidelity.h"
#include "spreadsheet_host/source_bindings.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;
class EngineSessions;

enum class SaveMode : std::uint8_t { Save, SaveAs };

// The user's answers; both block until the user has answered.
struct SaveDialogs {
  // A chosen absolute path, or nothing when the user cancelled.
  std::function<std::optional<std::filesystem::path>(std::string_view title, std::string_view file_name)>
      choose_target;
  // True only for OK.
  std::function<bool(std::string_view title, std::string_view message)> confirm;
};

// The workbook id, U+0001, the client's operation id.
std::string save_staging_key(std::string_view workbook_id, std::string_view operation_id);

// Uploaded chunks between the steps of a save, per save key and entry name.
class SaveStagingMap {
 public:
  // A fresh, empty upload set; earlier uploads of the key are dropped.
  void begin(const std::string& key);
  // Stores chunk `index` (a resent chunk replaces the earlier one); returns
  // one more than the highest index received for the entry.
  std::uint32_t put_chunk(const std::string& key, const BriskoSheetsEntryChunk& chunk);
  void drop(const std::string& key);
  bool has_uploads(const std::string& key) const;
  // Entries with their chunks joined, taking the uploads out of the map; or
  // the refusal naming the first entry with a chunk missing or not matching
  // its digest, leaving the uploads in place so the client can resend it.
  Result<std::vector<std::pair<std::string, std::string>>, ErrorEnvelope> take_complete(const std::string& key);

 private:
  struct Chunk {
    bool received = false;
    std::int32_t total_chunks = 0;
    std::string bytes;
    std::string digest;
  };
  using Entries = std::map<std::string, std::vector<Chunk>, std::less<>>;
  mutable std::mutex mutex_;
  std::map<std::string, Entries, std::less<>> saves_;
};

// True for an object whose "mode" is "save-as", whose "restoreWriteBack" is
// true, or one of whose edit journals is a non-empty list.
bool save_request_has_work(const nlohmann::json& save_request);

// Writes `bytes` to `target` through "." + file name + ".tmp-" + `now_ms`
// in the same folder, flushed and renamed over the target, so the target
// holds either its old content or all of the new one. The folder must exist.
Status<IoError> write_save_as_target(FileSystem& fs, const std::filesystem::path& target, std::string_view bytes,
                                     std::uint64_t now_ms);

class SaveService {
 public:
  SaveService(SheetsHost& host, EngineSessions& sessions, FileSystem& fs = posix_file_system(),
              const Clock& clock = system_clock());
  SaveService(const SaveService&) = delete;
  SaveService& operator=(const SaveService&) = delete;

  // One step of a save; `input` has passed validate_save_request. The
  // dialogs are the caller's, who is asked where to save and to confirm.
  Result<SheetsSaveResult, ErrorEnvelope> run_save_request(const BriskoSheetsSaveInput& input, SaveMode mode,
                                                           const SaveDialogs& dialogs);

  // The engine sessions' own source bindings.
  SourceBindings& bindings() { return bindings_; }
  SaveStagingMap& staging() { return staging_; }

 private:
  struct CallState;
  struct Built;

  Result<SheetsSaveResult, ErrorEnvelope> begin(const BriskoSheetsSaveInput& input, const CallState& state);
  Result<SheetsSaveResult, ErrorEnvelope> read_entry(const BriskoSheetsSaveInput& input, const CallState& state);
  Result<SheetsSaveResult, ErrorEnvelope> commit(const BriskoSheetsSaveInput& input, SaveMode mode,
                                                 const CallState& state);
  Result<SheetsSaveResult, ErrorEnvelope> first_save(const BriskoSheetsSaveInput& input, const SaveDialogs& dialogs);
  Result<SheetsSaveResult, ErrorEnvelope> commit_tail(const BriskoSheetsSaveInput& input, SaveMode mode,
                                                      const SaveDialogs& dialogs, const std::string& package,
                                                      const nlohmann::json& save_request);
  Result<SheetsSaveResult, ErrorEnvelope> rescue(const BriskoSheetsSaveInput& input, std::string_view source,
                                                 SaveMode mode, const SaveDialogs& dialogs);
  Result<SheetsSaveResult, ErrorEnvelope> write_draft(const BriskoSheetsSaveInput& input, const CallState& state);
  Result<SheetsSaveResult, ErrorEnvelope> restore_draft(const BriskoSheetsSaveInput& input);
  Result<SheetsSaveResult, ErrorEnvelope> discard_draft(const BriskoSheetsSaveInput& input);

  // The package from `source_path` and the uploads, with the journal's
  // formulas of the payload's save request recalculated in it.
  Result<std::string, ErrorEnvelope> assemble(const std::string& source_path,
                                              std::vector<std::pair<std::string, std::string>> replacements,
                                              const BriskoSheetsSaveCommit& payload, std::string_view workbook_id);
  Result<std::string, ErrorEnvelope> export_session(std::string_view workbook_id);
  Status<ErrorEnvelope> prove(std::string_view package, std::string_view workbook_id, std::string_view origin,
                              const nlohmann::json* save_request);
  Status<ErrorEnvelope> check_client_version(const BriskoSheetsSaveInput& input);
  void forget_workbook_state(std::string_view workbook_id);
  // Forgets the binding and closes its source session in the engine, which
  // holds a bounded number of sessions.
  void drop_binding(std::string_view workbook_id);
  void close_source_session(const SourceBinding& binding);
  void discard_draft_quietly(std::string_view workbook_id);

  SheetsHost& host_;
  EngineSessions& sessions_;
  FileSystem& fs_;
  const Clock& clock_;
  SaveStagingMap staging_;
  SourceBindings& bindings_;
};

// Start-up clean-up of the recovery drafts under the host's data root,
// looking each workbook up in its registry; the number of items removed.
std::uint64_t sweep_drafts_at_startup(SheetsHost& host);

// The save-as form of a step's answer: `canceled` true exactly when nothing
// was saved.
SheetsSaveAsResult to_save_as_result(SheetsSaveResult step);

}  // namespace ombrix::spreadsheet_host
