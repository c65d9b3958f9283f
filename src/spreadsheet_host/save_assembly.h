#pragma once
// The package a save stores, built by the engine from the workbook's
// current package and the entries the editor changed, and the refusals the
// save path gives when the engine or a file on the way fails. Entry
// contents reach the engine as files in a private staging folder, never as
// bytes on the request line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_envelope.h"
#include "core/file_system.h"
#include "core/result.h"
#include "spreadsheet_host/authoritative_xlsx.h"
#include "spreadsheet_host/engine_errors.h"

namespace ombrix::spreadsheet_host {

class EngineSupervisor;

struct EntryChangeSet {
  std::vector<std::pair<std::string, std::string>> replaced;  // entry name, content
  std::vector<std::pair<std::string, std::string>> added;
  std::vector<std::string> removals;  // passed to the engine as received
};

// "brisko-save-" + lowercase hex of `nanos` + lowercase hex of `counter`.
std::string save_staging_folder_name(std::uint64_t nanos, std::uint64_t counter);

// The staged entries written to "repl-N.bin" and "add-N.bin" in a fresh
// 0700 folder under the temporary folder, then one save_archive request
// writing "assembled.xlsx" beside them; its bytes, or Io for every failure
// (folder, staging, engine, read-back). `finish`, when given, is handed
// that file before it is read back and may rewrite it in place. The folder
// is gone when this returns, whatever the outcome.
Result<std::string, SaveFailureKind> assemble_saved_package(
    EngineSupervisor& engine, std::string_view source_path, const EntryChangeSet& changes,
    FileSystem& fs = posix_file_system(), const std::function<void(const std::filesystem::path&)>& finish = {});

// Nothing for a successful step, else the engine-unavailable refusal
// (engine_unavailable_envelope): the failed step's own texts are not shown.
template <class T, class E>
std::optional<ErrorEnvelope> engine_unavailable_error(const Result<T, E>& outcome) {
  if (outcome) return std::nullopt;
  return engine_unavailable_envelope();
}

// Nothing without an error, else the engine-unavailable refusal.
std::optional<ErrorEnvelope> engine_unavailable_from_error(const std::optional<IoError>& error);

// The draft's bytes, or SNAPSHOT_SAVE_FAILED "另存失败：无法读取草稿文件".
Result<std::string, ErrorEnvelope> save_as_draft_read_error(Result<std::string, IoError> read);

}  // namespace ombrix::spreadsheet_host
