#pragma once
// The display names a new or imported document takes: the user's name when
// it is free, else its first free numbered variant "name (N)", else the
// first free default name "未命名文档 N" (N up to 999), and the import of a
// picked file, read no further than the store needs to refuse it. The names
// are checked against the store, which refuses a taken name again at the
// write, so a name chosen here may still lose a race with another writer.
// Thread contract: as the DocumentStore passed in; the functions keep no
// state of their own.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "documents/doc_store_error.h"
#include "documents/document_store.h"

namespace ombrix::documents {

// The first free default name; InvalidArgument when all 999 are taken.
DocResult<std::string> choose_default_name(DocumentStore& store);

// `base` when free, else its first free variant "base (N)" (N from 2 to
// 999, the base cut to keep 100 characters), else a default name.
// InvalidArgument for a `base` that is no valid display name.
DocResult<std::string> choose_unique_name(DocumentStore& store, const std::string& base);

// The names a created document tries in order until the store takes one:
// the requested name and its variants, or the default names.
std::vector<std::string> creation_name_candidates(const std::optional<std::string>& requested);

// The name an imported file gets: the requested one made unique, else the
// file's stem (UTF-8, cut to 100 characters; "文档" when there is none) made
// unique, else a default name.
DocResult<std::string> choose_import_name(DocumentStore& store, const std::optional<std::string>& requested,
                                          const std::filesystem::path& picked);

// The picked import file (links followed), at most one byte past the store's
// package limit: enough for the store to refuse an oversized package with
// its own texts, without reading a huge file whole. The error is the errno
// of the failed step; EINVAL for anything but a regular file.
Result<std::string, int> read_import_file(const std::filesystem::path& path);

}  // namespace ombrix::documents
