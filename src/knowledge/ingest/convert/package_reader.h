#pragma once
// The parts of a ZIP-packaged document (DOCX, XLSX, PPTX, EPUB), read under
// one budget: no part beyond the per-part cap, no more bytes in all than
// the total cap, none inflating far beyond its stored size, so a small
// archive cannot inflate without bound. Parts are checked on their declared
// sizes before they are inflated.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"
#include "knowledge/ingest/convert/converter_limits.h"
#include "knowledge/ingest/local_extraction.h"
#include "zip/zip_reader.h"

namespace ombrix::knowledge::convert {

class PackageReader {
 public:
  // A password-protected Office file is refused as encrypted, anything else
  // that is no ZIP archive as unreadable.
  static Result<PackageReader, ConvertError> open(std::string_view bytes, const ConverterLimits& limits);
  // Moves keep the name index valid (it borrows names the directory's own
  // storage holds); a copy would not.
  PackageReader(PackageReader&&) noexcept = default;
  PackageReader& operator=(PackageReader&&) noexcept = default;
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  // The part's bytes, or nothing when the package has no such member (or
  // only a folder of that name). Names are matched exactly, without a
  // leading "/".
  Result<std::optional<std::string>, ConvertError> read(std::string_view name);

  // The relationships of `part` (from "{folder}/_rels/{file}.rels"), by id,
  // their targets resolved to part names. External targets are left out.
  Result<std::map<std::string, std::string>, ConvertError> relationships(std::string_view part);
  // The target of the first relationship of `part` whose type ends with
  // `type_suffix` ("/officeDocument").
  Result<std::optional<std::string>, ConvertError> relationship_of_type(std::string_view part,
                                                                        std::string_view type_suffix);

 private:
  PackageReader(ZipReader zip, ConverterLimits limits);
  // The part's declared size against `limit` and its inflation ratio.
  Status<ConvertError> check_declared_budget(const ZipEntryInfo& entry, std::uint64_t limit) const;
  // The parts read so far and `entry` together against the inflation ratio:
  // many parts each under the floor may not make a bomb of the package.
  // Counts `entry` as read.
  Status<ConvertError> check_package_ratio(const ZipEntryInfo& entry);

  ZipReader zip_;
  ConverterLimits limits_;
  // The first entry of each name, so that a book of many chapters in a
  // package of many entries looks each one up at once rather than walking
  // the directory for it. Keys borrow the reader's names.
  std::unordered_map<std::string_view, std::size_t> first_of_name_;
  std::uint64_t bytes_read_ = 0;
  // Declared sizes of the compressed parts asked for so far.
  std::uint64_t inflating_total_ = 0;
  std::uint64_t compressed_total_ = 0;
};

// The refusal of an XML part the reader stopped on, named `what` ("the
// main document part") in the log message: `stopped` when the part's
// handler stopped the reader at one of its bounds, else what the reader
// met (a document type declaration, the nesting bound, malformed XML).
ConvertError xml_part_refusal(std::string_view what, const std::string& reader_error,
                              std::optional<RefusalKind> stopped);

// A name from the package for a log message: its first 200 bytes and its
// length when it is longer (a crafted package may use tens of thousands).
std::string shortened(std::string_view name);

// `target` resolved against the folder of `source_part` ("word/document.xml"
// and "media/a.png" give "word/media/a.png"); "." and ".." segments folded,
// a leading "/" meaning the package root.
std::string resolve_part_name(std::string_view source_part, std::string_view target);

}  // namespace ombrix::knowledge::convert
