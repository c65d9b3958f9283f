#pragma once
// A document the library registered as pending, and where its staged copy
// lies: what a background ingest starts from. A plain value.

#include <filesystem>
#include <string>

namespace ombrix::knowledge {

struct StagedDocument {
  std::string doc_id;
  std::filesystem::path staged_path;
};

}  // namespace ombrix::knowledge
