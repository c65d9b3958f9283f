#pragma once
// What both exports share: the note line, the separator, the field escaping
// and the size refusal.

#include <optional>
#include <string>
#include <string_view>

#include "core/error_envelope.h"
#include "diagnostics/diagnostics_messages.h"

namespace ombrix::diagnostics {

// The fixed first line of every export file.
inline constexpr std::string_view kExportNote = user_message(DiagnosticsMessageKey::export_redacted_note);
// Joins the parts of one export line: a space, U+00B7 MIDDLE DOT, a space.
inline constexpr std::string_view kExportSeparator = " \xC2\xB7 ";

// `field` as it may appear in an export line: control characters (C0, DEL,
// C1), line and paragraph separators and bidirectional controls are written
// as \u{hex}, and bytes that are not UTF-8 as \x{hex}, so one record is
// always one line and nothing in the file can steer a terminal.
std::string escape_export_field(std::string_view field);

// PAYLOAD_TOO_LARGE: the content is over 1 MiB; nothing was written.
ErrorEnvelope export_too_large_error();

// Nothing when `content` fits an export (at most 1 MiB), else the refusal.
std::optional<ErrorEnvelope> export_size_refusal(std::string_view content);

}  // namespace ombrix::diagnostics
