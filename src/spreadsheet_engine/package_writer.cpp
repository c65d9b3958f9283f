#include "spreadsheet_engine/package_writer.h"

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <unordered_map>

#include <sstream>

#include <pugixml.hpp>
#include <zlib.h>

#include "core/blake3.h"
#include "core/core_messages.h"
#include "ooxml/ooxml_messages.h"
#include "ooxml/workbook_package.h"
#include "spreadsheet_engine/carried_parts.h"
#include "spreadsheet_engine/deflate_pieces.h"
#include "spreadsheet_engine/edit_log.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"
#include "spreadsheet_engine/worksheet_io.h"
#include "spreadsheet_engine/xml_text.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_engine {
namespace {

constexpr std::size_t kLocalHeaderSize = 30;

PackageError error(std::string code, std::string message) {
  return PackageError{std::move(code), std::move(message)};
}

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

ZipEntrySettings settings_of(const ZipEntryInfo& info) {
  ZipEntrySettings settings;
  settings.method = info.method;
  settings.dos_time = info.dos_time;
  settings.dos_date = info.dos_date;
  settings.external_attributes = info.external_attributes;
  return settings;
}

// Appends entry `index` of `archive` as it is stored. The reader has
// checked the local header and that the data lies inside the archive when
// it opens the entry.
Status<PackageError> copy_stored_entry(const ZipReader& archive, std::string_view bytes,
                                       std::size_t index, ZipWriter& writer) {
  const ZipEntryInfo& info = archive.entry(index);
  if (info.encrypted()) return make_err(error("package_unreadable", user_message_with(SpreadsheetEngineMessageKey::entry_encrypted, {info.name})));
  if (!archive.open_entry(index)) {
    return make_err(error("package_unreadable", user_message_with(SpreadsheetEngineMessageKey::cannot_read_part, {info.name})));
  }
  const std::size_t header = static_cast<std::size_t>(info.local_header_offset);
  const std::size_t data = header + kLocalHeaderSize + read_u16(bytes, header + 26) +
                           read_u16(bytes, header + 28);
  // Copied straight from the source into the archive: a carried part of
  // many megabytes is never held a third time.
  const ZipCompressedView stored{info.method, info.crc32, info.uncompressed_size,
                                 bytes.substr(data, static_cast<std::size_t>(info.compressed_size))};
  if (!writer.add_compressed_entry(info.name, stored, settings_of(info))) {
    return make_err(error("write_failed", user_message_with(SpreadsheetEngineMessageKey::cannot_write_part, {info.name})));
  }
  return Unit{};
}

Status<PackageError> add_new_entry(ZipWriter& writer, std::string_view name, std::string_view content,
                                   ZipEntrySettings settings) {
  settings.method = kZipMethodDeflate;
  if (!writer.add_entry(name, content, settings)) {
    return make_err(error("write_failed", user_message_with(SpreadsheetEngineMessageKey::cannot_write_part, {std::string(name)})));
  }
  return Unit{};
}

PackageError malformed_part(std::string_view name, std::string_view reason) {
  return error("write_failed", user_message_with(SpreadsheetEngineMessageKey::part_not_valid_xml, {name, reason}));
}

// The small parts printed from edited trees (relationships, content types,
// the workbook and styles parts, carried parts) are parsed before the
// package leaves: the tree printer does not keep characters XML forbids
// out of the names and texts it is given, and a package that readers
// refuse must never become a stored version. They are a few kilobytes; the
// worksheets, which the engine's own writer escapes, are not parsed again.
Status<PackageError> check_part(std::string_view name, std::string_view bytes) {
  WellFormedCheck check;
  check.feed(bytes);
  if (auto malformed = check.finish(); !malformed.empty()) return make_err(malformed_part(name, malformed));
  return Unit{};
}

// Blocks of this size get pages of their own, which stay out of memory
// until they are written; room asked for beyond what is used costs nothing,
// while a text that outgrows its room is copied whole.
std::size_t room_for(std::uint64_t expected) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(expected + expected / 2 + (64 << 10), std::uint64_t{1} << 30));
}

