#include "documents/doc_store_error.h"

#include "core/utf8.h"
#include "documents/utf8_text.h"

namespace ombrix::documents {

std::string_view doc_store_error_name(DocStoreError kind) {
  switch (kind) {
    case DocStoreError::NotFound: return "NotFound";
    case DocStoreError::WriteConflict: return "WriteConflict";
    case DocStoreError::SessionNotReady: return "SessionNotReady";
    case DocStoreError::InvalidArgument: return "InvalidArgument";
    case DocStoreError::LegacyBinaryFormat: return "LegacyBinaryFormat";
    case DocStoreError::UnrecognizedFormat: return "UnrecognizedFormat";
    case DocStoreError::ReadOnlyPreservedSave: return "ReadOnlyPreservedSave";
    case DocStoreError::EmbeddedObjectReadOnly: return "EmbeddedObjectReadOnly";
    case DocStoreError::PartPreservationFailed: return "PartPreservationFailed";
    case DocStoreError::PayloadTooLarge: return "PayloadTooLarge";
    case DocStoreError::SnapshotSaveFailed: return "SnapshotSaveFailed";
    case DocStoreError::QuarantineMoveFailed: return "QuarantineMoveFailed";
    case DocStoreError::Shutdown: return "Shutdown";
    case DocStoreError::Storage: return "Storage";
    case DocStoreError::InflationRatioExceeded: return "InflationRatioExceeded";
    case DocStoreError::NestingTooDeep: return "NestingTooDeep";
  }
  return "Unknown";
}

std::string_view package_class_name(PackageClass value) {
  switch (value) {
    case PackageClass::Supported: return "Supported";
    case PackageClass::ReadOnlyPreserved: return "ReadOnlyPreserved";
    case PackageClass::Unsupported: return "Unsupported";
  }
  return "Unknown";
}

DocStatus validate_document_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return make_err(DocStoreError::InvalidArgument);
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return make_err(DocStoreError::InvalidArgument);
  }
  return Unit{};
}

DocStatus validate_display_name(std::string_view name) {
  if (!is_valid_utf8(name)) return make_err(DocStoreError::InvalidArgument);
  std::size_t length = count_code_points(name);
  if (length < 1 || length > 100) return make_err(DocStoreError::InvalidArgument);
  if (name == "." || name == "..") return make_err(DocStoreError::InvalidArgument);
  bool all_white = true;
  std::size_t pos = 0;
  while (pos < name.size()) {
    if (!is_unicode_white_space(next_scalar(name, pos))) {
      all_white = false;
      break;
    }
  }
  if (all_white) return make_err(DocStoreError::InvalidArgument);
  pos = 0;
  while (pos < name.size()) {
    char32_t c = next_scalar(name, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\') {
      return make_err(DocStoreError::InvalidArgument);
    }
  }
  return Unit{};
}

}  // namespace ombrix::documents
