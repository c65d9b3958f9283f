#pragma once
// Where each local model stands (not downloaded, downloading, verifying,
// loaded, failed), the values preparation routines report while they work,
// their error codes with the user's next step, and the front-end form of a
// record ("knowledge-model-prep-progress" and the model commands).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knowledge/runtime/model_catalog.h"
#include "wire_records/knowledge_records.h"

namespace ombrix::knowledge::runtime {

enum class VerifyStage : std::uint8_t { Package = 0, Recheck = 1, Cache = 2 };

// "package", "recheck", "cache".
std::string_view verify_stage_name(VerifyStage stage);

namespace prep_status {
inline constexpr std::string_view kNotDownloaded = "not_downloaded";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kLoaded = "loaded";
inline constexpr std::string_view kFailed = "failed";
}  // namespace prep_status

struct PreparationRecord {
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::string status;
  std::optional<std::string> current_file;
  std::optional<std::string> error_tag;
  std::optional<std::uint8_t> percent;
  ModelKind kind = ModelKind::Embedding;
  std::optional<VerifyStage> verify_stage;
  // A failed record's cause in a few words ("HTTP 404", "the model's
  // digests are not configured"); the failing file is `current_file`.
  std::optional<std::string> error_detail;

  bool operator==(const PreparationRecord&) const = default;
};

// "verifying" / "recheck" / "config.json" with the kind's total.
PreparationRecord default_preparation_record(ModelKind kind, std::uint64_t total_bytes);
// "failed" with the error tag, and the file and cause when known.
PreparationRecord failed_preparation_record(ModelKind kind, std::uint64_t total_bytes, const std::string& error_tag,
                                            const std::string& file, const std::string& detail);
// "loaded" with only the total.
PreparationRecord loaded_preparation_record(ModelKind kind, std::uint64_t total_bytes);
// A status with only the total (failed records add the error tag).
PreparationRecord bare_preparation_record(ModelKind kind, std::string_view status, std::uint64_t total_bytes,
                                          std::optional<std::string> error_tag = std::nullopt);

struct ModelPrepError {
  std::string code;
  std::string next_step;
  bool operator==(const ModelPrepError&) const = default;
};

// The codes and next steps of the model routines.
namespace prep_error {
ModelPrepError missing_file();
ModelPrepError unreadable();
ModelPrepError cache_integrity_failed();
ModelPrepError download_integrity_failed();
ModelPrepError download_failed();
ModelPrepError staging_dir_failed();
ModelPrepError invalid_import_package();
ModelPrepError import_copy_failed();
ModelPrepError import_integrity_failed();
ModelPrepError publish_backup_failed();
ModelPrepError publish_failed();
ModelPrepError models_dir_unwritable();
inline constexpr std::string_view kInitialisationNextStep =
    "download the model (ombrix invoke knowledge_model_download '{\"input\":{\"capability\":\"embedding\"}}') or "
    "import a verified offline model package (ombrix invoke knowledge_model_import "
    "'{\"input\":{\"capability\":\"embedding\"}}' --pick PACKAGE-FOLDER)";
}  // namespace prep_error

struct ModelReadiness {
  enum class Tag : std::uint8_t { None = 0, Downloading = 1, Verifying = 2, Installed = 3, Failed = 4 };
  Tag tag = Tag::None;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::string file;
  VerifyStage stage = VerifyStage::Recheck;
  ModelPrepError error;

  static ModelReadiness none() { return {}; }
  static ModelReadiness downloading(std::uint64_t downloaded, std::uint64_t total, std::string file);
  static ModelReadiness verifying(VerifyStage stage, std::string file);
  static ModelReadiness installed();
  static ModelReadiness failed(ModelPrepError error);
};

// 0 when total is 0; else downloaded * 100 (saturating) / total, at most 100.
std::uint8_t progress_percent(std::uint64_t downloaded, std::uint64_t total);

// The record a report stands for, for a kind whose total is `kind_total`.
PreparationRecord record_for_report(ModelKind kind, std::uint64_t kind_total, const ModelReadiness& report);

// The front-end form of a record: every absent value stays absent.
ModelPreparationView model_prep_progress_payload(const PreparationRecord& record);

// The JSON text of the event "knowledge-model-prep-progress":
// {"preparation": payload}.
std::string model_prep_progress_event(const PreparationRecord& record);

inline constexpr std::string_view kModelPrepProgressEvent = "knowledge-model-prep-progress";

}  // namespace ombrix::knowledge::runtime