template <typename T>
void append_pod(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void append_text(std::string& out, std::string_view text) {
  append_pod(out, static_cast<std::uint64_t>(text.size()));
  out.append(text);
}

// Everything the writer reads to write rows `first` to `end`, by value
// rather than by the indices the model happens to use (an undo puts back
// pools whose indices later edits reuse for other texts), digested.
WorksheetRunCache::Key run_key(const Sheet& sheet, std::size_t first, std::size_t end,
                               const WorksheetWriteOptions& options) {
  std::string input;
  append_text(input, sheet.prefix);
  append_pod(input, options.drop_formula_results);
  const auto markup = [&](std::uint32_t index) { append_text(input, markup_of(sheet, index)); };
  for (std::size_t r = first; r < end; ++r) {
    const RowInfo& row = sheet.rows[r];
    append_pod(input, row.index);
    append_pod(input, row.style);
    append_pod(input, row.height);
    const std::uint8_t flags = static_cast<std::uint8_t>(row.custom_height | (row.hidden << 1) |
                                                         (row.custom_format << 2) | (row.collapsed << 3));
    append_pod(input, flags);
    append_pod(input, row.outline_level);
    markup(row.attributes);
    append_pod(input, row.cell_count);
    for (std::uint32_t i = 0; i < row.cell_count; ++i) {
      const Cell& cell = sheet.cells[row.first_cell + i];
      append_pod(input, cell.row);
      append_pod(input, cell.column);
      append_pod(input, cell.kind);
      append_pod(input, cell.flags);
      append_pod(input, cell.style);
      switch (cell.kind) {
        case CellKind::Blank: break;
        case CellKind::Number:
        case CellKind::Boolean: append_pod(input, cell.value.number); break;
        case CellKind::SharedString: append_pod(input, cell.value.index); break;
        case CellKind::Error:
        case CellKind::FormulaText:
        case CellKind::InlineString:
        case CellKind::Date: append_text(input, sheet.texts[cell.value.index]); break;
      }
      const bool has_extra = cell.extra != kNone;
      append_pod(input, has_extra);
      if (!has_extra) continue;
      const CellExtra& extra = sheet.extras[cell.extra];
      markup(extra.attributes);
      markup(extra.inline_markup);
      markup(extra.value_text);
      const bool has_formula = extra.formula != kNone;
      append_pod(input, has_formula);
      if (!has_formula) continue;
      const Formula& formula = sheet.formulas[extra.formula];
      append_text(input, formula.text);
      markup(formula.attributes);
      append_pod(input, formula.shared_index);
      append_pod(input, formula.type);
    }
  }
  return blake3(input);
}

// A worksheet written and deflated in runs of rows side by side on the
// pool's threads, straight into the archive: each run's text is deflated
// as a piece of the entry's one stream as soon as it is written, so the
// text of a million-cell sheet is never held whole, only the compressed
// pieces of one batch of runs. The runs depend on the model alone, so the
// bytes never depend on the threads. A run holds the rows of one block of
// row numbers, so an edit changes the runs of the blocks it touches and
// leaves every other run as it was: with a run cache, those runs' bytes
// are copied rather than written and compressed again. The writer escapes
// every text it takes from the model and builds the markup around it, so
// the part is well formed without being parsed again here.
class WorksheetDeflater {
 public:
  WorksheetDeflater(ZipWriter& writer, const Sheet& sheet, const WorksheetWriteOptions& options,
                    const WorkPoster& poster, WorksheetRunCache* cache)
      : writer_(writer), sheet_(sheet), options_(options), poster_(poster), cache_(cache) {}

  // False when compression failed.
  bool write() {
    const std::vector<std::size_t> starts = run_starts();
    WorksheetRunCache::Runs kept;
    std::vector<WorksheetRunCache::RunRows> layout;
    // Runs copied from the cache, which keeps their bytes for the next
    // export rather than a copy of them.
    std::vector<WorksheetRunCache::Key> reused;
    const WorksheetRunCache::KeyContext context = key_context();
    if (cache_ != nullptr) cache_->settle(sheet_.part_path);
    measure_runs(starts, context);
    // The head, the runs and the tail, in batches of pieces to write. A run
    // the cache knows unchanged is taken on this thread, a look-up rather
    // than work for the pool, so a batch gathers the pieces to write
    // between any number of such runs.
    const std::size_t pieces = starts.size() + 2;
    for (std::size_t first = 0; first < pieces && ok_;) {
      std::vector<Piece> out;
      std::vector<std::size_t> to_write;  // indices into `out`
      for (; first < pieces && to_write.size() < kBatchPieces; ++first) {
        Piece& piece = out.emplace_back();
        piece.index = first;
        if (!known_run(starts, context, piece)) to_write.push_back(out.size() - 1);
      }
      const std::function<void(std::size_t)> task = [&](std::size_t k) {
        write_piece(starts, pieces, context, out[to_write[k]]);
      };
      if (!to_write.empty()) run_in_parallel(to_write.size(), task, poster_);
      for (Piece& piece : out) {
        ok_ = ok_ && piece.ok;
        if (!ok_) break;
        crc_ = crc32_combine(crc_, piece.crc, static_cast<z_off_t>(piece.size));
        size_ += piece.size;
        cells_written_ += piece.cells;
        const std::string& deflated = piece.reused != nullptr ? piece.reused->deflated : piece.deflated;
        writer_.append_to_entry(deflated);
        pieces_.push_back(piece.shape);
        pieces_.back().deflated_bytes = deflated.size();
        if (piece.cached) {
          runs_digested_ += piece.digested ? 1 : 0;
          layout.push_back({piece.shape.first_row, piece.shape.last_row, piece.row_count, piece.key});
          if (piece.reused != nullptr) {
            reused.push_back(piece.key);
          } else {
            kept.insert_or_assign(piece.key, WorksheetRunCache::Run{std::move(piece.deflated),
                                                                    static_cast<std::uint32_t>(piece.crc), piece.size,
                                                                    run_areas_[piece.index - 1]});
          }
        }
      }
    }
    if (ok_ && cache_ != nullptr) {
      cache_->replace(sheet_.part_path, std::move(kept), reused, std::move(layout), context);
    }
    return ok_;
  }

  std::uint32_t crc32() const { return static_cast<std::uint32_t>(crc_); }
  std::uint64_t size() const { return size_; }
  std::uint64_t cells_written() const { return cells_written_; }
  std::uint64_t runs_digested() const { return runs_digested_; }
  std::uint64_t rows_measured() const { return rows_measured_; }
  std::vector<WorksheetPiece> take_pieces() { return std::move(pieces_); }

 private:
  // About a quarter of a megabyte of text per run of rows: an edit writes,
  // compresses and has proven the whole run it falls in, while each run
  // costs the file about a hundred bytes of compression it would share
  // with its neighbours in one stream (0.4% of a sheet of numbers and
  // short texts).
  static constexpr std::uint64_t kRunCells = 5'000;
  // Where a block of unusually wide rows is cut.
  static constexpr std::uint64_t kMaxRunCells = 4 * kRunCells;
  static constexpr std::size_t kBatchPieces = 16;

  struct Piece {
    std::size_t index = 0;  // 0 the head, then the runs, the last the tail
    std::string deflated;
    uLong crc = 0;
    std::size_t size = 0;
    std::uint64_t cells = 0;  // written as text
    WorksheetPiece shape{};
    WorksheetRunCache::Key key{};
    std::uint32_t row_count = 0;
    const WorksheetRunCache::Run* reused = nullptr;  // the cache's bytes of the run, in place of `deflated`
    bool cached = false;  // a run keyed for the cache
    bool digested = false;  // its key taken from its content, not carried
    bool ok = false;
  };

  // The rows (indices into Sheet::rows) of run `k`.
  std::pair<std::size_t, std::size_t> run_rows(const std::vector<std::size_t>& starts, std::size_t k) const {
    return {starts[k], k + 1 < starts.size() ? starts[k + 1] : sheet_.rows.size()};
  }

  // The used area of each run and of the sheet, before the head that
  // states it is written: a run the cache knows unchanged gives the area
  // kept with its bytes, and only the others' rows are read. The areas
  // of the runs hold every cell of the sheet unless some cell lies outside
  // every row entry; the head then finds the area from the cells, as a
  // write without runs does.
  void measure_runs(const std::vector<std::size_t>& starts, const WorksheetRunCache::KeyContext& context) {
    run_areas_.assign(starts.size(), UsedArea{});
    UsedArea all;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const auto [first, end] = run_rows(starts, k);
      const WorksheetRunCache::Run* run = nullptr;
      if (cache_ != nullptr) {
        const auto key = cache_->unchanged_key(sheet_.part_path, context, sheet_.rows[first].index,
                                               sheet_.rows[end - 1].index, static_cast<std::uint32_t>(end - first));
        if (key) run = cache_->find(sheet_.part_path, *key);
      }
      if (run != nullptr) {
        run_areas_[k] = run->area;
      } else {
        run_areas_[k] = used_area(sheet_, first, end);
        rows_measured_ += end - first;
      }
      all.add(run_areas_[k]);
    }
    if (all.cells == sheet_.cells.size()) area_ = all;
  }

  // Piece `piece.index` as its run's bytes in the cache, when the cache
  // knows the run unchanged since the export that wrote them.
  bool known_run(const std::vector<std::size_t>& starts, const WorksheetRunCache::KeyContext& context,
                 Piece& piece) const {
    const std::size_t i = piece.index;
    if (cache_ == nullptr || i == 0 || i > starts.size()) return false;
    const std::size_t end = i < starts.size() ? starts[i] : sheet_.rows.size();
    const auto row_count = static_cast<std::uint32_t>(end - starts[i - 1]);
    const std::uint32_t first_row = sheet_.rows[starts[i - 1]].index;
    const std::uint32_t last_row = sheet_.rows[end - 1].index;
    const auto key = cache_->unchanged_key(sheet_.part_path, context, first_row, last_row, row_count);
    if (!key) return false;
    const WorksheetRunCache::Run* run = cache_->find(sheet_.part_path, *key);
    if (run == nullptr) return false;
    piece.shape = {true, first_row, last_row, 0};
    piece.row_count = row_count;
    piece.key = *key;
    piece.cached = true;
    piece.reused = run;
    piece.crc = run->crc;
    piece.size = run->size;
    piece.ok = true;
    return true;
  }

  // Piece `piece.index` (the head, a run, the tail) written and compressed,
  // or found in the cache by its content.
  void write_piece(const std::vector<std::size_t>& starts, std::size_t pieces,
                   const WorksheetRunCache::KeyContext& context, Piece& piece) const {
    const std::size_t i = piece.index;
    std::string text;
    if (i == 0) {
      write_worksheet_head(sheet_, text, options_, area_ ? &*area_ : nullptr);
    } else if (i + 1 == pieces) {
      write_worksheet_tail(sheet_, text, options_);
    } else {
      const std::size_t end = i < starts.size() ? starts[i] : sheet_.rows.size();
      piece.shape = {true, sheet_.rows[starts[i - 1]].index, sheet_.rows[end - 1].index, 0};
      if (cache_ != nullptr) {
        const auto row_count = static_cast<std::uint32_t>(end - starts[i - 1]);
        piece.row_count = row_count;
        if (auto known = cache_->unchanged_key(sheet_.part_path, context, piece.shape.first_row,
                                               piece.shape.last_row, row_count)) {
          piece.key = *known;
        } else {
          piece.key = run_key(sheet_, starts[i - 1], end, options_);
          piece.digested = true;
        }
        piece.cached = true;
        if (const auto* run = cache_->find(sheet_.part_path, piece.key)) {
          piece.reused = run;
          piece.crc = run->crc;
          piece.size = run->size;
          piece.ok = true;
          return;
        }
      }
      text.reserve(static_cast<std::size_t>(kRunCells) * 48);
      write_worksheet_rows(sheet_, starts[i - 1], end, text, options_);
      for (std::size_t r = starts[i - 1]; r < end; ++r) piece.cells += sheet_.rows[r].cell_count;
    }
    piece.size = text.size();
    piece.crc = ::crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    piece.ok = deflate_piece(text, i + 1 == pieces, piece.deflated);
  }

  // What run_key() reads beyond the rows.
  WorksheetRunCache::KeyContext key_context() const {
    WorksheetRunCache::KeyContext context = sheet_.prefix;
    context.push_back('\0');
    context.push_back(options_.drop_formula_results ? '1' : '0');
    return context;
  }

  // The first row of each run: a run holds the rows of one block of 2^k row
  // numbers, k chosen from the sheet's cells per row so that a run holds
  // about kRunCells cells and rows. An edit within a block leaves every
  // other block's run alone; k itself moves only when the sheet's density
  // crosses a power of two.
  // A block's rows are found by search, not walked: only a block that may
  // hold more than kMaxRunCells is walked, to cut it where a walk over
  // every row would.
  std::vector<std::size_t> run_starts() const {
    const std::vector<RowInfo>& all = sheet_.rows;
    const std::uint64_t rows = all.size();
    const std::uint64_t units = std::max<std::uint64_t>(1, sheet_.cells.size() + rows);
    const std::uint64_t rows_per_run = std::max<std::uint64_t>(1, kRunCells * rows / units);
    const unsigned shift = static_cast<unsigned>(std::bit_width(rows_per_run) - 1);
    std::vector<std::size_t> starts;
    for (std::size_t first = 0; first < all.size();) {
      const std::uint64_t next_block = ((std::uint64_t{all[first].index} >> shift) + 1) << shift;
      const std::size_t end = block_end(first, next_block);
      starts.push_back(first);
      // A run is cut at a row only when the rows before it in the run hold
      // kMaxRunCells; the rows of the block but its last hold at most their
      // count and the cells of their row numbers.
      const bool may_cut = end - first >= 2 && std::uint64_t{end - 1 - first} + cells_of_rows(first, end - 2) >=
                                                   kMaxRunCells;
      if (may_cut) {
        std::uint64_t cells = 0;
        for (std::size_t i = first; i < end; ++i) {
          if (i > first && cells >= kMaxRunCells) {
            starts.push_back(i);
            cells = 0;
          }
          cells += std::uint64_t{all[i].cell_count} + 1;
        }
      }
      first = end;
    }
    return starts;
  }

  // The index of the first row from `first` on numbered `next_block` or
  // more. Row numbers ascend, so it lies at most that many rows on; where
  // the rows between are numbered without a gap, it is right there.
  std::size_t block_end(std::size_t first, std::uint64_t next_block) const {
    const std::vector<RowInfo>& all = sheet_.rows;
    const std::size_t limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(all.size(), first + (next_block - all[first].index)));
    if (limit == all.size() || all[limit].index >= next_block) {
      if (all[limit - 1].index < next_block) return limit;
    }
    const auto end = std::partition_point(all.begin() + static_cast<std::ptrdiff_t>(first),
                                          all.begin() + static_cast<std::ptrdiff_t>(limit),
                                          [&](const RowInfo& row) { return row.index < next_block; });
    return static_cast<std::size_t>(end - all.begin());
  }

  // How many cells are numbered in the rows of row entries `first` to
  // `last`, found in the ordered cells. The entries' own cell positions
  // are tried first and kept only where the cells around them agree.
  std::uint64_t cells_of_rows(std::size_t first, std::size_t last) const {
    const std::vector<Cell>& cells = sheet_.cells;
    const std::uint32_t first_row = sheet_.rows[first].index;
    const std::uint32_t last_row = sheet_.rows[last].index;
    std::size_t from = sheet_.rows[first].first_cell;
    if (from > cells.size() || (from > 0 && cells[from - 1].row >= first_row) ||
        (from < cells.size() && cells[from].row < first_row)) {
      from = static_cast<std::size_t>(
          std::lower_bound(cells.begin(), cells.end(), first_row,
                           [](const Cell& cell, std::uint32_t row) { return cell.row < row; }) -
          cells.begin());
    }
    std::size_t to = std::uint64_t{sheet_.rows[last].first_cell} + sheet_.rows[last].cell_count;
    if (to < from || to > cells.size() || (to > 0 && cells[to - 1].row > last_row) ||
        (to < cells.size() && cells[to].row <= last_row)) {
      to = static_cast<std::size_t>(
          std::upper_bound(cells.begin() + static_cast<std::ptrdiff_t>(from), cells.end(), last_row,
                           [](std::uint32_t row, const Cell& cell) { return row < cell.row; }) -
          cells.begin());
    }
    return to - from;
  }

  ZipWriter& writer_;
  const Sheet& sheet_;
  const WorksheetWriteOptions& options_;
  const WorkPoster& poster_;
  WorksheetRunCache* cache_;
  uLong crc_ = ::crc32(0, nullptr, 0);
  std::uint64_t size_ = 0;
  std::uint64_t cells_written_ = 0;
  std::uint64_t runs_digested_ = 0;
  std::uint64_t rows_measured_ = 0;
  std::vector<UsedArea> run_areas_;  // by run
  std::optional<UsedArea> area_;  // of the sheet, when the runs' areas hold every cell
  std::vector<WorksheetPiece> pieces_;
  bool ok_ = true;
};

