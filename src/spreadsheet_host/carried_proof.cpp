/*
 * Proves an exported package against the session's sheets, reusing what the previous proven export
 * established wherever compressed bytes are unchanged. A layout cuts a worksheet part's deflate
 * stream into a head, runs of rows and a tail; known runs outside the edited rows are carried by
 * digest, the others are inflated, and the joined CRC and size must still match the zip entry.
 * Where carrying cannot be justified, the whole package is inspected instead. A proven result
 * holds the record the next export can carry from, and ProvenExports keeps one such record per
 * workbook behind a mutex.
 */
#include "spreadsheet_host/carried_proof.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "ooxml/workbook_package.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_host {
namespace {

using Span = std::pair<std::uint32_t, std::uint32_t>;

// The byte count is the piece's compressed length in the entry, not the length of its text.
struct PieceShape {
  std::uint64_t bytes = 0;
  std::optional<Span> rows;  // a run of rows; else the head or the tail
};
using Layout = std::map<std::string, std::vector<PieceShape>, std::less<>>;

// A worksheet part that no session sheet's proof reads: its proof is carried.
constexpr std::string_view kCarriedWorksheet =
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/>)";

std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value) {
  // Negative numbers, fractions and strings all fail this test, so a malformed length or row ends
  // the layout and is not converted.
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// A head, runs in ascending rows, a tail; anything else is no layout.
std::optional<std::vector<PieceShape>> read_part_layout(const nlohmann::json& list) {
  if (!list.is_array() || list.size() < 2) return std::nullopt;
  std::vector<PieceShape> shape;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& piece = list[i];
    const bool edge = i == 0 || i + 1 == list.size();
    // The first and last pieces hold just a byte count; those between hold byte count, first row
    // and last row. For example [[120],[900,0,99],[850,100,180],[40]] is a head, two runs and a
    // tail.
    if (!piece.is_array() || piece.size() != (edge ? 1u : 3u)) return std::nullopt;
    const auto bytes = unsigned_of(piece[0]);
    if (!bytes) return std::nullopt;
    PieceShape out{*bytes, std::nullopt};
    if (!edge) {
      const auto first = unsigned_of(piece[1]);
      const auto last = unsigned_of(piece[2]);
      // The bound is checked on the 64-bit values, before they are narrowed to 32 bits below.
      if (!first || !last || *first > *last || *last >= ooxml::kMaxSheetRows) return std::nullopt;
      // The first piece in shape is the head, which has no rows, so the comparison starts with the
      // second run. After a run 0 to 99 the next may start at 100 or later; 99 is refused. Gaps
      // between runs are allowed.
      if (shape.size() > 1 && *first <= shape.back().rows->second) return std::nullopt;
      out.rows = Span{static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(*last)};
    }
    shape.push_back(out);
  }
  return shape;
}

std::optional<Layout> read_layout(const nlohmann::json* pieces) {
  // No layout means the whole proof and no record for the next one. An empty object is a layout
  // without parts, which still lets the whole proof record its entries.
  if (pieces == nullptr || !pieces->is_object()) return std::nullopt;
  Layout layout;
  for (const auto& [name, list] : pieces->items()) {
    auto shape = read_part_layout(list);
    if (!shape) return std::nullopt;
    layout.emplace(name, std::move(*shape));
  }
  return layout;
}

std::vector<std::string> sheet_keys(const std::vector<EngineSheetInfo>& sheets) {
  std::vector<std::string> keys;
  keys.reserve(sheets.size());
  for (const auto& sheet : sheets) {
    // The keys are compared as an ordered list, so a sheet added, removed, moved, renamed or with
    // its grid lines switched makes the previous proof unusable.
    keys.push_back(sheet.id + '\n' + sheet.name + '\n' + (sheet.show_grid_lines ? "1" : "0"));
  }
  return keys;
}

Blake3Digest entry_digest(const ZipEntryInfo& info, std::string_view data) {
  Blake3Hasher hasher;
  // The header fields are hashed with the data, so an entry whose bytes are equal but whose
  // method, CRC or sizes differ counts as changed. Widening them all to 64 bits gives a fixed
  // layout without padding.
  const std::uint64_t fields[] = {info.method, info.crc32, info.compressed_size, info.uncompressed_size};
  hasher.update(fields, sizeof fields);
  hasher.update(data);
  return hasher.finalize();
}

// Both ends are inclusive: rows 5 to 9 and 9 to 12 overlap, 5 to 9 and 10 to 12 do not.
bool overlaps(const Span& a, const Span& b) { return a.first <= b.second && b.first <= a.second; }

