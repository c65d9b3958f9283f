#pragma once
// Conversions of tool arguments that have passed their input check: the
// paragraph operations of a document edit, and the display name of a file
// ingested by path.

#include <string>
#include <string_view>
#include <vector>

#include "core/error_envelope.h"
#include "core/result.h"
#include "documents/paragraph_operations.h"

namespace ombrix::mcp {

// The most Unicode scalar values one operation's text may hold.
inline constexpr std::size_t kOperationTextMaxChars = 65536;

// The operation as the document store applies it, members unchanged;
// PAYLOAD_TOO_LARGE when its text holds more than kOperationTextMaxChars
// characters. A clear is never refused.
Result<documents::InputOperation, ErrorEnvelope> into_document_op(documents::InputOperation operation);

// Every operation converted in order; the first refusal is the answer and
// nothing of the list is kept.
Result<std::vector<documents::InputOperation>, ErrorEnvelope> into_document_ops(
    std::vector<documents::InputOperation> operations);

// The name the knowledge base records for a file ingested by `path`: its
// final component ("\" and "/" both separate, "." components skipped), or
// "document" when there is none or it is not UTF-8, at most 255 characters.
std::string ingest_display_name_from_path(std::string_view path);

}  // namespace ombrix::mcp
