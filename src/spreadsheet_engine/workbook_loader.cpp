/*
 * Turns the bytes of an xlsx package into a Workbook, or into a LoadError with a code and a
 * message. Loader drives the work: it checks the package size, then builds the model while a
 * second task computes the digest of the same bytes. The build goes from the workbook part and its
 * relationships to styles, shared strings, worksheets and pivot sources, each step using what
 * earlier ones stored. Small XML handlers collect the data while parts are streamed. The loaded
 * counts are recorded last, as the editor later tells loaded entries from added ones by them.
 */
#include "spreadsheet_engine/workbook_loader.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <unordered_map>

#include <pugixml.hpp>

#include "core/core_messages.h"
#include "grid/a1_reference.h"
#include "ooxml/ooxml_messages.h"
#include "ooxml/workbook_package.h"
#include "ooxml/style_pool.h"
#include "ooxml/theme_colors.h"
#include "ooxml/xml_reading.h"
#include "spreadsheet_engine/default_styles.h"
#include "spreadsheet_engine/formula_references.h"
#include "spreadsheet_engine/package_digest.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"
#include "spreadsheet_engine/worksheet_io.h"
#include "spreadsheet_engine/xml_text.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_engine {
namespace {

using ooxml::ElementPath;
using ooxml::XmlAttributes;

// Worksheets from this size on are parsed in pieces when a pool is at hand.
constexpr std::uint64_t kSplitBytes = 4 << 20;

LoadError error(std::string code, std::string message) {
  return LoadError{std::move(code), std::move(message)};
}

// The length is tested first because the subtraction would wrap for a shorter text and make substr
// throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct Relationship {
  std::string type;
  std::string target;
};

// Collects relationships by id. One that lacks an id, type or target is dropped, and a repeated id
// keeps the last entry. Being a map, it is walked in the text order of the ids, not in document
// order.
class RelationshipsHandler final : public ooxml::XmlHandler {
 public:
  std::map<std::string, Relationship> relationships;
  void on_start(const ElementPath& path, XmlAttributes attributes) override {
    if (!path.ends_with({"Relationships", "Relationship"})) return;
    auto id = ooxml::read_attribute(attributes, "Id");
    auto type = ooxml::read_attribute(attributes, "Type");
    auto target = ooxml::read_attribute(attributes, "Target");
    if (id && type && target) relationships[*id] = Relationship{*type, *target};
  }
};

// One entry of the workbook's sheet list, kept in document order. relationship is the id to look
// up in RelationshipsHandler's map, which gives the part's type and path.
struct SheetEntry {
  std::string name;
  std::string sheet_id;
  std::string state;
  std::string relationship;
};

// Gathers the sheet list, the date system and the defined names in one pass over the workbook
// part. Missing attributes become empty strings or defaults here; build judges later whether a
// sheet entry can be used.
class WorkbookPartHandler final : public ooxml::XmlHandler {
 public:
  std::vector<SheetEntry> sheets;
  std::vector<DefinedName> names;
  bool date1904 = false;

  void on_start(const ElementPath& path, XmlAttributes attributes) override {
    if (path.ends_with({"sheets", "sheet"})) {
      SheetEntry entry;
      entry.name = ooxml::read_attribute(attributes, "name").value_or("");
      entry.sheet_id = ooxml::read_attribute(attributes, "sheetId").value_or("");
      entry.state = ooxml::read_attribute(attributes, "state").value_or("visible");
      entry.relationship = ooxml::read_attribute(attributes, "id").value_or("");
      sheets.push_back(std::move(entry));
    } else if (path.ends_with({"workbook", "workbookPr"})) {
      date1904 = ooxml::read_bool_attribute(attributes, "date1904").value_or(false);
    } else if (path.ends_with({"definedNames", "definedName"})) {
      DefinedName name;
      name.name = ooxml::read_attribute(attributes, "name").value_or("");
      name.local_sheet = ooxml::read_u32_attribute(attributes, "localSheetId");
      name.hidden = ooxml::read_bool_attribute(attributes, "hidden").value_or(false);
      // The name is stored before its formula arrives, because on_text appends to names.back().
      // in_name_ must therefore be set only after this push.
      names.push_back(std::move(name));
      in_name_ = true;
    }
  }
  void on_end(const ElementPath& path) override {
    if (path.current() == "definedName") in_name_ = false;
  }
  bool wants_text() const override { return true; }
  void on_text(const ElementPath&, std::string_view text) override {
    // Appended, not assigned, so that a formula delivered in several pieces adds up.
    if (in_name_) names.back().text.append(text);
  }

