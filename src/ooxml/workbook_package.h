#pragma once
// Reading a workbook package held in memory: its worksheets in workbook
// order (the style index of every cell, column and row sizes, merged ranges,
// the frozen pane), its style pool and its theme colours, and the soundness
// check of the pool against the cells. A pure function of the bytes; nothing
// is kept between calls.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/result.h"
#include "zip/zip_reader.h"
#include "ooxml/style_pool.h"

namespace ombrix::ooxml {

struct InspectedCell {
  std::uint32_t row = 0;     // zero-based
  std::uint32_t column = 0;  // zero-based
  std::uint32_t style = 0;   // index into cellXfs; 0 without a usable `s`
  bool operator==(const InspectedCell&) const = default;
};

struct InspectedColumn {
  std::uint32_t min = 0;  // zero-based; 0 when absent or not a number
  std::uint32_t max = 0;
  std::optional<double> width;
  bool custom_width = false;
  bool hidden = false;
  bool operator==(const InspectedColumn&) const = default;
};

// A row that states a height or a custom height, or is hidden.
struct InspectedRow {
  std::uint32_t row = 0;  // zero-based
  std::optional<double> height;
  bool custom_height = false;
  // So that a comparison can leave hidden rows out on both sides.
  bool hidden = false;
  bool operator==(const InspectedRow&) const = default;
};

struct FrozenPane {
  std::uint32_t x_split = 0;  // frozen columns
  std::uint32_t y_split = 0;  // frozen rows
  bool operator==(const FrozenPane&) const = default;
};

struct InspectedSheet {
  std::string name;
  std::string part_path;  // e.g. "xl/worksheets/sheet1.xml"
  std::vector<InspectedCell> cells;
  std::vector<InspectedColumn> columns;
  std::vector<InspectedRow> rows;
  std::vector<std::string> merges;  // `ref` texts as written
  std::optional<FrozenPane> frozen_pane;
};

struct XlsxPackageInspection {
  std::vector<InspectedSheet> sheets;
  StylePool styles;
  std::vector<std::string> theme_colors;  // 12 entries, or empty without a theme part
  // The names of the entries the inspection read or looked for: the
  // workbook part and its relationships, the style and theme parts, every
  // worksheet part.
  std::vector<std::string> parts;
};

// Bounds of one inspection. The defaults are the ones in force; tests may
// lower them.
struct InspectionLimits {
  // Any one entry, after decompression.
  std::uint64_t entry_bytes = 268'435'456;
  // The parts read whole into a tree (workbook, relationships, theme).
  std::uint64_t tree_part_bytes = 33'554'432;
  // All entries read by one inspection together (a sheet list may name one
  // large part many times).
  std::uint64_t total_bytes = 1'073'741'824;
  // Sheets named by the workbook part.
  std::uint32_t sheets = 10'000;
  // Cells recorded for one sheet and for the whole inspection, a sheet that
  // shares its part with an earlier one counting again; a recorded row,
  // column run or merged range counts as one cell.
  std::uint64_t sheet_cells = 16'777'216;
  std::uint64_t total_cells = 33'554'432;
};

// Sheet bounds of the file format.
inline constexpr std::uint32_t kMaxSheetRows = 1'048'576;
inline constexpr std::uint32_t kMaxSheetColumns = 16'384;

// Why an archive could not be opened, as the user is told it: the ZIP
// directory missing, or not where the archive says it is (a cut, joined or
// damaged file), or entries that disagree with it. Other readers may still
// list such an archive, but not read its entries as its producer wrote them.
std::string zip_damage_reason(const ZipError& error);

// Pictures and other parts no reader parses are judged by the inflation
// ratio only past this size: a screenshot or chart kept as BMP or TIFF
// shrinks a thousandfold, and below it such a part costs no more than an
// ordinary large picture (a 600 dpi A4 colour scan is about 100 MiB).
inline constexpr std::uint64_t kUnparsedPartRatioFloorBytes = std::uint64_t{128} << 20;

// The refusal of a package holding an entry that inflates like an archive
// bomb (zip_entry_overinflates with the default bounds, and for parts
// other than XML and relationships the floor above), as the user is told
// it, with the entry's name shortened; nothing when no entry does. Every
// reader of a workbook from outside asks this first.
std::optional<std::string> package_inflation_refusal(const ZipReader& archive);

// A name taken from a package, shortened for a message: at most 80
// characters on one line: controls shown as spaces, direction controls
// dropped (core/reason_text.h).
std::string shortened_part_name(std::string_view name);

// Inspects the package. Errors are user-facing texts, e.g.
// "不是有效的 XLSX 包：…", "缺少 xl/workbook.xml", "缺少 xl/styles.xml",
// "工作表 {name} 的关系 {id} 不存在", "缺少工作表部件 {path}",
// "{part} 解析失败：…", "{entry} 超出 268435456 字节上限",
// "XLSX 包超出 {n} 个工作表上限", "工作表 {name} 超出 {n} 个单元格上限",
// "XLSX 包超出 {n} 个单元格上限", and package_inflation_refusal(). A worksheet that ends with open elements,
// or names a row or column beyond the sheet bounds, is refused like any
// malformed part. A part that several sheets name is read once.
Result<XlsxPackageInspection, std::string> inspect_xlsx_package(
    std::string_view package, const InspectionLimits& limits = {});

// The text a worksheet part is read from in place of its entry, or nothing
// to read the entry: lets a proof read only some rows of a part.
using WorksheetTextSource = std::function<std::optional<std::string>(std::string_view part_path)>;
Result<XlsxPackageInspection, std::string> inspect_xlsx_package(std::string_view package,
                                                                const InspectionLimits& limits,
                                                                const WorksheetTextSource& worksheet_texts);

// The entries of an archive by exact name, so that a look-up costs the same
// however many entries there are. Borrows the reader, which must outlive it.
class PackageEntryIndex {
 public:
  explicit PackageEntryIndex(const ZipReader& archive);
  const ZipReader& archive() const { return archive_; }
  // The first of the entries of a name (see repeated_name).
  std::optional<std::size_t> find(std::string_view name) const;
  // The first name the archive holds more than once. Readers disagree on
  // which copy such a name means, so a package with one cannot be read
  // as its producer meant it.
  std::optional<std::string_view> repeated_name() const { return repeated_; }

