#pragma once
// How the spreadsheet tools of AI clients reach workbooks: list, open, read,
// create, and apply a batch of operations that is stored at once as a new
// XLSX version of the workbook. The operations block on the engine, the
// disk and the database, so callers run them on the pool for blocking work.
// Every refusal is an ErrorEnvelope without request id.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error_envelope.h"
#include "core/file_system.h"
#include "core/random.h"
#include "core/result.h"
#include "sheet_projections/sheet_projections.h"
#include "spreadsheet_host/carried_proof.h"
#include "spreadsheet_host/edit_operations.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;
class EngineSessions;

using McpWorkbookEntry = sheet_projections::McpWorkbookEntry;

struct OpenedWorkbook {
  McpWorkbookEntry workbook;
  std::int64_t content_version = 0;  // the host's cached version, 0 without one
  bool session_ready = false;
};

struct RangeReadRequest {
  std::string workbook_id;
  std::optional<std::string> sheet_id;
  std::string range;  // one A1 cell, or two joined by ":"
  std::optional<std::int64_t> row_limit;
  bool include_formulas = false;
  bool include_styles = false;
};

struct ApplyGates {
  bool runtime_ready = true;
  bool ai_connection_enabled = false;
};

struct McpApplyOutcome {
  std::string request_id;
  std::string workbook_id;
  std::int64_t workbook_version = 0;
  std::int64_t operation_count = 0;
  std::string save_state;  // "saved"
  bool operator==(const McpApplyOutcome&) const = default;
};

inline constexpr std::size_t kMaxReadRows = 1000;
inline constexpr std::size_t kMaxReadResultBytes = 1'048'576;

class WorkbookAdapter {
 public:
  virtual ~WorkbookAdapter() = default;
  // Most recently updated first, then by display name.
  virtual Result<std::vector<McpWorkbookEntry>, ErrorEnvelope> list() = 0;
  // The same listing when it can be answered without blocking (from rows
  // already read and still current); none when only list() can answer.
  // Any thread may call it.
  virtual std::optional<std::vector<McpWorkbookEntry>> list_without_blocking() { return std::nullopt; }
  // Loads the workbook into the engine when it has a file.
  virtual Result<OpenedWorkbook, ErrorEnvelope> open(std::string_view workbook_id) = 0;
  // {"workbookId", "workbookVersion", "range", "values"} and, when asked,
  // "formulas" and "styles": one row per row of the range, null where the
  // engine has no cell. At most 1000 rows and 1 MiB of compact JSON.
  virtual Result<nlohmann::json, ErrorEnvelope> read(const RangeReadRequest& request) = 0;
  // A blank workbook whose first file is proven before it is registered.
  virtual Result<McpWorkbookEntry, ErrorEnvelope> create(std::string_view display_name) = 0;
  // Stores a batch that passed check_mcp_apply_request as the workbook's
  // next version.
  virtual Result<McpApplyOutcome, ErrorEnvelope> apply_operations(const McpEditBatch& batch, ApplyGates gates) = 0;
};

// Tells the front end that a workbook's content changed (event name, JSON).
using ContentUpdateEmitter = std::function<void(std::string_view event, std::string_view payload_json)>;

struct SheetsWorkbookAdapterOptions {
  std::chrono::milliseconds lease_wait{5000};
  const Clock* clock = nullptr;        // system clock when null
  RandomSource* random = nullptr;      // the OS source when null
  FileSystem* fs = nullptr;            // the real file system when null
  ContentUpdateEmitter emit;           // optional
};

// The adapter over the process's workbook host and engine sessions; keeps
// no state of its own, so any number of calls may run at once. The write
// lease of an apply is held until its new version is stored or the batch
// taken back out of the engine, so no other writer's batch can fall between
// the engine step and the store step, and no roll-back can undo it.
class SheetsWorkbookAdapter final : public WorkbookAdapter {
 public:
  SheetsWorkbookAdapter(std::shared_ptr<SheetsHost> host, std::shared_ptr<EngineSessions> sessions,
                        SheetsWorkbookAdapterOptions options = {});

  Result<std::vector<McpWorkbookEntry>, ErrorEnvelope> list() override;
  std::optional<std::vector<McpWorkbookEntry>> list_without_blocking() override;
  Result<OpenedWorkbook, ErrorEnvelope> open(std::string_view workbook_id) override;
  Result<nlohmann::json, ErrorEnvelope> read(const RangeReadRequest& request) override;
  Result<McpWorkbookEntry, ErrorEnvelope> create(std::string_view display_name) override;
  Result<McpApplyOutcome, ErrorEnvelope> apply_operations(const McpEditBatch& batch, ApplyGates gates) override;

  // A batch between its lease step and its store step.
  struct LeasedBatch;

 private:
  // The lease step: the workbook's session at the batch's version under a
  // write lease the batch holds alone, and the batch translated for the
  // engine.
  Result<LeasedBatch, ErrorEnvelope> lease_batch(const McpEditBatch& batch) const;
  // The engine step: the batch applied in the session (its engine
  // operations are sent away) and its changes noted as pending.
  Result<EngineApplyResult, ErrorEnvelope> apply_in_engine(LeasedBatch& leased) const;
  // The store step: the session exported, proven and stored as the next
  // version, the batch taken back out of the engine when that fails.
  Status<ErrorEnvelope> store_next_version(const LeasedBatch& leased, const EngineApplyResult& applied) const;

  std::shared_ptr<SheetsHost> host_;
  std::shared_ptr<EngineSessions> sessions_;
  SheetsWorkbookAdapterOptions options_;
  // The last proven export of each workbook this adapter stored, so that
  // the next batch's proof reads only what that batch changed.
  std::shared_ptr<ProvenExports> proven_ = std::make_shared<ProvenExports>();
};

// The smallest number of bytes the compact JSON of a read of `rows` by
// `columns` cells can take, whatever the cells hold: a read above 1 MiB by
// this measure is refused before the engine is asked.
std::uint64_t minimal_read_result_bytes(std::uint64_t rows, std::uint64_t columns, bool include_formulas,
                                        bool include_styles);

// The style of a read cell as the tools publish it: bold, italic, wrap,
// fontSize, fontFamily, textColor, backgroundColor, the alignments the
// tools know and border edges of the four styles they know; anything else
// the engine describes (number formats among them) is left out. Null when
// nothing is left or the engine gave no object.
nlohmann::json mcp_cell_style(const nlohmann::json& engine_style);

// The styles matrix of a read: each engine style as the tools publish it,
// null where a cell looks like one of the workbook's default format (the
// engine's `default_style`), so plain cells cost four bytes each.
nlohmann::json published_style_grid(std::vector<std::vector<nlohmann::json>> engine_styles,
                                    const std::optional<nlohmann::json>& default_style);

}  // namespace ombrix::spreadsheet_host
