#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/ingest/source_locator.h"

namespace ombrix::knowledge {

// One chunk of any level on its way from the chunker to the index writer.
struct ChunkRecord {
  std::string chunk_id;  // "l<level>-<index>-<12 hex digits of the text's SHA-256>"
  std::string text;
  std::vector<std::string> tags;  // level-3 chunks only
  std::optional<std::string> parent_chunk_id;  // absent for level 1
  std::optional<SourceLocator> source_locator;  // absent until one is set
  std::uint32_t level = 0;  // 1, 2 or 3
  bool operator==(const ChunkRecord&) const = default;
};

}  // namespace ombrix::knowledge
