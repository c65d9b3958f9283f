#pragma once
// The file-system side of the local models: checking a model folder against
// its digests, assembling a new folder under ".staging-<name>" and putting
// it in place with a backup swap (".backup-<name>") so the last installed
// model survives any failure, importing a package folder and installing an
// offline preset. Blocking; called from a job's task or an initialisation.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/file_system.h"
#include "core/result.h"
#include "knowledge/runtime/model_catalog.h"
#include "knowledge/runtime/preparation_record.h"

namespace ombrix::knowledge::runtime {

// A preparation routine's reports, one at a time.
using ReadinessReporter = std::function<void(const ModelReadiness&)>;

struct ModelFolders {
  std::filesystem::path models;  // <knowledge root>/models
  std::string folder_name;       // "embed" / "rerank"

  std::filesystem::path installed() const { return models / folder_name; }
  std::filesystem::path staging() const { return models / (".staging-" + folder_name); }
  std::filesystem::path backup() const { return models / (".backup-" + folder_name); }
};

ModelFolders model_folders(const std::filesystem::path& models_folder, const ModelDescriptor& descriptor);

// The installed folder of the kind: every file of the table is a regular
// file (links followed) whose digest is the expected one. The first failing
// file decides: "missing_file", "unreadable" or "integrity_failed"; a file
// whose digest is not known fails as "integrity_failed". Other files in
// the folder are ignored.
Status<ModelPrepError> verify_model_cache(const std::filesystem::path& models_folder,
                                          const ModelDescriptor& descriptor);

// Whether every file of the table in `folder` reads and has its digest.
bool verify_folder_digests(const std::filesystem::path& folder, const ModelDescriptor& descriptor);

// Moves the staging folder into place, keeping the installed one as the
// backup until the move succeeded. "publish_failed" with the backup next
// step when the installed folder cannot be moved aside (nothing changed);
// with the plain next step when the new folder cannot be moved in (the
// backup is moved back, the staging folder removed).
Status<ModelPrepError> publish_model_folder(FileSystem& fs, const std::filesystem::path& models_folder,
                                            const ModelDescriptor& descriptor);

// Completes a publication that stopped with only a backup: the backup is
// renamed back when the folder itself is absent. Errors are ignored.
void restore_model_backup(FileSystem& fs, const std::filesystem::path& models_folder, const std::string& folder_name);

enum class JobEnd { Installed, Cancelled, Failed };

struct JobOutcome {
  JobEnd end = JobEnd::Installed;
  ModelPrepError error;  // when failed
  // When failed: the file the failure belongs to (empty when none) and
  // what went wrong in a few words, free of addresses and paths.
  std::string file;
  std::string detail;

  static JobOutcome installed() { return {JobEnd::Installed, {}, {}, {}}; }
  static JobOutcome cancelled() { return {JobEnd::Cancelled, {}, {}, {}}; }
  static JobOutcome failed(ModelPrepError error, std::string file = {}, std::string detail = {}) {
    return {JobEnd::Failed, std::move(error), std::move(file), std::move(detail)};
  }
};

// The last steps of a download or an import once every file is in the
// staging folder: the digests (`integrity_error` when one differs), a last
// look at `cancel`, then the publication. The staging folder is removed
// unless it was published.
JobOutcome publish_staged_model(FileSystem& fs, const std::filesystem::path& models_folder,
                                const ModelDescriptor& descriptor, const std::atomic<bool>& cancel,
                                ModelPrepError integrity_error, const ReadinessReporter& report);

// Copies `from` to `to` + ".part" (flushed), then renames it to `to`.
Status<IoError> copy_model_file(FileSystem& fs, const std::filesystem::path& from, const std::filesystem::path& to);

// The package folder must hold exactly the table's files as regular files
// (folders and links are ignored); they are copied into staging, checked
// and published. The package itself is only read.
JobOutcome import_model_package(FileSystem& fs, const std::filesystem::path& package_folder,
                                const std::filesystem::path& models_folder, const ModelDescriptor& descriptor,
                                const std::atomic<bool>& cancel, const ReadinessReporter& report);

// An intact installed folder stays; otherwise the preset's files are copied,
// checked and published. Reports nothing.
bool install_offline_preset(FileSystem& fs, const std::filesystem::path& models_folder,
                            const std::filesystem::path& preset_folder, const ModelDescriptor& descriptor);

// Every rerank file exists as a regular file; digests are not read.
bool rerank_files_present(const std::filesystem::path& knowledge_root, const ModelDescriptor& rerank);

// Removes a folder with its contents; errors are ignored.
void remove_folder_quietly(const std::filesystem::path& folder);

}  // namespace ombrix::knowledge::runtime