 private:
  bool in_name_ = false;
};

// Plain texts of the shared strings: the runs of each item, phonetic
// guides left out.
class SharedStringsHandler final : public ooxml::XmlHandler {
 public:
  // Fills the caller's vector in place, which must outlive the handler. limit is the highest
  // number of items, not of bytes.
  explicit SharedStringsHandler(std::vector<std::string>& out, std::uint64_t limit)
      : out_(out), limit_(limit) {}

  void on_start(const ElementPath& path, XmlAttributes) override {
    const auto name = path.current();
    // Early packages spell the item "sstItem".
    if ((name == "si" || name == "sstItem") && path.depth() == 2) {
      // Tested before the item is added: with a limit of 3, the fourth item sets the stop reason
      // and the list stays at 3.
      if (out_.size() == limit_) {
        stop_ = user_message_with(SpreadsheetEngineMessageKey::shared_strings_over_limit, {std::to_string(limit_)});
        return;
      }
      out_.emplace_back();
      in_item_ = true;
    } else if (name == "rPh" && in_item_) {
      // Counts open phonetic elements; on_text takes text only while the count is zero, so the
      // reading aids do not end up in the cell text.
      ++phonetic_;
    }
  }
  void on_end(const ElementPath& path) override {
    const auto name = path.current();
    if ((name == "si" || name == "sstItem") && path.depth() == 2) {
      in_item_ = false;
      // Decoded once over the joined text, so that a sequence cut between two pieces is seen
      // whole. The list can be empty here when the limit is 0 and the first item was refused.
      if (!out_.empty()) out_.back() = decode_cell_text(out_.back());
    }
    if (name == "rPh" && in_item_) --phonetic_;
  }
  bool wants_text() const override { return true; }
  void on_text(const ElementPath& path, std::string_view text) override {
    if (in_item_ && phonetic_ == 0 && path.current() == "t") out_.back().append(text);
  }
  // A non-empty reason is the stop signal. read_shared_strings asks for it again after a failed
  // feed to tell a reached limit from broken XML.
  bool should_stop() const override { return !stop_.empty(); }
  std::string stop_reason() const override { return stop_; }

 private:
  std::vector<std::string>& out_;
  std::uint64_t limit_;
  bool in_item_ = false;
  int phonetic_ = 0;
  std::string stop_;
};

// Holds the limits, the cancel flag and the poster for one load. It keeps references and a
// pointer, so it must not outlive the arguments of load_workbook.
class Loader {
 public:
  Loader(const LoadLimits& limits, const std::atomic<bool>* cancelled, const WorkPoster& poster)
      : limits_(limits), cancelled_(cancelled), poster_(poster) {}

  // The size limit is checked before the bytes are opened or hashed. They are moved into the
  // workbook first, because both tasks read them from there.
  Result<Workbook, LoadError> load(std::string package) {
    if (package.size() > limits_.package_bytes) {
      return make_err(error("package_too_large", user_message_with(SpreadsheetEngineMessageKey::package_over_byte_limit,
                                                                   {std::to_string(limits_.package_bytes)})));
    }
    Workbook workbook;
    workbook.package = std::move(package);
    // The fingerprint is taken beside the parse, which only reads the
    // package and never touches the digest's member.
    std::optional<Status<LoadError>> built;
    // The two tasks write to different places, built and package_sha256, so they need no lock. A
    // new step that writes to the workbook belongs in build, and must leave package and
    // package_sha256 alone.
    const std::function<void(std::size_t)> task = [&](std::size_t i) {
      if (i == 0) built = build(workbook);
      else workbook.package_sha256 = package_sha256_hex(workbook.package);
    };
    run_in_parallel(2, task, poster_);
    // Reading built relies on run_in_parallel having finished index 0 before it returns.
    if (!*built) return make_err(std::move(*built).error());
    return workbook;
  }

