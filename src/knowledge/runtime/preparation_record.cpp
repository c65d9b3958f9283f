/*
 * Turns the progress of a model's preparation into three successive forms: the ModelReadiness a
 * routine reports, the PreparationRecord of a model kind, and the front-end view with its JSON
 * event. record_for_report takes a report to a record; model_prep_progress_event then serialises
 * the view that model_prep_progress_payload makes of that record. The record builders fill the
 * fields that suit a status and leave the other optional ones absent. The functions work from
 * their arguments and constants alone, so they share no mutable state and need no order of calls.
 */
#include "knowledge/runtime/preparation_record.h"

#include <limits>

#include "core/json_writer.h"

namespace ombrix::knowledge::runtime {

std::string_view verify_stage_name(VerifyStage stage) {
  switch (stage) {
    case VerifyStage::Package:
      return "package";
    case VerifyStage::Recheck:
      return "recheck";
    case VerifyStage::Cache:
      return "cache";
  }
  // Reached by a value outside the enumerators, such as one cast from an integer; without it the
  // function would end without returning a value.
  return "recheck";
}

// record_for_report also returns this record for None and Installed reports, so a change here
// alters what those two show.
PreparationRecord default_preparation_record(ModelKind kind, std::uint64_t total_bytes) {
  PreparationRecord record;
  record.kind = kind;
  record.status = prep_status::kVerifying;
  record.verify_stage = VerifyStage::Recheck;
  record.current_file = "config.json";
  record.total_bytes = total_bytes;
  return record;
}

PreparationRecord loaded_preparation_record(ModelKind kind, std::uint64_t total_bytes) {
  return bare_preparation_record(kind, prep_status::kLoaded, total_bytes);
}

// The base of the loaded and failed records and of two cases in record_for_report. The status is
// copied into the record, so the view passed in need not outlive the call.
PreparationRecord bare_preparation_record(ModelKind kind, std::string_view status, std::uint64_t total_bytes,
                                          std::optional<std::string> error_tag) {
  PreparationRecord record;
  record.kind = kind;
  record.status = std::string(status);
  record.total_bytes = total_bytes;
  record.error_tag = std::move(error_tag);
  return record;
}

PreparationRecord failed_preparation_record(ModelKind kind, std::uint64_t total_bytes, const std::string& error_tag,
                                            const std::string& file, const std::string& detail) {
  PreparationRecord record = bare_preparation_record(kind, prep_status::kFailed, total_bytes, error_tag);
  // An empty file or detail means unknown and leaves the field absent, so the front end can tell
  // "no file" from a file with an empty name.
  if (!file.empty()) record.current_file = file;
  if (!detail.empty()) record.error_detail = detail;
  return record;
}

namespace prep_error {
namespace {
// These texts are shared by several errors below; each factory copies the one it needs into the
// strings of its ModelPrepError.
constexpr std::string_view kRetryOrImport =
    "retry the download once the network is back, or import a verified offline model package (ombrix invoke "
    "knowledge_model_import with the same capability and --pick PACKAGE-FOLDER)";
constexpr std::string_view kReselectPackage = "reselect the model package or fix the package contents";
constexpr std::string_view kCheckPermissions = "check app-data permissions";
}  // namespace

ModelPrepError missing_file() {
  return {"missing_file", "provide a verified offline model preset or retry the download"};
}
ModelPrepError unreadable() { return {"unreadable", "cache unreadable; retry the download"}; }
// Has the same code as download_integrity_failed but another next step. Comparing two
// ModelPrepError values covers both strings, so these two are not equal although their codes
// match.
ModelPrepError cache_integrity_failed() {
  return {"integrity_failed", "cache corrupt; retry the download or provide a verified offline preset"};
}
ModelPrepError download_integrity_failed() { return {"integrity_failed", std::string(kRetryOrImport)}; }
ModelPrepError download_failed() { return {"download_failed", std::string(kRetryOrImport)}; }
ModelPrepError staging_dir_failed() { return {"staging_dir_failed", std::string(kCheckPermissions)}; }
ModelPrepError invalid_import_package() { return {"invalid_import_package", std::string(kReselectPackage)}; }
ModelPrepError import_copy_failed() { return {"import_copy_failed", std::string(kReselectPackage)}; }
ModelPrepError import_integrity_failed() { return {"import_integrity_failed", std::string(kReselectPackage)}; }
// Shares the code "publish_failed" with publish_failed(); the next step is what tells a failed
// backup swap from a failed move into place.
ModelPrepError publish_backup_failed() {
  return {"publish_failed", "check app-data permissions (backup swap failed; last-known-good untouched)"};
}
ModelPrepError publish_failed() { return {"publish_failed", std::string(kCheckPermissions)}; }
ModelPrepError models_dir_unwritable() { return {"models_dir_unwritable", std::string(kCheckPermissions)}; }
}  // namespace prep_error

ModelReadiness ModelReadiness::downloading(std::uint64_t downloaded, std::uint64_t total, std::string file) {
  ModelReadiness report;
  report.tag = Tag::Downloading;
  report.downloaded = downloaded;
  report.total = total;
  report.file = std::move(file);
  return report;
}

ModelReadiness ModelReadiness::verifying(VerifyStage stage, std::string file) {
  ModelReadiness report;
  report.tag = Tag::Verifying;
  report.stage = stage;
  report.file = std::move(file);
  return report;
}

ModelReadiness ModelReadiness::installed() {
  ModelReadiness report;
  report.tag = Tag::Installed;
  return report;
}

ModelReadiness ModelReadiness::failed(ModelPrepError error) {
  ModelReadiness report;
  report.tag = Tag::Failed;
  report.error = std::move(error);
  return report;
}

std::uint8_t progress_percent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturating keeps the multiplication from wrapping around to a small number. In the usual range
  // 50 of 200 bytes gives 5000 / 200 = 25.
  const std::uint64_t scaled = downloaded > kMax / 100 ? kMax : downloaded * 100;
  const std::uint64_t percent = scaled / total;
  // The cap must come before the cast: 300 bytes of a stated 100 gives 300, which would turn into
  // 44 in eight bits.
  return static_cast<std::uint8_t>(percent > 100 ? 100 : percent);
}