Status<PackageError> add_worksheet_entry(ZipWriter& writer, std::string_view name, ZipEntrySettings settings,
                                         const Sheet& sheet, const WorksheetWriteOptions& options,
                                         const ExportOptions& export_options, WrittenPackage& out) {
  const auto failure = [&] {
    return make_err(error("write_failed", user_message_with(SpreadsheetEngineMessageKey::cannot_write_part, {std::string(name)})));
  };
  settings.method = kZipMethodDeflate;
  if (!writer.begin_entry(name, settings)) return failure();
  WorksheetDeflater deflater(writer, sheet, options, export_options.poster, export_options.runs);
  if (!deflater.write()) {
    writer.abandon_entry();
    return make_err(error("write_failed", user_message_with(SpreadsheetEngineMessageKey::cannot_compress_part, {sheet.part_path})));
  }
  out.cells_written += deflater.cells_written();
  out.runs_digested += deflater.runs_digested();
  out.rows_measured += deflater.rows_measured();
  if (!writer.end_entry(deflater.crc32(), deflater.size())) return failure();
  out.worksheet_pieces.insert_or_assign(std::string(name), deflater.take_pieces());
  return Unit{};
}


constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kStrictRelNs = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr std::string_view kWorksheetType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr std::string_view kWorksheetContent = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr std::string_view kSharedStringsContent =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";
constexpr std::string_view kStylesContent = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
constexpr std::uint64_t kSmallPartLimit = 67'108'864;

std::string local(std::string_view name) {
  const auto colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

std::string prefix_of(pugi::xml_node node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

pugi::xml_node child_named(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && local(child.name()) == name) return child;
  }
  return {};
}

std::vector<pugi::xml_node> children_named(pugi::xml_node parent, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && local(child.name()) == name) out.push_back(child);
  }
  return out;
}

std::string print(const pugi::xml_document& document) {
  std::ostringstream out;
  document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

bool load(pugi::xml_document& document, std::string_view bytes) {
  return static_cast<bool>(document.load_buffer(bytes.data(), bytes.size(),
                                                pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single));
}

// The prefix bound to `ns` on the root, "r:" for example; `fallback` bound
// there when none is.
std::string namespace_prefix(pugi::xml_node root, std::string_view ns, std::string_view fallback) {
  for (pugi::xml_attribute attribute : root.attributes()) {
    const std::string_view name = attribute.name();
    const std::string_view value = attribute.value();
    // Strict packages bind the same role to another namespace name.
    const bool same = value == ns || (ns == kRelNs && value == kStrictRelNs);
    if (same && name.starts_with("xmlns:")) return std::string(name.substr(6)) + ":";
  }
  std::string prefix(fallback);
  while (root.attribute(("xmlns:" + prefix).c_str())) prefix += "x";
  root.append_attribute(("xmlns:" + prefix).c_str()) = std::string(ns).c_str();
  return prefix + ":";
}

std::string rgb_argb(const ooxml::StyleColor& color) {
  if (const auto* rgb = std::get_if<ooxml::RgbColor>(&color)) return "FF" + rgb->text.substr(1);
  return {};
}

void set_color(pugi::xml_node node, const std::optional<ooxml::StyleColor>& color) {
  if (!color) return;
  if (const auto* rgb = std::get_if<ooxml::RgbColor>(&*color)) {
    node.append_attribute("rgb") = rgb_argb(*rgb).c_str();
  } else if (const auto* theme = std::get_if<ooxml::ThemeColor>(&*color)) {
    node.append_attribute("theme") = theme->index;
    if (theme->tint != 0) node.append_attribute("tint") = theme->tint;
  } else if (const auto* indexed = std::get_if<ooxml::IndexedColor>(&*color)) {
    node.append_attribute("indexed") = indexed->index;
  } else {
    node.append_attribute("auto") = "1";
  }
}

void remove_children(pugi::xml_node node, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    for (pugi::xml_node child : children_named(node, name)) node.remove_child(child);
  }
}

