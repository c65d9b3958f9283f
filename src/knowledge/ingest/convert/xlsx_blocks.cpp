#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include "knowledge/ingest/convert/formats.h"
#include "knowledge/ingest/convert/package_reader.h"
#include "ooxml/xml_reading.h"

namespace ombrix::knowledge::convert {
namespace {

struct SheetEntry {
  std::string name;
  std::string relationship_id;
};

class WorkbookCollector final : public ooxml::XmlHandler {
 public:
  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    if (!path.ends_with({"sheets", "sheet"})) return;
    sheets.push_back(SheetEntry{ooxml::read_attribute(attributes, "name").value_or(""),
                                ooxml::read_attribute(attributes, "id").value_or("")});
  }
  std::vector<SheetEntry> sheets;
};

// Each <si> as the concatenation of its text runs; phonetic runs left out.
class SharedStringCollector final : public ooxml::XmlHandler {
 public:
  explicit SharedStringCollector(const ConverterLimits& limits) : limits_(limits) {}
  bool wants_text() const override { return true; }
  bool should_stop() const override { return bytes_ > limits_.max_text_bytes || strings.size() > limits_.max_cells; }
  std::string stop_reason() const override { return "shared strings exceed the conversion limit"; }

  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes) override {
    if (path.current() == "si") strings.emplace_back();
  }
  void on_text(const ooxml::ElementPath& path, std::string_view text) override {
    if (strings.empty() || path.current() != "t") return;
    for (std::size_t k = 1; k < path.depth(); ++k) {
      if (path.from_end(k) == "rPh") return;
      if (path.from_end(k) == "si") break;
    }
    strings.back().append(text);
    bytes_ += text.size();
  }
  std::vector<std::string> strings;

 private:
  const ConverterLimits& limits_;
  std::size_t bytes_ = 0;
};

// "B12" as column 2 (1-based) and row 12.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_reference(std::string_view reference) {
  std::uint64_t column = 0;
  std::size_t i = 0;
  while (i < reference.size() && reference[i] >= 'A' && reference[i] <= 'Z') {
    column = column * 26 + static_cast<std::uint64_t>(reference[i] - 'A' + 1);
    if (column > 16384) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  auto row = ooxml::parse_u32_text(reference.substr(i));
  if (!row || *row == 0 || *row > 1048576) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(column), *row);
}

// A stored number as text: integers without a fraction, others in their
// shortest round-trip form.
std::string number_text(std::string_view stored) {
  double value = 0;
  const auto parsed = std::from_chars(stored.data(), stored.data() + stored.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != stored.data() + stored.size() || !std::isfinite(value)) {
    return std::string(stored);
  }
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

struct SheetCells {
  std::map<std::uint32_t, std::map<std::uint32_t, std::string>> rows;  // row -> column -> text
};

class WorksheetCollector final : public ooxml::XmlHandler {
 public:
  WorksheetCollector(const std::vector<std::string>& shared, const ConverterLimits& limits, std::size_t& cells,
                     std::size_t& text_bytes)
      : shared_(shared), limits_(limits), cells_(cells), text_bytes_(text_bytes) {}

  bool wants_text() const override { return true; }
  bool should_stop() const override { return cells_ > limits_.max_cells || text_bytes_ > limits_.max_text_bytes; }
  std::string stop_reason() const override { return "worksheet cells exceed the conversion limit"; }

  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    const auto name = path.current();
    if (name == "row" && path.ends_with({"sheetData", "row"})) {
      row_ = ooxml::read_u32_attribute(attributes, "r").value_or(row_ + 1);
      column_ = 0;
    } else if (name == "c" && path.ends_with({"row", "c"})) {
      auto reference = parse_reference(ooxml::read_attribute(attributes, "r").value_or(""));
      column_ = reference ? reference->first : column_ + 1;
      if (reference) row_ = reference->second;
      type_ = ooxml::read_attribute(attributes, "t").value_or("n");
      value_.clear();
      in_cell_ = true;
    }
  }

  void on_text(const ooxml::ElementPath& path, std::string_view text) override {
    if (!in_cell_) return;
    if (path.ends_with({"c", "v"}) || (path.current() == "t" && type_ == "inlineStr")) value_.append(text);
  }

  void on_end(const ooxml::ElementPath& path) override {
    if (path.current() != "c" || !in_cell_) return;
    in_cell_ = false;
    std::string rendered = render();
    if (rendered.empty() || row_ == 0 || column_ == 0) return;
    ++cells_;
    text_bytes_ += rendered.size();
    sheet.rows[row_][column_] = std::move(rendered);
  }

  SheetCells sheet;

 private:
  std::string render() const {
    if (type_ == "s") {
      auto index = ooxml::parse_u32_text(value_);
      return index && *index < shared_.size() ? shared_[*index] : std::string();
    }
    if (type_ == "b") return value_ == "1" ? "TRUE" : (value_ == "0" ? "FALSE" : value_);
    if (type_ == "n") return value_.empty() ? std::string() : number_text(value_);
    return value_;  // inline and formula strings, errors, ISO dates
  }

  const std::vector<std::string>& shared_;
  const ConverterLimits& limits_;
  std::size_t& cells_;
  std::size_t& text_bytes_;
  std::uint32_t row_ = 0;
  std::uint32_t column_ = 0;
  std::string type_;
  std::string value_;
  bool in_cell_ = false;
};

