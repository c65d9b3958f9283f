#pragma once
// Archive bombs for tests, made in a fraction of a second however far they
// inflate: the repeated filler is compressed once, after a full flush, and
// its DEFLATE blocks are written again and again, so a part that inflates
// to a gigabyte costs a megabyte of work. The CRC-32 is combined, not
// computed over the inflated bytes, so a reader that inflates the part
// whole finds it sound.

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zip/zip_writer.h"

namespace ombrix::test_support {

struct DeflatedPart {
  std::string data;  // raw DEFLATE
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0;  // inflated
};

namespace bomb_detail {

class RawDeflater {
 public:
  RawDeflater() {
    if (deflateInit2(&stream_, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2 failed");
  }
  ~RawDeflater() { deflateEnd(&stream_); }
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;

  std::string pump(std::string_view in, int flush) {
    std::string out;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      char buffer[1 << 16];
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof buffer;
      const int rc = deflate(&stream_, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out.append(buffer, sizeof buffer - stream_.avail_out);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0) return out;
    }
  }

 private:
  z_stream stream_{};
};

inline std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace bomb_detail

// `head`, then `filler` `count` times, then `tail`, as one DEFLATE stream.
inline DeflatedPart deflated_repetition(std::string_view head, std::string_view filler, std::uint64_t count,
                                        std::string_view tail) {
  bomb_detail::RawDeflater deflater;
  DeflatedPart part;
  const std::string opening = deflater.pump(head, Z_FULL_FLUSH);
  // After a full flush the blocks of the filler refer to nothing before
  // them, so each copy inflates to the filler on its own.
  const std::string block = deflater.pump(filler, Z_FULL_FLUSH);
  const std::string closing = deflater.pump(tail, Z_FINISH);
  part.data.reserve(opening.size() + block.size() * count + closing.size());
  part.data += opening;
  for (std::uint64_t i = 0; i < count; ++i) part.data += block;
  part.data += closing;

  uLong crc = bomb_detail::crc_of(head);
  // The filler's CRC over 1, 2, 4, ... copies, combined by the bits of count.
  uLong run_crc = bomb_detail::crc_of(filler);
  z_off_t run_length = static_cast<z_off_t>(filler.size());
  for (std::uint64_t rest = count; rest != 0; rest >>= 1) {
    if (rest & 1) crc = crc32_combine(crc, run_crc, run_length);
    run_crc = crc32_combine(run_crc, run_crc, run_length);
    run_length *= 2;
  }
  crc = crc32_combine(crc, bomb_detail::crc_of(tail), static_cast<z_off_t>(tail.size()));
  part.crc32 = static_cast<std::uint32_t>(crc);
  part.size = head.size() + filler.size() * count + tail.size();
  return part;
}

// A package of ordinary parts (name, content) and one bomb part, in order.
inline std::string package_with_bomb(const std::vector<std::pair<std::string, std::string>>& parts,
                                     const std::string& bomb_name, const DeflatedPart& bomb) {
  ZipWriter writer;
  for (const auto& [name, content] : parts) {
    if (!writer.add_entry(name, content)) throw std::runtime_error("zip entry refused: " + name);
  }
  const ZipCompressedView view{kZipMethodDeflate, bomb.crc32, bomb.size, bomb.data};
  if (!writer.add_compressed_entry(bomb_name, view)) throw std::runtime_error("zip entry refused: " + bomb_name);
  auto archive = writer.finish();
  if (!archive) throw std::runtime_error("zip finish failed");
  return std::move(archive).value();
}

// An XLSX workbook of one sheet, "Sheet1", whose part inflates to about
// `megabytes` MiB: one cell (A1 = 1), then spaces between the sheet's
// elements, so every part is well formed and within the cell limits.
inline std::string inflating_xlsx(std::uint64_t megabytes) {
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
       R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
       R"(</Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
       R"(</Relationships>)"},
      {"xl/workbook.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
       R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
       R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
       R"(</Relationships>)"},
  };
  const std::string filler(std::size_t{1} << 20, ' ');
  const DeflatedPart sheet = deflated_repetition(
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>)",
      filler, megabytes, "</worksheet>");
  return package_with_bomb(parts, "xl/worksheets/sheet1.xml", sheet);
}

}  // namespace ombrix::test_support