void write_font(pugi::xml_node font, const ooxml::PoolFont& model) {
  const std::string p = prefix_of(font);
  remove_children(font, {"b", "i", "sz", "color", "name"});
  if (!model.scheme) remove_children(font, {"scheme"});
  if (model.italic) font.prepend_child((p + "i").c_str());
  if (model.bold) font.prepend_child((p + "b").c_str());
  pugi::xml_node anchor;
  for (const auto name : {"family", "charset", "scheme"}) {
    if (!anchor) anchor = child_named(font, name);
  }
  const auto add = [&](std::string_view name) {
    return anchor ? font.insert_child_before((p + std::string(name)).c_str(), anchor)
                  : font.append_child((p + std::string(name)).c_str());
  };
  if (model.size) add("sz").append_attribute("val") = *model.size;
  if (model.color) set_color(add("color"), model.color);
  if (model.name) add("name").append_attribute("val") = model.name->c_str();
}

void write_border(pugi::xml_node border, const ooxml::PoolBorder& model, const ooxml::PoolBorder& base) {
  const std::string p = prefix_of(border);
  struct Side {
    const char* name;
    const std::optional<ooxml::PoolBorderSide>* now;
    const std::optional<ooxml::PoolBorderSide>* before;
  };
  const Side sides[] = {{"left", &model.left, &base.left}, {"right", &model.right, &base.right},
                        {"top", &model.top, &base.top}, {"bottom", &model.bottom, &base.bottom}};
  pugi::xml_node previous;
  for (const Side& side : sides) {
    pugi::xml_node existing = child_named(border, side.name);
    if (*side.now == *side.before && existing) {
      previous = existing;
      continue;
    }
    if (existing) border.remove_child(existing);
    pugi::xml_node node = previous ? border.insert_child_after((p + side.name).c_str(), previous)
                                   : border.prepend_child((p + side.name).c_str());
    if (*side.now) {
      node.append_attribute("style") = (*side.now)->style.c_str();
      if ((*side.now)->color) set_color(node.append_child((p + "color").c_str()), (*side.now)->color);
    }
    previous = node;
  }
}

void set_flag(pugi::xml_node node, const char* name, const std::optional<bool>& value) {
  node.remove_attribute(name);
  if (value) node.append_attribute(name) = *value ? "1" : "0";
}

void write_xf(pugi::xml_node xf, const ooxml::CellXf& model) {
  const std::string p = prefix_of(xf);
  for (const auto& [name, value] : {std::pair{"fontId", model.font_id}, std::pair{"fillId", model.fill_id},
                                    std::pair{"borderId", model.border_id}}) {
    xf.remove_attribute(name);
    xf.append_attribute(name) = value;
  }
  set_flag(xf, "applyFont", model.apply_font);
  set_flag(xf, "applyFill", model.apply_fill);
  set_flag(xf, "applyBorder", model.apply_border);
  set_flag(xf, "applyAlignment", model.apply_alignment);
  if (!model.alignment) return;
  pugi::xml_node alignment = child_named(xf, "alignment");
  if (!alignment) alignment = xf.prepend_child((p + "alignment").c_str());
  for (const auto& [name, value] : {std::pair{"horizontal", &model.alignment->horizontal},
                                    std::pair{"vertical", &model.alignment->vertical}}) {
    alignment.remove_attribute(name);
    if (*value) alignment.append_attribute(name) = (*value)->c_str();
  }
  alignment.remove_attribute("wrapText");
  if (model.alignment->wrap_text) alignment.append_attribute("wrapText") = "1";
}

void set_count(pugi::xml_node list, std::string_view item) {
  list.remove_attribute("count");
  list.append_attribute("count") = static_cast<unsigned long long>(children_named(list, item).size());
}

// The styles part with the entries edits appended, each written as a copy
// of the entry it was derived from.
Result<std::string, PackageError> write_styles_part(const Workbook& workbook, std::string_view original) {
  pugi::xml_document document;
  if (!load(document, original)) return make_err(error("write_failed", user_message_with(SpreadsheetEngineMessageKey::part_unparsable, {workbook.styles_part})));
  pugi::xml_node root = document.document_element();
  const std::string p = prefix_of(root);
  const auto& pool = workbook.styles;
  const auto& appended = workbook.appended_styles;
  const auto list = [&](std::string_view name) {
    pugi::xml_node node = child_named(root, name);
    return node;
  };
  pugi::xml_node fonts = list("fonts"), fills = list("fills"), borders = list("borders"), xfs = list("cellXfs");
  if (!fonts || !fills || !borders || !xfs) return make_err(error("write_failed", user_message_with(SpreadsheetEngineMessageKey::styles_part_lacks_lists, {workbook.styles_part})));
  const auto font_nodes = children_named(fonts, "font");
  for (std::size_t i = appended.loaded_fonts; i < pool.fonts.size(); ++i) {
    const std::uint32_t base = appended.font_bases[i - appended.loaded_fonts];
    pugi::xml_node node = base < font_nodes.size() ? fonts.append_copy(font_nodes[base]) : fonts.append_child((p + "font").c_str());
    write_font(node, pool.fonts[i]);
  }
  for (std::size_t i = appended.loaded_fills; i < pool.fills.size(); ++i) {
    pugi::xml_node pattern = fills.append_child((p + "fill").c_str()).append_child((p + "patternFill").c_str());
    const auto& fill = pool.fills[i];
    if (fill.pattern_type) pattern.append_attribute("patternType") = fill.pattern_type->c_str();
    if (fill.fg_color) set_color(pattern.append_child((p + "fgColor").c_str()), fill.fg_color);
    if (fill.bg_color) set_color(pattern.append_child((p + "bgColor").c_str()), fill.bg_color);
  }
  const auto border_nodes = children_named(borders, "border");
  for (std::size_t i = appended.loaded_borders; i < pool.borders.size(); ++i) {
    const std::uint32_t base = appended.border_bases[i - appended.loaded_borders];
    pugi::xml_node node = base < border_nodes.size() ? borders.append_copy(border_nodes[base])
                                                     : borders.append_child((p + "border").c_str());
    write_border(node, pool.borders[i], base < pool.borders.size() ? pool.borders[base] : ooxml::PoolBorder{});
  }
  const auto xf_nodes = children_named(xfs, "xf");
  for (std::size_t i = appended.loaded_cell_xfs; i < pool.cell_xfs.size(); ++i) {
    const std::uint32_t base = appended.cell_xf_bases[i - appended.loaded_cell_xfs];
    pugi::xml_node node = base < xf_nodes.size() ? xfs.append_copy(xf_nodes[base]) : xfs.append_child((p + "xf").c_str());
    write_xf(node, pool.cell_xfs[i]);
  }
  set_count(fonts, "font");
  set_count(fills, "fill");
  set_count(borders, "border");
  set_count(xfs, "xf");
  return print(document);
}

std::string escaped_text(std::string_view text) {
  std::string out;
  append_cell_text(out, text);
  return out;
}

std::string repaired_part(std::string_view bytes) {
  ForbiddenCharacterRepair repair;
  std::string out(repair.feed(bytes));
  out.append(repair.finish());
  return out;
}

// The items edits added to the shared strings after the ones read, spelled
// as `item` elements of prefix `p`.
std::string added_strings(const Workbook& workbook, const std::string& item, const std::string& p) {
  std::string items;
  for (std::size_t i = workbook.loaded_shared_strings; i < workbook.shared_strings.size(); ++i) {
    items += "<" + item + "><" + p + "t xml:space=\"preserve\">" + escaped_text(workbook.shared_strings[i]) + "</" + p +
             "t></" + item + ">";
  }
  return items;
}

