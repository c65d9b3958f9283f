#pragma once
// Input of the chunked workbook save (brisko_sheets_save and
// brisko_sheets_save_as) and its three nested records. The readers make no
// check of content: which nested record a phase needs, sizes, digests and
// versions are the save command's rules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire_records/record_reader.h"
#include "wire_records/sheet_states.h"

namespace ombrix {

// One chunk of one entry of the workbook's current package, asked for by a
// "read_entry" step.
struct BriskoSheetsEntryRef {
  std::string name;
  std::int32_t chunk_index = 0;

  static const RecordSpec<BriskoSheetsEntryRef>& record_spec();
  bool operator==(const BriskoSheetsEntryRef&) const = default;
};

// One uploaded chunk of a replaced or added entry ("write_entry" step); the
// same record is handed back in save results.
struct BriskoSheetsEntryChunk {
  std::string name;
  std::int32_t chunk_index = 0;
  std::int32_t total_chunks = 0;
  std::string content;
  std::string content_sha256;

  static const RecordSpec<BriskoSheetsEntryChunk>& record_spec();
  bool operator==(const BriskoSheetsEntryChunk&) const = default;
};

// The final "commit" step. `save_request` is kept as parsed, null included.
struct BriskoSheetsSaveCommit {
  nlohmann::json save_request;
  std::vector<std::string> removals;
  std::vector<std::string> added_entry_names;

  static const RecordSpec<BriskoSheetsSaveCommit>& record_spec();
  bool operator==(const BriskoSheetsSaveCommit&) const = default;
};

// One step of a save. The three nested records may be absent or null, and
// left off the end of the array form (4 to 7 elements).
struct BriskoSheetsSaveInput {
  std::string workbook_id;
  std::string operation_id;
  std::int64_t expected_workbook_version = 0;
  BriskoSheetsSavePhase phase = BriskoSheetsSavePhase::Begin;
  std::optional<BriskoSheetsEntryRef> read_entry;
  std::optional<BriskoSheetsEntryChunk> write_entry;
  std::optional<BriskoSheetsSaveCommit> commit;

  static const RecordSpec<BriskoSheetsSaveInput>& record_spec();
  bool operator==(const BriskoSheetsSaveInput&) const = default;
};

}  // namespace ombrix
