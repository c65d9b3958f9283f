#pragma once
// Internal: the schema of "rag.db" as a migration chain, and how a file
// made before the chain existed joins it.

#include <cstdint>
#include <string>

#include "core/result.h"
#include "knowledge/store/rag_store_error.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge {

inline constexpr std::int64_t kRagSchemaVersion = 3;

// Brings the file on `connection` up to the last schema version. A file
// that has tables but no schema history (made before the history existed)
// first gets what it lacks with the checks it always had, and then the
// history rows for the schema it now has; nothing is rebuilt and no row is
// touched. A new or recorded file gets the chain's pending migrations. The
// failure names the step that failed and the cause.
Status<RagStoreError> migrate_rag_schema(sqlite::Connection& connection);

}  // namespace ombrix::knowledge