// The root tag `tag` (up to its '>') with the part's counts: references
// from cells, and items.
std::string counted_root_tag(std::string tag, const Workbook& workbook) {
  std::uint64_t references = 0;
  for (const Sheet& sheet : workbook.sheets) {
    for (const Cell& cell : sheet.cells) references += cell.kind == CellKind::SharedString ? 1 : 0;
  }
  for (const auto& [name, value] : {std::pair{std::string(" count=\""), references},
                                    std::pair{std::string(" uniqueCount=\""), std::uint64_t{workbook.shared_strings.size()}}}) {
    const auto at = tag.find(name);
    if (at == std::string::npos) {
      tag += name + std::to_string(value) + "\"";
    } else {
      const auto value_end = tag.find('"', at + name.size());
      tag.replace(at + name.size(), value_end - at - name.size(), std::to_string(value));
    }
  }
  return tag;
}

// Where a shared-strings part's root tag and its name start, its namespace
// prefix and how its items are spelled ("sstItem" in early packages).
struct StringsRoot {
  std::size_t tag_start = 0;
  std::size_t name_start = 0;
  std::string prefix;
  std::string item;
};

std::optional<StringsRoot> strings_root(std::string_view part) {
  const auto name_start = part.find("sst");
  if (name_start == std::string_view::npos) return std::nullopt;
  const std::size_t tag_start = part.rfind('<', name_start);
  if (tag_start == std::string_view::npos) return std::nullopt;
  std::string p(part.substr(tag_start + 1, name_start - tag_start - 1));
  std::string item = part.find("<" + p + "sstItem") != std::string_view::npos ? p + "sstItem" : p + "si";
  return StringsRoot{tag_start, name_start, std::move(p), std::move(item)};
}

// The shared strings with the items edits added after the ones read.
Result<std::string, PackageError> write_shared_strings(const Workbook& workbook, std::optional<std::string> original) {
  if (original && workbook.shared_strings_repaired) original = repaired_part(*original);
  std::string part = original.value_or(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\"" + std::string(kMainNs) +
      "\" count=\"0\" uniqueCount=\"0\"></sst>");
  const auto root = strings_root(part);
  if (!root) return make_err(error("write_failed", user_message(SpreadsheetEngineMessageKey::shared_strings_unparsable)));
  const std::string items = added_strings(workbook, root->item, root->prefix);
  const std::string close = "</" + root->prefix + "sst>";
  auto end = part.rfind(close);
  if (end == std::string::npos) {
    // An empty list written as one tag.
    const auto self_closing = part.find("/>", root->name_start);
    if (self_closing == std::string::npos) return make_err(error("write_failed", user_message(SpreadsheetEngineMessageKey::shared_strings_unparsable)));
    part.replace(self_closing, 2, ">" + close);
    end = part.rfind(close);
  }
  part.insert(end, items);
  const auto tag_end = part.find('>', root->name_start);
  part.replace(root->tag_start, tag_end - root->tag_start,
               counted_root_tag(part.substr(root->tag_start, tag_end - root->tag_start), workbook));
  return part;
}

// The base's shared strings cut into what an export writes anew around
// them and the strings themselves, compressed; nothing when the part holds
// no end tag to cut at (an empty list written as one tag).
std::optional<WorksheetRunCache::LoadedStrings> cut_loaded_strings(std::string_view part, const ZipEntryInfo& entry) {
  const auto root = strings_root(part);
  if (!root) return std::nullopt;
  const auto end = part.rfind("</" + root->prefix + "sst>");
  const auto tag_end = part.find('>', root->name_start);
  if (end == std::string_view::npos || tag_end == std::string_view::npos || tag_end > end) return std::nullopt;
  WorksheetRunCache::LoadedStrings cut;
  cut.source_crc = entry.crc32;
  cut.source_size = entry.uncompressed_size;
  cut.before_tag = std::string(part.substr(0, root->tag_start));
  cut.tag = std::string(part.substr(root->tag_start, tag_end - root->tag_start));
  cut.item = root->item;
  cut.prefix = root->prefix;
  cut.end = std::string(part.substr(end));
  const std::string_view strings = part.substr(tag_end, end - tag_end);
  if (!deflate_piece(strings, false, cut.deflated)) return std::nullopt;
  cut.crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(strings.data()), static_cast<uInt>(strings.size())));
  cut.size = strings.size();
  return cut;
}

// A part written as a head, bytes a cache keeps, and a tail.
struct PiecedPart {
  std::string head;
  const WorksheetRunCache::LoadedStrings* kept = nullptr;
  std::string tail;
  // The part without the kept bytes, which are the base's own whole
  // elements: well formed when the part is.
  std::string without_kept() const { return head + ">" + tail; }
};

struct PartChanges {
  std::map<std::string, std::string> replaced;  // entry name -> new bytes
  std::map<std::string, PiecedPart> pieced;     // entry name -> new content, in pieces
  std::vector<std::pair<std::string, std::string>> added;
  std::set<std::string> removed;
};

Status<PackageError> add_pieced_entry(ZipWriter& writer, std::string_view name, ZipEntrySettings settings,
                                      const PiecedPart& part) {
  const auto failure = [&](SpreadsheetEngineMessageKey key) {
    return make_err(error("write_failed", user_message_with(key, {std::string(name)})));
  };
  std::string head;
  std::string tail;
  if (!deflate_piece(part.head, false, head) || !deflate_piece(part.tail, true, tail)) {
    return failure(SpreadsheetEngineMessageKey::cannot_compress_part);
  }
  const auto crc_of = [](std::string_view text) {
    return ::crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  };
  uLong crc = crc_of(part.head);
  crc = crc32_combine(crc, part.kept->crc, static_cast<z_off_t>(part.kept->size));
  crc = crc32_combine(crc, crc_of(part.tail), static_cast<z_off_t>(part.tail.size()));
  settings.method = kZipMethodDeflate;
  if (!writer.begin_entry(name, settings)) return failure(SpreadsheetEngineMessageKey::cannot_write_part);
  writer.append_to_entry(head);
  writer.append_to_entry(part.kept->deflated);
  writer.append_to_entry(tail);
  if (!writer.end_entry(static_cast<std::uint32_t>(crc), part.head.size() + part.kept->size + part.tail.size())) {
    return failure(SpreadsheetEngineMessageKey::cannot_write_part);
  }
  return Unit{};
}

std::string rels_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return std::string(part.substr(0, slash + 1)) + "_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

