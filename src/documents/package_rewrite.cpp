#include "documents/package_rewrite.h"

#include "zip/zip_writer.h"
#include "documents/utf8_text.h"

namespace ombrix::documents {
namespace {

constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

constexpr std::string_view kBlankContentTypes =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "</Types>";

constexpr std::string_view kBlankRelationships =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/></Relationships>";

constexpr std::string_view kBlankDocument =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:body><w:p/><w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/>"
    "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" "
    "w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";

}  // namespace

namespace {

// The parts' names with `contents` as their bytes, compressed together.
DocResult<std::string> write_parts(const std::vector<PackageEntry>& parts,
                                   const std::vector<std::string_view>& contents, const WorkPoster& poster) {
  auto compressed = compress_zip_entries(contents, {}, poster);
  if (!compressed) return make_err(DocStoreError::InvalidArgument);
  ZipWriter writer;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!writer.add_compressed_entry(parts[i].name, (*compressed)[i])) {
      return make_err(DocStoreError::InvalidArgument);
    }
  }
  auto archive = writer.finish();
  if (!archive) return make_err(DocStoreError::InvalidArgument);
  return std::move(archive).value();
}

std::vector<std::string_view> contents_of(const std::vector<PackageEntry>& parts) {
  std::vector<std::string_view> contents;
  contents.reserve(parts.size());
  for (const PackageEntry& part : parts) contents.push_back(part.bytes);
  return contents;
}

}  // namespace

DocResult<std::string> write_package(const std::vector<PackageEntry>& parts, const WorkPoster& poster) {
  return write_parts(parts, contents_of(parts), poster);
}

DocResult<std::string> build_package(const std::vector<PackageEntry>& parts) {
  return write_package(parts);
}

DocResult<std::string> replace_main_document_part(const std::vector<PackageEntry>& entries,
                                                  std::string_view main_part,
                                                  const WorkPoster& poster) {
  std::size_t main = main_part_index(entries);
  if (main == entries.size()) return make_err(DocStoreError::InvalidArgument);
  std::vector<std::string_view> contents = contents_of(entries);
  contents[main] = main_part;
  return write_parts(entries, contents, poster);
}

DocResult<std::string> replace_main_document_part(std::string_view stored_package,
                                                  std::string_view main_part) {
  auto entries = read_package_entries(stored_package);
  if (!entries) return make_err(DocStoreError::InvalidArgument);
  return replace_main_document_part(std::move(entries).value(), main_part);
}

const std::vector<PackageEntry>& blank_template_parts() {
  static const std::vector<PackageEntry> parts = {
      {"[Content_Types].xml", std::string(kXmlDeclaration) + std::string(kBlankContentTypes)},
      {"_rels/.rels", std::string(kXmlDeclaration) + std::string(kBlankRelationships)},
      {"word/document.xml", std::string(kXmlDeclaration) + std::string(kBlankDocument)},
  };
  return parts;
}

DocResult<std::string> build_blank_package() { return build_package(blank_template_parts()); }

}  // namespace ombrix::documents
