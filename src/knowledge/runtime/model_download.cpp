/*
 * Fetches the files of one model over HTTPS and hands the filled staging folder to publication.
 * download_model first verifies the installed copy and asks download_refusal, so no request is
 * made when it would be needless or hopeless. It then calls download_model_file for one table
 * entry after another, which streams chunks into a part file and gives it the final name after
 * sync and close. The caller's cancel flag is polled along the way, and progress flows back
 * through the report callback. The installed folder stays untouched until publish_staged_model has
 * checked the digests.
 */
#include "knowledge/runtime/model_download.h"

#include <limits>
#include <optional>

#include "core/event_log.h"
#include "updates/update_http.h"

namespace ombrix::knowledge::runtime {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::string_view kUserAgent = "OmbrixQuarve-ModelFetch/1";

// Tests the remaining room before adding, so a progress figure sticks at the maximum instead of
// wrapping: with a 5 below the maximum and b = 9, the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Transfer errors may quote an address (a refused redirect); the record
// and the logs say what happened without it.
std::string without_addresses(std::string text) {
  for (std::string_view scheme : {"https://", "http://"}) {
    // An address runs up to the next blank, tab or quote, or to the end of the text, so
    // surrounding quotes survive. The search can resume at the same position because the
    // replacement contains no scheme.
    for (auto at = text.find(scheme); at != std::string::npos; at = text.find(scheme, at)) {
      auto end = text.find_first_of(" \t\"'", at);
      if (end == std::string::npos) end = text.size();
      text.replace(at, end - at, "[address]");
    }
  }
  return text;
}

}  // namespace

std::string download_refusal(const ModelDescriptor& descriptor) {
  if (descriptor.repository.empty() || descriptor.revision.empty()) {
    return "the model has no published download source";
  }
  for (const auto& file : descriptor.files) {
    if (file.sha256.empty()) return "the model's digests are not configured";
  }
  return {};
}

std::filesystem::path partial_download_path(const std::filesystem::path& final_path) {
  std::filesystem::path part = final_path;
  // Only the last extension is replaced, so files differing just in that extension share a part
  // path. That works because files are fetched one at a time and the part is renamed or removed
  // before the next begins.
  part.replace_extension("part");
  return part;
}

Status<std::string> download_model_file(FileSystem& fs, const ModelCatalog& catalog, const ModelFileRequest& request,
                                        const std::atomic<bool>& cancel,
                                        const std::function<void(std::uint64_t)>& progress) {
  const auto part = partial_download_path(request.final_path);
  if (!fs.create_directories(request.final_path.parent_path())) {
    return make_err(std::string("staging folder cannot be created"));
  }
  (void)fs.remove_file(part);
  // Exclusive creation needs a free path, hence the removal of any leftover just before. Mode 0600
  // means owner access only, and the later rename keeps it.
  auto file = fs.create_exclusive(part, 0600);
  if (!file) {
    (void)fs.remove_file(part);
    return make_err("cannot create " + part.filename().string() + ": " + file.error().message());
  }
  // Usable only while the file is open, since it closes it. A raised cancel flag takes precedence
  // over the given reason, because stopping a transfer surfaces as a transfer error too.
  auto fail = [&](std::string why) -> Status<std::string> {
    (void)fs.close(*file);
    (void)fs.remove_file(part);
    if (cancel.load()) return make_err(std::string("model download cancelled"));
    return make_err(std::move(why));
  };

  updates::UpdateHttpSettings settings;
  settings.user_agent = std::string(kUserAgent);
  settings.ca_file = catalog.ca_file;
  int hops = 0;
  // Counts before comparing, so the tenth redirect is still followed and the eleventh is refused.
  settings.redirect_allowed = [&hops](const std::string& target) {
    return ++hops <= kMaxRedirects && target.starts_with("https://");
  };

  std::uint64_t received = 0;
  std::optional<std::string> write_error;
  updates::FetchRequest fetch_request;
  fetch_request.url = request.url;
  fetch_request.accept = "application/octet-stream";
  fetch_request.max_body_bytes = request.max_bytes;
  // No connect limit of its own: the request's whole limit bounds it.
  fetch_request.timeouts = http_client::Timeouts(kModelRequestTimeout, kModelRequestTimeout);
  // Returning false ends the transfer. The lambda holds references to locals, so they must outlive
  // the fetch. A disk error is kept in write_error because it explains the failure better than the
  // aborted transfer does, and it is preferred below.
  fetch_request.body_sink = [&](std::string_view chunk) {
    if (cancel.load()) return false;
    if (auto written = fs.write(*file, chunk); !written) {
      write_error = written.error().message();
      return false;
    }
    received += chunk.size();
    if (progress) progress(received);
    return true;
  };

  auto response = updates::fetch(settings, fetch_request, cancel);
  if (!response) return fail(write_error.value_or(std::move(response).error().message));
  // The body of an error reply has already gone into the part file by now; fail removes it. A
  // short body with a 2xx status passes here and is caught by the digest check before publication.
  if (response->status < 200 || response->status > 299) {
    return fail("HTTP " + std::to_string(response->status));
  }
  // Sync, close and rename must stay in this order, so that the final name appears only once the
  // content has been flushed.
  if (auto synced = fs.sync_file(*file); !synced) return fail(synced.error().message());
  // From here on fail must not be used, as it would close the file a second time.
  if (auto closed = fs.close(*file); !closed) {
    (void)fs.remove_file(part);
    return make_err(closed.error().message());
  }
  if (auto renamed = fs.rename(part, request.final_path); !renamed) {
    (void)fs.remove_file(part);
    return make_err(renamed.error().message());
  }
  return Unit{};
}