// The package parts outside the worksheets that the model changed: the
// workbook part with its relationships and content types when sheets came,
// went or were renamed, the styles and the shared strings when edits added
// to them.
Result<PartChanges, PackageError> workbook_part_changes(const Workbook& workbook, const ZipReader& archive,
                                                        WorksheetRunCache* cache, WrittenPackage& out) {
  PartChanges changes;
  const ooxml::PackageEntryIndex index(archive);
  const auto read = [&](std::string_view name) -> Result<std::optional<std::string>, PackageError> {
    auto content = ooxml::read_package_entry(index, name, kSmallPartLimit);
    if (!content) return make_err(error("package_unreadable", content.error()));
    return std::move(*content);
  };
  std::vector<LoadedSheet> now;
  for (const Sheet& sheet : workbook.sheets) now.push_back(LoadedSheet{sheet.id, sheet.name, sheet.state, sheet.part_path});
  std::vector<const Sheet*> created;
  for (const Sheet& sheet : workbook.sheets) {
    if (!index.find(sheet.part_path)) created.push_back(&sheet);
  }
  std::vector<const LoadedSheet*> dropped;
  for (const LoadedSheet& loaded : workbook.loaded_sheets) {
    if (std::none_of(workbook.sheets.begin(), workbook.sheets.end(), [&](const Sheet& s) { return s.id == loaded.id; })) {
      dropped.push_back(&loaded);
    }
  }
  const bool new_strings =
      workbook.shared_strings.size() > workbook.loaded_shared_strings || workbook.shared_strings_repaired;
  std::optional<std::string> strings_path;
  auto rels = read("xl/_rels/workbook.xml.rels");
  if (!rels) return make_err(std::move(rels).error());
  pugi::xml_document rels_document;
  if (*rels && !load(rels_document, **rels)) return make_err(error("write_failed", user_message(SpreadsheetEngineMessageKey::workbook_rels_unparsable)));
  pugi::xml_node rels_root = rels_document.document_element();
  std::map<std::string, std::string> rel_targets;  // id -> archive path
  std::string worksheet_type(kWorksheetType);
  for (pugi::xml_node rel : children_named(rels_root, "Relationship")) {
    const std::string target = ooxml::resolve_relationship_target(rel.attribute("Target").value());
    rel_targets[rel.attribute("Id").value()] = target;
    const std::string_view type = rel.attribute("Type").value();
    if (type.ends_with("/sharedStrings")) strings_path = target;
    if (type.ends_with("/worksheet")) worksheet_type = std::string(type);  // strict packages name it apart
  }
  const std::string strings_type =
      worksheet_type.substr(0, worksheet_type.size() - std::string_view("worksheet").size()) + "sharedStrings";
  const bool strings_created = new_strings && (!strings_path || !index.find(*strings_path));
  if (new_strings) {
    std::optional<std::string> original;
    const WorksheetRunCache::LoadedStrings* kept = nullptr;
    if (!strings_created) {
      // The base's strings are read, cut out and compressed once per
      // session; every later export writes only its own head and the
      // strings edits added around them.
      const ZipEntryInfo& entry = archive.entry(*index.find(*strings_path));
      const bool cut = cache != nullptr && !workbook.shared_strings_repaired;
      if (cut) kept = cache->loaded_strings(*strings_path, entry.crc32, entry.uncompressed_size);
      if (kept == nullptr) {
        auto content = read(*strings_path);
        if (!content) return make_err(std::move(content).error());
        original = std::move(*content);
        auto loaded = cut && original ? cut_loaded_strings(*original, entry) : std::nullopt;
        if (loaded) {
          out.loaded_strings_compressed += loaded->size;
          kept = &cache->keep_loaded_strings(*strings_path, std::move(*loaded));
        }
      }
    }
    if (kept != nullptr) {
      changes.pieced.emplace(*strings_path,
                             PiecedPart{kept->before_tag + counted_root_tag(kept->tag, workbook), kept,
                                        added_strings(workbook, kept->item, kept->prefix) + kept->end});
    } else {
      auto part = write_shared_strings(workbook, std::move(original));
      if (!part) return make_err(std::move(part).error());
      // A package may carry the part without the relationship to it: the
      // unreferenced part is then replaced rather than added a second time.
      if (!strings_created) changes.replaced[*strings_path] = std::move(*part);
      else if (index.find("xl/sharedStrings.xml")) changes.replaced["xl/sharedStrings.xml"] = std::move(*part);
      else changes.added.emplace_back("xl/sharedStrings.xml", std::move(*part));
    }
  }
  const auto& appended = workbook.appended_styles;
  const bool styles_appended =
      workbook.styles.fonts.size() > appended.loaded_fonts || workbook.styles.fills.size() > appended.loaded_fills ||
      workbook.styles.borders.size() > appended.loaded_borders || workbook.styles.cell_xfs.size() > appended.loaded_cell_xfs;
  const bool styles_created = workbook.completed_styles && !index.find(workbook.styles_part);
  const bool styles_related = std::any_of(rel_targets.begin(), rel_targets.end(),
                                          [&](const auto& rel) { return rel.second == workbook.styles_part; });
  if (styles_appended || workbook.completed_styles) {
    std::string original;
    if (workbook.completed_styles) {
      original = *workbook.completed_styles;
    } else {
      auto read_part = read(workbook.styles_part);
      if (!read_part) return make_err(std::move(read_part).error());
      if (!*read_part) {
        return make_err(error("write_failed", user_message_with(OoxmlMessageKey::missing_part, {workbook.styles_part})));
      }
      original = std::move(**read_part);
    }
    auto part = styles_appended ? write_styles_part(workbook, original) : Result<std::string, PackageError>(original);
    if (!part) return make_err(std::move(part).error());
    if (styles_created) changes.added.emplace_back(workbook.styles_part, std::move(*part));
    else changes.replaced[workbook.styles_part] = std::move(*part);
  }
  const bool styles_unrelated = workbook.completed_styles && !styles_related;
  const bool parts_listed = !created.empty() || !dropped.empty() || strings_created;
  // Relationships and content types for parts that came or went. A package
  // that lacks the lists still gets its styles part; readers find it at
  // the usual name.
  if (parts_listed || ((styles_created || styles_unrelated) && rels_root)) {
    if (!rels_root) return make_err(error("write_failed", user_message(OoxmlMessageKey::missing_workbook_rels)));
    const std::string rp = prefix_of(rels_root);
    for (const LoadedSheet* sheet : dropped) {
      for (pugi::xml_node rel : children_named(rels_root, "Relationship")) {
        if (rel_targets[rel.attribute("Id").value()] == sheet->part_path) rels_root.remove_child(rel);
      }
      changes.removed.insert(sheet->part_path);
      changes.removed.insert(rels_of(sheet->part_path));
    }
    for (const Sheet* sheet : created) {
      pugi::xml_node rel = rels_root.append_child((rp + "Relationship").c_str());
      rel.append_attribute("Id") = sheet->relationship.c_str();
      rel.append_attribute("Type") = worksheet_type.c_str();
      rel.append_attribute("Target") = ("/" + sheet->part_path).c_str();
      changes.added.emplace_back(sheet->part_path,
                                 write_worksheet(*sheet, WorksheetWriteOptions{}));
    }
    if (strings_created) {
      pugi::xml_node rel = rels_root.append_child((rp + "Relationship").c_str());
      rel.append_attribute("Id") = "rIdSharedStrings";
      rel.append_attribute("Type") = strings_type.c_str();
      rel.append_attribute("Target") = "/xl/sharedStrings.xml";
    }
    if (styles_unrelated) {
      pugi::xml_node rel = rels_root.append_child((rp + "Relationship").c_str());
      rel.append_attribute("Id") = "rIdStyles";
      rel.append_attribute("Type") = (strings_type.substr(0, strings_type.size() - std::string_view("sharedStrings").size()) + "styles").c_str();
      rel.append_attribute("Target") = ("/" + workbook.styles_part).c_str();
    }
    changes.replaced["xl/_rels/workbook.xml.rels"] = print(rels_document);
    auto types = read("[Content_Types].xml");
    if (!types) return make_err(std::move(types).error());
    pugi::xml_document types_document;
    const bool types_read = *types && load(types_document, **types);
    if (!types_read && parts_listed) return make_err(error("write_failed", user_message(SpreadsheetEngineMessageKey::content_types_unparsable)));
    pugi::xml_node types_root = types_document.document_element();
    const std::string tp = prefix_of(types_root);
    for (const LoadedSheet* sheet : dropped) {
      for (pugi::xml_node item : children_named(types_root, "Override")) {
        if (item.attribute("PartName").value() == "/" + sheet->part_path) types_root.remove_child(item);
      }
    }
    const auto add_override = [&](const std::string& part, std::string_view type) {
      for (pugi::xml_node item : children_named(types_root, "Override")) {
        if (item.attribute("PartName").value() == "/" + part) types_root.remove_child(item);
      }
      pugi::xml_node item = types_root.append_child((tp + "Override").c_str());
      item.append_attribute("PartName") = ("/" + part).c_str();
      item.append_attribute("ContentType") = std::string(type).c_str();
    };
    for (const Sheet* sheet : created) add_override(sheet->part_path, kWorksheetContent);
    if (strings_created) add_override("xl/sharedStrings.xml", kSharedStringsContent);
    if (styles_created) add_override(workbook.styles_part, kStylesContent);
    if (types_read) changes.replaced["[Content_Types].xml"] = print(types_document);
  }
  auto carried = rewrite_carried_parts(workbook, archive);
  if (!carried) return make_err(error("write_failed", carried.error().message));
  for (auto& [name, bytes] : *carried) changes.replaced.try_emplace(name, std::move(bytes));
  if (now != workbook.loaded_sheets || workbook.defined_names != workbook.loaded_defined_names ||
      workbook.full_calc_on_load) {
    auto original = read("xl/workbook.xml");
    if (!original) return make_err(std::move(original).error());
    pugi::xml_document document;
    if (!*original || !load(document, **original)) return make_err(error("write_failed", user_message(SpreadsheetEngineMessageKey::workbook_part_unparsable)));
    pugi::xml_node root = document.document_element();
    const std::string p = prefix_of(root);
    const std::string r = namespace_prefix(root, kRelNs, "r");
    pugi::xml_node sheets = child_named(root, "sheets");
    if (!sheets) return make_err(error("write_failed", user_message(SpreadsheetEngineMessageKey::workbook_part_lacks_sheets)));
    std::vector<pugi::xml_node> others;  // chart sheets and the like stay, after the worksheets
    std::map<std::string, pugi::xml_node> by_id;
    for (pugi::xml_node node : children_named(sheets, "sheet")) {
      const std::string id = node.attribute("sheetId").value();
      const bool modelled = std::any_of(workbook.loaded_sheets.begin(), workbook.loaded_sheets.end(),
                                        [&](const LoadedSheet& s) { return s.id == id; });
      if (modelled) by_id[id] = node;
      else others.push_back(node);
    }
    pugi::xml_document scratch;
    pugi::xml_node holder = scratch.append_child("holder");
    for (const Sheet& sheet : workbook.sheets) {
      const auto found = by_id.find(sheet.id);
      pugi::xml_node node = found != by_id.end() ? holder.append_copy(found->second) : holder.append_child((p + "sheet").c_str());
      node.remove_attribute("name");
      node.prepend_attribute("name") = sheet.name.c_str();
      if (found == by_id.end()) {
        node.append_attribute("sheetId") = sheet.id.c_str();
        node.append_attribute((r + "id").c_str()) = sheet.relationship.c_str();
      }
    }
    for (pugi::xml_node node : others) holder.append_copy(node);
    while (sheets.first_child()) sheets.remove_child(sheets.first_child());
    for (pugi::xml_node node : holder.children()) sheets.append_copy(node);
    if (workbook.defined_names != workbook.loaded_defined_names) {
      pugi::xml_node names = child_named(root, "definedNames");
      if (!names && !workbook.defined_names.empty()) names = root.insert_child_after((p + "definedNames").c_str(), sheets);
      if (names) {
        while (names.first_child()) names.remove_child(names.first_child());
        for (const DefinedName& name : workbook.defined_names) {
          pugi::xml_node node = names.append_child((p + "definedName").c_str());
          node.append_attribute("name") = name.name.c_str();
          if (name.local_sheet) node.append_attribute("localSheetId") = *name.local_sheet;
          if (name.hidden) node.append_attribute("hidden") = "1";
          node.append_child(pugi::node_pcdata).set_value(name.text.c_str());
        }
        if (workbook.defined_names.empty()) root.remove_child(names);
      }
    }
    if (pugi::xml_node views = child_named(root, "bookViews")) {
      for (pugi::xml_node view : children_named(views, "workbookView")) {
        if (view.attribute("activeTab").as_uint() >= workbook.sheets.size()) view.remove_attribute("activeTab");
        if (view.attribute("firstSheet").as_uint() >= workbook.sheets.size()) view.remove_attribute("firstSheet");
      }
    }
    if (workbook.full_calc_on_load) {
      pugi::xml_node calc = child_named(root, "calcPr");
      if (!calc) {
        pugi::xml_node after = child_named(root, "definedNames");
        if (!after) after = child_named(root, "externalReferences");
        if (!after) after = child_named(root, "functionGroups");
        if (!after) after = sheets;
        calc = root.insert_child_after((p + "calcPr").c_str(), after);
      }
      calc.remove_attribute("fullCalcOnLoad");
      calc.append_attribute("fullCalcOnLoad") = "1";
    }
    changes.replaced["xl/workbook.xml"] = print(document);
  }
  return changes;
}

