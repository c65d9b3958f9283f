#pragma once
// The one check every DOCX package passes before it is stored, shown or
// committed: it refuses what is not a DOCX package, a Word 97-2003 binary
// file, a package over the size limits or shaped like a decompression bomb,
// and unsafe entry names or XML constructs; every other package is put into
// a PackageClass. A pure function of the bytes; it decompresses only the
// small XML and relationship parts, each through a bounded read.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "documents/doc_store_error.h"
#include "zip/zip_reader.h"

namespace ombrix::documents {

inline constexpr std::uint64_t kMaxPackageBytes = 64ull << 20;
inline constexpr std::size_t kMaxPackageEntries = 4096;
inline constexpr std::uint64_t kMaxDeclaredTotalBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxCompressionRatio = 100;
// The ratio is judged only for what inflates past this many bytes, a part
// alone or all parts together: below it no package costs more than a large
// ordinary one, and word processors write large tables, forms and pictures
// that shrink more than a hundredfold.
inline constexpr std::uint64_t kRatioFloorBytes = 4ull << 20;
// Pictures and other parts the scan never inflates are not judged by the
// ratio: a screenshot or diagram kept as BMP or TIFF shrinks a
// thousandfold. They count towards the declared total, and one part may not
// inflate past this: more than a 600 dpi A4 colour scan (about 100 MiB)
// or a 40-megapixel camera frame, uncompressed.
inline constexpr std::uint64_t kMaxMediaPartBytes = 128ull << 20;
inline constexpr std::uint64_t kMaxXmlPartBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxRelationshipPartBytes = 1ull << 20;
// Deeper than Word nests tables in tables; the bound of the shared XML
// reader as well.
inline constexpr std::size_t kMaxXmlNestingDepth = 1024;

// What the scan met that decides its answer, for the reason a person is
// given: the cause of a refusal, or the content that makes a package
// Unsupported.
enum class PackageFindingKind : std::uint8_t {
  None,
  // Refusals.
  PackageTooLarge,         // `limit`: the package's own size
  TooManyEntries,          // `limit`
  DeclaredTotalTooLarge,   // `limit`: all parts together, inflated
  PartTooLarge,            // `subject` over `limit` bytes inflated
  PartInflatesTooFar,      // `subject` inflates `compressed` to `inflated`
  PackageInflatesTooFar,   // all parts so far inflate `compressed` to `inflated`
  NestingTooDeep,          // `subject` nests deeper than `limit`
  TooShort,
  NotZip,
  LegacyBinary,            // a Word 97-2003 file
  EncryptedPackage,        // a password-protected DOCX
  DamagedArchive,          // the ZIP directory cannot be read
  DamagedEntry,            // `subject` does not read as its directory says
  UnsafePartName,          // `subject`: NUL, "..", ":", leading "/", backslash
  DuplicatePartName,       // `subject`
  EncryptedEntry,          // `subject`
  SymbolicLink,            // `subject`
  DoctypeDeclared,         // `subject` declares a document type or entity
  XInclude,                // `subject`
  MissingPart,             // `subject`: a part every DOCX has
  // What makes a package Unsupported.
  ActiveContent,           // `subject`: macros, ActiveX, a program
  ExternalTemplate,        // `subject`: the template's target
  MailMergeSource,         // `subject`: the data source's target
  FileLink,                // `subject`: a link to a file on a computer
  ExternalTarget,          // `subject`: another external target
  UnknownContentType,      // `subject`: the relationship part
  AlternativeChunk,        // `subject`: the part holding it
};

struct PackageFinding {
  PackageFindingKind kind = PackageFindingKind::None;
  // A name or target taken from the file, as it gives it: untrusted and
  // unbounded until a reason cuts it.
  std::string subject;
  std::uint64_t compressed = 0;
  std::uint64_t inflated = 0;
  std::uint64_t limit = 0;
};

struct PackageVerdict {
  PackageClass package_class = PackageClass::Supported;
  // For Unsupported, the first content found that makes it so (None when
  // the capability evidence alone decided).
  PackageFinding unsupported_by;
};

// The scan with what it found: the verdict, or the finding that refuses
// the package. scan_docx_package() is this with the finding's error kind.
Result<PackageVerdict, PackageFinding> inspect_docx_package(std::string_view package);

// The store's error kind for a refusal the scan found.
DocStoreError package_finding_error(PackageFindingKind kind);

// Classifies `package` or refuses it with PayloadTooLarge,
// InflationRatioExceeded, NestingTooDeep, UnrecognizedFormat,
// LegacyBinaryFormat or InvalidArgument. The checks run in a fixed order
// and the first one that fails decides; an XML part, read under its small
// bound, is checked for its nesting before its ratio, so a deep part is
// refused for what it is.
DocResult<PackageClass> scan_docx_package(std::string_view package);

// The scan's checks of one entry, asked for every entry in directory order:
// it opens, its name is safe (no NUL, "..", ":", leading "/" or backslash),
// it is neither encrypted nor a symbolic link, and no earlier
// entry has the same part name, leading "./" removed and ASCII letter case
// ignored. InvalidArgument for the first check that fails.
class PackageEntryCheck {
 public:
  DocStatus check(const ZipReader& reader, std::size_t index);
  // The same checks, telling which one failed.
  Result<Unit, PackageFinding> inspect(const ZipReader& reader, std::size_t index);

 private:
  std::unordered_set<std::string> seen_;
};

// PackageEntryCheck over every entry of `reader`.
DocStatus check_package_entries(const ZipReader& reader);

// Whether the content-types part declares macro-enabled or ActiveX content.
bool content_types_declare_active_content(std::string_view text);

enum class RelationshipVerdict : std::uint8_t {
  None,
  EmbeddedObject,
  ExternalTarget,
  ActiveContent,
  UnknownContentType,
};

// Judges one relationship part as a whole; the first matching rule wins:
// VBA or ActiveX, embedded objects, external targets (web hyperlinks are
// harmless), unknown content types.
RelationshipVerdict classify_relationship_part(std::string_view text);

}  // namespace ombrix::documents
