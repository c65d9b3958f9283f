#pragma once
// The export proof of one edit that reads what the edit changed: the runs
// of rows the engine wrote anew, the heads and tails of the worksheets it
// wrote, and the session's cells of those rows. Every other part of the
// package the proof reads must be the very bytes of the session's last
// proven export, whose proof it carries: the workbook part, its
// relationships, the style and theme parts and every worksheet the engine
// did not write, digest for digest, and each run of rows the engine copied,
// digest for digest with the same rows. Entries the proof does not read
// (shared texts, properties) may change. Whatever
// cannot be shown so (no proven export of this session, a changed style
// pool or workbook part, a run whose bytes do not inflate on their own, a
// sheet list that moved, a batch that is not a cell edit) is proven whole.
// The rows the edit wrote are always proven, whatever bytes hold them.
// Thread contract: the functions are pure; ProvenExports may be used from
// any thread (one mutex), and is meant to be owned by the one writer path.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/blake3.h"
#include "spreadsheet_host/export_fidelity.h"
#include "wire_records/engine_records.h"

namespace ombrix::spreadsheet_host {

// The rows one batch wrote in one sheet (zero-based, inclusive).
struct EditedRows {
  std::string sheet_id;
  std::uint32_t first_row = 0;
  std::uint32_t last_row = 0;
};

struct ProvenRun {
  std::uint32_t first_row = 0;
  std::uint32_t last_row = 0;
  std::uint32_t crc32 = 0;  // of its text
  std::uint64_t text_bytes = 0;
  bool operator==(const ProvenRun&) const = default;
};

// What a proven export of one session holds, as far as a later proof may
// carry it.
struct ProvenExport {
  std::string session_id;
  std::uint64_t generation = 0;
  // The session sheets' ids, names and grid-line flags, in order.
  std::vector<std::string> sheet_keys;
  // Every entry without a run layout, by name: a digest of its directory
  // fields and stored bytes.
  std::map<std::string, Blake3Digest> entries;
  // The runs of each worksheet entry with a layout, by the digest of their
  // stored bytes.
  std::map<std::string, std::map<Blake3Digest, ProvenRun>> runs;
};

// The engine's row scan of one sheet: every row when `rows` is null, else
// only the inclusive spans given (none: no cells at all).
using RowScanSource = std::function<std::optional<EngineStyleScanResult>(
    const EngineSheetInfo& sheet, const std::vector<std::pair<std::uint32_t, std::uint32_t>>* rows)>;

struct CarriedProofRequest {
  std::string_view package;
  // The export's "worksheetPieces"; null when the engine gave none.
  const nlohmann::json* pieces = nullptr;
  const ProvenExport* previous = nullptr;
  std::string_view session_id;
  std::uint64_t generation = 0;
  const std::vector<EngineSheetInfo>* session_sheets = nullptr;
  // Nothing when the batch was not a cell edit of one sheet.
  std::optional<EditedRows> edit;
};

struct CarriedProofOutcome {
  ExportFidelityReport report;
  // What the next proof may carry; nothing unless proven and every run
  // layout read.
  std::optional<ProvenExport> proven;
  bool whole = true;  // the whole package was proven
  // Cells the proof read from the package's worksheets.
  std::uint64_t package_cells = 0;
};

CarriedProofOutcome prove_export_carrying(const CarriedProofRequest& request, const RowScanSource& scan);

// The last proven export of each workbook. take() hands it out and forgets
// it, so that a proof that fails, or a store that fails after it, leaves
// nothing to carry.
class ProvenExports {
 public:
  std::optional<ProvenExport> take(std::string_view workbook_id);
  void put(std::string_view workbook_id, ProvenExport proven);

 private:
  std::mutex mutex_;
  std::map<std::string, ProvenExport, std::less<>> by_workbook_;
};

}  // namespace ombrix::spreadsheet_host
