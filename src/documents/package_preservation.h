#pragma once
// Comparisons of an edited DOCX package with the stored version it is to
// replace. The save check guards a package that the editor uploads; the
// main-part check guards a package that paragraph operations rewrote.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/doc_store_error.h"
#include "zip/parallel_work.h"

namespace ombrix::documents {

// One part of a package read into memory.
struct PackageEntry {
  // The stored entry name with every backslash made "/".
  std::string name;
  std::string bytes;
};

// Every entry that is not a folder, in archive order, decompressed whole.
// InvalidArgument when the archive or an entry cannot be read. Never
// decompresses more than an entry declares, nor more than 256 MiB in all,
// a bound that every package passing the scan keeps. With a poster the
// entries are decompressed at the same time on its threads.
DocResult<std::vector<PackageEntry>> read_package_entries(std::string_view package,
                                                          const WorkPoster& poster = {});

// Where the main document part is among `entries`: the entry named exactly
// "word/document.xml", which is the one the package scan inspects, or
// failing that the first whose name matches it ignoring ASCII letter case.
// entries.size() when there is none.
std::size_t main_part_index(const std::vector<PackageEntry>& entries);

// Backslashes made "/", then leading "./" and then leading "/" removed.
std::string normalize_part_name(std::string_view name);

// The value of attribute `name` in the tag text: after the first `name="`,
// or failing that the first `name='`, up to the next quote of either kind or
// the end. Absent when neither form occurs.
std::optional<std::string_view> attribute_value(std::string_view tag, std::string_view name);

// The save check: internal relationship targets of the new package resolve
// to its parts, embedded OLE objects keep their bytes, and a part disappears
// only when `removed_parts` declares it and nothing refers to it any more.
// Errors: InvalidArgument, PartPreservationFailed, EmbeddedObjectReadOnly.
DocStatus check_save_preservation(std::string_view stored_package, std::string_view new_package,
                                  const std::vector<std::string>& removed_parts);

// Yes when every part other than "word/document.xml" is present in both
// packages under the same name with the same bytes, and nothing was added or
// removed. InvalidArgument when a package cannot be read.
DocResult<bool> main_part_only_changed(std::string_view stored_package,
                                       std::string_view new_package);
DocResult<bool> main_part_only_changed(const std::vector<PackageEntry>& stored_entries,
                                       std::string_view new_package, const WorkPoster& poster = {});

}  // namespace ombrix::documents
