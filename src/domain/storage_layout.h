#pragma once
// The fixed paths below the per-user data root.

#include <filesystem>
#include <vector>

#include "core/result.h"

namespace ombrix::domain {

struct StorageLayout {
  std::filesystem::path root;
  std::filesystem::path domain_dir;
  std::filesystem::path domain_db;
  std::filesystem::path diagnostics_db;
  std::filesystem::path spreadsheet_snapshots_dir;
  std::filesystem::path docs_store_dir;
  // An older database location; anything found there refuses start-up.
  std::filesystem::path legacy_spreadsheet_db;

  // Pure: builds the paths without looking at the disk.
  static StorageLayout under(const std::filesystem::path& data_root);
};

// The runtime log folder, beside the domain database.
std::filesystem::path runtime_log_folder(const std::filesystem::path& data_root);

enum class StorageFolderError {
  // Something exists at the older database location; nothing was touched.
  LegacySchema,
  // A folder could not be created; folders created before it stay.
  Io,
};

// Refuses a data root that holds the older database, then creates the domain,
// runtime log, snapshot and document store folders with their parents. The
// data root and every folder below it on those paths are the user's alone
// (0700), existing ones included. Running it again on a prepared root
// creates nothing and fails nothing.
Status<StorageFolderError> prepare_storage_folders(const StorageLayout& layout);

// What the start-up sweep of the data root did.
struct DataRootSweep {
  std::size_t made_private = 0;        // entries whose group or other bits were cleared
  std::size_t temporaries_removed = 0;  // temporaries of saves that never finished
};

// For the start, before anything writes: every entry below the data root
// loses its group and other permission bits (earlier versions and libraries
// created some 0644 or 0755), and temporaries that saves killed mid-way left
// in the workbook and document stores (".<id>.tmp.xlsx", "<name>.tmp-<hex>",
// ".tmp-<id>.docx") are removed. Links are neither followed nor changed.
// Best effort: an entry that cannot be changed is left as it is.
// The folders of `deferred` (holding an entry or more per stored document)
// are made private themselves, which keeps their entries from others, and
// their entries are left to sweep_deferred_folder: a start would otherwise
// look at every one of them before it serves.
DataRootSweep sweep_data_root(const StorageLayout& layout, const std::vector<std::filesystem::path>& deferred = {});

// The same sweep over every entry below one of the deferred folders (nothing
// when it is not a folder); blocks on the disk for a look-up per entry.
DataRootSweep sweep_deferred_folder(const StorageLayout& layout, const std::filesystem::path& folder);

}  // namespace ombrix::domain