// The used rectangle of a sheet as table rows, from its first used row and
// column; rows in between that hold nothing stay as empty rows, so row n of
// the table is sheet row first + n - 1.
TableBlock table_of(const SheetCells& cells) {
  TableBlock table;
  if (cells.rows.empty()) return table;
  std::uint32_t first_column = UINT32_MAX, last_column = 0;
  for (const auto& [row, columns] : cells.rows) {
    first_column = std::min(first_column, columns.begin()->first);
    last_column = std::max(last_column, columns.rbegin()->first);
  }
  const std::uint32_t first_row = cells.rows.begin()->first;
  const std::uint32_t last_row = cells.rows.rbegin()->first;
  for (std::uint32_t row = first_row; row <= last_row; ++row) {
    std::vector<std::vector<std::string>> rendered(last_column - first_column + 1);
    if (auto found = cells.rows.find(row); found != cells.rows.end()) {
      for (const auto& [column, text] : found->second) rendered[column - first_column].push_back(text);
    }
    table.rows.push_back(std::move(rendered));
  }
  table.header_rows = 1;
  return table;
}

}  // namespace

Result<std::vector<DocBlock>, std::string> xlsx_blocks(std::string_view bytes, const ConverterLimits& limits) {
  auto package = PackageReader::open(bytes, limits);
  if (!package) return make_err(std::move(package).error());
  auto main_part = package->relationship_of_type("", "/officeDocument");
  if (!main_part) return make_err(std::move(main_part).error());
  const std::string workbook_name = main_part->value_or("xl/workbook.xml");
  auto workbook = package->read(workbook_name);
  if (!workbook) return make_err(std::move(workbook).error());
  if (!*workbook) return make_err("the package has no workbook part");
  WorkbookCollector sheets;
  if (auto read = ooxml::read_xml_stream(**workbook, sheets); !read) {
    return make_err("the workbook part is malformed: " + read.error());
  }
  auto related = package->relationships(workbook_name);
  if (!related) return make_err(std::move(related).error());

  SharedStringCollector shared(limits);
  for (const auto& [unused, target] : *related) {
    if (!target.ends_with("/sharedStrings.xml")) continue;
    auto part = package->read(target);
    if (!part) return make_err(std::move(part).error());
    if (!*part) continue;
    if (auto read = ooxml::read_xml_stream(**part, shared); !read) {
      return make_err("the shared strings are malformed: " + read.error());
    }
  }

  std::vector<DocBlock> blocks;
  std::size_t cells = 0, text_bytes = 0;
  for (const SheetEntry& entry : sheets.sheets) {
    auto target = related->find(entry.relationship_id);
    if (target == related->end()) continue;
    auto part = package->read(target->second);
    if (!part) return make_err(std::move(part).error());
    if (!*part) continue;  // a chart sheet or a missing part has no cells
    WorksheetCollector worksheet(shared.strings, limits, cells, text_bytes);
    if (auto read = ooxml::read_xml_stream(**part, worksheet); !read) {
      return make_err("worksheet " + entry.name + " is malformed: " + read.error());
    }
    blocks.push_back(DocBlock{HeadingBlock{2, entry.name}});
    blocks.push_back(DocBlock{table_of(worksheet.sheet)});
  }
  return blocks;
}

}  // namespace ombrix::knowledge::convert