bool rewrites(const Sheet& sheet, const ExportOptions& options) {
  return sheet.modified || sheet.repaired || options.rewrite_all_worksheets;
}

bool is_cancelled(const std::atomic<bool>* cancelled) {
  return cancelled != nullptr && cancelled->load(std::memory_order_relaxed);
}

}  // namespace

std::vector<std::string_view> rewritten_worksheet_parts(const Workbook& workbook, const ExportOptions& options) {
  std::vector<std::string_view> out;
  for (const Sheet& sheet : workbook.sheets) {
    if (rewrites(sheet, options)) out.push_back(sheet.part_path);
  }
  return out;
}

Result<WrittenPackage, PackageError> export_workbook(const Workbook& workbook, std::string_view base,
                                                     const ExportOptions& options,
                                                     const std::atomic<bool>* cancelled) {
  auto archive = ZipReader::open(base);
  if (!archive) return make_err(error("package_unreadable", user_message(SpreadsheetEngineMessageKey::not_valid_xlsx_package)));
  WrittenPackage out;
  auto parts = workbook_part_changes(workbook, *archive, options.runs, out);
  if (!parts) return make_err(std::move(parts).error());
  for (const auto& [name, bytes] : parts->replaced) {
    if (auto checked = check_part(name, bytes); !checked) return make_err(std::move(checked).error());
  }
  for (const auto& [name, part] : parts->pieced) {
    if (auto checked = check_part(name, part.without_kept()); !checked) return make_err(std::move(checked).error());
  }
  for (const auto& [name, bytes] : parts->added) {
    if (auto checked = check_part(name, bytes); !checked) return make_err(std::move(checked).error());
  }
  std::unordered_map<std::string_view, const Sheet*> rewritten;
  for (const Sheet& sheet : workbook.sheets) {
    if (rewrites(sheet, options)) rewritten.emplace(sheet.part_path, &sheet);
  }
  // Formula results are the engine's own after a recalculation; where one
  // could not be calculated the workbook asks its reader to calculate on
  // load, and the results kept meanwhile still show something sensible.
  const WorksheetWriteOptions write_options{};
  ZipWriter writer;
  writer.reserve(room_for(base.size()));
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    if (is_cancelled(cancelled)) return make_err(error("cancelled", user_message(CoreMessageKey::cancelled)));
    const ZipEntryInfo& info = archive->entry(i);
    const auto sheet = rewritten.find(info.name);
    // A name that repeats is written once, as the reader would see it.
    if (!seen.insert(info.name).second) continue;
    if (parts->removed.contains(info.name)) {
      out.removed.push_back(info.name);
      continue;
    }
    if (const auto part = parts->replaced.find(info.name); part != parts->replaced.end()) {
      if (auto added = add_new_entry(writer, info.name, part->second, settings_of(info)); !added) {
        return make_err(std::move(added).error());
      }
      out.replaced.push_back(info.name);
    } else if (const auto pieced = parts->pieced.find(info.name); pieced != parts->pieced.end()) {
      if (auto added = add_pieced_entry(writer, info.name, settings_of(info), pieced->second); !added) {
        return make_err(std::move(added).error());
      }
      out.replaced.push_back(info.name);
    } else if (sheet != rewritten.end()) {
      if (auto added = add_worksheet_entry(writer, info.name, settings_of(info), *sheet->second, write_options,
                                           options, out);
          !added) {
        return make_err(std::move(added).error());
      }
      out.replaced.push_back(info.name);
    } else {
      if (auto copied = copy_stored_entry(*archive, base, i, writer); !copied) {
        return make_err(std::move(copied).error());
      }
      out.preserved.push_back(info.name);
    }
    ++out.entry_count;
  }
  for (const auto& [name, bytes] : parts->added) {
    if (auto added = add_new_entry(writer, name, bytes, {}); !added) return make_err(std::move(added).error());
    out.added.push_back(name);
    ++out.entry_count;
  }
  auto finished = writer.finish();
  if (!finished) return make_err(error("write_failed", user_message(SpreadsheetEngineMessageKey::cannot_finish_xlsx_package)));
  out.bytes = std::move(finished).value();
  if (options.runs != nullptr) {
    std::vector<std::string_view> parts;
    for (const Sheet& sheet : workbook.sheets) parts.push_back(sheet.part_path);
    options.runs->keep_parts(parts);
  }
  return out;
}