 private:
  // Fills the workbook step by step and stops at the first refusal. It may leave the workbook half
  // filled then; load drops it in that case.
  Status<LoadError> build(Workbook& workbook) {
    auto archive = ZipReader::open(workbook.package);
    if (!archive) {
      return make_err(error("package_unreadable", user_message(OoxmlMessageKey::not_valid_xlsx_package_prefix) + ooxml::zip_damage_reason(archive.error())));
    }
    // Refused on the directory's word, before a part is inflated: a bomb
    // under the part limit would otherwise be read whole.
    if (auto bomb = ooxml::package_inflation_refusal(*archive)) return make_err(error("package_too_large", std::move(*bomb)));
    const ooxml::PackageEntryIndex entries(*archive);
    // Parts are looked up by name, so a name that occurs twice would leave open which bytes are
    // meant.
    if (const auto repeated = entries.repeated_name()) {
      return make_err(error("package_unreadable",
                            user_message_with(OoxmlMessageKey::duplicate_package_entry, {ooxml::shortened_part_name(*repeated)})));
    }

    auto workbook_part = required_part(entries, "xl/workbook.xml");
    if (!workbook_part) return make_err(std::move(workbook_part).error());
    WorkbookPartHandler book;
    if (auto parsed = parse_tree(*workbook_part, "xl/workbook.xml", book); !parsed) {
      return make_err(std::move(parsed).error());
    }
    // Counts the entries as listed, chart sheets included, because their types are known only once
    // the relationships have been read.
    if (book.sheets.size() > limits_.sheets) {
      return make_err(error("limit_exceeded",
                            user_message_with(OoxmlMessageKey::package_over_sheet_limit, {std::to_string(limits_.sheets)})));
    }
    workbook.date1904 = book.date1904;
    workbook.defined_names = std::move(book.names);

    RelationshipsHandler relationships;
    auto rels_part = optional_part(entries, "xl/_rels/workbook.xml.rels");
    if (!rels_part) return make_err(std::move(rels_part).error());
    // A missing relationships part is no error by itself. The map stays empty, and the first
    // listed sheet is then refused for having no relationship.
    if (*rels_part) {
      if (auto parsed = parse_tree(**rels_part, "xl/_rels/workbook.xml.rels", relationships); !parsed) {
        return make_err(std::move(parsed).error());
      }
    }
    std::optional<std::string> shared_path, theme_path;
    // Only the end of the type is compared, so differing namespace prefixes are accepted. Of
    // several matches the last styles part wins, but the first theme and the first shared strings.
    // First and last follow the ids as text, where rId10 comes before rId2.
    for (const auto& [id, relationship] : relationships.relationships) {
      const auto target = ooxml::resolve_relationship_target(relationship.target);
      if (ends_with(relationship.type, "/styles")) workbook.styles_part = target;
      if (!theme_path && ends_with(relationship.type, "/theme")) theme_path = target;
      if (!shared_path && ends_with(relationship.type, "/sharedStrings")) shared_path = target;
    }
    if (auto read = read_styles(entries, workbook, theme_path); !read) return make_err(std::move(read).error());
    if (shared_path) {
      if (auto read = read_shared_strings(entries, *shared_path, workbook); !read) {
        return make_err(std::move(read).error());
      }
    }
    // The sheets in order, up to the first one the package names wrongly,
    // whose refusal comes after what reading the sheets before it gives.
    std::vector<Sheet> sheets;
    std::optional<LoadError> misnamed;
    for (const auto& entry : book.sheets) {
      const auto relationship = relationships.relationships.find(entry.relationship);
      if (relationship == relationships.relationships.end()) {
        misnamed = error("part_malformed",
                         entry.relationship.empty()
                             ? user_message_with(OoxmlMessageKey::sheet_relationship_id_empty,
                                                 {ooxml::shortened_part_name(entry.name)})
                             : user_message_with(OoxmlMessageKey::sheet_relationship_missing,
                                                 {ooxml::shortened_part_name(entry.name),
                                                  ooxml::shortened_part_name(entry.relationship)}));
        break;
      }
      if (!ends_with(relationship->second.type, "/worksheet")) continue;  // chart sheets and the like stay as parts
      Sheet sheet;
      sheet.id = entry.sheet_id;
      sheet.name = entry.name;
      sheet.state = entry.state;
      sheet.relationship = entry.relationship;
      sheet.part_path = ooxml::resolve_relationship_target(relationship->second.target);
      // Two entries with one part path would give two models of the same XML, and equal ids could
      // not be told apart, so either repeat is refused. Chart sheets were skipped above and are
      // not compared.
      if (std::any_of(sheets.begin(), sheets.end(), [&](const Sheet& earlier) {
            return earlier.id == sheet.id || earlier.part_path == sheet.part_path;
          })) {
        misnamed = error("part_malformed", user_message_with(SpreadsheetEngineMessageKey::sheet_repeats_earlier_sheet, {ooxml::shortened_part_name(entry.name)}));
        break;
      }
      sheets.push_back(std::move(sheet));
    }
    if (auto read = read_sheets(entries, sheets); !read) return make_err(std::move(read).error());
    for (Sheet& sheet : sheets) {
      // The count and the LoadedSheet copy must be taken before the sheet is moved away in the
      // last line of the loop.
      workbook.cell_count += sheet.cells.size();
      workbook.loaded_sheets.push_back(LoadedSheet{sheet.id, sheet.name, sheet.state, sheet.part_path});
      workbook.sheets.push_back(std::move(sheet));
    }
    if (misnamed) return make_err(std::move(*misnamed));
    // Needs workbook.sheets to be filled, as pivot sources are matched to sheets by name.
    if (auto pivots = read_pivot_sources(entries, workbook); !pivots) return make_err(std::move(pivots).error());
    // Snapshots of the state as loaded. The style counts must come after read_styles, which may
    // replace the whole pool with a completed one. BatchEditor::intern counts from them: with 12
    // loaded fonts, the first added font gets index 12 and its base goes to font_bases[0].
    workbook.loaded_defined_names = workbook.defined_names;
    workbook.loaded_shared_strings = workbook.shared_strings.size();
    workbook.appended_styles.loaded_fonts = workbook.styles.fonts.size();
    workbook.appended_styles.loaded_fills = workbook.styles.fills.size();
    workbook.appended_styles.loaded_borders = workbook.styles.borders.size();
    workbook.appended_styles.loaded_cell_xfs = workbook.styles.cell_xfs.size();
    return Unit{};
  }

