/*
 * Turns the bytes of an XLSX package into document blocks: for each sheet whose part can be read,
 * a level-2 heading with the sheet name and then a table of its used cells. The parts are streamed
 * through small XML handlers that keep only what later steps need. Shared strings and date formats
 * have to be complete before the first worksheet is read, because cells refer to both by index.
 * The counts of cells and text bytes run on across the sheets, so the limits hold for the whole
 * workbook. Text boxes and charts follow as a second table under a repeated heading.
 */
#include <charconv>
#include <cstdio>
#include <cmath>
#include <map>
#include <optional>

#include "knowledge/ingest/convert/drawing_text.h"
#include "knowledge/ingest/convert/formats.h"
#include "knowledge/ingest/convert/package_reader.h"
#include "ooxml/number_formats.h"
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
    // Without the attribute the workbook uses the 1900 date system.
    if (path.ends_with({"workbook", "workbookPr"})) date1904 = ooxml::read_bool_attribute(attributes, "date1904").value_or(false);
    if (!path.ends_with({"sheets", "sheet"})) return;
    sheets.push_back(SheetEntry{ooxml::read_attribute(attributes, "name").value_or(""),
                                ooxml::read_attribute(attributes, "id").value_or("")});
  }
  std::vector<SheetEntry> sheets;
  bool date1904 = false;
};

enum class DateKind : std::uint8_t { None, Date, Time };

// Which cell formats show a date or a time, by cell format index.
class DateFormatCollector final : public ooxml::XmlHandler {
 public:
  // The custom codes in numFmts have to arrive before the cellXfs entries, since kind_of looks
  // them up at once. Only xf elements under cellXfs count, because a cell's style number is a
  // position in that list.
  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    if (path.ends_with({"numFmts", "numFmt"})) {
      auto id = ooxml::read_u32_attribute(attributes, "numFmtId");
      if (id) codes_[*id] = ooxml::read_attribute(attributes, "formatCode").value_or("");
    } else if (path.ends_with({"cellXfs", "xf"})) {
      // Each xf adds one entry, even without a numFmtId, or the later positions would no longer
      // match the style numbers of the cells.
      kinds.push_back(kind_of(ooxml::read_u32_attribute(attributes, "numFmtId").value_or(0)));
    }
  }
  std::vector<DateKind> kinds;

 private:
  DateKind kind_of(std::uint32_t id) const {
    // A code defined in the file wins over the built-in meaning of the same id.
    if (auto code = codes_.find(id); code != codes_.end()) {
      if (ooxml::classify_number_format(code->second) != "datetime") return DateKind::None;
      const std::string& text = code->second;
      // The letter m can stand for month or minute, so only y or d makes it a date: "yyyy-mm-dd"
      // is Date, "h:mm" is Time.
      const bool has_date = text.find_first_of("yYdD") != std::string::npos;
      return has_date ? DateKind::Date : DateKind::Time;
    }
    // Tested before the date ranges because 18 to 21 also lie within 14 to 22. Id 20 is thus Time,
    // while 22, a date with a time, falls through to Date.
    if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return DateKind::Time;
    if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return DateKind::Date;
    return DateKind::None;
  }
  std::map<std::uint32_t, std::string> codes_;
};

// Days since 1970-01-01 as a civil date (proleptic Gregorian).
void civil_from_days(long long days, long long& year, unsigned& month, unsigned& day) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths need no leap-year case. Day 0 becomes 719468, which gives era 4, day of era 135080,
  // year of era 369 and day of year 306, and so 1970-01-01.
  days += 719468;
  // Rounds down for negative days too, so that the day of the era stays within 0 to 146096.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February. These belong to the
  // next civil year, which is why the year below gains one for them.
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<long long>(yoe) + era * 400 + (month <= 2);
}

// A serial date as "YYYY-MM-DD", with " HH:MM:SS" when it has a time of
// day; only the time for time formats. The 1900 system counts the
// non-existent 1900-02-29, so serials before it start a day later.
std::optional<std::string> serial_date_text(double serial, DateKind kind, bool date1904) {
  // The caller shows a serial refused here as a plain number. The range check also keeps the
  // conversion to an integer below within bounds.
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466) return std::nullopt;
  long long whole = static_cast<long long>(std::floor(serial));
  long long seconds = std::llround((serial - static_cast<double>(whole)) * 86400.0);
  // Rounding can reach a full day: 1.999999 gives 86400 seconds, which has to become day 2 at
  // 00:00:00 rather than 24:00:00.
  if (seconds >= 86400) {
    ++whole;
    seconds -= 86400;
  }
  char time[64];
  std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (kind == DateKind::Time) return std::string(time);
  // Uses the day after the carry above. In the 1900 system serial 1 gives 1900-01-01, 59 gives
  // 1900-02-28 and 61 gives 1900-03-01; in the 1904 system serial 0 is 1904-01-01.
  const long long epoch_offset = date1904 ? 24107 : (whole < 60 ? 25568 : 25569);  // days from the epoch to 1970-01-01
  long long year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(whole - epoch_offset, year, month, day);
  char date[64];
  std::snprintf(date, sizeof date, "%04lld-%02u-%02u", year, month, day);
  // Midnight counts as no time of day: 45292 gives "2024-01-01" and 45292.5 gives "2024-01-01
  // 12:00:00".
  return seconds == 0 ? std::string(date) : std::string(date) + " " + time;
}

