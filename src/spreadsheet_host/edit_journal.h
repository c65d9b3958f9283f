#pragma once
// The cheap checks an edit batch passes before it touches the coordinator or
// the engine, and the journal of answered batches that makes a batch sent
// twice under one operation id be carried out once.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "wire_records/sheet_inputs.h"
#include "wire_records/sheet_results.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;
class EngineSessions;

inline constexpr std::size_t kMaxBatchJsonBytes = 1'048'576;
inline constexpr std::size_t kEditJournalCapacity = 512;

// Blank ids, a workbook not opened in this process, the batch size, then
// the first item found at the door naming no kind the editor sends or
// reaching past the rows one operation may touch (at most 1000, all within
// rows 1 to 1000).
Status<ErrorEnvelope> precheck_edit_batch(SheetsHost& host, EngineSessions& sessions,
                                          const BriskoSheetsEditsApplyInput& input);

// JSON equality in which 1 and 1.0 differ; objects compare as member sets.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

std::string edit_journal_key(std::string_view workbook_id, std::string_view operation_id);

// First in, first out, at most 512 keys; a key recorded again keeps its
// place. Any request thread may look up or record; one lock guards the keys
// and their answers, which the journal owns as copies.
class EditOperationJournal {
 public:
  // The stored answer when the key is held with equal operations as
  // received (json_values_equal); the refusal when held with others;
  // nothing when not held.
  std::optional<Result<EditsApplyResult, ErrorEnvelope>> lookup(std::string_view key,
                                                               const EditorOperations& operations) const;
  void record(std::string_view key, const EditorOperations& operations, const EditsApplyResult& answer);

 private:
  struct Entry {
    nlohmann::json operations;
    EditsApplyResult answer;
  };
  mutable std::mutex mutex_;
  std::deque<std::string> order_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace ombrix::spreadsheet_host
