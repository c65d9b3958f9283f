// Redaction over any text: the classifier and the diagnostic-entry filter
// must answer every input, within a bounded time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "logging/redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ombrix::classify_sensitive_key(text);
  const bool safe = ombrix::is_safe_diagnostic_message(text);
  ombrix::DiagnosticLogEntry entry;
  entry.tool_name = "fuzz_tool";
  entry.status = "error";
  entry.request_id = std::string(text);
  entry.message = std::string(text);
  entry.error_code = std::string(text.substr(0, 64));
  auto kept = ombrix::redact_diagnostic_entry(entry);
  if (!kept) __builtin_trap();  // tool name and status are not sensitive
  if (kept->message.has_value() != safe) __builtin_trap();
  return 0;
}