// Each <si> as the concatenation of its text runs; phonetic runs left out.
class SharedStringCollector final : public ooxml::XmlHandler {
 public:
  explicit SharedStringCollector(const ConverterLimits& limits) : limits_(limits) {}
  bool wants_text() const override { return true; }
  // Reaching a limit exactly is still allowed. xlsx_blocks asks this again after a failed read, to
  // tell a limit stop from damaged XML.
  bool should_stop() const override { return bytes_ > limits_.max_text_bytes || strings.size() > limits_.max_cells; }
  std::string stop_reason() const override { return "shared strings exceed the conversion limit"; }

  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes) override {
    // An item without text still takes a slot, since cells name their string by its position.
    if (path.current() == "si") strings.emplace_back();
  }
  void on_text(const ooxml::ElementPath& path, std::string_view text) override {
    if (strings.empty() || path.current() != "t") return;
    // Walks outwards from the text element to its si: text under si/r/t is kept, text under
    // si/rPh/t is dropped.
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
  // Letters are base-26 digits from 1 to 26 with no zero: "AB" is 1 * 26 + 2 = 28 and "XFD" is
  // 16384, the last column. Checking inside the loop stops a long run of letters before the number
  // can overflow.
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
  // from_chars ignores the locale. Text that is not entirely one finite number is returned as
  // stored, so nothing is lost.
  const auto parsed = std::from_chars(stored.data(), stored.data() + stored.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != stored.data() + stored.size() || !std::isfinite(value)) {
    return std::string(stored);
  }
  // Whole numbers avoid to_chars, whose shortest form of 100000 is "1e+05". Below 1e15 a double
  // holds every integer exactly and the cast cannot overflow. "3.0" becomes "3" and "1e3" becomes
  // "1000".
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

struct SheetCells {
  // The maps keep rows and columns in ascending order, whatever order the XML has, and table_of
  // relies on that. A row is present only when it holds at least one cell with text, and a
  // repeated cell position keeps the last text.
  std::map<std::uint32_t, std::map<std::uint32_t, std::string>> rows;  // row -> column -> text
};

// Gathers the cells of one worksheet. A cell's start tag sets its position, type and date kind,
// its text collects in value_, and the end tag renders and stores it. The string list, date kinds,
// limits and both counters are references to the caller's objects, which have to outlive the
// collector.
class WorksheetCollector final : public ooxml::XmlHandler {
 public:
  WorksheetCollector(const std::vector<std::string>& shared, const std::vector<DateKind>& date_kinds, bool date1904,
                     const ConverterLimits& limits, std::size_t& cells, std::size_t& text_bytes)
      : shared_(shared), date_kinds_(date_kinds), date1904_(date1904), limits_(limits), cells_(cells),
        text_bytes_(text_bytes) {}

  bool wants_text() const override { return true; }
  bool should_stop() const override { return cells_ > limits_.max_cells || text_bytes_ > limits_.max_text_bytes; }
  std::string stop_reason() const override { return "worksheet cells exceed the conversion limit"; }

  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    const auto name = path.current();
    if (name == "row" && path.ends_with({"sheetData", "row"})) {
      // Row numbers are optional in the file; a row without one follows the last row seen, and the
      // first becomes row 1.
      row_ = ooxml::read_u32_attribute(attributes, "r").value_or(row_ + 1);
      column_ = 0;
    } else if (name == "c" && path.ends_with({"row", "c"})) {
      auto reference = parse_reference(ooxml::read_attribute(attributes, "r").value_or(""));
      // A cell without a usable reference goes to the column after the previous cell: after B2 it
      // is column 3. A usable reference also overrides the number given by the row element.
      column_ = reference ? reference->first : column_ + 1;
      if (reference) row_ = reference->second;
      type_ = ooxml::read_attribute(attributes, "t").value_or("n");
      const auto style = ooxml::read_u32_attribute(attributes, "s").value_or(0);
      // A style number past the end of the list, as when no styles were read, leaves the cell a
      // plain number.
      date_kind_ = style < date_kinds_.size() ? date_kinds_[style] : DateKind::None;
      value_.clear();
      in_cell_ = true;
    }
  }

  void on_text(const ooxml::ElementPath& path, std::string_view text) override {
    if (!in_cell_) return;
    // Formula text is left out, since only v and, for inline strings, t are taken. The text is
    // appended because an inline string may consist of several runs.
    if (path.ends_with({"c", "v"}) || (path.current() == "t" && type_ == "inlineStr")) value_.append(text);
  }

  void on_end(const ooxml::ElementPath& path) override {
    if (path.current() != "c" || !in_cell_) return;
    in_cell_ = false;
    std::string rendered = render();
    // Cells that carry only formatting render empty and are dropped here, so they neither count
    // towards the limit nor widen the table.
    if (rendered.empty() || row_ == 0 || column_ == 0) return;
    ++cells_;
    // Counts rendered text, so a long shared string used by many cells counts once per cell. The
    // size has to be read before the string is moved below.
    text_bytes_ += rendered.size();
    sheet.rows[row_][column_] = std::move(rendered);
  }

  SheetCells sheet;

 private:
  std::string render() const {
    if (type_ == "s") {
      auto index = ooxml::parse_u32_text(value_);
      // An index that is unreadable or out of range gives an empty text, and on_end then drops the
      // cell.
      return index && *index < shared_.size() ? shared_[*index] : std::string();
    }
    if (type_ == "b") return value_ == "1" ? "TRUE" : (value_ == "0" ? "FALSE" : value_);
    // If the value does not parse or serial_date_text refuses it, control falls through to the
    // plain number form below.
    if (type_ == "n" && !value_.empty() && date_kind_ != DateKind::None) {
      double serial = 0;
      const auto parsed = std::from_chars(value_.data(), value_.data() + value_.size(), serial);
      if (parsed.ec == std::errc() && parsed.ptr == value_.data() + value_.size()) {
        if (auto text = serial_date_text(serial, date_kind_, date1904_)) return *text;
      }
    }
    if (type_ == "n") return value_.empty() ? std::string() : number_text(value_);
    return value_;  // inline and formula strings, errors, ISO dates
  }

  const std::vector<std::string>& shared_;
  const std::vector<DateKind>& date_kinds_;
  bool date1904_;
  const ConverterLimits& limits_;
  std::size_t& cells_;
  std::size_t& text_bytes_;
  std::uint32_t row_ = 0;
  std::uint32_t column_ = 0;
  std::string type_;
  DateKind date_kind_ = DateKind::None;
  std::string value_;
  bool in_cell_ = false;
};

