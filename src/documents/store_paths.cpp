#include "documents/store_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <limits>
#include <system_error>

namespace ombrix::documents {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRootPrefix = "integrations/docs/brisko/";
constexpr std::size_t kMaxRelativePathBytes = 255;

bool is_plain_component(const fs::path& component) {
  const std::string text = component.string();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

}  // namespace

fs::path docs_root(const fs::path& app_data) { return app_data / "integrations" / "docs" / "brisko"; }

DocResult<fs::path> document_folder(const fs::path& app_data, std::string_view document_id) {
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  return docs_root(app_data) / std::string(document_id);
}

DocResult<std::string> docx_relative_path(std::string_view document_id, std::int64_t content_version,
                                          std::string_view file_id) {
  if (!validate_document_id(document_id) || !validate_document_id(file_id) || content_version < 0) {
    return make_err(DocStoreError::InvalidArgument);
  }
  return std::string(kRootPrefix) + std::string(document_id) + "/v" + std::to_string(content_version) + "-" +
         std::string(file_id) + ".docx";
}

DocResult<ParsedDocxPath> parse_docx_relative_path(std::string_view text) {
  const auto refused = make_err(DocStoreError::SessionNotReady);
  if (text.empty() || text.size() > kMaxRelativePathBytes || text.front() == '/') return refused;
  if (text.find("..") != std::string_view::npos || text.find('\\') != std::string_view::npos ||
      text.find('\0') != std::string_view::npos) {
    return refused;
  }
  if (!text.starts_with(kRootPrefix) || !text.ends_with(".docx")) return refused;
  std::string_view rest = text.substr(kRootPrefix.size(), text.size() - kRootPrefix.size() - 5);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return refused;
  ParsedDocxPath parsed;
  parsed.document_id = std::string(rest.substr(0, slash));
  std::string_view name = rest.substr(slash + 1);
  if (!name.starts_with("v")) return refused;
  std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return refused;
  std::string_view digits = name.substr(1, dash - 1);
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return refused;
  for (char c : digits) {
    if (c < '0' || c > '9') return refused;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed.content_version);
  if (ec != std::errc() || end != digits.data() + digits.size()) return refused;
  parsed.file_id = std::string(name.substr(dash + 1));
  auto rendered = docx_relative_path(parsed.document_id, parsed.content_version, parsed.file_id);
  if (!rendered || *rendered != text) return refused;
  return parsed;
}

Result<bool, int> is_symlink_entry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return S_ISLNK(info.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return make_err(errno);
}

bool is_symlink_entry_lenient(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool is_real_directory(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool path_begins_with(const fs::path& path, const fs::path& prefix) {
  auto it = path.begin();
  for (const fs::path& component : prefix) {
    if (component.empty()) continue;  // the empty name after a trailing "/"
    if (it == path.end() || *it != component) return false;
    ++it;
  }
  return true;
}

DocResult<fs::path> resolve_stored_path(const fs::path& app_data, std::string_view relative_path) {
  const auto refused = make_err(DocStoreError::SessionNotReady);
  fs::path relative(relative_path);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return refused;
  fs::path joined = app_data;
  bool any = false;
  for (const fs::path& component : relative) {
    if (!is_plain_component(component)) return refused;
    joined /= component;
    any = true;
    auto link = is_symlink_entry(joined);
    if (!link || *link) return refused;
  }
  if (!any || !joined.has_parent_path()) return refused;
  auto parent = canonical_or_none(joined.parent_path());
  auto root = canonical_or_none(app_data);
  if (!parent || !root) return refused;
  if (!path_begins_with(*parent, *root)) return refused;
  if (!path_begins_with(*parent, *root / "integrations" / "docs" / "brisko")) return refused;
  return joined;
}

DocResult<fs::path> resolve_checked_stored_path(const fs::path& app_data, std::string_view relative_path,
                                                std::string_view document_id, std::int64_t content_version,
                                                std::string_view file_id) {
  auto parsed = parse_docx_relative_path(relative_path);
  if (!parsed) return make_err(parsed.error());
  if (parsed->document_id != document_id || parsed->content_version != content_version ||
      parsed->file_id != file_id) {
    return make_err(DocStoreError::SessionNotReady);
  }
  return resolve_stored_path(app_data, relative_path);
}

DocResult<bool> is_inside_managed_folder(const fs::path& app_data, const fs::path& target,
                                         const std::vector<std::string>& stored_relative_paths) {
  // A data folder that cannot be resolved proves nothing about the target:
  // refuse rather than let every target through.
  auto root = canonical_or_none(app_data);
  if (!root) return make_err(DocStoreError::InvalidArgument);
  if (!target.has_parent_path() || target.parent_path() == target) return true;
  const fs::path parent = target.parent_path();
  auto parent_link = is_symlink_entry(parent);
  if (!parent_link) return make_err(DocStoreError::SessionNotReady);
  if (*parent_link) return make_err(DocStoreError::InvalidArgument);
  auto canonical_parent = canonical_or_none(parent);
  if (!canonical_parent) return make_err(DocStoreError::InvalidArgument);
  if (path_begins_with(*canonical_parent, *root)) return true;

  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return false;
  auto target_link = is_symlink_entry(target);
  if (!target_link) return make_err(DocStoreError::SessionNotReady);
  if (*target_link) return make_err(DocStoreError::InvalidArgument);
  auto canonical_target = canonical_or_none(target);
  if (!canonical_target) return make_err(DocStoreError::InvalidArgument);
  if (path_begins_with(*canonical_target, *root)) return true;
  for (const std::string& relative : stored_relative_paths) {
    auto resolved = resolve_stored_path(app_data, relative);
    if (!resolved) continue;
    auto canonical = canonical_or_none(*resolved);
    if (canonical && *canonical == *canonical_target) return true;
  }
  return false;
}

Result<std::string, int> read_file_no_links(const fs::path& path, std::size_t max_bytes) {
  // O_NOFOLLOW closes the gap between a link check and the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return make_err(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    return make_err(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return make_err(EINVAL);
  }
  std::string bytes;
  if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) <= max_bytes) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char block[65536];
  for (;;) {
    ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return make_err(error);
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > max_bytes) {
      ::close(fd);
      return make_err(EFBIG);
    }
    bytes.append(block, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

}  // namespace ombrix::documents
