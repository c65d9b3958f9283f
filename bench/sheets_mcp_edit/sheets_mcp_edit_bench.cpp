// One-cell edits through the MCP workbook tools' write path, in process:
// the adapter applies each cell.set in the real engine program and stores
// the result as the workbook's next version (export, fidelity proof,
// durable write) before it answers "saved". Workbooks of 50k, 200k and 1M
// rows (make_workbook.py) are edited in the same run, so the ratio of the
// largest to the smallest says what an edit's cost grows with; a cost that
// follows the edit stays near 1 however large the sheet.
// An edit's proof reads the runs of rows the edit rewrote and carries the
// rest from the previous version's proof; the first edit of a session
// proves the whole package. That whole proof, and within it the engine's
// style scan and the package's reading, and the export are timed once
// more on their own after the edits, to show what the carrying saves.
// With --shared-strings the workbooks keep their texts in a shared-strings
// part of one distinct text per row, as the office tools write them, and
// each edit writes a new text, which adds a shared string: what such an
// edit costs must not grow with the strings the workbook already holds.
// Usage: ombrix_bench_sheets_mcp_edit [--edits=K] [--shared-strings]
// [rows...] (default 50000 200000 1000000; 10 timed edits after one untimed).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/domain_db.h"
#include "ooxml/workbook_package.h"
#include "domain/storage_layout.h"
#include "spreadsheet_host/edit_operations.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/engine_supervisor.h"
#include "spreadsheet_host/mcp_workbook_adapter.h"
#include "spreadsheet_host/session_export.h"
#include "spreadsheet_host/session_fidelity.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/workbook_store.h"

namespace {

namespace fs = std::filesystem;
using namespace ombrix;
using namespace ombrix::spreadsheet_host;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The workbook of `rows` rows, made once and kept in the temporary folder.
fs::path workbook_of(long rows, bool shared_strings) {
  const fs::path path = fs::temp_directory_path() / ("ombrix-mcp-edit-" + std::string(shared_strings ? "sst-" : "") +
                                                     std::to_string(rows) + ".xlsx");
  if (fs::exists(path)) return path;
  const fs::path partial = path.string() + ".part";
  const std::string command = std::string("/usr/bin/python3 ") + OMBRIX_SOURCE_DIR +
                              "/bench/sheets_mcp_edit/make_workbook.py " + partial.string() + " " +
                              std::to_string(rows) + (shared_strings ? " --shared-strings" : "");
  if (std::system(command.c_str()) != 0) return {};
  fs::rename(partial, path);
  return path;
}

struct Figure {
  bool ok = false;
  double open_ms = 0;
  double median_ms = 0;
  double mean_ms = 0;
  // Two steps of an edit's store, timed once more on their own after the
  // edits: the session's export read back, and the proof of that export.
  double export_ms = 0;
  double proof_ms = 0;
  // Within the proof: the engine's style scan of the sheet, answered and
  // read, and the reading of the exported package.
  double scan_ms = 0;
  double inspection_ms = 0;
};

// The value edit `i` writes to A1.
nlohmann::json edit_value(int i, bool texts) {
  if (texts) return "text " + std::to_string(1000 + i);
  return 1000 + i;
}

Figure edits_of(long rows, int edits, bool shared_strings) {
  Figure figure;
  const fs::path input = workbook_of(rows, shared_strings);
  if (input.empty()) return figure;
  char pattern[] = "/tmp/ombrix-mcp-edit-root-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return figure;
  const fs::path root = pattern;
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  } cleanup{root};

  if (!domain::run_domain_migrations(root)) return figure;
  auto connection = domain::open_existing_connection(domain::StorageLayout::under(root).domain_db);
  if (!connection) return figure;
  auto store = WorkbookStore::open(std::move(connection).value());
  if (!store) return figure;
  auto host = std::make_shared<SheetsHost>();
  host->attach_database(std::move(store).value());
  host->set_data_root(root);
  EngineSupervisor engine(EngineSupervisorOptions{.executable = OMBRIX_SIDECAR_PATH});
  auto sessions = std::make_shared<EngineSessions>(engine, *host);
  SheetsWorkbookAdapter adapter(host, sessions);

