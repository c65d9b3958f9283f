#pragma once
// The document store's shared vocabulary: failure kinds, package classes,
// identifiers, display names and the records store operations return.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ombrix::documents {

// Every store operation fails with one of these kinds. The declaration order
// is fixed: it is also the order of the names doc_store_error_name() gives.
enum class DocStoreError : std::uint8_t {
  NotFound,
  WriteConflict,
  SessionNotReady,
  InvalidArgument,
  LegacyBinaryFormat,
  UnrecognizedFormat,
  ReadOnlyPreservedSave,
  EmbeddedObjectReadOnly,
  PartPreservationFailed,
  PayloadTooLarge,
  SnapshotSaveFailed,
  QuarantineMoveFailed,
  Shutdown,
  Storage,
  // A package part, or all parts together, inflate past kRatioFloorBytes
  // to more than kMaxCompressionRatio times their stored size: an archive
  // bomb, however small the file.
  InflationRatioExceeded,
  // An XML part nests its elements deeper than kMaxXmlNestingDepth.
  NestingTooDeep,
};

// The kind's name as written in code ("InvalidArgument", ...).
std::string_view doc_store_error_name(DocStoreError kind);

template <typename T>
using DocResult = Result<T, DocStoreError>;
using DocStatus = Status<DocStoreError>;

// What may be done with a package, as the package scan decides.
enum class PackageClass : std::uint8_t {
  // The main document part may be edited through paragraph operations.
  Supported,
  // Kept byte for byte; may be viewed and imported, never changed.
  ReadOnlyPreserved,
  // Active content, external or unknown targets, alternative-format chunks.
  Unsupported,
};

std::string_view package_class_name(PackageClass value);

struct DocumentRecord {
  std::string document_id;
  std::string display_name;
  std::int64_t updated_at_ms = 0;
  std::int64_t content_version = 0;
  PackageClass package_class = PackageClass::Supported;
};

struct LoadedDocument {
  std::string document_id;
  std::string display_name;
  std::int64_t updated_at_ms = 0;
  std::int64_t content_version = 0;
  std::string latest_complete_docx_id;
  std::string docx;
  PackageClass package_class = PackageClass::Supported;
};

// A document or file id: 1 to 64 characters, each an ASCII letter, digit,
// "-" or "_". InvalidArgument otherwise.
DocStatus validate_document_id(std::string_view id);

// A display name: 1 to 100 Unicode scalar values, not "." or "..", not white
// space alone, no C0 or C1 control, no "/" or "\". The name is never trimmed.
// Text that is not UTF-8 is refused too. InvalidArgument otherwise.
DocStatus validate_display_name(std::string_view name);

}  // namespace ombrix::documents
