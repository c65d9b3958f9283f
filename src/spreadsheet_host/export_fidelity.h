#pragma once
// Proof that an exported workbook package still shows what the engine
// session shows, before the package may be stored: a sound style pool,
// every session sheet present, every scanned cell's effective style kept,
// and each sheet's merges, frozen pane, column widths and row heights kept
// (the session side corrected by the save request's journal of size
// changes). The proof never fails; every problem becomes its verdict, and
// anything but Proven blocks the write.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "ooxml/effective_style.h"
#include "ooxml/workbook_package.h"
#include "wire_records/engine_records.h"

namespace ombrix::spreadsheet_host {

struct PackageUnreadable {
  std::string reason;
  bool operator==(const PackageUnreadable&) const = default;
};
struct SheetMissing {
  std::string sheet;
  bool operator==(const SheetMissing&) const = default;
};
// `cell` is an A1 reference, or "结构" for the sheet's structure.
struct SemanticsChanged {
  std::string sheet;
  std::string cell;
  std::vector<ooxml::FieldDrift> drift;
  bool operator==(const SemanticsChanged&) const = default;
};

using FidelityViolation =
    std::variant<ooxml::CellStyleOutOfRange, ooxml::XfReferenceMissing, ooxml::NumFmtUndeclared,
                 ooxml::EmptyStylePool, PackageUnreadable, SheetMissing, SemanticsChanged>;

struct FidelityProven {
  bool operator==(const FidelityProven&) const = default;
};
struct FidelityViolations {
  std::vector<FidelityViolation> findings;  // never empty, in the order found
  bool operator==(const FidelityViolations&) const = default;
};
// The parts of the session's read face that were missing, in the order found.
struct FidelityUnprovable {
  std::vector<std::string> missing;
  bool operator==(const FidelityUnprovable&) const = default;
};
using ExportFidelityVerdict = std::variant<FidelityProven, FidelityViolations, FidelityUnprovable>;

struct ExportFidelityReport {
  ExportFidelityVerdict verdict;
  std::uint64_t cells = 0;  // session cells visited by the cell comparison
  double elapsed_ms = 0;
};

// The engine's style scan of one session sheet; nothing when the request
// failed or its answer did not read as a scan result.
using StyleScanSource = std::function<std::optional<EngineStyleScanResult>(const EngineSheetInfo& sheet)>;

// `session_sheets` is the session's read face (nothing when there is no
// session); `save_request` may carry a "structuralOps" journal of row and
// column size changes not yet visible in the scans.
ExportFidelityReport prove_export_fidelity(std::string_view package,
                                           const std::vector<EngineSheetInfo>* session_sheets,
                                           const StyleScanSource& scan,
                                           const nlohmann::json* save_request);

// The same proof over a package already inspected (possibly with only some
// rows of some parts read) whose style pool was found sound: a session
// sheet for which `carried` holds is passed over, its proof carried from a
// proven version of the very same bytes.
ExportFidelityReport prove_inspected_export(const ooxml::XlsxPackageInspection& inspection,
                                            const std::vector<EngineSheetInfo>& session_sheets,
                                            const StyleScanSource& scan, const nlohmann::json* save_request,
                                            const std::function<bool(const EngineSheetInfo&)>& carried);

// The style pool findings of an inspection, as proof findings.
std::vector<FidelityViolation> style_pool_violations(const ooxml::XlsxPackageInspection& inspection);

// For packages without a session to compare with (a restored draft, a
// rescued version): readable, and a sound style pool.
ExportFidelityVerdict check_exported_style_pool(std::string_view package);

// At most 8 drifts of one scanned style against cell format `xf`.
std::vector<ooxml::FieldDrift> diff_cell_style_against_export(const ooxml::XlsxPackageInspection& inspection,
                                                              std::uint32_t xf, const EngineScanStyle& style);

// One sheet's structure as both sides are compared; an absent part is not
// compared.
struct ColumnRun {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string text;
  auto operator<=>(const ColumnRun&) const = default;
};
struct RowSize {
  std::uint32_t row = 0;
  std::string text;
  auto operator<=>(const RowSize&) const = default;
};
struct SheetStructure {
  std::optional<std::vector<std::string>> merges;
  std::optional<std::vector<ColumnRun>> columns;
  std::optional<std::vector<RowSize>> rows;
  std::optional<ooxml::FrozenPane> freeze;
};

// A whole number within 1e-9 as an integer ("20"), else four decimals ("15.7500").
std::string size_text(double value);

struct InvalidSizeJournal {
  bool operator==(const InvalidSizeJournal&) const = default;
};

// The structure drifts of one sheet (empty when it matches), or
// InvalidSizeJournal when the save request's size journal holds an element
// for this sheet that breaks its bounds.
Result<std::vector<ooxml::FieldDrift>, InvalidSizeJournal> derive_structural_ops(
    const ooxml::InspectedSheet& sheet, const EngineStyleScanResult& scan, std::string_view sheet_id,
    const nlohmann::json* save_request);

// Drifts named "merges", "freeze", "cols", "rows", in that order.
std::vector<ooxml::FieldDrift> diff_sheet_structure(const SheetStructure& expected, const SheetStructure& actual);

// "Proven", "Violations([...])" or "Unprovable([...])", each finding as its
// variant name with its fields, as log lines show them.
std::string verdict_debug_text(const ExportFidelityVerdict& verdict);
std::string violation_debug_text(const FidelityViolation& violation);

// One diagnostic event per proof run: debug when proven, warning otherwise.
void log_export_fidelity_verdict(std::string_view origin, const ExportFidelityReport& report);

// Nothing for Proven; otherwise the refusal the user sees, naming the first
// finding or the missing parts.
std::optional<ErrorEnvelope> describe_fidelity_violations(const ExportFidelityVerdict& verdict);

bool is_proven(const ExportFidelityVerdict& verdict);

}  // namespace ombrix::spreadsheet_host
