/*
 * Maps each error kind to its spelling as a view of a string literal, which stays valid for the
 * whole run.
 */
#include "zip/zip_error.h"

namespace ombrix {

std::string_view zip_error_kind_name(ZipErrorKind kind) {
  switch (kind) {
    case ZipErrorKind::MalformedArchive: return "MalformedArchive";
    case ZipErrorKind::MalformedEntry: return "MalformedEntry";
    case ZipErrorKind::UnsupportedMethod: return "UnsupportedMethod";
    case ZipErrorKind::Encrypted: return "Encrypted";
    case ZipErrorKind::CorruptData: return "CorruptData";
    case ZipErrorKind::ExceedsDeclaredSize: return "ExceedsDeclaredSize";
    case ZipErrorKind::LimitExceeded: return "LimitExceeded";
    case ZipErrorKind::InvalidSettings: return "InvalidSettings";
    case ZipErrorKind::WriterFinished: return "WriterFinished";
    case ZipErrorKind::CompressionFailed: return "CompressionFailed";
  }
  // The switch has no default, so compilers can warn about an enumerator without a case; values
  // outside the enumeration end up here.
  return "Unknown";
}

}  // namespace ombrix