PreparationRecord record_for_report(ModelKind kind, std::uint64_t kind_total, const ModelReadiness& report) {
  switch (report.tag) {
    case ModelReadiness::Tag::None:
    // Installed maps to the "verifying" record, not to "loaded": files in place are not yet a
    // loaded model, and that status comes from loaded_preparation_record.
    case ModelReadiness::Tag::Installed:
      return default_preparation_record(kind, kind_total);
    case ModelReadiness::Tag::Downloading: {
      PreparationRecord record;
      record.kind = kind;
      record.status = prep_status::kDownloading;
      record.current_file = report.file;
      record.percent = progress_percent(report.downloaded, report.total);
      record.downloaded_bytes = report.downloaded;
      // The total is the one in the report, not kind_total, so that it matches the total the
      // percentage was worked out from.
      record.total_bytes = report.total;
      return record;
    }
    case ModelReadiness::Tag::Verifying: {
      PreparationRecord record = bare_preparation_record(kind, prep_status::kVerifying, kind_total);
      record.current_file = report.file;
      record.verify_stage = report.stage;
      return record;
    }
    case ModelReadiness::Tag::Failed:
      // Keeps just the error code; the next step has no field in the record. Use
      // failed_preparation_record when the file and cause are to be carried as well.
      return bare_preparation_record(kind, prep_status::kFailed, kind_total, report.error.code);
  }
  return default_preparation_record(kind, kind_total);
}

ModelPreparationView model_prep_progress_payload(const PreparationRecord& record) {
  ModelPreparationView view;
  view.capability = std::string(model_kind_capability(record.kind));
  view.status = record.status;
  view.current_file = record.current_file;
  // Tested for presence, not for zero: a download at 0 percent must still send its 0.
  if (record.percent) view.progress_percent = static_cast<std::int32_t>(*record.percent);
  view.downloaded_bytes = record.downloaded_bytes;
  view.total_bytes = record.total_bytes;
  view.error_tag = record.error_tag;
  view.error_detail = record.error_detail;
  if (record.verify_stage) view.verify_stage = std::string(verify_stage_name(*record.verify_stage));
  return view;
}

std::string model_prep_progress_event(const PreparationRecord& record) {
  JsonWriter writer;
  write_json(writer, ModelPreparationProgress{model_prep_progress_payload(record)});
  return writer.take();
}

}  // namespace ombrix::knowledge::runtime
