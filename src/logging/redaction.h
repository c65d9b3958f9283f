#pragma once
// Decides whether a text may be written to a log, the diagnostics database or
// an export. Nothing is ever masked: a sensitive text is left out whole by
// the caller, so these functions only answer "may this be written?".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

// One diagnostic record on its way to the diagnostics table. The writer
// stamps the time when it inserts the row.
struct DiagnosticLogEntry {
  std::string tool_name;
  std::string status;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> request_id;
  std::optional<std::string> message;
  std::optional<std::string> error_code;

  bool operator==(const DiagnosticLogEntry&) const = default;
};

// Returns nothing when `text` may be written, else the name of the first rule
// that found something in it ("sensitive_key", "credential", "unix_path", ...).
// Callers should act only on whether a name came back; the name itself is
// informative. Total: any text, of any length, gets an answer, and the empty
// text is not sensitive. Bytes that are not valid UTF-8 are read as U+FFFD.
// A pattern search that exceeds its backtracking budget counts as a hit for
// that pattern, so hostile input can slow a call down only boundedly and can
// never make a sensitive text pass. Safe to call from any thread; the first
// call compiles the pattern table.
std::optional<std::string_view> classify_sensitive_key(std::string_view text);

// classify_sensitive_key's answer found the long way: every pattern runs on
// every text, none is skipped because the text lacks what it needs. The
// reference the quick way is checked against; nothing else should call it.
std::optional<std::string_view> classify_sensitive_key_unscreened(std::string_view text);

// True when `message` may stay in a DiagnosticLogEntry: 1 to 280 characters,
// only ASCII letters, digits, space and ' ( ) , - . / : = _, starting with one
// of the safe key prefixes ("kind=", "status=", ...) followed by at least one
// character, and not classified by classify_sensitive_key.
bool is_safe_diagnostic_message(std::string_view message);

// Nothing when the entry must not be recorded at all (its tool name or status
// is sensitive); otherwise the entry with its sensitive request id, unsafe
// message and sensitive error code removed. The tool name, status and
// duration are never changed.
std::optional<DiagnosticLogEntry> redact_diagnostic_entry(DiagnosticLogEntry entry);

}  // namespace ombrix
