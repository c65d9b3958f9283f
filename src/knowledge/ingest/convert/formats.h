#pragma once
// The per-format readers behind the built-in converter. Each bounds what it
// reads and produces by `limits` and answers a short English error text.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/ingest/convert/converter_limits.h"
#include "knowledge/ingest/document_blocks.h"
#include "knowledge/ingest/local_extraction.h"

namespace ombrix::knowledge::convert {

// A refusal of `kind` that has no figures, `message` for the log.
inline ConvertError refused(RefusalKind kind, std::string message) {
  return ConvertError{std::move(message), std::nullopt, {.kind = kind}};
}

// Body blocks of the main document part: headings (from outline levels and
// heading styles), paragraphs, numbered and bulleted lists, tables. The
// footnotes, endnotes and comments a paragraph cites follow its text, one
// "[Footnote 1: ...]" line each, at their first citation.
Result<std::vector<DocBlock>, ConvertError> docx_blocks(std::string_view bytes, const ConverterLimits& limits);

// Every worksheet in workbook order as a level-2 heading naming the sheet
// and a table whose first row is its header row, of the rows and columns
// that hold cells; then, when the sheet draws text boxes or charts, the
// heading again and a table of their text, one row per object at its
// anchor's row.
Result<std::vector<DocBlock>, ConvertError> xlsx_blocks(std::string_view bytes, const ConverterLimits& limits);

// Slide texts in presentation order, each slide under "## Slide N" (with
// ": <title>" when it has one): its text lines, tables as Markdown tables,
// SmartArt node text as list items, chart titles, axis titles, series and
// categories, then "Speaker notes:" and the notes.
Result<std::string, ConvertError> pptx_markdown(std::string_view bytes, const ConverterLimits& limits);

// Chapters in spine order as Markdown, each file once where the spine
// first refers to it; tables as Markdown tables.
Result<std::string, ConvertError> epub_markdown(std::string_view bytes, const ConverterLimits& limits);

// The text of every page in order. Password-protected files and files
// poppler cannot open are errors; image-only pages give empty texts. A file
// of more pages than `limits` allow is refused with its page count.
Result<std::vector<std::string>, ConvertError> pdf_page_texts(std::string_view bytes, const ConverterLimits& limits);

// A table cell's text on one line: line feeds and pipes become spaces.
std::string table_cell_text(std::string text);

// Rows as a Markdown pipe table whose first row is the header, every row
// as wide as the widest; the slides' and the books' tables alike.
std::string markdown_table(const std::vector<std::vector<std::string>>& rows);

// A block tree as Markdown: "#" headings, paragraphs, "- " list items,
// pipe tables, fenced verbatim text; blocks separated by blank lines.
std::string blocks_to_markdown(const std::vector<DocBlock>& blocks);

}  // namespace ombrix::knowledge::convert
