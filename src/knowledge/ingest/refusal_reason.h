#pragma once
// Why a document was refused, as the user reads it: the limit it went over
// or the construct that is not read, in the product's language, built from
// the refusal's fields (refusal.h), never from its English log message.
// Pure; any thread.

#include <cstddef>
#include <string>

#include "knowledge/ingest/refusal.h"

namespace ombrix::knowledge {

// The longest reason given: a name from the file is shortened to fit.
inline constexpr std::size_t kMaxRefusalReasonBytes = 400;

// The reason for `refusal`; for Unreadable a plain "the file's content
// cannot be read". Never longer than kMaxRefusalReasonBytes, one line.
std::string document_refusal_reason(const Refusal& refusal);

}  // namespace ombrix::knowledge
