#pragma once
// New DOCX packages built in memory: a stored package with its main document
// part replaced, and packages made from a list of parts (the blank template).
// Every entry is written with the same fixed settings (DEFLATE level 6,
// 1980-01-01 00:00:00, mode 0644), so the same parts in the same order always
// give the same bytes.

#include <string>
#include <string_view>
#include <vector>

#include "documents/doc_store_error.h"
#include "documents/package_preservation.h"
#include "zip/zip_writer.h"

namespace ombrix::documents {

// A ZIP archive of `parts` in list order. InvalidArgument when the writer
// refuses (an empty or overlong name). With a poster the parts are
// compressed at the same time on its threads; the bytes are the same.
DocResult<std::string> write_package(const std::vector<PackageEntry>& parts,
                                     const WorkPoster& poster = {});

// write_package() over `parts`.
DocResult<std::string> build_package(const std::vector<PackageEntry>& parts);

// The stored package with the bytes of its main document part (see
// main_part_index()) replaced;
// every other entry keeps its name, position and bytes, folder entries are
// dropped. InvalidArgument when the package cannot be read or has no main
// document part.
DocResult<std::string> replace_main_document_part(std::string_view stored_package,
                                                  std::string_view main_part);
// The same over entries already read with read_package_entries().
DocResult<std::string> replace_main_document_part(const std::vector<PackageEntry>& entries,
                                                  std::string_view main_part,
                                                  const WorkPoster& poster = {});

// The three parts of a new, empty document: content types, root
// relationships, and a main part of one empty paragraph on a US Letter page.
const std::vector<PackageEntry>& blank_template_parts();

// build_package() over blank_template_parts().
DocResult<std::string> build_blank_package();

}  // namespace ombrix::documents