// A sheet as table rows: only the rows and columns that hold a cell, so
// the extent a sheet claims (one cell at A1, one at XFD1048576) costs
// nothing. `row_numbers` keeps each row's place counted from the first used
// row, as it would be numbered had the empty rows between been kept.
Result<TableBlock, ConvertError> table_of(const SheetCells& cells, const std::string& sheet_name,
                                          const ConverterLimits& limits) {
  TableBlock table;
  // Also protects the division below: with at least one row there is at least one column.
  if (cells.rows.empty()) return table;
  std::map<std::uint32_t, std::size_t> column_slots;  // sheet column -> table column
  // Collects the used columns first and numbers them afterwards, as a later row may use a column
  // further left. Cells in B, D and F get the table columns 0, 1 and 2.
  for (const auto& [row, columns] : cells.rows) {
    for (const auto& [column, text] : columns) column_slots.emplace(column, 0);
  }
  std::size_t slot = 0;
  for (auto& [column, index] : column_slots) index = slot++;
  // Dividing the limit avoids an overflow in rows times columns. With a limit of 100 and 30
  // columns the quotient is 3, so 3 rows pass and 4 are refused.
  if (cells.rows.size() > limits.max_sheet_grid / column_slots.size()) {
    return make_err(ConvertError{"worksheet " + shortened(sheet_name) + " spreads its cells over " +
                                     std::to_string(cells.rows.size()) + " rows and " +
                                     std::to_string(column_slots.size()) +
                                     " columns, more table cells than the conversion limit",
                                 std::nullopt,
                                 {.kind = RefusalKind::WorksheetTooSpread,
                                  .subject = sheet_name,
                                  .limit = limits.max_sheet_grid,
                                  .rows = cells.rows.size(),
                                  .columns = column_slots.size()}});
  }
  const std::uint32_t first_row = cells.rows.begin()->first;
  for (const auto& [row, columns] : cells.rows) {
    // Every row gets the full width; a column it does not use stays a cell without values, so the
    // columns line up with the header.
    std::vector<std::vector<std::string>> rendered(column_slots.size());
    for (const auto& [column, text] : columns) rendered[column_slots.at(column)].push_back(text);
    table.rows.push_back(std::move(rendered));
    // Used sheet rows 5, 6 and 9 become 1, 2 and 5.
    table.row_numbers.push_back(row - first_row + 1);
  }
  table.header_rows = 1;
  return table;
}