  // A null flag means that the load cannot be cancelled.
  bool is_cancelled() const { return cancelled_ != nullptr && cancelled_->load(); }

  // Has three outcomes: an error when the entry cannot be read within small_part_bytes, nullopt
  // when the package has no such part, and otherwise its bytes. Callers must test both the result
  // and the optional inside it.
  Result<std::optional<std::string>, LoadError> optional_part(const ooxml::PackageEntryIndex& entries,
                                                              std::string_view name) {
    auto read = ooxml::read_package_entry(entries, name, limits_.small_part_bytes);
    if (!read) return make_err(error("part_malformed", std::move(read).error()));
    return std::move(read).value();
  }

  // Turns an absent part into package_unreadable, while a part that is there but cannot be read
  // keeps optional_part's part_malformed.
  Result<std::string, LoadError> required_part(const ooxml::PackageEntryIndex& entries,
                                               std::string_view name) {
    auto read = optional_part(entries, name);
    if (!read) return make_err(std::move(read).error());
    if (!*read) {
      return make_err(error("package_unreadable", user_message_with(OoxmlMessageKey::missing_part, {ooxml::shortened_part_name(name)})));
    }
    return std::move(**read);
  }

  template <typename Handler>
  Status<LoadError> parse_tree(std::string_view bytes, std::string_view label, Handler& handler) {
    // The streaming reader, as it is the one that reports character data
    // (defined names keep their formulas there).
    auto end = ooxml::read_xml_stream(bytes, handler);
    // Input that ends with elements still open was cut short and is refused like a syntax error,
    // although the handler may already hold entries from it.
    if (!end || *end == ooxml::XmlEnd::OpenElements) {
      return make_err(error("part_malformed", user_message_with(SpreadsheetEngineMessageKey::part_parse_failed, {ooxml::shortened_part_name(label)})));
    }
    return Unit{};
  }

