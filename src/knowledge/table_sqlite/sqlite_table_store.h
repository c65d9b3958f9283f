#pragma once
// The table store kept in one SQLite file ("tables.sqlite") inside its
// folder. Each table is a row table with typed columns (vectors as
// little-endian float BLOBs, text lists as JSON arrays), an indexed column
// holding the text before the first ':' of the first text column, and an
// FTS5 index with the store's own "simple" tokenizer (text_tokens.h) whose
// BM25 is the _score of full-text queries. Nearest-neighbour queries scan an
// in-memory copy of the table's vectors, cached per table: an append of this
// process extends it with the new rows, any other change builds a new copy
// beside the old one, which searches already running keep reading. There is
// no approximate index, so results are the exact top k. Every operation runs
// in one SQLite transaction; writers of one file in this process take turns.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "knowledge/table/read_concurrency.h"
#include "knowledge/table/table_store.h"
#include "knowledge/table_sqlite/table_store_options.h"

namespace ombrix::knowledge {

inline constexpr std::string_view kTableStoreFileName = "tables.sqlite";

// Opens (creating when missing) the store in `folder`, creating the folder.
Result<std::shared_ptr<StoreConnection>, TableStoreError> connect_table_store(
    const std::filesystem::path& folder, TableStoreOptions options = {});

}  // namespace ombrix::knowledge
