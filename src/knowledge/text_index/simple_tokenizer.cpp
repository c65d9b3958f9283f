/*
 * Adapts full_text_tokens to FTS5's C callback interface and registers it on a connection. For
 * each text FTS5 hands over, the tokens are computed in full first and then emitted one by one, so
 * a tokenizer failure is reported before any token goes out.
 */
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "core/event_log.h"
#include "knowledge/text_index/simple_tokenizer.h"
#include "knowledge/text_index/text_tokens.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge {
namespace {

// The tokenizer keeps no state, so every handle is the address of one static int and deletion has
// nothing to free.
int tokenizer_create(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void tokenizer_delete(Fts5Tokenizer*) {}

int tokenizer_tokenize(Fts5Tokenizer*, void* context, int, const char* text, int size,
                       int (*emit)(void*, int, const char*, int, int, int)) {
  // No exception may cross into SQLite's C frames, so whatever is thrown becomes an error code.
  try {
    const auto tokens =
        full_text_tokens(std::string_view(text, size > 0 ? static_cast<std::size_t>(size) : 0));
    if (!tokens) {
      log_event(EventLevel::Error, "full-text tokenizer unavailable", {{"error", tokens.error().message}});
      return SQLITE_ERROR;
    }
    for (const auto& token : *tokens) {
      // The colocated flag makes FTS5 give the token the same position as the one before it; start
      // and end are byte offsets into the text.
      const int rc = emit(context, token.colocated ? FTS5_TOKEN_COLOCATED : 0, token.text.data(),
                          static_cast<int>(token.text.size()), static_cast<int>(token.start),
                          static_cast<int>(token.end));
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

}  // namespace

Status<TableStoreError> register_simple_tokenizer(sqlite3* db) {
  auto api = sqlite::fts5_api_of(db);
  if (!api) return store_err(TableStoreError::Kind::Storage, "the SQLite library has no FTS5");
  static fts5_tokenizer tokenizer{&tokenizer_create, &tokenizer_delete, &tokenizer_tokenize};
  if ((*api)->xCreateTokenizer(*api, sqlite_store::kTokenizerName, nullptr, &tokenizer, nullptr) != SQLITE_OK) {
    return store_err(TableStoreError::Kind::Storage, sqlite3_errmsg(db));
  }
  return Unit{};
}

}  // namespace ombrix::knowledge