  // Fills the style pool and the theme colours. Absent parts are tolerated, but a part that is
  // present and cannot be parsed is refused.
  Status<LoadError> read_styles(const ooxml::PackageEntryIndex& entries, Workbook& workbook,
                                const std::optional<std::string>& theme_path) {
    auto styles = optional_part(entries, workbook.styles_part);
    if (!styles) return make_err(std::move(styles).error());
    if (*styles) {
      auto pool = ooxml::read_style_pool(**styles);
      if (!pool) return make_err(error("part_malformed", std::move(pool).error()));
      workbook.styles = std::move(pool).value();
    }
    // A package without styles, or with a list the cell formats need left
    // empty, is modelled and written with the defaults filled in.
    if (!*styles || styles_incomplete(workbook.styles)) {
      auto completed = completed_styles_part(*styles ? std::optional<std::string_view>(**styles) : std::nullopt);
      if (completed) {
        if (auto pool = ooxml::read_style_pool(*completed)) {
          workbook.styles = std::move(pool).value();
          // Stored only after the pool has been read from these very bytes, so the indexes in the
          // model and in the completed part agree. If completing or rereading fails, the styles
          // stay as they were read and no error is raised.
          workbook.completed_styles = std::move(completed);
        }
      }
    }
    if (theme_path) {
      auto theme = optional_part(entries, *theme_path);
      if (!theme) return make_err(std::move(theme).error());
      if (*theme) {
        auto colors = ooxml::read_theme_colors(**theme);
        if (!colors) return make_err(error("part_malformed", std::move(colors).error()));
        workbook.theme_colors = std::move(colors).value();
      }
    }
    return Unit{};
  }

  // Streams the part in 64 KiB chunks, so its XML is not held in memory as a whole. A path that
  // names no entry leaves the list empty without an error.
  Status<LoadError> read_shared_strings(const ooxml::PackageEntryIndex& entries,
                                        const std::string& path, Workbook& workbook) {
    const auto index = entries.find(path);
    if (!index) return Unit{};
    auto entry = entries.archive().open_entry(*index);
    if (!entry) return make_err(error("part_malformed", user_message_with(SpreadsheetEngineMessageKey::cannot_read_part, {ooxml::shortened_part_name(path)})));
    SharedStringsHandler handler(workbook.shared_strings, limits_.shared_strings);
    ooxml::StreamingXmlReader reader(handler);
    // Lives across the loop, because a character may be cut in two at the border between chunks.
    ForbiddenCharacterRepair repair;
    constexpr std::size_t kChunk = 1 << 16;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
    for (;;) {
      if (is_cancelled()) return make_err(error("cancelled", user_message(CoreMessageKey::cancelled)));
      auto got = entry->read(std::span<char>(buffer.get(), kChunk));
      if (!got) return make_err(error("part_malformed", user_message_with(SpreadsheetEngineMessageKey::cannot_unpack_part, {ooxml::shortened_part_name(path)})));
      // Measured on the bytes unpacked so far, not on the size the directory declares, and checked
      // before the chunk reaches the parser.
      if (entry->produced() > limits_.part_bytes) {
        return make_err(error("limit_exceeded", user_message_with(OoxmlMessageKey::part_over_byte_limit,
                                                                  {ooxml::shortened_part_name(path), std::to_string(limits_.part_bytes)})));
      }
      // A read of 0 bytes marks the end. What the repair still holds back is flushed by finish and
      // must be fed before the loop is left.
      const std::string_view piece = *got == 0 ? repair.finish() : repair.feed(std::string_view(buffer.get(), *got));
      if (auto fed = reader.feed(piece); !fed) {
        // A stop requested by the handler also surfaces as a failed feed, so the handler is asked
        // which of the two it was.
        const bool limit = handler.should_stop();
        return make_err(error(limit ? "limit_exceeded" : "part_malformed",
                              limit ? handler.stop_reason()
                                    : user_message_with(OoxmlMessageKey::part_parse_failed_because, {ooxml::shortened_part_name(path), ooxml::xml_error_for_user(fed.error())})));
      }
      if (*got == 0) break;
    }
    workbook.shared_strings_repaired = repair.repaired();
    auto end = reader.finish();
    if (!end || *end == ooxml::XmlEnd::OpenElements) {
      return make_err(error("part_malformed", user_message_with(SpreadsheetEngineMessageKey::part_parse_failed, {ooxml::shortened_part_name(path)})));
    }
    return Unit{};
  }

