#pragma once
// One document for the knowledge engine to ingest: the one request type
// from the governed library's engine sink to the engine's ingest entry, so
// that no layer between them copies it field by field. A plain value: any
// thread may build it and hand it on; it owns its bytes (FileBytes).

#include <optional>
#include <string>
#include <vector>

#include "core/file_bytes.h"

namespace ombrix::knowledge {

// The library's sink fills it as: platform "knowledge", source "library",
// org_id and user_id "local", doc_id the governance document id,
// is_public false, wait_for_completion true.
struct IngestRequest {
  FileBytes content;  // the document's bytes
  std::string filename;
  std::string platform;
  std::string source;
  std::vector<std::string> tags;
  std::string org_id;
  std::string user_id;
  std::optional<std::string> doc_id;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> language;
  bool is_public = false;
  // The engine answers once the document is parsed, embedded and written to
  // every store ("completed"); false, it answers "processing" at admission
  // and ingests in the background.
  bool wait_for_completion = true;
};

}  // namespace ombrix::knowledge
