/*
 * Builds a new XLSX package in memory from an existing one. Both exported functions walk the
 * source archive in its own order, copy untouched entries in their compressed form and write the
 * others afresh with deflate, keeping each entry's time, date and attributes. export_workbook
 * takes its new content from the worksheets of the model, while rebuild_package takes it from the
 * caller's lists of replacements, removals and additions. The bytes reach the caller only after
 * the writer has finished; a failure or cancellation on the way returns an error and no partial
 * package.
 */
#include "sheets_engine/package_writer.h"

#include <map>
#include <set>
#include <unordered_map>

#include <zlib.h>

#include "sheets_engine/worksheet_io.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::sheets_engine {
namespace {

// The fixed part of a ZIP local file header; the entry's name and extra field follow it, then the
// data.
constexpr std::size_t kLocalHeaderSize = 30;

PackageError error(std::string code, std::string message) {
  return PackageError{std::move(code), std::move(message)};
}

// ZIP stores its numbers little-endian. The caller must make sure that at + 1 lies inside bytes.
std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Carries over the source's method as well, so callers that compress anew must set it to deflate.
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
  if (info.encrypted()) return make_err(error("package_unreadable", info.name + " 已加密"));
  // Opened only for those checks, which must pass before the header is read by hand below.
  if (!archive.open_entry(index)) return make_err(error("package_unreadable", "无法读取 " + info.name));
  const std::size_t header = static_cast<std::size_t>(info.local_header_offset);
  // The name and extra lengths sit at offsets 26 and 28 of the local header. They are read from
  // there because the extra field may differ in length from the one in the central directory. A
  // header at 100 with an 11-byte name and no extra field puts the data at 100 + 30 + 11 = 141.
  const std::size_t data = header + kLocalHeaderSize + read_u16(bytes, header + 26) +
                           read_u16(bytes, header + 28);
  ZipCompressedEntry stored;
  stored.method = info.method;
  stored.crc32 = info.crc32;
  stored.uncompressed_size = info.uncompressed_size;
  stored.data = std::string(bytes.substr(data, static_cast<std::size_t>(info.compressed_size)));
  if (!writer.add_compressed_entry(info.name, stored, settings_of(info))) {
    return make_err(error("write_failed", "无法写入 " + info.name));
  }
  return Unit{};
}

// Compresses with deflate whatever method the settings carry, so a replaced entry that was merely
// stored before comes out deflated.
Status<PackageError> add_new_entry(ZipWriter& writer, std::string_view name, std::string_view content,
                                   ZipEntrySettings settings) {
  settings.method = kZipMethodDeflate;
  if (!writer.add_entry(name, content, settings)) {
    return make_err(error("write_failed", "无法写入 " + std::string(name)));
  }
  return Unit{};
}

// A worksheet written from the model and compressed as it is written: the
// text of a million-cell sheet is never held whole.
Result<ZipCompressedEntry, PackageError> deflate_worksheet(const Sheet& sheet) {
  z_stream stream{};
  // Negative window bits ask zlib for a raw deflate stream without its own header and checksum,
  // which is the form a ZIP entry holds.
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return make_err(error("write_failed", "无法压缩 " + sheet.part_path));
  }
  ZipCompressedEntry entry;
  entry.method = kZipMethodDeflate;
  uLong crc = crc32(0, nullptr, 0);
  bool failed = false;
  const auto pump = [&](std::string_view input, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    char buffer[1 << 16];
    // A full buffer may mean that more output is pending, so the loop goes on until deflate leaves
    // room. 70000 pending bytes take two rounds, 65536 and then 4464. If the output ends exactly
    // at the buffer's edge, one more round adds nothing and stops; the Z_BUF_ERROR it gives is not
    // a failure.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      const int status = deflate(&stream, flush);
      if (status == Z_STREAM_ERROR) {
        failed = true;
        return;
      }
      entry.data.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  write_worksheet(sheet, [&](std::string_view piece) {
    // The checksum and the size both describe the uncompressed text, so they are taken from the
    // piece before it is compressed.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    entry.uncompressed_size += piece.size();
    pump(piece, Z_NO_FLUSH);
  });
  // Needed once, after the last piece: zlib holds back input between calls, and without this the
  // stream would lack its end.
  pump({}, Z_FINISH);
  // Comes before the failure check so that zlib's state is released on both paths.
  deflateEnd(&stream);
  if (failed) return make_err(error("write_failed", "无法压缩 " + sheet.part_path));
  entry.crc32 = static_cast<std::uint32_t>(crc);
  return entry;
}

// A null pointer means the work cannot be cancelled. Relaxed order is enough because no other data
// is read on the strength of the flag.
bool is_cancelled(const std::atomic<bool>* cancelled) {
  return cancelled != nullptr && cancelled->load(std::memory_order_relaxed);
}

}  // namespace

