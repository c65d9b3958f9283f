#pragma once
// The error of the knowledge metadata database "rag.db" (rag_store.h), apart
// so that the store's internal pieces (schema, statements) can name it
// without the store's interfaces.

#include <string>
#include <utility>

#include "ports/rag_error.h"

namespace ombrix::knowledge {

// A failure of the knowledge metadata database.
struct RagStoreError {
  enum class Kind {
    Busy,       // the write lock or every pooled connection stayed taken past its time-out
    Statement,  // a statement, transaction or schema step failed
    Data,       // a stored or given value cannot be read or written as it is
  };
  Kind kind = Kind::Statement;
  // The failed step's prefix and the cause, as logged and shown to users.
  std::string message;

  bool operator==(const RagStoreError&) const = default;
};

// The engine's error for a store failure: internal, with the same text.
inline RagError to_rag_error(RagStoreError error) { return RagError::internal(std::move(error.message)); }

}  // namespace ombrix::knowledge
