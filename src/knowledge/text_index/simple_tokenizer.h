#pragma once
// The store's "simple" tokenizer (its words are text_tokens.h's) as an FTS5
// tokenizer of SQLite: the name the full-text tables give it, and its
// registration with a connection.

#include "core/result.h"
#include "knowledge/table/table_store_error.h"

struct sqlite3;

namespace ombrix::knowledge::sqlite_store {

inline constexpr const char* kTokenizerName = "ombrix_simple";

}  // namespace ombrix::knowledge::sqlite_store

namespace ombrix::knowledge {

// Registers the "simple" tokenizer of the store with an SQLite connection, as
// "ombrix_simple"; the full-text tables of the store name it.
Status<TableStoreError> register_simple_tokenizer(sqlite3* db);

}  // namespace ombrix::knowledge
