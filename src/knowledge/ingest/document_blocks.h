#pragma once
// The block tree that the DOCX and XLSX converters produce, and its walks
// into located segments: DOCX blocks numbered as paragraphs under their
// heading path, XLSX tables cut into sheet rows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "knowledge/ingest/source_map.h"

namespace ombrix::knowledge {

struct DocBlock;

struct HeadingBlock {
  std::uint32_t level = 1;  // 0 reads as 1
  std::string text;
};
struct ParagraphBlock {
  std::string text;
};
struct ListBlock {
  std::vector<std::vector<DocBlock>> items;
};
struct ContainerBlock {
  std::vector<DocBlock> blocks;
};
struct TableBlock {
  std::vector<std::vector<std::vector<std::string>>> rows;  // rows of cells of text values
  std::size_t header_rows = 0;
  // The table row number of each row, when rows that hold nothing were left
  // out of `rows` (a sparse sheet); empty when the rows are numbered 1, 2, ...
  std::vector<std::uint32_t> row_numbers;
};
struct VerbatimBlock {
  std::string text;
};

struct DocBlock {
  std::variant<HeadingBlock, ParagraphBlock, ListBlock, ContainerBlock, TableBlock, VerbatimBlock> value;
};

// One segment per heading, paragraph, table and verbatim block, numbered
// from 1 as DOCX paragraphs with the heading path in force (the heading
// itself included for a heading); one empty `Unavailable` segment when there
// is none.
std::vector<ParsedSegment> docx_block_segments(const std::vector<DocBlock>& blocks);

// One segment per table row, `XlsxRows` of the sheet named by the level-2
// heading just before the table, else of the workbook's only sheet
// (`workbook_sheet_names` is asked at most once), else `Unavailable`. Rows
// after the header rows render as "header: value" cells. A table's
// `row_numbers`, when given, number its rows in the locators.
std::vector<ParsedSegment> xlsx_row_segments(const std::vector<DocBlock>& blocks,
                                             const std::function<std::vector<std::string>()>& workbook_sheet_names);

// The sheet names listed in the text of "xl/workbook.xml", in order, with
// the five XML entities decoded.
std::vector<std::string> sheet_names_from_workbook_xml(std::string_view xml);

// The sheet names of an XLSX file; none when the archive or its
// "xl/workbook.xml" cannot be read.
std::vector<std::string> workbook_sheet_names(std::string_view xlsx_bytes);

}  // namespace ombrix::knowledge
