#pragma once
// The failure of a table store or vector store operation: what went wrong,
// as a kind a caller can act on, and the text that is logged and shown.

#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace ombrix::knowledge {

struct TableStoreError {
  enum class Kind {
    Busy,       // another process held the file's lock past the busy time-out
    Storage,    // SQLite or the file system failed
    NotFound,   // no table of that name
    Filter,     // a filter that does not parse or names what the table lacks
    Invalid,    // a request or rows the table cannot take as given (vector
                // width, values that are not finite, unindexed columns, an
                // existing table, another schema)
    Data,       // stored rows or result batches that cannot be read back
    Embedding,  // the embedder failed or answered no vector (searches only)
  };
  Kind kind = Kind::Storage;
  // As logged and shown to users; a wrapping step puts its prefix in front.
  std::string message;

  bool operator==(const TableStoreError&) const = default;
};

inline Err<TableStoreError> store_err(TableStoreError::Kind kind, std::string message) {
  return make_err(TableStoreError{kind, std::move(message)});
}

// The same failure with `prefix` in front of its text; the kind is kept.
inline TableStoreError prefixed(std::string_view prefix, TableStoreError error) {
  error.message.insert(0, prefix);
  return error;
}

}  // namespace ombrix::knowledge
