/*
 * Turns the bytes of a PDF, DOCX, XLSX, PPTX or EPUB file into Markdown by handing them to the
 * reader for that format, under one shared set of limits. DOCX and XLSX go through a block tree,
 * which a caller can also get as it is through to_blocks; the other formats go straight to text.
 * The block renderers append finished strings to a vector and leave the joining to their caller,
 * so top-level blocks get a blank line between them while list lines get a single newline. A
 * reader's error is passed on without partial text.
 */
#include "knowledge/ingest/convert/builtin_converter.h"

#include "knowledge/ingest/convert/formats.h"

namespace ombrix::knowledge {
namespace {

// Bytes outside A to Z, UTF-8 sequences included, pass through unchanged, and the result does not
// depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class BuiltinConverter final : public DocumentConverter {
 public:
  explicit BuiltinConverter(convert::ConverterLimits limits) : limits_(limits) {}

  std::string_view label() const override { return "native"; }

  std::optional<DocumentFormat> format_for_extension(std::string_view extension) const override {
    const std::string lowered = ascii_lower(extension);
    if (lowered == "pdf") return DocumentFormat::Pdf;
    if (lowered == "docx") return DocumentFormat::Docx;
    if (lowered == "xlsx") return DocumentFormat::Xlsx;
    if (lowered == "pptx") return DocumentFormat::Pptx;
    if (lowered == "epub") return DocumentFormat::Epub;
    return std::nullopt;
  }

  Result<std::string, ConvertError> to_markdown(std::string_view bytes, DocumentFormat format) const override {
    switch (format) {
      case DocumentFormat::Pdf: {
        auto pages = convert::pdf_page_texts(bytes, limits_);
        if (!pages) return make_err(std::move(pages).error());
        std::string markdown;
        for (const std::string& page : *pages) {
          // The separator depends on the text so far, not on the page: empty pages at the start
          // add nothing, but an empty page after text still adds its blank line.
          if (!markdown.empty()) markdown += "\n\n";
          markdown += page;
        }
        return markdown;
      }
      case DocumentFormat::Docx:
      case DocumentFormat::Xlsx: {
        auto blocks = to_blocks(bytes, format);
        if (!blocks) return make_err(std::move(blocks).error());
        return convert::blocks_to_markdown(*blocks);
      }
      case DocumentFormat::Pptx:
        return convert::pptx_markdown(bytes, limits_);
      case DocumentFormat::Epub:
        return convert::epub_markdown(bytes, limits_);
    }
    // Reached by a value that no case above handles; without it the function would run off its
    // end.
    return make_err(ConvertError{"unknown format", std::nullopt, {.kind = RefusalKind::UnsupportedType}});
  }

  Result<std::vector<DocBlock>, ConvertError> to_blocks(std::string_view bytes, DocumentFormat format) const override {
    if (format == DocumentFormat::Docx) return convert::docx_blocks(bytes, limits_);
    if (format == DocumentFormat::Xlsx) return convert::xlsx_blocks(bytes, limits_);
    return make_err(ConvertError{"only DOCX and XLSX files have a block tree"});
  }

 private:
  convert::ConverterLimits limits_;
};

// Declared ahead because render_block and render_blocks call each other for the contents of lists
// and containers.
void render_blocks(const std::vector<DocBlock>& blocks, std::vector<std::string>& out);

// The first row serves as the header, and its cell count sets the width of the rule below it. Rows
// {a, b} and {c, d} give "| a | b |", "| --- | --- |" and "| c | d |". Later rows are written with
// the cells they have, without padding.
std::string table_markdown(const TableBlock& table) {
  std::string text;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    std::string line = "|";
    for (const auto& cell : table.rows[r]) {
      std::string joined;
      for (const auto& value : cell) {
        if (value.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += value;
      }
      // A newline would end the table row and a pipe would open another cell, so both become
      // spaces.
      for (char& c : joined) {
        if (c == '\n' || c == '|') c = ' ';
      }
      line += " " + joined + " |";
    }
    if (!text.empty()) text += '\n';
    text += line;
    if (r == 0) {
      text += "\n|";
      for (std::size_t c = 0; c < table.rows[0].size(); ++c) text += " --- |";
    }
  }
  return text;
}

void render_block(const DocBlock& block, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, HeadingBlock>) {
          // Markdown has six heading levels, while the DOCX reader can give up to nine: level 8
          // comes out as "######", and 0 would come out as "#".
          out.push_back(std::string(std::clamp<std::size_t>(value.level, 1, 6), '#') + " " + value.text);
        } else if constexpr (std::is_same_v<T, ParagraphBlock>) {
          out.push_back(value.text);
        } else if constexpr (std::is_same_v<T, ListBlock>) {
          std::string list;
          for (const auto& item : value.items) {
            std::vector<std::string> inner;
            render_blocks(item, inner);
            // No marker or indent is added here, because the DOCX reader has already put both into
            // the item's text.
            for (const auto& line : inner) {
              if (!list.empty()) list += '\n';
              list += line;
            }
          }
          // A list that rendered to nothing is dropped, so it leaves no extra blank lines in the
          // joined text.
          if (!list.empty()) out.push_back(std::move(list));
        } else if constexpr (std::is_same_v<T, ContainerBlock>) {
          render_blocks(value.blocks, out);
        } else if constexpr (std::is_same_v<T, TableBlock>) {
          if (!value.rows.empty()) out.push_back(table_markdown(value));
        } else {
          out.push_back("```\n" + value.text + "\n```");
        }
      },
      block.value);
}

void render_blocks(const std::vector<DocBlock>& blocks, std::vector<std::string>& out) {
  for (const DocBlock& block : blocks) render_block(block, out);
}

}  // namespace

namespace convert {

std::string blocks_to_markdown(const std::vector<DocBlock>& blocks) {
  std::vector<std::string> rendered;
  render_blocks(blocks, rendered);
  std::string markdown;
  for (const auto& block : rendered) {
    if (!markdown.empty()) markdown += "\n\n";
    markdown += block;
  }
  return markdown;
}

}  // namespace convert

std::unique_ptr<DocumentConverter> make_builtin_converter(convert::ConverterLimits limits) {
  return std::make_unique<BuiltinConverter>(limits);
}

}  // namespace ombrix::knowledge