// The objects of a sheet's drawing part: text boxes and charts, each with
// the sheet row (1-based) its anchor starts in.
struct DrawnObject {
  std::uint32_t row = 1;
  std::string text;                    // a text box's paragraphs
  std::optional<std::string> chart_id;  // the relationship of a chart
};

// Collects text and chart references in drawing order. Text and chart ids go to the object started
// last, so anything before the first shape or frame is ignored.
class DrawingCollector final : public ooxml::XmlHandler {
 public:
  explicit DrawingCollector(const ConverterLimits& limits) : limits_(limits) {}
  bool wants_text() const override { return true; }
  bool should_stop() const override { return bytes_ > limits_.max_text_bytes || objects.size() > limits_.max_cells; }
  std::string stop_reason() const override { return "drawing text exceeds the conversion limit"; }

  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    const auto name = path.current();
    if (path.depth() == 2 && name.ends_with("Anchor")) {
      // Resets the row so that an anchor without a starting row does not take over that of the
      // anchor before it.
      row_ = 1;
    } else if (name == "sp" || name == "graphicFrame") {
      objects.push_back(DrawnObject{row_, {}, std::nullopt});
    } else if (name == "p" && path.depth() >= 2 && path.from_end(1) == "txBody" && !objects.empty() &&
               !objects.back().text.empty()) {
      // The break goes in front of a paragraph and only after existing text, so paragraphs "a" and
      // "b" give "a\nb" with no leading break.
      objects.back().text += '\n';
    } else if (name == "chart" && path.ends_with({"graphicData", "chart"}) && !objects.empty()) {
      objects.back().chart_id = ooxml::read_attribute(attributes, "id");
    }
  }
  void on_text(const ooxml::ElementPath& path, std::string_view text) override {
    if (path.ends_with({"from", "row"})) {
      // The drawing counts rows from 0, the sheet table from 1. The row of the anchor's "to"
      // corner is not used.
      if (auto row = ooxml::parse_u32_text(text); row && *row < 1048576) row_ = *row + 1;
    } else if (path.current() == "t" && path.depth() >= 2 && path.from_end(1) == "r" && !objects.empty()) {
      objects.back().text.append(text);
      bytes_ += text.size();
    }
  }

  std::vector<DrawnObject> objects;

 private:
  const ConverterLimits& limits_;
  std::size_t bytes_ = 0;
  std::uint32_t row_ = 1;
};

// The text of the sheet's text boxes and charts as one-column rows placed
// at their anchors' rows, counted like the sheet table's rows from
// `first_row`.
Result<std::optional<TableBlock>, ConvertError> drawing_table(PackageReader& package, const std::string& sheet_part,
                                                              std::uint32_t first_row, const ConverterLimits& limits) {
  auto related = package.relationships(sheet_part);
  if (!related) return make_err(std::move(related).error());
  TableBlock table;
  for (const auto& [unused, target] : *related) {
    // The .xml ending keeps out other files in the drawings folder, such as VML parts.
    if (target.find("/drawings/") == std::string::npos || !target.ends_with(".xml")) continue;
    auto xml = package.read(target);
    if (!xml) return make_err(std::move(xml).error());
    if (!*xml) continue;
    DrawingCollector drawing(limits);
    // A damaged drawing only costs its own text.
    if (!ooxml::read_xml_stream(**xml, drawing)) continue;
    // Chart ids are resolved through the drawing's own relationships, not those of the sheet.
    auto drawing_related = package.relationships(target);
    if (!drawing_related) return make_err(std::move(drawing_related).error());
    for (const auto& object : drawing.objects) {
      std::string text = object.text;
      if (object.chart_id) {
        const auto chart = drawing_related->find(*object.chart_id);
        if (chart == drawing_related->end()) continue;
        auto chart_xml = package.read(chart->second);
        if (!chart_xml) return make_err(std::move(chart_xml).error());
        if (!*chart_xml) continue;
        auto lines = chart_text_lines(**chart_xml, limits);
        if (!lines) continue;
        for (const auto& line : *lines) text += (text.empty() ? "" : "\n") + line;
      }
      if (text.empty()) continue;
      table.rows.push_back({{std::move(text)}});
      // With first_row 5 an anchor in row 7 gives 3. An object above the first used row gets 1,
      // which keeps the unsigned subtraction from wrapping. header_rows stays 0, so these rows are
      // later rendered without header names.
      table.row_numbers.push_back(object.row >= first_row ? object.row - first_row + 1 : 1);
    }
  }
  // No table at all, rather than an empty one, tells the caller to leave out the second heading.
  if (table.rows.empty()) return std::optional<TableBlock>();
  return std::optional<TableBlock>(std::move(table));
}

}  // namespace