  // Reads `sheets` (named, with their part paths) as one after another
  // would, each taking its cells from what the workbook may still hold, and
  // answers the first refusal in sheet order. With a pool, the sheets too
  // small to be split are read side by side first, each as if it were
  // alone; one whose read was refused, or that holds more cells than were
  // left for it by the sheets before it, is read again in its turn with
  // the cells truly left, so every answer is that of the reads in order.
  // Large sheets are read in their turn, spread over the pool themselves.
  Status<LoadError> read_sheets(const ooxml::PackageEntryIndex& entries, std::vector<Sheet>& sheets) {
    // Outcome of one early read. recorded is the number of cells it took from the workbook
    // allowance, to be charged later in sheet order.
    struct Early {
      bool read = false;
      Status<LoadError> status = Unit{};
      std::uint64_t recorded = 0;
    };
    std::vector<Early> early(sheets.size());
    std::vector<std::size_t> small;
    // Without a poster this loop ends at once, so each sheet is read in its turn below. A sheet
    // whose part is missing is not listed as small either, and its refusal comes in order.
    for (std::size_t i = 0; poster_ && i < sheets.size(); ++i) {
      const auto index = entries.find(sheets[i].part_path);
      if (index && entries.archive().entry(*index).uncompressed_size < kSplitBytes) small.push_back(i);
    }
    if (small.size() >= 2) {
      const std::function<void(std::size_t)> task = [&](std::size_t k) {
        const std::size_t i = small[k];
        // Each task gets a full allowance of its own and touches only sheets[i] and early[i]. Both
        // vectors already have their final size, so the tasks share nothing they write.
        CellAllowance alone{limits_.sheet_cells, limits_.workbook_cells};
        early[i].read = true;
        early[i].status = read_sheet_and_tables(entries, sheets[i], alone);
        early[i].recorded = limits_.workbook_cells - alone.workbook_cells_left;
      };
      run_in_parallel(small.size(), task, poster_);
    }
    CellAllowance allowance{limits_.sheet_cells, limits_.workbook_cells};
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      // Accepts an early read only if it fits what is left. With a workbook limit of 100 and early
      // reads of 60, 30 and 20 cells, the first two leave 10, so the third is read again with an
      // allowance of 10 and meets the limit as it would in a plain sequential read.
      if (early[i].read && early[i].status && early[i].recorded <= allowance.workbook_cells_left) {
        allowance.workbook_cells_left -= early[i].recorded;
        continue;
      }
      // Whatever the early read put into the sheet must go first, or the second read would add to
      // it.
      if (early[i].read) sheets[i] = unread(sheets[i]);
      if (auto read = read_sheet_and_tables(entries, sheets[i], allowance); !read) return read;
    }
    return Unit{};
  }

  // Copies just the fields that build sets before the sheets are read. A field newly set there
  // must be copied here too, or a second read would lose it.
  static Sheet unread(const Sheet& sheet) {
    Sheet fresh;
    fresh.id = sheet.id;
    fresh.name = sheet.name;
    fresh.state = sheet.state;
    fresh.relationship = sheet.relationship;
    fresh.part_path = sheet.part_path;
    return fresh;
  }

  // The worksheet comes first, because read_table_areas looks for tableParts among the elements it
  // recorded.
  Status<LoadError> read_sheet_and_tables(const ooxml::PackageEntryIndex& entries, Sheet& sheet,
                                          CellAllowance& allowance) {
    if (auto read = read_sheet(entries, sheet, allowance); !read) return read;
    return read_table_areas(entries, sheet);
  }

  Status<LoadError> read_sheet(const ooxml::PackageEntryIndex& entries, Sheet& sheet,
                               CellAllowance& allowance) {
    if (is_cancelled()) return make_err(error("cancelled", user_message(CoreMessageKey::cancelled)));
    const auto index = entries.find(sheet.part_path);
    if (!index) {
      return make_err(error("part_malformed", user_message_with(OoxmlMessageKey::missing_sheet_part, {ooxml::shortened_part_name(sheet.part_path)})));
    }
    const std::uint64_t declared = entries.archive().entry(*index).uncompressed_size;
    // A part declared larger than part_bytes is not split but left to the streaming read, which is
    // given the same limit. When read_split gives nullopt, the entry is opened afresh below.
    if (poster_ && declared >= kSplitBytes && declared <= limits_.part_bytes) {
      if (auto split = read_split(entries, sheet, allowance)) return std::move(*split);
    }
    auto entry = entries.archive().open_entry(*index);
    if (!entry) {
      return make_err(error("part_malformed", user_message_with(SpreadsheetEngineMessageKey::cannot_read_part, {ooxml::shortened_part_name(sheet.part_path)})));
    }
    auto read = read_worksheet(std::move(entry).value(), declared, limits_.part_bytes, sheet,
                               allowance, cancelled_);
    if (read) return Unit{};
    const ReadFailure& failure = read.error();
    // Cancellation and limit messages are passed on as they are; other failures are wrapped with
    // the part's name.
    switch (failure.kind) {
      case ReadFailure::Kind::Cancelled: return make_err(error("cancelled", failure.message));
      case ReadFailure::Kind::Limit: return make_err(error("limit_exceeded", failure.message));
      default:
        return make_err(error("part_malformed", user_message_with(OoxmlMessageKey::part_parse_failed_because,
                                                                  {ooxml::shortened_part_name(sheet.part_path), failure.message})));
    }
  }

  // A large worksheet read whole and parsed in pieces side by side; nullopt
  // where it cannot be (the streaming read then gives its usual answer).
  std::optional<Status<LoadError>> read_split(const ooxml::PackageEntryIndex& entries, Sheet& sheet,
                                              CellAllowance& allowance) {
    auto part = ooxml::read_package_entry(entries, sheet.part_path, limits_.part_bytes);
    if (!part || !*part) return std::nullopt;
    // Pieces of half a megabyte and more: a piece's parser costs a little
    // set-up, and its rows are copied once more (side by side) when the
    // pieces are joined; a sheet just over the split size still spreads
    // over the pool.
    const std::size_t pieces = std::clamp<std::size_t>((*part)->size() / (kSplitBytes / 8), 1, 16);
    auto read = read_worksheet_split(std::move(**part), sheet, allowance, poster_, pieces, cancelled_);
    if (!read) return std::nullopt;
    // Relies on read_worksheet_split returning an error for cancellation alone; other obstacles
    // have to come back as nullopt, or they would be reported under the wrong code.
    if (!*read) return make_err(error("cancelled", read->error().message));
    return Status<LoadError>(Unit{});
  }

  // The areas of the sheet's tables, from the parts its relationships name
  // for the table parts it lists. A table part that is missing or unreadable
  // names no area.
  Status<LoadError> read_table_areas(const ooxml::PackageEntryIndex& entries, Sheet& sheet) {
    // Saves looking up and parsing the relationships of sheets that list no tables.
    if (std::none_of(sheet.elements.begin(), sheet.elements.end(),
                     [](const SheetElement& e) { return e.name == "tableParts"; })) {
      return Unit{};
    }
    const auto slash = sheet.part_path.rfind('/');
    const std::string folder = sheet.part_path.substr(0, slash + 1);
    // For xl/worksheets/sheet1.xml this gives xl/worksheets/_rels/sheet1.xml.rels. Without a
    // slash, npos + 1 wraps to 0, so the folder is empty and the whole path is the file name.
    const std::string rels_path = folder + "_rels/" + sheet.part_path.substr(slash + 1) + ".rels";
    auto rels_part = optional_part(entries, rels_path);
    if (!rels_part) return make_err(std::move(rels_part).error());
    if (!*rels_part) return Unit{};
    RelationshipsHandler relationships;
    if (auto parsed = parse_tree(**rels_part, rels_path, relationships); !parsed) return parsed;
    for (const auto& [id, relationship] : relationships.relationships) {
      if (!ends_with(relationship.type, "/table")) continue;
      std::string target = relationship.target;
      // A leading slash means a path from the package root, where entry names carry no slash.
      // Other targets are relative to the worksheet's folder.
      if (!target.empty() && target.front() == '/') {
        target.erase(0, 1);
      } else {
        std::string base = folder;
        // Each "../" takes one folder off the base. For ../tables/table1.xml, xl/worksheets/ loses
        // its last slash and then the text after the one before it, which leaves xl/ and gives
        // xl/tables/table1.xml.
        while (target.starts_with("../")) {
          target.erase(0, 3);
          base.pop_back();
          base.erase(base.rfind('/') + 1);
        }
        target = base + target;
      }
      auto table = optional_part(entries, target);
      // An entry that is there but cannot be read ends the load; an absent part, XML that does not
      // parse and a ref that is no range are passed over.
      if (!table) return make_err(std::move(table).error());
      if (!*table) continue;
      pugi::xml_document document;
      if (!document.load_buffer((*table)->data(), (*table)->size())) continue;
      const pugi::xml_node root = document.document_element();
      if (auto area = grid::parse_a1_range(root.attribute("ref").value())) {
        // The two lists grow together, so the same index in tables and table_layouts means the
        // same table.
        sheet.tables.push_back(MergedRange{area->start_row, area->start_column, area->end_row, area->end_column});
        sheet.table_layouts.push_back(table_layout(root));
      }
    }
    return Unit{};
  }

  // Reads names, header and totals rows and columns from the table's root element. pugixml gives
  // an empty string for a missing attribute, which the fallback from displayName to name builds
  // on.
  static TableLayout table_layout(pugi::xml_node table) {
    TableLayout layout;
    layout.name = table.attribute("displayName").value();
    if (layout.name.empty()) layout.name = table.attribute("name").value();
    // An absent headerRowCount counts as one header row and an absent totalsRowCount as none.
    // Higher counts are reduced to 1, so both fields hold 0 or 1.
    layout.header_rows = table.attribute("headerRowCount").as_uint(1) == 0 ? 0 : 1;
    layout.totals_rows = table.attribute("totalsRowCount").as_uint(0) == 0 ? 0 : 1;
    for (pugi::xml_node list : table.children()) {
      if (local_name(list.name()) != "tableColumns") continue;
      for (pugi::xml_node column : list.children()) {
        // A column without a name is added as an empty string, so that positions in the list still
        // match the table's columns.
        if (local_name(column.name()) == "tableColumn") layout.columns.emplace_back(column.attribute("name").value());
      }
    }
    return layout;
  }

  // Marks on each sheet the ranges that pivot caches draw from. The definitions are found by their
  // entry names, not through relationships.
  Status<LoadError> read_pivot_sources(const ooxml::PackageEntryIndex& entries, Workbook& workbook) {
    const ZipReader& archive = entries.archive();
    for (std::size_t i = 0; i < archive.entry_count(); ++i) {
      const std::string& name = archive.entry(i).name;
      if (!name.starts_with("xl/pivotCache/pivotCacheDefinition") || !ends_with(name, ".xml")) continue;
      auto part = optional_part(entries, name);
      if (!part) return make_err(std::move(part).error());
      if (!*part) continue;
      pugi::xml_document document;
      if (!document.load_buffer((*part)->data(), (*part)->size())) continue;
      for (pugi::xml_node source : document.document_element().children()) {
        if (local_name(source.name()) != "cacheSource") continue;
        for (pugi::xml_node worksheet : source.children()) {
          if (local_name(worksheet.name()) != "worksheetSource") continue;
          const auto area = grid::parse_a1_range(worksheet.attribute("ref").value());
          const std::string_view sheet_name = worksheet.attribute("sheet").value();
          // Sources without a sheet name or a plain range, for example those that refer to a table
          // by name, are passed over and mark nothing.
          if (!area || sheet_name.empty()) continue;
          for (Sheet& sheet : workbook.sheets) {
            if (!same_sheet_name(sheet.name, sheet_name)) continue;
            sheet.pivot_sources.push_back(
                MergedRange{area->start_row, area->start_column, area->end_row, area->end_column});
          }
        }
      }
    }
    return Unit{};
  }

  // pugixml keeps namespace prefixes in names, so x:tableColumn has to be cut to tableColumn
  // before it is compared. A name without a colon comes back whole.
  static std::string_view local_name(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  }

  const LoadLimits& limits_;
  const std::atomic<bool>* cancelled_;
  const WorkPoster& poster_;
};

}  // namespace

// The Loader is a temporary that lives until load returns, so the references it holds stay valid.
// cancelled may be null, and an empty poster turns off both early reads and split parsing of
// worksheets.
Result<Workbook, LoadError> load_workbook(std::string package, const LoadLimits& limits,
                                          const std::atomic<bool>* cancelled, const WorkPoster& poster) {
  return Loader(limits, cancelled, poster).load(std::move(package));
}

}  // namespace ombrix::spreadsheet_engine
