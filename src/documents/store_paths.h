#pragma once
// Where the document store keeps its files, and the path rules every file
// operation of the store passes through: a stored relative path becomes an
// absolute one only when no component below the data folder is a symbolic
// link and its folder lies, canonically, inside the documents root; and an
// export target is told apart from the application's own data.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "documents/doc_store_error.h"

namespace ombrix::documents {

// "integrations/docs/brisko" below the application data folder.
std::filesystem::path docs_root(const std::filesystem::path& app_data);

// The documents root joined with the id; InvalidArgument for a bad id.
DocResult<std::filesystem::path> document_folder(const std::filesystem::path& app_data,
                                                 std::string_view document_id);

// "integrations/docs/brisko/{document_id}/v{version}-{file_id}.docx";
// InvalidArgument for a bad id or a negative version.
DocResult<std::string> docx_relative_path(std::string_view document_id, std::int64_t content_version,
                                          std::string_view file_id);

struct ParsedDocxPath {
  std::string document_id;
  std::int64_t content_version = 0;
  std::string file_id;
};

// The canonical stored form only (no "..", "\", NUL, leading "/", leading
// zeros; at most 255 bytes; rendering it again gives the same text).
// SessionNotReady otherwise.
DocResult<ParsedDocxPath> parse_docx_relative_path(std::string_view text);

// The entry's own metadata (not following links) says symbolic link. A
// missing entry is not a link; any other failure to look is an error.
Result<bool, int> is_symlink_entry(const std::filesystem::path& path);
// True only when the entry can be looked at and is a symbolic link.
bool is_symlink_entry_lenient(const std::filesystem::path& path);
// The entry is a real folder: a directory by its own metadata, not a link.
bool is_real_directory(const std::filesystem::path& path);

// The absolute path of a stored relative path, or SessionNotReady: an
// absolute or non-plain component, a link anywhere below the data folder,
// or a folder that does not canonically lie inside the documents root.
DocResult<std::filesystem::path> resolve_stored_path(const std::filesystem::path& app_data,
                                                     std::string_view relative_path);

// resolve_stored_path() after proving that the path names exactly this
// document, version and file.
DocResult<std::filesystem::path> resolve_checked_stored_path(const std::filesystem::path& app_data,
                                                             std::string_view relative_path,
                                                             std::string_view document_id,
                                                             std::int64_t content_version,
                                                             std::string_view file_id);

// Whether `target` lies inside the data folder or names one of the stored
// files (compared canonically, component by component). A link as the
// target or its folder, or a path that cannot be made canonical, is
// InvalidArgument; a link check that fails is SessionNotReady. A data folder
// that cannot be made canonical is InvalidArgument too: nothing could be
// proved to lie outside it.
DocResult<bool> is_inside_managed_folder(const std::filesystem::path& app_data,
                                         const std::filesystem::path& target,
                                         const std::vector<std::string>& stored_relative_paths);

// Component-wise prefix test: "/data2" does not begin with "/data".
bool path_begins_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Reads a whole file that is not a symbolic link, at most `max_bytes` (a
// longer file fails). The error is the errno of the failed step; ELOOP for a
// link.
Result<std::string, int> read_file_no_links(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace ombrix::documents
