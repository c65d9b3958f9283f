#pragma once
// Downloading a model from the hub into its staging folder, one file after
// another, each streamed to "<name>.part" (extension replaced) and bounded
// by the file's size in the table, then checked against the digests and
// published with the backup swap. Blocking; the cancel flag is honoured
// before each file, for each received chunk and before publication.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/file_system.h"
#include "core/result.h"
#include "knowledge/runtime/model_catalog.h"
#include "knowledge/runtime/model_files.h"

namespace ombrix::knowledge::runtime {

inline constexpr std::chrono::seconds kModelRequestTimeout{600};

struct ModelFileRequest {
  std::string url;
  std::filesystem::path final_path;
  // More bytes than this end the transfer as a failure.
  std::uint64_t max_bytes = 0;
};

// The staging path of a file being received: "config.part",
// "model.part", "model.onnx.part".
std::filesystem::path partial_download_path(const std::filesystem::path& final_path);

// Fetches one file: https only, redirects followed to https targets (at
// most ten hops), 600 seconds per request. `progress` gets the bytes of
// this file received so far after every chunk. The failure text ("HTTP
// 404", a network error) goes into the failed record and the logs; "model
// download cancelled" when the cancel flag stopped it.
Status<std::string> download_model_file(FileSystem& fs, const ModelCatalog& catalog, const ModelFileRequest& request,
                                        const std::atomic<bool>& cancel,
                                        const std::function<void(std::uint64_t)>& progress);

// Why a download of `descriptor` could never verify and is not started
// ("the model's digests are not configured", "the model has no published
// download source"); empty when it can.
std::string download_refusal(const ModelDescriptor& descriptor);

// The whole download of one model. Nothing is requested when the installed
// folder already verifies, nor when a file's digest is not known (that
// fails as "integrity_failed"). The installed folder is changed only by
// the final publication.
JobOutcome download_model(FileSystem& fs, const ModelCatalog& catalog, const std::filesystem::path& models_folder,
                          const ModelDescriptor& descriptor, const std::atomic<bool>& cancel,
                          const ReadinessReporter& report);

}  // namespace ombrix::knowledge::runtime