// The digests of the runs among `pieces` of `data` (nothing for a head or
// a tail), taken on up to four threads: a large sheet holds megabytes of
// runs, and each digest reads only its own run's bytes. Taken on the calling
// thread alone when no thread can be started; the digests are the same.
std::vector<std::optional<Blake3Digest>> run_digests(std::string_view data, const std::vector<PieceShape>& shape) {
  std::vector<std::optional<Blake3Digest>> out(shape.size());
  // Offsets are summed up front so that each group can start anywhere. The caller must have
  // checked that the pieces add up to the data's size, since the substr calls rely on it.
  std::vector<std::size_t> offsets(shape.size());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    offsets[i] = static_cast<std::size_t>(offset);
    offset += shape[i].bytes;
  }
  const auto digest_range = [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      if (shape[i].rows) out[i] = blake3(data.substr(offsets[i], static_cast<std::size_t>(shape[i].bytes)));
    }
  };
  constexpr std::uint64_t kBytesPerThread = 64 << 10;
  // One thread for each full 64 KiB, from 1 to 4: 200 KiB gives 3, anything under 128 KiB stays on
  // the calling thread.
  const std::size_t threads = static_cast<std::size_t>(std::clamp<std::uint64_t>(offset / kBytesPerThread, 1, 4));
  // Rounded up so no piece is left over: 10 pieces on 4 threads give groups of 3, 3, 3 and 1. With
  // 5 pieces the groups are 2, 2, 1 and an empty one, which the min calls below keep within range.
  const std::size_t per = (shape.size() + threads - 1) / threads;
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  for (std::size_t group = 1; group < threads; ++group) {
    const std::size_t first = std::min(shape.size(), group * per);
    const std::size_t end = std::min(shape.size(), first + per);
    try {
      // Threads need no lock: out already has its full size and each group writes only its own
      // elements.
      helpers.emplace_back(digest_range, first, end);
    } catch (const std::system_error&) {
      digest_range(first, end);
    }
  }
  digest_range(0, std::min(shape.size(), per));
  // The helpers hold references to locals of this function, so all must be joined before it
  // returns.
  for (std::thread& helper : helpers) helper.join();
  return out;
}

// runs lists every run of the part, carried or inflated, while read_rows and text_bytes_read cover
// just what was inflated. text is filled only on request and lacks the carried runs.
struct PartRead {
  std::string text;  // the head, the runs read, the tail
  std::vector<Span> read_rows;
  std::map<Blake3Digest, ProvenRun> runs;
  std::uint64_t text_bytes_read = 0;
};

// Inflates the head, the tail and every run that `carried` cannot vouch
// for; nothing when the pieces do not make up the entry exactly.
std::optional<PartRead> read_part(const ZipReader& archive, std::size_t index, const std::vector<PieceShape>& shape,
                                  const std::map<Blake3Digest, ProvenRun>* carried,
                                  const std::optional<Span>& edited, bool keep_text) {
  const ZipEntryInfo& info = archive.entry(index);
  // Pieces are cut from a deflate stream, so an entry stored any other way cannot be read by them.
  if (info.method != kZipMethodDeflate) return std::nullopt;
  auto data = archive.entry_data(index);
  if (!data) return std::nullopt;
  std::uint64_t total = 0;
  for (const PieceShape& piece : shape) total += piece.bytes;
  // A layout that leaves bytes over or claims too many does not describe this entry. This also
  // keeps the offsets in run_digests and the loop below inside the data.
  if (total != data->size()) return std::nullopt;

  PartRead out;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  const std::vector<std::optional<Blake3Digest>> digests = run_digests(*data, shape);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const PieceShape& piece = shape[i];
    const std::string_view bytes = data->substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(piece.bytes));
    offset += piece.bytes;
    const std::optional<Blake3Digest>& digest = digests[i];
    if (piece.rows) {
      // A run touching the edited rows is inflated even if its bytes are known, so the edited rows
      // are always compared with the session afresh.
      if (carried != nullptr && !(edited && overlaps(*piece.rows, *edited))) {
        const auto found = carried->find(*digest);
        // The digest covers the bytes alone, so the row span from the layout must agree as well
        // before the earlier finding is used.
        if (found != carried->end() && found->second.first_row == piece.rows->first &&
            found->second.last_row == piece.rows->second) {
          // The CRC of the joined text follows from both CRCs and the second length, so a carried
          // run adds its share without being inflated.
          crc = combine_crc32(crc, found->second.crc32, found->second.text_bytes);
          size += found->second.text_bytes;
          out.runs.emplace(*digest, found->second);
          continue;
        }
      }
    }
    // Each piece must inflate by itself; the flag marks the last one, where the stream ends.
    auto inflated = inflate_stream_piece(bytes, i + 1 == shape.size(), info.uncompressed_size);
    if (!inflated) return std::nullopt;
    crc = combine_crc32(crc, inflated->crc32, inflated->text.size());
    size += inflated->text.size();
    out.text_bytes_read += inflated->text.size();
    if (piece.rows) {
      out.runs.emplace(*digest, ProvenRun{piece.rows->first, piece.rows->second, inflated->crc32,
                                          static_cast<std::uint64_t>(inflated->text.size())});
      out.read_rows.push_back(*piece.rows);
    }
    if (keep_text) out.text += inflated->text;
  }
  // This ties the pieces together: the carried CRCs and lengths plus those just inflated must give
  // exactly what the zip entry declares. A wrong, missing or misplaced piece sends the caller away
  // without a result.
  if (crc != info.crc32 || size != info.uncompressed_size) return std::nullopt;
  return out;
}

