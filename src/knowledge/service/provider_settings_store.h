#pragma once
// "provider-settings.json" in the knowledge folder: which provider serves
// each model capability and the chosen rerank execution mode. API keys never
// enter this file (see provider_secrets.h). Reading fails closed: a file
// whose endpoints needed repair is only used once the repair is on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_envelope.h"
#include "core/file_system.h"
#include "core/result.h"
#include "knowledge/providers/runtime_values.h"
#include "wire_records/provider_settings.h"

namespace ombrix::knowledge {

inline constexpr std::string_view kProviderSettingsFileName = "provider-settings.json";
// What log lines show in place of the real path.
inline constexpr std::string_view kProviderSettingsLogPath = "$APPDATA/knowledge/provider-settings.json";

std::string_view rerank_mode_text(RerankExecutionMode mode);

// Trimmed, ASCII case ignored: "off", "local" or "remote"; anything else is
// nothing.
std::optional<RerankExecutionMode> parse_rerank_execution_mode(std::string_view text);

// Every capability "recommended", no endpoint, no model, no ranking.
ProviderSettingsFile default_provider_settings();

// Compact JSON: "llm", "embedding", "rerank" always, "ranking" only when set.
std::string provider_settings_text(const ProviderSettingsFile& settings);

// Checks and normalises an endpoint as typed: the empty text for a blank
// one, else the URL's serialisation without trailing "/", or an
// INVALID_ARGUMENT record naming the first rule it breaks (control
// characters, not a URL, scheme other than http/https, no host,
// credentials, query or fragment).
Result<std::string, ErrorEnvelope> provider_url_error_message(std::string_view text);

// Replaces the file whole through a uniquely named temporary file in the
// same folder (created with its parents). A rename refused because another
// handle holds the file is retried up to 8 attempts with growing pauses.
// Fails with the storage INTERNAL_ERROR record.
Status<ErrorEnvelope> persist_settings(FileSystem& fs, const std::filesystem::path& path,
                                       const ProviderSettingsFile& settings);

// Never fails: an unreadable or malformed file gives the defaults. Stored
// endpoints are re-checked; when one had to be changed or dropped the file
// is rewritten, and when that write fails the defaults are answered.
ProviderSettingsFile load_provider_settings(FileSystem& fs, const std::filesystem::path& path);

}  // namespace ombrix::knowledge
