#pragma once
// How a document store failure reads to the two audiences: the Docs app's
// user (each kind told apart, advice for a person) and an AI client of the
// MCP document tools (content kinds merged, advice about versions and
// operation batches). Both are total functions of the kind alone.

#include "core/error_envelope.h"
#include "documents/doc_store_error.h"

namespace ombrix::documents {

ErrorEnvelope document_error_to_user_error(DocStoreError kind);
ErrorEnvelope document_error_to_tool_error(DocStoreError kind);

}  // namespace ombrix::documents
