#pragma once
// What one conversion may read and produce.

#include <cstddef>
#include <cstdint>

namespace ombrix::knowledge::convert {

struct ConverterLimits {
  // One decompressed package part.
  std::uint64_t max_part_bytes = 256ull << 20;
  // All parts of one package together.
  std::uint64_t max_package_bytes = 1ull << 30;
  // How many times its stored size a part, or all parts read together,
  // may inflate to, once they inflate past `ratio_floor_bytes`. DEFLATE
  // reaches about 1,000 on repeated bytes, which is what an archive bomb is
  // made of; but so do ordinary files while they are small: tables and
  // forms from python-docx and LibreOffice shrink 100 to 175 times, 5,000
  // identical form lines 260 times (545 KB) and 20,000 of them 285 times
  // (2.2 MB). Below the floor a part costs no more than a large ordinary one.
  std::uint64_t max_part_ratio = 200;
  std::uint64_t ratio_floor_bytes = 4ull << 20;
  // Text produced by one conversion.
  std::size_t max_text_bytes = 128u << 20;
  // Worksheet cells of one workbook.
  std::size_t max_cells = 10'000'000;
  // Slots of one sheet's table: the rows that hold a cell times the columns
  // that hold one anywhere in the sheet, so cells strewn over a diagonal
  // cannot make a grid far larger than what they hold.
  std::size_t max_sheet_grid = 20'000'000;
  // Pages of one PDF, slides of one presentation, chapters of one book.
  std::size_t max_pages = 500;
  std::size_t max_slides = 5'000;
  std::size_t max_chapters = 5'000;
};

}  // namespace ombrix::knowledge::convert