// The keys are views of the reader's entry names, so this must be used only while the reader
// lives.
struct Entries {
  std::unordered_map<std::string_view, std::size_t> by_name;
  bool repeated = false;
};

Entries index_entries(const ZipReader& archive) {
  Entries out;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    // emplace keeps the first index of a name and reports a second one. Callers give up on
    // repeated names, since a name would no longer say which bytes were proven.
    if (!out.by_name.emplace(archive.entry(i).name, i).second) out.repeated = true;
  }
  return out;
}

// The digests of the entries without a layout, and the runs of those with
// one, each run checked to inflate on its own; nothing when any is not.
std::optional<ProvenExport> record_proven(const CarriedProofRequest& request, const Layout& layout) {
  auto opened = ZipReader::open(request.package);
  if (!opened) return std::nullopt;
  const Entries entries = index_entries(*opened);
  if (entries.repeated) return std::nullopt;
  // session_sheets is dereferenced unchecked here; prove_whole has already returned when it is
  // null.
  ProvenExport proven{std::string(request.session_id), request.generation, sheet_keys(*request.session_sheets), {}, {}};
  for (std::size_t i = 0; i < opened->entry_count(); ++i) {
    const ZipEntryInfo& info = opened->entry(i);
    const auto shape = layout.find(info.name);
    if (shape == layout.end()) {
      auto data = opened->entry_data(i);
      if (!data) return std::nullopt;
      proven.entries.emplace(info.name, entry_digest(info, *data));
      continue;
    }
    // With no carried runs and no edit, every run is inflated once, which gives the CRC and text
    // length that later proofs add up. The text itself is dropped.
    auto read = read_part(*opened, i, shape->second, nullptr, std::nullopt, false);
    if (!read) return std::nullopt;
    proven.runs.emplace(info.name, std::move(read->runs));
  }
  for (const auto& [name, shape] : layout) {
    // A layout naming a part the package lacks does not describe this package, so nothing is
    // recorded from it.
    if (!entries.by_name.contains(name)) return std::nullopt;
  }
  return proven;
}

std::uint64_t inspected_cells(const ooxml::XlsxPackageInspection& inspection) {
  std::uint64_t cells = 0;
  for (const auto& sheet : inspection.sheets) cells += sheet.cells.size();
  return cells;
}

double elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Checks run in a fixed order, and the first to fail decides the verdict: unreadable package,
// style pool findings, no session sheets, then the comparison itself. Only the last can leave a
// record in out.proven.
CarriedProofOutcome prove_whole(const CarriedProofRequest& request, const std::optional<Layout>& layout,
                                const RowScanSource& scan) {
  const auto start = std::chrono::steady_clock::now();
  CarriedProofOutcome out;
  auto inspected = ooxml::inspect_xlsx_package(request.package);
  if (!inspected) {
    out.report = {FidelityViolations{{PackageUnreadable{std::move(inspected).error()}}}, 0, elapsed_since(start)};
    return out;
  }
  out.package_cells = inspected_cells(*inspected);
  if (auto findings = style_pool_violations(*inspected); !findings.empty()) {
    out.report = {FidelityViolations{std::move(findings)}, 0, elapsed_since(start)};
    return out;
  }
  if (request.session_sheets == nullptr) {
    out.report = {FidelityUnprovable{{"engineSession"}}, 0, elapsed_since(start)};
    return out;
  }
  // A null row list asks the scan for the whole sheet, unlike an empty list, which names no rows.
  const StyleScanSource whole_scan = [&](const EngineSheetInfo& sheet) { return scan(sheet, nullptr); };
  out.report = prove_inspected_export(*inspected, *request.session_sheets, whole_scan, nullptr, {});
  out.report.elapsed_ms = elapsed_since(start);
  // Without a layout, or when recording fails, the verdict stands but no record goes with it.
  if (is_proven(out.report.verdict) && layout) out.proven = record_proven(request, *layout);
  return out;
}