JobOutcome download_model(FileSystem& fs, const ModelCatalog& catalog, const std::filesystem::path& models_folder,
                          const ModelDescriptor& descriptor, const std::atomic<bool>& cancel,
                          const ReadinessReporter& report) {
  auto fail = [&](ModelPrepError error, std::string file, std::string detail) {
    report(ModelReadiness::failed(error));
    return JobOutcome::failed(std::move(error), std::move(file), std::move(detail));
  };
  const auto folders = model_folders(models_folder, descriptor);
  // The descriptor needs at least one file, because front() on an empty vector is undefined.
  report(ModelReadiness::verifying(VerifyStage::Cache, descriptor.files.front().name));
  if (verify_model_cache(models_folder, descriptor)) {
    report(ModelReadiness::installed());
    return JobOutcome::installed();
  }
  // Files that could never verify are not fetched at all.
  if (const std::string refusal = download_refusal(descriptor); !refusal.empty()) {
    return fail(prep_error::download_integrity_failed(), {}, refusal);
  }
  if (!fs.create_directories(folders.staging())) return JobOutcome::failed(prep_error::staging_dir_failed());

  const std::uint64_t total = descriptor.total_bytes();
  std::uint64_t finished = 0;
  for (const auto& file : descriptor.files) {
    if (cancel.load()) {
      remove_folder_quietly(folders.staging());
      return JobOutcome::cancelled();
    }
    report(ModelReadiness::downloading(finished, total, file.name));
    const ModelFileRequest request{model_file_url(catalog, descriptor, file.name), folders.staging() / file.name,
                                   file.size};
    auto fetched = download_model_file(fs, catalog, request, cancel, [&](std::uint64_t received) {
      // Bytes of this file are added to those of the files before it. For the embedding model, the
      // second file starts from 679 of 587,044,141.
      report(ModelReadiness::downloading(saturating_add(finished, received), total, file.name));
    });
    if (!fetched) {
      // Files already fetched are dropped along with the failed one, so another attempt starts
      // again from the first table entry.
      remove_folder_quietly(folders.staging());
      if (cancel.load()) return JobOutcome::cancelled();
      return fail(prep_error::download_failed(), file.name, without_addresses(std::move(fetched).error()));
    }
    // Advances by the table size rather than the received count, so the figure after the last file
    // equals the total.
    finished = saturating_add(finished, file.size);
    // Only announces the stage; the digests are computed in publish_staged_model once all files
    // have arrived.
    report(ModelReadiness::verifying(VerifyStage::Package, file.name));
  }
  (void)fs.sync_directory(folders.staging());
  return publish_staged_model(fs, models_folder, descriptor, cancel, prep_error::download_integrity_failed(), report);
}

}  // namespace ombrix::knowledge::runtime
