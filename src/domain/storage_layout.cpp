#include "domain/storage_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace ombrix::domain {

namespace fs = std::filesystem;

StorageLayout StorageLayout::under(const fs::path& data_root) {
  StorageLayout layout;
  layout.root = data_root;
  layout.domain_dir = data_root / "domain";
  layout.domain_db = layout.domain_dir / "domain.sqlite";
  layout.diagnostics_db = layout.domain_dir / "diagnostics.sqlite";
  layout.spreadsheet_snapshots_dir = data_root / "integrations" / "spreadsheet" / "snapshots";
  layout.docs_store_dir = data_root / "integrations" / "docs" / "brisko";
  layout.legacy_spreadsheet_db = data_root / "integrations" / "spreadsheet" / "domain.sqlite";
  return layout;
}

fs::path runtime_log_folder(const fs::path& data_root) {
  return data_root / "domain" / "logs";
}

namespace {

// Creates `folder` private to the user, or makes an existing one private:
// an earlier version, or the runtime log opened before the start, may have
// made it open to every local user.
bool make_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if ((info.st_mode & 077) == 0) return true;
  return ::chmod(folder.c_str(), info.st_mode & 0700) == 0;
}

// `folder` and every folder between the data root and it.
bool make_private_folders(const fs::path& root, const fs::path& folder) {
  fs::path current = root;
  if (!make_private_folder(current)) return false;
  for (const fs::path& part : folder.lexically_relative(root)) {
    current /= part;
    if (!make_private_folder(current)) return false;
  }
  return true;
}

// The names the stores' writers give their temporaries.
bool is_save_temporary(const std::string& name) {
  if (name.find(".tmp-") != std::string::npos) return true;
  return name.starts_with(".") && name.ends_with(".tmp.xlsx");
}

bool under(const fs::path& path, const fs::path& folder) {
  auto [mismatch, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return mismatch == folder.end();
}

}  // namespace

namespace {

// Makes `path` the user's alone when it is not a link and has group or
// other bits; true when it changed.
bool make_private(const fs::path& path, const struct stat& info) {
  return (info.st_mode & 077) != 0 && ::chmod(path.c_str(), info.st_mode & 07700) == 0;
}

// Every entry below `top`, but below the folders of `deferred` (which are
// themselves made private).
void sweep_below(const fs::path& top, const fs::path& stores, const std::vector<fs::path>& deferred,
                 DataRootSweep& sweep) {
  std::error_code ec;
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    if (S_ISREG(info.st_mode) && under(it->path(), stores) && is_save_temporary(it->path().filename().string())) {
      if (::unlink(it->path().c_str()) == 0) ++sweep.temporaries_removed;
      continue;
    }
    if (make_private(it->path(), info)) ++sweep.made_private;
    if (S_ISDIR(info.st_mode) && std::find(deferred.begin(), deferred.end(), it->path()) != deferred.end()) {
      it.disable_recursion_pending();
    }
  }
}

}  // namespace

DataRootSweep sweep_data_root(const StorageLayout& layout, const std::vector<fs::path>& deferred) {
  DataRootSweep sweep;
  sweep_below(layout.root, layout.root / "integrations", deferred, sweep);
  struct stat info {};
  if (::lstat(layout.root.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && make_private(layout.root, info)) {
    ++sweep.made_private;
  }
  return sweep;
}

DataRootSweep sweep_deferred_folder(const StorageLayout& layout, const fs::path& folder) {
  DataRootSweep sweep;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return sweep;
  sweep_below(folder, layout.root / "integrations", {}, sweep);
  return sweep;
}

Status<StorageFolderError> prepare_storage_folders(const StorageLayout& layout) {
  std::error_code ec;
  // symlink_status: a dangling link at the old location still counts as present.
  if (fs::symlink_status(layout.legacy_spreadsheet_db, ec).type() != fs::file_type::not_found &&
      !ec) {
    return make_err(StorageFolderError::LegacySchema);
  }
  // The folders above the data root belong to the user's environment.
  fs::create_directories(layout.root.parent_path(), ec);
  if (ec) return make_err(StorageFolderError::Io);
  for (const fs::path& folder : {layout.domain_dir, runtime_log_folder(layout.root), layout.spreadsheet_snapshots_dir,
                                 layout.docs_store_dir}) {
    if (!make_private_folders(layout.root, folder)) return make_err(StorageFolderError::Io);
  }
  return Unit{};
}

}  // namespace ombrix::domain