 private:
  const ZipReader& archive_;
  std::unordered_map<std::string_view, std::size_t> positions_;
  std::optional<std::string_view> repeated_;
};

// How a part is read. One read as a tree is judged by the inflation ratio
// from the low floor whatever its name says (a relationship may point a
// sheet at "xl/media/a.bmp"); one copied as bytes as a picture is.
enum class PartUse { Parsed, Bytes };

// The bytes of the entry named exactly `name`: nothing when there is no
// such entry or the archive reader refuses to open it; error texts
// "无法读取 {name}：…", "{name} 超出 {limit} 字节上限" and, for a parsed part,
// the refusal package_inflation_refusal() gives.
Result<std::optional<std::string>, std::string> read_package_entry(const PackageEntryIndex& entries,
                                                                   std::string_view name,
                                                                   std::uint64_t limit,
                                                                   PartUse use = PartUse::Parsed);

// A relationship target of the workbook part as an archive path: "/x" is
// "x", anything else is "xl/" + target (no other normalisation).
std::string resolve_relationship_target(std::string_view target);

// Findings of validate_style_pool().
struct EmptyStylePool {
  std::string pool;  // "fonts", "fills" or "cellXfs"
  bool operator==(const EmptyStylePool&) const = default;
};
struct XfReferenceMissing {
  std::uint64_t xf = 0;   // position in cellXfs
  std::string field;      // "fontId", "fillId", "borderId" or "xfId"
  std::uint32_t id = 0;   // the referenced id
  std::uint64_t pool = 0; // the bound it had to stay below
  bool operator==(const XfReferenceMissing&) const = default;
};
struct NumFmtUndeclared {
  std::uint64_t xf = 0;
  std::uint32_t id = 0;
  bool operator==(const NumFmtUndeclared&) const = default;
};
struct CellStyleOutOfRange {
  std::string sheet;
  std::string cell;  // A1 reference
  std::uint32_t style = 0;
  std::uint64_t cell_xfs = 0;
  bool operator==(const CellStyleOutOfRange&) const = default;
};
using StylePoolFinding =
    std::variant<EmptyStylePool, XfReferenceMissing, NumFmtUndeclared, CellStyleOutOfRange>;

// The soundness findings of the inspected pool, empty when it is sound:
// empty fonts, fills or cellXfs; per cell format its font, fill, border,
// cell style format and number format references; per cell a style beyond
// cellXfs. Apply flags play no part.
std::vector<StylePoolFinding> validate_style_pool(const XlsxPackageInspection& inspection);

}  // namespace ombrix::ooxml