  const std::string id = "00000000-0000-4000-8000-000000000001";
  if (!host->create_workbook_from_xlsx(id, "Bench", "f-bench-1", read_all(input), "create")) return figure;
  host->record_created_version(id, 1);
  const auto opened_at = Clock::now();
  if (!adapter.open(id)) return figure;
  figure.open_ms = ms_since(opened_at);

  std::vector<double> times;
  std::int64_t version = 1;
  for (int i = 0; i <= edits; ++i) {
    McpApplyRequest request{"req-" + std::to_string(i), "mcp-req-" + std::to_string(i), id,
                            read_apply_op_list(nlohmann::json::array(
                                                   {{{"type", "cell.set"}, {"range", "A1"}, {"value", edit_value(i, shared_strings)}}}))
                                .value(),
                            std::nullopt, version};
    auto batch = check_mcp_apply_request(std::move(request));
    if (!batch) return figure;
    const auto started = Clock::now();
    auto applied = adapter.apply_operations(*batch, ApplyGates{true, true});
    const double took = ms_since(started);
    if (!applied || applied->save_state != "saved") {
      std::fprintf(stderr, "edit %d at %ld rows failed: %s\n", i, rows,
                   applied ? applied->save_state.c_str() : applied.error().message.c_str());
      return figure;
    }
    version = applied->workbook_version;
    if (i > 0) times.push_back(took);  // the first edit opens nothing new but warms the caches
  }
  // The last value must read back from the stored version.
  auto read = adapter.read(RangeReadRequest{id, std::nullopt, "A1", std::nullopt, false, false});
  if (!read || read->at("values")[0][0] != edit_value(edits, shared_strings)) return figure;
  const auto exported_at = Clock::now();
  auto exported = export_session_to_xlsx(*host, *sessions, id, posix_file_system());
  figure.export_ms = ms_since(exported_at);
  if (!exported) return figure;
  const auto proven_at = Clock::now();
  if (!prove_session_export(*sessions, *exported, id, "mcp", nullptr)) return figure;
  figure.proof_ms = ms_since(proven_at);
  const auto session = sessions->registry().get(id, engine.generation());
  if (!session) return figure;
  const auto scanned_at = Clock::now();
  auto scan = engine.request(SidecarMethod::EngineStyleScan,
                             nlohmann::json{{"sessionId", session->session_id}, {"sheetId", session->sheets[0].id}});
  if (!scan || !from_json_value<EngineStyleScanResult>(scan->result)) return figure;
  figure.scan_ms = ms_since(scanned_at);
  const auto inspected_at = Clock::now();
  if (!ooxml::inspect_xlsx_package(*exported)) return figure;
  figure.inspection_ms = ms_since(inspected_at);
  std::sort(times.begin(), times.end());
  figure.median_ms = times[times.size() / 2];
  double sum = 0;
  for (double t : times) sum += t;
  figure.mean_ms = sum / static_cast<double>(times.size());
  figure.ok = true;
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  int edits = 10;
  bool shared_strings = false;
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--edits=")) {
      edits = std::max(1, std::atoi(arg.c_str() + 8));
    } else if (arg == "--shared-strings") {
      shared_strings = true;
    } else {
      sizes.push_back(std::atol(arg.c_str()));
    }
  }
  if (sizes.empty()) sizes = {50'000, 200'000, 1'000'000};
  std::printf("%10s %10s %12s %12s %10s %10s %10s %14s\n", "rows", "open ms", "edit median", "edit mean",
              "export ms", "whole proof", "scan ms", "inspection ms");
  std::vector<Figure> figures;
  for (const long rows : sizes) {
    const Figure figure = edits_of(rows, edits, shared_strings);
    if (!figure.ok) {
      std::printf("%10ld failed\n", rows);
      return 1;
    }
    std::printf("%10ld %10.1f %10.1fms %10.1fms %10.1f %10.1f %10.1f %14.1f\n", rows, figure.open_ms,
                figure.median_ms, figure.mean_ms, figure.export_ms, figure.proof_ms, figure.scan_ms,
                figure.inspection_ms);
    std::fflush(stdout);
    figures.push_back(figure);
  }
  if (figures.size() > 1) {
    std::printf("edit at %ld rows / at %ld rows: %.2f (median)\n", sizes.back(), sizes.front(),
                figures.back().median_ms / figures.front().median_ms);
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == 200'000) std::printf("edit at 200000 rows: %.1f ms (median)\n", figures[i].median_ms);
  }
  return 0;
}