Result<WrittenPackage, PackageError> rebuild_package(std::string_view source,
                                                     const std::vector<EntryContent>& replacements,
                                                     const std::vector<std::string>& removals,
                                                     const std::vector<EntryContent>& additions,
                                                     const std::atomic<bool>* cancelled) {
  auto archive = ZipReader::open(source);
  if (!archive) return make_err(error("package_unreadable", user_message(SpreadsheetEngineMessageKey::not_valid_xlsx_package)));
  std::map<std::string_view, const EntryContent*> replaced;
  for (const auto& entry : replacements) replaced[entry.name] = &entry;
  const std::set<std::string_view> removed(removals.begin(), removals.end());
  std::set<std::string_view> present;
  for (const auto& info : archive->entries()) present.insert(info.name);
  for (const auto& entry : replacements) {
    if (!present.contains(entry.name)) return make_err(error("entry_missing", user_message(SpreadsheetEngineMessageKey::entry_not_found_prefix) + entry.name));
    if (removed.contains(entry.name)) return make_err(error("invalid_request", user_message_with(SpreadsheetEngineMessageKey::entry_replaced_and_removed, {entry.name})));
  }
  std::set<std::string_view> added_names;
  for (const auto& entry : additions) {
    if ((present.contains(entry.name) && !removed.contains(entry.name)) ||
        !added_names.insert(entry.name).second) {
      return make_err(error("entry_exists", user_message_with(SpreadsheetEngineMessageKey::entry_exists, {entry.name})));
    }
  }

  WrittenPackage out;
  ZipWriter writer;
  std::set<std::string_view> written;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    if (is_cancelled(cancelled)) return make_err(error("cancelled", user_message(CoreMessageKey::cancelled)));
    const ZipEntryInfo& info = archive->entry(i);
    if (!written.insert(info.name).second) continue;
    if (removed.contains(info.name)) {
      out.removed.push_back(info.name);
      continue;
    }
    if (const auto replacement = replaced.find(info.name); replacement != replaced.end()) {
      if (auto added = add_new_entry(writer, info.name, replacement->second->bytes, settings_of(info)); !added) {
        return make_err(std::move(added).error());
      }
      out.replaced.push_back(info.name);
    } else {
      if (auto copied = copy_stored_entry(*archive, source, i, writer); !copied) {
        return make_err(std::move(copied).error());
      }
      out.preserved.push_back(info.name);
    }
    ++out.entry_count;
  }
  for (const auto& entry : additions) {
    if (auto added = add_new_entry(writer, entry.name, entry.bytes, {}); !added) {
      return make_err(std::move(added).error());
    }
    out.added.push_back(entry.name);
    ++out.entry_count;
  }
  auto finished = writer.finish();
  if (!finished) return make_err(error("write_failed", user_message(SpreadsheetEngineMessageKey::cannot_finish_xlsx_package)));
  out.bytes = std::move(finished).value();
  return out;
}

const WorksheetRunCache::Run* WorksheetRunCache::find(std::string_view part, const Key& key) const {
  const auto runs = parts_.find(part);
  if (runs == parts_.end()) return nullptr;
  const auto run = runs->second.runs.find(key);
  return run == runs->second.runs.end() ? nullptr : &run->second;
}

void WorksheetRunCache::replace(std::string_view part, Runs runs, const std::vector<Key>& kept,
                                std::vector<RunRows> layout, KeyContext context) {
  auto found = parts_.find(part);
  if (found == parts_.end()) found = parts_.emplace(std::string(part), Part{}).first;
  for (const Key& key : kept) {
    if (auto node = found->second.runs.extract(key)) runs.insert(std::move(node));
  }
  found->second.runs = std::move(runs);
  found->second.layout = std::move(layout);
  found->second.context = std::move(context);
  found->second.changed.clear();
  found->second.settled = true;
}

std::optional<WorksheetRunCache::Key> WorksheetRunCache::unchanged_key(std::string_view part,
                                                                      const KeyContext& context,
                                                                      std::uint32_t first_row,
                                                                      std::uint32_t last_row,
                                                                      std::uint32_t row_count) const {
  const auto found = parts_.find(part);
  if (found == parts_.end() || !found->second.settled || found->second.context != context) return std::nullopt;
  const Part& known = found->second;
  const auto run = std::lower_bound(known.layout.begin(), known.layout.end(), first_row,
                                    [](const RunRows& laid, std::uint32_t row) { return laid.first_row < row; });
  if (run == known.layout.end() || run->first_row != first_row || run->last_row != last_row ||
      run->row_count != row_count) {
    return std::nullopt;
  }
  const auto changed = std::lower_bound(known.changed.begin(), known.changed.end(), first_row);
  if (changed != known.changed.end() && *changed <= last_row) return std::nullopt;
  return run->key;
}

void WorksheetRunCache::settle(std::string_view part) {
  const auto found = parts_.find(part);
  if (found == parts_.end() || found->second.settled) return;
  auto& changed = found->second.changed;
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  found->second.settled = true;
}

void WorksheetRunCache::note_changed_rows(std::string_view part, const std::vector<std::uint32_t>& rows) {
  const auto found = parts_.find(part);
  if (found == parts_.end() || found->second.layout.empty() || rows.empty()) return;
  Part& known = found->second;
  // Past as many rows as the layout has runs, digesting them all again
  // costs less than keeping the rows.
  if (known.changed.size() + rows.size() > std::max<std::size_t>(4096, 64 * known.layout.size())) {
    known.layout.clear();
    known.changed.clear();
    known.settled = true;
    return;
  }
  known.changed.insert(known.changed.end(), rows.begin(), rows.end());
  known.settled = false;
}

void WorksheetRunCache::forget_layouts() {
  for (auto& [name, part] : parts_) {
    part.layout.clear();
    part.changed.clear();
    part.settled = true;
  }
}

void WorksheetRunCache::keep_parts(const std::vector<std::string_view>& parts) {
  for (auto it = parts_.begin(); it != parts_.end();) {
    if (std::find(parts.begin(), parts.end(), it->first) == parts.end()) {
      it = parts_.erase(it);
    } else {
      ++it;
    }
  }
}

void note_batch_changes(WorksheetRunCache& runs, const Workbook& workbook, const UndoLog& log) {
  std::map<std::string_view, std::vector<std::uint32_t>, std::less<>> by_sheet;
  const bool rows_only = log.changed_rows([&](const std::string& sheet, std::uint32_t row) {
    by_sheet[sheet].push_back(row);
  });
  if (!rows_only) {
    runs.forget_layouts();
    return;
  }
  for (const auto& entry : by_sheet) {
    const std::string_view id = entry.first;
    const std::vector<std::uint32_t>& rows = entry.second;
    const auto sheet = std::find_if(workbook.sheets.begin(), workbook.sheets.end(),
                                    [&](const Sheet& s) { return s.id == id; });
    if (sheet == workbook.sheets.end()) {
      // A sheet the log names that the workbook no longer holds: what else
      // moved with it is not known here.
      runs.forget_layouts();
      return;
    }
    runs.note_changed_rows(sheet->part_path, rows);
  }
}

std::uint64_t WorksheetRunCache::bytes() const {
  std::uint64_t total = 0;
  for (const auto& [part, runs] : parts_) {
    for (const auto& [key, run] : runs.runs) total += run.deflated.size();
  }
  for (const auto& [part, strings] : loaded_strings_) total += strings.deflated.size();
  return total;
}

const WorksheetRunCache::LoadedStrings* WorksheetRunCache::loaded_strings(std::string_view part,
                                                                          std::uint32_t source_crc,
                                                                          std::uint64_t source_size) const {
  const auto found = loaded_strings_.find(part);
  if (found == loaded_strings_.end()) return nullptr;
  const LoadedStrings& kept = found->second;
  return kept.source_crc == source_crc && kept.source_size == source_size ? &kept : nullptr;
}

const WorksheetRunCache::LoadedStrings& WorksheetRunCache::keep_loaded_strings(std::string_view part,
                                                                               LoadedStrings strings) {
  return loaded_strings_.insert_or_assign(std::string(part), std::move(strings)).first->second;
}

}  // namespace ombrix::spreadsheet_engine
