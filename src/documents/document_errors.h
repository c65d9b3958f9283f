#pragma once
// How a document store failure reads to the two audiences: the Docs app's
// user (each kind told apart, advice for a person) and an AI client of the
// MCP document tools (content kinds merged, advice about versions and
// operation batches). Both are total functions of the kind alone.

#include <optional>
#include <string_view>

#include "core/error_envelope.h"
#include "documents/doc_store_error.h"
#include "documents/package_scan.h"

namespace ombrix::documents {

ErrorEnvelope document_error_to_user_error(DocStoreError kind);
ErrorEnvelope document_error_to_tool_error(DocStoreError kind);

// What keeps a package the user picked out of the store, for the Docs app's
// user: the scan's refusal or the content that makes it Unsupported, named
// with the part or target that shows it (cut to one line) and the step
// that helps. The code is the one the finding's kind maps to (Unsupported
// content is INVALID_ARGUMENT).
ErrorEnvelope package_finding_to_user_error(const PackageFinding& finding);

// The user's error for `package` when the scan refuses it or finds it
// Unsupported; nothing when it may be stored.
std::optional<ErrorEnvelope> explain_package_refusal(std::string_view package);

}  // namespace ombrix::documents
