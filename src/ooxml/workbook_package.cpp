#include "ooxml/workbook_package.h"

#include <array>
#include <map>
#include <unordered_map>

#include "core/reason_text.h"
#include "grid/a1_reference.h"
#include "ooxml/number_formats.h"
#include "ooxml/ooxml_messages.h"
#include "ooxml/theme_colors.h"
#include "ooxml/xml_reading.h"

namespace ombrix::ooxml {
namespace {

constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kWorkbookRelsPart = "xl/_rels/workbook.xml.rels";

std::string zip_error_text(const ZipError& error) {
  return std::string(zip_error_kind_name(error.kind));
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The refusal of an entry that inflates like an archive bomb, with its
// sizes and the ratio.
std::string inflation_refusal(const ZipEntryInfo& bomb) {
  return user_message_with(OoxmlMessageKey::part_inflation_over_ratio,
                           {shortened_part_name(bomb.name), std::to_string(bomb.compressed_size),
                            std::to_string(bomb.uncompressed_size), std::to_string(ZipInflationBounds{}.max_ratio)});
}

std::string too_large(std::string_view name, std::uint64_t limit) {
  return user_message_with(OoxmlMessageKey::part_over_byte_limit, {shortened_part_name(name), std::to_string(limit)});
}

std::string parse_failed(std::string_view part, std::string_view reason) {
  return user_message_with(OoxmlMessageKey::part_parse_failed_because, {shortened_part_name(part), xml_error_for_user(reason)});
}

// Counts what one inspection decompresses against its total bound.
class Budget {
 public:
  explicit Budget(std::uint64_t total) : left_(total), total_(total) {}
  Status<std::string> take(std::uint64_t bytes) {
    if (bytes > left_) {
      return make_err(user_message_with(OoxmlMessageKey::unpacked_package_over_byte_limit, {std::to_string(total_)}));
    }
    left_ -= bytes;
    return Unit{};
  }

 private:
  std::uint64_t left_;
  std::uint64_t total_;
};

// Counts the cells that one inspection records against its bound.
class CellBudget {
 public:
  explicit CellBudget(std::uint64_t total) : left_(total), total_(total) {}
  bool take(std::uint64_t cells) {
    if (cells > left_) return false;
    left_ -= cells;
    return true;
  }
  std::string refusal() const {
    return user_message_with(OoxmlMessageKey::package_over_cell_limit, {std::to_string(total_)});
  }

 private:
  std::uint64_t left_;
  std::uint64_t total_;
};

std::uint64_t recorded_cells(const InspectedSheet& sheet) {
  return sheet.cells.size() + sheet.rows.size() + sheet.columns.size() + sheet.merges.size();
}

struct Relationship {
  std::string type;
  std::string target;
};

class RelationshipsHandler final : public XmlHandler {
 public:
  std::map<std::string, Relationship> relationships;
  void on_start(const ElementPath& path, XmlAttributes attributes) override {
    if (!path.ends_with({"Relationships", "Relationship"})) return;
    auto id = read_attribute(attributes, "Id");
    auto type = read_attribute(attributes, "Type");
    auto target = read_attribute(attributes, "Target");
    if (id && type && target) {
      relationships[std::move(*id)] = Relationship{std::move(*type), std::move(*target)};
    }
  }
};

struct SheetEntry {
  std::string name;
  std::string relationship_id;
};

class WorkbookHandler final : public XmlHandler {
 public:
  explicit WorkbookHandler(std::uint32_t max_sheets) : max_sheets_(max_sheets) {}
  std::vector<SheetEntry> sheets;
  bool too_many = false;
  void on_start(const ElementPath& path, XmlAttributes attributes) override {
    if (too_many || !path.ends_with({"sheets", "sheet"})) return;
    auto name = read_attribute(attributes, "name");
    auto id = read_attribute(attributes, "id");
    if (!name || !id) return;
    if (sheets.size() == max_sheets_) {
      too_many = true;
      return;
    }
    sheets.push_back(SheetEntry{std::move(*name), std::move(*id)});
  }

 private:
  std::uint32_t max_sheets_;
};

class WorksheetHandler final : public XmlHandler {
 public:
  WorksheetHandler(InspectedSheet& sheet, std::uint64_t sheet_cells, CellBudget& budget)
      : sheet_(sheet), sheet_cells_(sheet_cells), budget_(budget) {}

  void on_start(const ElementPath& path, XmlAttributes attributes) override {
    const auto name = path.current();
    if (name == "row" && path.ends_with({"sheetData", "row"})) {
      start_row(attributes);
    } else if (name == "c" && path.ends_with({"row", "c"})) {
      start_cell(attributes);
    } else if (name == "col" && path.ends_with({"cols", "col"})) {
      start_column(attributes);
    } else if (name == "pane") {
      if (read_attribute(attributes, "state") == "frozen") {
        sheet_.frozen_pane = FrozenPane{read_u32_attribute(attributes, "xSplit").value_or(0),
                                        read_u32_attribute(attributes, "ySplit").value_or(0)};
      }
    } else if (name == "mergeCell") {
      auto ref = read_attribute(attributes, "ref");
      if (ref && count_record()) sheet_.merges.push_back(std::move(*ref));
    }
  }

  void on_end(const ElementPath& path) override {
    if (pending_cell_ && path.current() == "c" && path.ends_with({"row", "c"})) {
      if (count_record()) sheet_.cells.push_back(*pending_cell_);
      pending_cell_.reset();
    }
  }

  bool should_stop() const override { return !refusal_.empty() || !limit_refusal_.empty(); }
  std::string stop_reason() const override {
    return refusal_.empty() ? limit_refusal_ : refusal_;
  }
  // A bound on the work met while reading: not a fault of the part, so it
  // is reported on its own rather than as a parse failure.
  const std::string& limit_refusal() const { return limit_refusal_; }

 private:
  void start_row(XmlAttributes attributes) {
    if (const auto r = read_u32_attribute(attributes, "r")) row_counter_ = *r == 0 ? 0 : *r - 1;
    if (row_counter_ >= kMaxSheetRows) {
      refusal_ = user_message_with(OoxmlMessageKey::row_outside_sheet, {std::to_string(row_counter_ + 1)});
      return;
    }
    const auto height = read_f64_attribute(attributes, "ht");
    const auto custom_height = read_bool_attribute(attributes, "customHeight");
    const bool hidden = read_bool_attribute(attributes, "hidden").value_or(false);
    if ((height || custom_height == true || hidden) && count_record()) {
      sheet_.rows.push_back(
          InspectedRow{row_counter_, height, custom_height.value_or(false), hidden});
    }
    column_counter_ = 0;
    ++row_counter_;
  }

  void start_cell(XmlAttributes attributes) {
    InspectedCell cell;
    const auto reference = read_attribute(attributes, "r");
    const auto position = reference ? grid::parse_stored_a1_cell(*reference) : std::nullopt;
    if (position) {
      cell.row = position->row;
      cell.column = position->column;
    } else {
      cell.row = row_counter_ == 0 ? 0 : row_counter_ - 1;
      cell.column = column_counter_;
    }
    if (cell.row >= kMaxSheetRows || cell.column >= kMaxSheetColumns) {
      refusal_ = user_message_with(OoxmlMessageKey::cell_outside_sheet,
                                   {(reference ? *reference : grid::format_a1_cell(cell.row, cell.column))});
      return;
    }
    column_counter_ = cell.column + 1;
    cell.style = read_u32_attribute(attributes, "s").value_or(0);
    pending_cell_ = cell;
  }

  void start_column(XmlAttributes attributes) {
    const auto zero_based = [](std::optional<std::uint32_t> value) {
      return value && *value > 0 ? *value - 1 : 0u;
    };
    InspectedColumn column;
    column.min = zero_based(read_u32_attribute(attributes, "min"));
    column.max = zero_based(read_u32_attribute(attributes, "max"));
    if (column.min >= kMaxSheetColumns || column.max >= kMaxSheetColumns) {
      refusal_ = user_message_with(OoxmlMessageKey::column_outside_sheet,
                                   {std::to_string(std::max(column.min, column.max) + 1)});
      return;
    }
    column.width = read_f64_attribute(attributes, "width");
    column.custom_width = read_bool_attribute(attributes, "customWidth").value_or(false);
    column.hidden = read_bool_attribute(attributes, "hidden").value_or(false);
    if (count_record()) sheet_.columns.push_back(column);
  }

  // Every recorded element costs about what a cell costs, so all of them
  // count against the sheet's and the inspection's bound.
  bool count_record() {
    if (should_stop()) return false;
    if (++recorded_ > sheet_cells_) {
      limit_refusal_ =
          user_message_with(OoxmlMessageKey::sheet_over_cell_limit, {shortened_part_name(sheet_.name), std::to_string(sheet_cells_)});
      return false;
    }
    if (!budget_.take(1)) {
      limit_refusal_ = budget_.refusal();
      return false;
    }
    return true;
  }

  InspectedSheet& sheet_;
  const std::uint64_t sheet_cells_;
  CellBudget& budget_;
  std::uint64_t recorded_ = 0;
  std::uint32_t row_counter_ = 0;
  std::uint32_t column_counter_ = 0;
  std::optional<InspectedCell> pending_cell_;
  std::string refusal_;
  std::string limit_refusal_;
};

// Reads an entry that must be present; `missing` is the text when absent.
Result<std::string, std::string> read_required(const PackageEntryIndex& entries,
                                               std::string_view name, std::uint64_t limit,
                                               Budget& budget, std::string missing) {
  auto read = read_package_entry(entries, name, limit);
  if (!read) return make_err(std::move(read).error());
  if (!read->has_value()) return make_err(std::move(missing));
  if (auto taken = budget.take(read->value().size()); !taken) {
    return make_err(std::move(taken).error());
  }
  return std::move(**read);
}

struct InspectionBudgets {
  Budget bytes;
  CellBudget cells;
};

// Streams a worksheet part through its reader without holding it whole.
Status<std::string> finish_worksheet(std::string_view path, const WorksheetHandler& handler,
                                     StreamingXmlReader& reader) {
  auto end = reader.finish();
  if (!handler.limit_refusal().empty()) return make_err(handler.limit_refusal());
  if (!end) return make_err(parse_failed(path, end.error()));
  // A worksheet cut short would pass as one with fewer cells; it is refused
  // like every other part that ends with open elements.
  if (*end == XmlEnd::OpenElements) return make_err(parse_failed(path, user_message(OoxmlMessageKey::element_not_closed)));
  return Unit{};
}

Status<std::string> read_worksheet_text(std::string_view text, InspectedSheet& sheet,
                                        const InspectionLimits& limits, InspectionBudgets& budgets) {
  const std::string& path = sheet.part_path;
  if (text.size() > limits.entry_bytes) return make_err(too_large(path, limits.entry_bytes));
  if (auto taken = budgets.bytes.take(text.size()); !taken) return make_err(std::move(taken).error());
  WorksheetHandler handler(sheet, limits.sheet_cells, budgets.cells);
  StreamingXmlReader reader(handler);
  auto fed = reader.feed(text);
  if (!handler.limit_refusal().empty()) return make_err(handler.limit_refusal());
  if (!fed) return make_err(parse_failed(path, fed.error()));
  return finish_worksheet(path, handler, reader);
}

Status<std::string> read_worksheet(const PackageEntryIndex& entries, InspectedSheet& sheet,
                                   const InspectionLimits& limits, InspectionBudgets& budgets,
                                   const WorksheetTextSource& worksheet_texts) {
  const ZipReader& archive = entries.archive();
  const std::string& path = sheet.part_path;
  if (worksheet_texts) {
    if (auto text = worksheet_texts(path)) return read_worksheet_text(*text, sheet, limits, budgets);
  }
  const auto index = entries.find(path);
  std::optional<ZipEntryReader> entry;
  if (index) {
    auto opened = archive.open_entry(*index);
    if (opened) entry.emplace(std::move(opened).value());
  }
  if (!entry) return make_err(user_message_with(OoxmlMessageKey::missing_sheet_part, {shortened_part_name(path)}));
  const std::uint64_t declared = archive.entry(*index).uncompressed_size;
  if (declared > limits.entry_bytes) return make_err(too_large(path, limits.entry_bytes));
  if (zip_entry_overinflates(archive.entry(*index))) return make_err(inflation_refusal(archive.entry(*index)));
  if (auto taken = budgets.bytes.take(declared); !taken) return make_err(std::move(taken).error());

  WorksheetHandler handler(sheet, limits.sheet_cells, budgets.cells);
  StreamingXmlReader reader(handler);
  std::array<char, 65536> buffer;
  for (;;) {
    auto got = entry->read(buffer);
    if (!got) {
      return make_err(user_message_with(OoxmlMessageKey::cannot_read_part_because, {shortened_part_name(path), zip_error_text(got.error())}));
    }
    if (*got == 0) break;
    if (entry->produced() > limits.entry_bytes) return make_err(too_large(path, limits.entry_bytes));
    auto fed = reader.feed(std::string_view(buffer.data(), *got));
    if (!handler.limit_refusal().empty()) return make_err(handler.limit_refusal());
    if (!fed) return make_err(parse_failed(path, fed.error()));
  }
  return finish_worksheet(path, handler, reader);
}

template <typename Handler>
Status<std::string> parse_tree_part(std::string_view bytes, std::string_view label,
                                    Handler& handler) {
  auto end = read_xml_tree(bytes, handler);
  if (!end) return make_err(parse_failed(label, end.error()));
  if (*end == XmlEnd::OpenElements) return make_err(parse_failed(label, user_message(OoxmlMessageKey::element_not_closed)));
  return Unit{};
}

struct PartPaths {
  std::string styles = "xl/styles.xml";
  std::optional<std::string> theme;
};

// With several styles or theme relationships the lowest Id wins.
PartPaths style_and_theme_paths(const RelationshipsHandler& relationships) {
  PartPaths paths;
  bool styles_found = false;
  for (const auto& [id, relationship] : relationships.relationships) {
    if (!styles_found && ends_with(relationship.type, "/styles")) {
      paths.styles = resolve_relationship_target(relationship.target);
      styles_found = true;
    }
    if (!paths.theme && ends_with(relationship.type, "/theme")) {
      paths.theme = resolve_relationship_target(relationship.target);
    }
  }
  return paths;
}

// A theme part that is named but absent leaves the package without a theme.
Result<std::optional<std::string>, std::string> read_theme_part(
    const PackageEntryIndex& entries, const std::optional<std::string>& path,
    std::uint64_t limit, Budget& budget) {
  if (!path) return std::optional<std::string>();
  auto read = read_package_entry(entries, *path, limit);
  if (!read) return make_err(std::move(read).error());
  if (*read) {
    if (auto taken = budget.take((*read)->size()); !taken) return make_err(std::move(taken).error());
  }
  return std::move(read).value();
}

// The sheets in workbook order. A part that several sheets name is read and
// parsed for the first of them; the others take copies, whose cells count
// against the inspection's bound like read ones.
Result<std::vector<InspectedSheet>, std::string> read_worksheets(
    const PackageEntryIndex& entries, const std::vector<SheetEntry>& sheet_list,
    const RelationshipsHandler& relationships, const InspectionLimits& limits,
    InspectionBudgets& budgets, const WorksheetTextSource& worksheet_texts) {
  std::vector<InspectedSheet> sheets;
  std::unordered_map<std::string, std::size_t> first_reader_of_part;
  for (const auto& entry : sheet_list) {
    const auto relationship = relationships.relationships.find(entry.relationship_id);
    if (relationship == relationships.relationships.end()) {
      if (entry.relationship_id.empty()) {
        return make_err(user_message_with(OoxmlMessageKey::sheet_relationship_id_empty, {shortened_part_name(entry.name)}));
      }
      return make_err(user_message_with(OoxmlMessageKey::sheet_relationship_missing,
                                        {shortened_part_name(entry.name), shortened_part_name(entry.relationship_id)}));
    }
    std::string part_path = resolve_relationship_target(relationship->second.target);
    const auto earlier = first_reader_of_part.find(part_path);
    if (earlier != first_reader_of_part.end()) {
      InspectedSheet copy = sheets[earlier->second];
      if (!budgets.cells.take(recorded_cells(copy))) return make_err(budgets.cells.refusal());
      copy.name = entry.name;
      sheets.push_back(std::move(copy));
      continue;
    }
    InspectedSheet sheet;
    sheet.name = entry.name;
    sheet.part_path = std::move(part_path);
    if (auto read = read_worksheet(entries, sheet, limits, budgets, worksheet_texts); !read) {
      return make_err(std::move(read).error());
    }
    first_reader_of_part.emplace(sheet.part_path, sheets.size());
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

}  // namespace

std::string zip_damage_reason(const ZipError& error) {
  const std::string_view detail = error.detail;
  switch (error.kind) {
    case ZipErrorKind::MalformedArchive:
      if (detail == "no end of central directory record") return user_message(OoxmlMessageKey::zip_directory_not_found);
      if (detail == "spanned archive") return user_message(OoxmlMessageKey::spanned_zip_unsupported);
      if (detail == "central directory header expected" || detail == "central directory outside the archive")
        return user_message(OoxmlMessageKey::zip_directory_misplaced);
      return user_message(OoxmlMessageKey::zip_directory_mismatch);
    case ZipErrorKind::MalformedEntry: return user_message(OoxmlMessageKey::zip_entry_mismatch);
    case ZipErrorKind::Encrypted: return user_message(OoxmlMessageKey::zip_entry_encrypted);
    case ZipErrorKind::UnsupportedMethod: return user_message(OoxmlMessageKey::zip_entry_method_unsupported);
    default: return user_message(OoxmlMessageKey::zip_data_damaged);
  }
}

PackageEntryIndex::PackageEntryIndex(const ZipReader& archive) : archive_(archive) {
  positions_.reserve(archive.entry_count());
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    const std::string_view name = archive.entry(i).name;
    if (!positions_.emplace(name, i).second && !repeated_) repeated_ = name;
  }
}

std::optional<std::size_t> PackageEntryIndex::find(std::string_view name) const {
  const auto found = positions_.find(name);
  if (found == positions_.end()) return std::nullopt;
  return found->second;
}

Result<std::optional<std::string>, std::string> read_package_entry(const PackageEntryIndex& entries,
                                                                   std::string_view name,
                                                                   std::uint64_t limit,
                                                                   PartUse use) {
  const ZipReader& archive = entries.archive();
  const auto index = entries.find(name);
  if (!index) return std::optional<std::string>();
  if (!archive.open_entry(*index)) return std::optional<std::string>();
  if (archive.entry(*index).uncompressed_size > limit) return make_err(too_large(name, limit));
  if (use == PartUse::Parsed && zip_entry_overinflates(archive.entry(*index))) {
    return make_err(inflation_refusal(archive.entry(*index)));
  }
  auto read = archive.read_entry(*index, limit);
  if (read) return std::optional<std::string>(std::move(read).value());
  switch (read.error().kind) {
    case ZipErrorKind::LimitExceeded:
      return make_err(too_large(name, limit));
    case ZipErrorKind::MalformedEntry:
    case ZipErrorKind::Encrypted:
    case ZipErrorKind::UnsupportedMethod:
      return std::optional<std::string>();
    default:
      return make_err(
          user_message_with(OoxmlMessageKey::cannot_read_part_because, {shortened_part_name(name), zip_error_text(read.error())}));
  }
}

std::string shortened_part_name(std::string_view name) {
  constexpr std::size_t kShownChars = 80;
  // Read no further than the shown characters can reach (a character is at
  // most four bytes; dropped direction controls make the line shorter).
  constexpr std::size_t kReadBytes = kShownChars * 4;
  const bool cut = name.size() > kReadBytes;
  std::string line = one_line_text(name.substr(0, kReadBytes));
  std::size_t end = 0;
  for (std::size_t chars = 0; end < line.size() && chars < kShownChars; ++chars) {
    ++end;
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
  }
  if (!cut && end == line.size()) return line;
  line.resize(end);
  return line + "…";
}

namespace {

bool is_parsed_part(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return extension == "xml" || extension == "rels" || extension == "vml";
}

const ZipEntryInfo* first_overinflating_part(const ZipReader& archive) {
  const ZipInflationBounds parsed;
  const ZipInflationBounds unparsed{.max_ratio = parsed.max_ratio, .floor_bytes = kUnparsedPartRatioFloorBytes};
  for (const ZipEntryInfo& entry : archive.entries()) {
    if (zip_entry_overinflates(entry, is_parsed_part(entry.name) ? parsed : unparsed)) return &entry;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> package_inflation_refusal(const ZipReader& archive) {
  const ZipEntryInfo* bomb = first_overinflating_part(archive);
  if (bomb == nullptr) return std::nullopt;
  return inflation_refusal(*bomb);
}

std::string resolve_relationship_target(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

Result<XlsxPackageInspection, std::string> inspect_xlsx_package(std::string_view package,
                                                                const InspectionLimits& limits) {
  return inspect_xlsx_package(package, limits, WorksheetTextSource{});
}

Result<XlsxPackageInspection, std::string> inspect_xlsx_package(std::string_view package,
                                                                const InspectionLimits& limits,
                                                                const WorksheetTextSource& worksheet_texts) {
  auto opened = ZipReader::open(package);
  if (!opened) return make_err(user_message(OoxmlMessageKey::not_valid_xlsx_package_prefix) + zip_damage_reason(opened.error()));
  if (auto bomb = package_inflation_refusal(*opened)) return make_err(std::move(*bomb));
  const PackageEntryIndex entries(*opened);
  if (const auto repeated = entries.repeated_name()) {
    return make_err(user_message_with(OoxmlMessageKey::duplicate_package_entry, {shortened_part_name(*repeated)}));
  }
  InspectionBudgets budgets{Budget(limits.total_bytes), CellBudget(limits.total_cells)};
  const std::uint64_t tree_limit = std::min(limits.entry_bytes, limits.tree_part_bytes);

  auto workbook =
      read_required(entries, kWorkbookPart, tree_limit, budgets.bytes, user_message(OoxmlMessageKey::missing_workbook_part));
  if (!workbook) return make_err(std::move(workbook).error());
  auto rels = read_required(entries, kWorkbookRelsPart, tree_limit, budgets.bytes,
                            user_message(OoxmlMessageKey::missing_workbook_rels));
  if (!rels) return make_err(std::move(rels).error());

  RelationshipsHandler relationships;
  if (auto parsed = parse_tree_part(*rels, "workbook.xml.rels", relationships); !parsed) {
    return make_err(std::move(parsed).error());
  }
  const PartPaths paths = style_and_theme_paths(relationships);
  auto styles_part = read_required(entries, paths.styles, limits.entry_bytes, budgets.bytes,
                                   user_message_with(OoxmlMessageKey::missing_part, {shortened_part_name(paths.styles)}));
  if (!styles_part) return make_err(std::move(styles_part).error());
  auto theme_part = read_theme_part(entries, paths.theme, tree_limit, budgets.bytes);
  if (!theme_part) return make_err(std::move(theme_part).error());

  WorkbookHandler sheet_list(limits.sheets);
  if (auto parsed = parse_tree_part(*workbook, kWorkbookPart, sheet_list); !parsed) {
    return make_err(std::move(parsed).error());
  }
  if (sheet_list.too_many) {
    return make_err(user_message_with(OoxmlMessageKey::package_over_sheet_limit, {std::to_string(limits.sheets)}));
  }

  XlsxPackageInspection inspection;
  auto sheets = read_worksheets(entries, sheet_list.sheets, relationships, limits, budgets, worksheet_texts);
  if (!sheets) return make_err(std::move(sheets).error());
  inspection.sheets = std::move(sheets).value();
  inspection.parts = {std::string(kWorkbookPart), std::string(kWorkbookRelsPart), paths.styles};
  if (paths.theme) inspection.parts.push_back(*paths.theme);
  for (const auto& sheet : inspection.sheets) inspection.parts.push_back(sheet.part_path);

  auto pool = read_style_pool(*styles_part);
  if (!pool) return make_err(std::move(pool).error());
  inspection.styles = std::move(pool).value();
  if (*theme_part) {
    auto colors = read_theme_colors(**theme_part);
    if (!colors) return make_err(std::move(colors).error());
    inspection.theme_colors = std::move(colors).value();
  }
  return inspection;
}

std::vector<StylePoolFinding> validate_style_pool(const XlsxPackageInspection& inspection) {
  std::vector<StylePoolFinding> findings;
  const StylePool& pool = inspection.styles;
  if (pool.fonts.empty()) findings.emplace_back(EmptyStylePool{"fonts"});
  if (pool.fills.empty()) findings.emplace_back(EmptyStylePool{"fills"});
  if (pool.cell_xfs.empty()) findings.emplace_back(EmptyStylePool{"cellXfs"});

  const std::uint64_t border_bound = std::max<std::uint64_t>(pool.borders.size(), 1);
  for (std::size_t i = 0; i < pool.cell_xfs.size(); ++i) {
    const CellXf& xf = pool.cell_xfs[i];
    if (xf.font_id >= pool.fonts.size()) {
      findings.emplace_back(XfReferenceMissing{i, "fontId", xf.font_id, pool.fonts.size()});
    }
    if (xf.fill_id >= pool.fills.size()) {
      findings.emplace_back(XfReferenceMissing{i, "fillId", xf.fill_id, pool.fills.size()});
    }
    if (xf.border_id >= border_bound) {
      findings.emplace_back(XfReferenceMissing{i, "borderId", xf.border_id, border_bound});
    }
    if (xf.xf_id && pool.cell_style_xfs_count > 0 && *xf.xf_id >= pool.cell_style_xfs_count) {
      findings.emplace_back(XfReferenceMissing{i, "xfId", *xf.xf_id, pool.cell_style_xfs_count});
    }
    if (!is_builtin_number_format(xf.num_fmt_id) && !pool.num_fmts.contains(xf.num_fmt_id)) {
      findings.emplace_back(NumFmtUndeclared{i, xf.num_fmt_id});
    }
  }
  for (const auto& sheet : inspection.sheets) {
    for (const auto& cell : sheet.cells) {
      if (cell.style >= pool.cell_xfs.size()) {
        findings.emplace_back(CellStyleOutOfRange{sheet.name, grid::format_a1_cell(cell.row, cell.column),
                                                  cell.style, pool.cell_xfs.size()});
      }
    }
  }
  return findings;
}

}  // namespace ombrix::ooxml