Result<std::vector<DocBlock>, ConvertError> xlsx_blocks(std::string_view bytes, const ConverterLimits& limits) {
  auto package = PackageReader::open(bytes, limits);
  if (!package) return make_err(std::move(package).error());
  auto main_part = package->relationship_of_type("", "/officeDocument");
  if (!main_part) return make_err(std::move(main_part).error());
  const std::string workbook_name = main_part->value_or("xl/workbook.xml");
  auto workbook = package->read(workbook_name);
  if (!workbook) return make_err(std::move(workbook).error());
  if (!*workbook) return make_err(refused(RefusalKind::MissingPart, "the package has no workbook part"));
  WorkbookCollector sheets;
  if (auto read = ooxml::read_xml_stream(**workbook, sheets); !read) {
    return make_err(xml_part_refusal("the workbook part", read.error(), {}));
  }
  auto related = package->relationships(workbook_name);
  if (!related) return make_err(std::move(related).error());

  SharedStringCollector shared(limits);
  DateFormatCollector date_formats;
  // A separate pass before the worksheets, as relationships come in no useful order. Damaged
  // shared strings refuse the whole file, since cells would otherwise lose their text.
  for (const auto& [unused, target] : *related) {
    const bool is_strings = target.ends_with("/sharedStrings.xml");
    const bool is_styles = target.ends_with("/styles.xml");
    if (!is_strings && !is_styles) continue;
    auto part = package->read(target);
    if (!part) return make_err(std::move(part).error());
    if (!*part) continue;
    if (is_styles) {
      // A damaged styles part only costs date rendering.
      (void)ooxml::read_xml_stream(**part, date_formats);
    } else if (auto read = ooxml::read_xml_stream(**part, shared); !read) {
      const auto stopped = shared.should_stop() ? std::optional(RefusalKind::TooManySharedStrings) : std::nullopt;
      return make_err(xml_part_refusal("the shared strings", read.error(), stopped));
    }
  }

  std::vector<DocBlock> blocks;
  std::size_t cells = 0, text_bytes = 0;
  for (const SheetEntry& entry : sheets.sheets) {
    auto target = related->find(entry.relationship_id);
    // A sheet whose relationship is unknown is skipped together with its heading.
    if (target == related->end()) continue;
    auto part = package->read(target->second);
    if (!part) return make_err(std::move(part).error());
    if (!*part) continue;  // a chart sheet or a missing part has no cells
    WorksheetCollector worksheet(shared.strings, date_formats.kinds, sheets.date1904, limits, cells, text_bytes);
    if (auto read = ooxml::read_xml_stream(**part, worksheet); !read) {
      const auto stopped = worksheet.should_stop() ? std::optional(RefusalKind::TooManyCells) : std::nullopt;
      return make_err(xml_part_refusal("worksheet " + shortened(entry.name), read.error(), stopped));
    }
    auto table = table_of(worksheet.sheet, entry.name, limits);
    if (!table) return make_err(std::move(table).error());
    // The heading has to come directly before its table, because xlsx_row_segments names a table
    // after the latest level-2 heading. A sheet without cells still gets both blocks.
    blocks.push_back(DocBlock{HeadingBlock{2, entry.name}});
    blocks.push_back(DocBlock{std::move(table).value()});
    // Drawing rows count from the same first row as the table, or from row 1 when the sheet has no
    // cells.
    const std::uint32_t first_row = worksheet.sheet.rows.empty() ? 1 : worksheet.sheet.rows.begin()->first;
    auto drawn = drawing_table(*package, target->second, first_row, limits);
    if (!drawn) return make_err(std::move(drawn).error());
    if (*drawn) {
      // The same sheet heading again, so the drawing rows carry its name.
      blocks.push_back(DocBlock{HeadingBlock{2, entry.name}});
      blocks.push_back(DocBlock{std::move(**drawn)});
    }
  }
  return blocks;
}

}  // namespace ombrix::knowledge::convert
