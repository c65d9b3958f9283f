#pragma once
// What the user is told when a workbook file cannot be written or loaded,
// and which package parts the system refuses to keep. The low-level cause
// never reaches the user: each failure class has one message and one next
// step.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error_envelope.h"
#include "spreadsheet_host/authoritative_xlsx.h"

namespace ombrix::spreadsheet_host {

// SNAPSHOT_SAVE_FAILED, "保存失败：" + the class label, the class's next step.
ErrorEnvelope save_failure_envelope(SaveFailureKind kind);

// The refusal for package content that cannot be kept, named by `label`.
ErrorEnvelope unsupported_content_envelope(std::string_view label);

// The label of the first part name (in the order given) that is content the
// system cannot keep (macros, data connections, query tables, external
// links), compared without regard to ASCII case; nothing when all pass.
std::optional<std::string> detect_unsupported_package_parts(std::span<const std::string> names);

}  // namespace ombrix::spreadsheet_host
