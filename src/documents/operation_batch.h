#pragma once
// An AI client's batch of paragraph operations turned into a new package,
// all in memory and all or nothing: either the complete new package, in
// which nothing but "word/document.xml" differs from the stored one, or one
// error kind.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "documents/doc_store_error.h"
#include "documents/paragraph_operations.h"
#include "zip/zip_writer.h"

namespace ombrix::documents {

inline constexpr std::size_t kMaxOperationsPerBatch = 64;
inline constexpr std::size_t kMaxOperationTextChars = 65536;

// The document store scans `stored_package` before it calls this and
// commits nothing that fails the scan. This function repeats the scan's
// entry checks itself (InvalidArgument), so that no caller can have an
// unsafe package written out again; the class decisions stay the store's.
//
// Checks the batch (1 to 64 operations, else PayloadTooLarge; texts of at
// most 65,536 scalar values, else PayloadTooLarge; styles, else
// InvalidArgument, in batch order), projects the stored main part, refuses a
// projection that is not writable, applies the operations in order, writes
// the main part back, rebuilds the package around it and proves that no
// other part changed. Every refusal after the checks is InvalidArgument.
//
// With a poster (the application's pool for blocking work) the package's
// parts are compressed at the same time on its threads; the result is the
// same bytes either way.
DocResult<std::string> apply_paragraph_operations(std::string_view stored_package,
                                                  const std::vector<InputOperation>& operations,
                                                  const WorkPoster& poster = {});

}  // namespace ombrix::documents