// Writes the sheets marked modified, or all of them when the options say so, and takes everything
// else from base. A sheet is matched to its entry by part_path, which must equal the entry name
// exactly.
Result<WrittenPackage, PackageError> export_workbook(const Workbook& workbook, std::string_view base,
                                                     const ExportOptions& options,
                                                     const std::atomic<bool>* cancelled) {
  auto archive = ZipReader::open(base);
  if (!archive) return make_err(error("package_unreadable", "不是有效的 XLSX 包"));
  // The keys are views into the workbook's own strings, so the workbook must not change during the
  // export.
  std::unordered_map<std::string_view, const Sheet*> rewritten;
  for (const Sheet& sheet : workbook.sheets) {
    if (sheet.modified || options.rewrite_all_worksheets) rewritten.emplace(sheet.part_path, &sheet);
  }
  WrittenPackage out;
  ZipWriter writer;
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    // Checked between entries only; a worksheet already being compressed is finished first.
    if (is_cancelled(cancelled)) return make_err(error("cancelled", "已取消"));
    const ZipEntryInfo& info = archive->entry(i);
    const auto sheet = rewritten.find(info.name);
    // A name that repeats is written once, as the reader would see it.
    if (!seen.insert(info.name).second) continue;
    if (sheet != rewritten.end()) {
      auto compressed = deflate_worksheet(*sheet->second);
      if (!compressed) return make_err(std::move(compressed).error());
      ZipEntrySettings settings = settings_of(info);
      // settings_of copied the old entry's method, but the new data is always deflated.
      settings.method = kZipMethodDeflate;
      if (!writer.add_compressed_entry(info.name, *compressed, settings)) {
        return make_err(error("write_failed", "无法写入 " + info.name));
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
  auto finished = writer.finish();
  if (!finished) return make_err(error("write_failed", "无法完成 XLSX 包"));
  out.bytes = std::move(finished).value();
  return out;
}

// The requests are checked against the source before anything is written. Replacements must name
// an existing entry that is not also removed, while a removal that matches no entry is passed
// over.
Result<WrittenPackage, PackageError> rebuild_package(std::string_view source,
                                                     const std::vector<EntryContent>& replacements,
                                                     const std::vector<std::string>& removals,
                                                     const std::vector<EntryContent>& additions,
                                                     const std::atomic<bool>* cancelled) {
  auto archive = ZipReader::open(source);
  if (!archive) return make_err(error("package_unreadable", "不是有效的 XLSX 包"));
  std::map<std::string_view, const EntryContent*> replaced;
  // When two replacements share a name, the last one wins.
  for (const auto& entry : replacements) replaced[entry.name] = &entry;
  const std::set<std::string_view> removed(removals.begin(), removals.end());
  std::set<std::string_view> present;
  for (const auto& info : archive->entries()) present.insert(info.name);
  for (const auto& entry : replacements) {
    if (!present.contains(entry.name)) return make_err(error("entry_missing", "条目不存在：" + entry.name));
    if (removed.contains(entry.name)) return make_err(error("invalid_request", "条目同时被替换和删除：" + entry.name));
  }
  std::set<std::string_view> added_names;
  for (const auto& entry : additions) {
    // An addition may reuse the name of an entry that is being removed: the old one is dropped and
    // the new one goes to the end. Two additions of the same name are refused.
    if ((present.contains(entry.name) && !removed.contains(entry.name)) ||
        !added_names.insert(entry.name).second) {
      return make_err(error("entry_exists", "条目已存在：" + entry.name));
    }
  }

  WrittenPackage out;
  ZipWriter writer;
  std::set<std::string_view> written;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    if (is_cancelled(cancelled)) return make_err(error("cancelled", "已取消"));
    const ZipEntryInfo& info = archive->entry(i);
    // Only the first entry of a repeated name is handled, so a replacement is written once and a
    // removal is listed once.
    if (!written.insert(info.name).second) continue;
    if (removed.contains(info.name)) {
      out.removed.push_back(info.name);
      // Skips the count below, so entry_count covers only what the new package holds.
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
  // Additions follow the source's entries in the order given, with default settings because there
  // is no old entry to take them from.
  for (const auto& entry : additions) {
    if (auto added = add_new_entry(writer, entry.name, entry.bytes, {}); !added) {
      return make_err(std::move(added).error());
    }
    out.added.push_back(entry.name);
    ++out.entry_count;
  }
  auto finished = writer.finish();
  if (!finished) return make_err(error("write_failed", "无法完成 XLSX 包"));
  out.bytes = std::move(finished).value();
  return out;
}

}  // namespace ombrix::sheets_engine
