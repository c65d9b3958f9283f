#pragma once
// The document store's formats, editing-session states, writability reasons
// and external-change kinds, as the command records and events write them.
// Spreadsheet sessions use the same session states. They sit with the
// records, below the document store that sets them, so the records and the
// spreadsheet side need not link the store.

#include <cstdint>

#include "core/wire_text.h"

namespace ombrix {

enum class DocumentFormat : std::uint8_t { CanvasEditor, BriskoDocx };
enum class DocumentSessionState : std::uint8_t { Dirty, Clean, Detached };
enum class WritabilityReason : std::uint8_t { ReadOnlyPreserved, UnsupportedBlock, UnparseableContent, Restricted };
enum class DocumentChangeKind : std::uint8_t { ExternalTargetChanged, ExternalTargetMissing };

OMBRIX_WIRE_TEXTS(DocumentFormat, "canvas-editor", "brisko-docx");
OMBRIX_WIRE_TEXTS(DocumentSessionState, "dirty", "clean", "detached");
OMBRIX_WIRE_TEXTS(WritabilityReason, "read_only_preserved", "unsupported_block",
                  "unparseable_content", "restricted");
OMBRIX_WIRE_TEXTS(DocumentChangeKind, "external_target_changed", "external_target_missing");

}  // namespace ombrix