std::vector<Span> joined_spans(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<Span> out;
  for (const Span& span : spans) {
    // Touching spans are merged too: 1 to 3, 4 to 6 and 8 to 9 become 1 to 6 and 8 to 9. The sum
    // is made in 64 bits so that a last row at the 32-bit maximum does not wrap to 0.
    if (!out.empty() && span.first <= out.back().second + std::uint64_t{1}) {
      out.back().second = std::max(out.back().second, span.second);
    } else {
      out.push_back(span);
    }
  }
  return out;
}

const EngineSheetInfo* sheet_of_id(const std::vector<EngineSheetInfo>& sheets, std::string_view id) {
  for (const auto& sheet : sheets) {
    if (sheet.id == id) return &sheet;
  }
  return nullptr;
}

const ooxml::InspectedSheet* inspected_named(const ooxml::XlsxPackageInspection& inspection, std::string_view name) {
  for (const auto& sheet : inspection.sheets) {
    if (sheet.name == name) return &sheet;
  }
  return nullptr;
}

// The carrying proof; nothing where it cannot carry and the whole proof
// must answer instead.
std::optional<CarriedProofOutcome> prove_carrying(const CarriedProofRequest& request, const Layout& layout,
                                                  const RowScanSource& scan) {
  const auto start = std::chrono::steady_clock::now();
  const ProvenExport* previous = request.previous;
  // Carrying needs an earlier proof, the session's sheets and a known edit; without the edit there
  // is no telling which rows to read again.
  if (previous == nullptr || request.session_sheets == nullptr || !request.edit) return std::nullopt;
  // A record from another session or generation says nothing about the present one, even if the
  // bytes agree.
  if (previous->session_id != request.session_id || previous->generation != request.generation) return std::nullopt;
  if (previous->sheet_keys != sheet_keys(*request.session_sheets)) return std::nullopt;
  const EngineSheetInfo* edited_sheet = sheet_of_id(*request.session_sheets, request.edit->sheet_id);
  if (edited_sheet == nullptr) return std::nullopt;
  const Span edited_rows{request.edit->first_row, request.edit->last_row};

  auto opened = ZipReader::open(request.package);
  if (!opened) return std::nullopt;
  const Entries entries = index_entries(*opened);
  if (entries.repeated) return std::nullopt;

  // Filled while the package is read but handed out only after a proven verdict at the end.
  ProvenExport next{previous->session_id, previous->generation, previous->sheet_keys, {}, {}};
  std::map<std::string, PartRead, std::less<>> parts;
  // Entries without a layout that are not the previous version's bytes:
  // allowed only where the proof reads nothing (shared texts, properties).
  std::vector<std::string_view> changed;
  for (std::size_t i = 0; i < opened->entry_count(); ++i) {
    const ZipEntryInfo& info = opened->entry(i);
    const auto shape = layout.find(info.name);
    if (shape == layout.end()) {
      auto data = opened->entry_data(i);
      if (!data) return std::nullopt;
      const auto before = previous->entries.find(info.name);
      const Blake3Digest digest = entry_digest(info, *data);
      if (before == previous->entries.end() || before->second != digest) changed.emplace_back(info.name);
      next.entries.emplace(info.name, digest);
      continue;
    }
    const auto carried = previous->runs.find(info.name);
    // A part with a layout but no recorded runs gets a null map, so all its runs are inflated.
    auto read = read_part(*opened, i, shape->second, carried == previous->runs.end() ? nullptr : &carried->second,
                          edited_rows, true);
    if (!read) return std::nullopt;
    // The runs are copied here before the part is moved away, as both the next record and the row
    // scan need them.
    next.runs.emplace(info.name, read->runs);
    parts.emplace(info.name, std::move(*read));
  }
  // Names are unique at this point, so equal counts mean that each part of the layout was found in
  // the package.
  if (parts.size() != layout.size()) return std::nullopt;

  // The inspection gets prepared text for worksheet parts: head, inflated runs and tail where
  // there is a layout, an empty worksheet otherwise. Carried rows are therefore absent from what
  // it sees.
  auto inspected = ooxml::inspect_xlsx_package(request.package, {}, [&](std::string_view part) {
    const auto found = parts.find(part);
    return std::optional<std::string>(found == parts.end() ? std::string(kCarriedWorksheet) : found->second.text);
  });
  if (!inspected) return std::nullopt;
  for (const std::string_view name : changed) {
    // A changed entry that the inspection did read, such as styles or the workbook part, could
    // alter the meaning of carried rows, so the whole proof has to answer.
    if (std::find(inspected->parts.begin(), inspected->parts.end(), name) != inspected->parts.end()) {
      return std::nullopt;
    }
  }
  const ooxml::InspectedSheet* edited_part = inspected_named(*inspected, edited_sheet->name);
  // Without a layout for the edited sheet its part was replaced by the empty worksheet, and the
  // edit could not be compared.
  if (edited_part == nullptr || !parts.contains(edited_part->part_path)) return std::nullopt;

  CarriedProofOutcome out;
  out.whole = false;
  // Counts only the cells in the text that was read; prove_whole counts those of the full package.
  out.package_cells = inspected_cells(*inspected);
  if (auto findings = style_pool_violations(*inspected); !findings.empty()) {
    out.report = {FidelityViolations{std::move(findings)}, 0, elapsed_since(start)};
    return out;
  }
  // Null has two causes, no sheet of that name in the package or a sheet whose part has no layout;
  // carried below tells them apart.
  const auto part_of = [&](const EngineSheetInfo& sheet) -> const PartRead* {
    const ooxml::InspectedSheet* inspected_sheet = inspected_named(*inspected, sheet.name);
    if (inspected_sheet == nullptr) return nullptr;
    const auto found = parts.find(inspected_sheet->part_path);
    return found == parts.end() ? nullptr : &found->second;
  };
  // A sheet whose part the engine did not write is the previous version's
  // bytes; one missing from the package is left to the proof to report.
  const auto carried = [&](const EngineSheetInfo& sheet) {
    return part_of(sheet) == nullptr && inspected_named(*inspected, sheet.name) != nullptr;
  };
  const StyleScanSource row_scan = [&](const EngineSheetInfo& sheet) -> std::optional<EngineStyleScanResult> {
    const PartRead* part = part_of(sheet);
    std::vector<Span> rows = part == nullptr ? std::vector<Span>{} : part->read_rows;
    // The edited rows are added even if no run covers them, so rows the edit emptied are still
    // asked of the session. A read run 100 to 199 with an edit of 150 to 210 is scanned as 100 to
    // 210.
    if (sheet.id == edited_sheet->id) rows.push_back(edited_rows);
    const std::vector<Span> spans = joined_spans(std::move(rows));
    return scan(sheet, &spans);
  };
  out.report = prove_inspected_export(*inspected, *request.session_sheets, row_scan, nullptr, carried);
  out.report.elapsed_ms = elapsed_since(start);
  // A verdict other than proven is still returned as the answer and does not start the whole
  // proof.
  if (is_proven(out.report.verdict)) out.proven = std::move(next);
  return out;
}

}  // namespace

CarriedProofOutcome prove_export_carrying(const CarriedProofRequest& request, const RowScanSource& scan) {
  const std::optional<Layout> layout = read_layout(request.pieces);
  if (layout) {
    // Only an empty result falls through to the whole proof; violations found while carrying are
    // final.
    if (auto carried = prove_carrying(request, *layout, scan)) return std::move(*carried);
  }
  return prove_whole(request, layout, scan);
}

std::optional<ProvenExport> ProvenExports::take(std::string_view workbook_id) {
  std::lock_guard guard(mutex_);
  const auto found = by_workbook_.find(workbook_id);
  if (found == by_workbook_.end()) return std::nullopt;
  ProvenExport out = std::move(found->second);
  // The record leaves the store with the caller, so a second take finds nothing until put stores a
  // new one. A save that fails in between thus leaves no outdated record behind.
  by_workbook_.erase(found);
  return out;
}

void ProvenExports::put(std::string_view workbook_id, ProvenExport proven) {
  std::lock_guard guard(mutex_);
  // A record already held for the workbook is replaced, so the latest put wins.
  by_workbook_.insert_or_assign(std::string(workbook_id), std::move(proven));
}

}  // namespace ombrix::spreadsheet_host
