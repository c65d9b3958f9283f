/*
 * Turns provider settings into JSON text and back, and checks the endpoints they hold. Loading
 * runs the three stored endpoints through provider_url_error_message and writes the file back
 * through persist_settings when that changed anything. Persisting serialises once, then repeats
 * write_once until it succeeds, meets an error not worth waiting for, or runs out of attempts. No
 * lock is taken and nothing is cached between calls; the rename is what keeps a reader from seeing
 * half a file.
 */
#include "knowledge/service/provider_settings_store.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/event_log.h"
#include "core/json_parse.h"
#include "core/json_writer.h"
#include "core/random.h"
#include "core/utf8.h"
#include "knowledge/knowledge_messages.h"
#include "wire_records/record_reader.h"
#include "url/url.h"

namespace ombrix::knowledge {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;
constexpr int kMaxPersistAttempts = 8;
constexpr std::string_view kExampleBase = "https://api.openai.com/v1";

ErrorEnvelope invalid_url(std::string message, std::string next_step) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, std::move(message), std::move(next_step));
}

ErrorEnvelope storage_error() {
  return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(KnowledgeMessageKey::knowledge_store_failed), user_message(KnowledgeMessageKey::retry_knowledge_kept));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void write_setting(JsonWriter& writer, const ProviderSetting& setting) {
  writer.begin_object()
      .member("mode", setting.mode)
      .nullable_member("endpoint", setting.endpoint)
      .nullable_member("model", setting.model)
      .end_object();
}

std::string temp_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t bytes[6];
  os_random_source().fill(bytes);
  std::string name = ".provider-settings-";
  for (std::uint8_t b : bytes) name.push_back(kAlphabet[b % kAlphabet.size()]);
  return name + ".tmp";
}

// Another process holding the file (or its folder entry) briefly.
bool is_transient_lock(int errno_value) {
  // EACCES can also be a lasting refusal of permission; nothing here tells the two apart, so such
  // a write fails only after every attempt is used.
  return errno_value == EACCES || errno_value == EBUSY || errno_value == ETXTBSY;
}

// One attempt: temporary file, flush, rename over the target.
Status<IoError> write_once(FileSystem& fs, const fs::path& folder, const fs::path& path, std::string_view bytes) {
  const fs::path temp = folder / temp_name();
  auto handle = fs.create_exclusive(temp, 0600);
  if (!handle) return make_err(std::move(handle).error());
  // Every failure between creating the temporary file and renaming it leaves through here, so the
  // file is not left behind unless its removal fails. That second failure is only logged: the
  // caller still gets the error that stopped the write, because persist_settings decides on a
  // retry from its errno. ENOENT is not logged, as the file is already gone.
  auto fail = [&](IoError error) -> Status<IoError> {
    if (handle->is_open()) (void)fs.close(*handle);
    if (auto removed = fs.remove_file(temp); !removed && removed.error().errno_value != ENOENT) {
      log_event(EventLevel::Error, "provider settings temp cleanup failed",
                {{"error_kind", removed.error().operation}, {"settings_file", std::string(kProviderSettingsLogPath)}});
    }
    return make_err(std::move(error));
  };
  if (auto written = fs.write(*handle, bytes); !written) return fail(std::move(written).error());
  // The flush has to come before the rename; otherwise a power loss could leave the final name
  // pointing at content that never reached the disk.
  if (auto synced = fs.sync_file(*handle); !synced) return fail(std::move(synced).error());
  if (auto closed = fs.close(*handle); !closed) return fail(std::move(closed).error());
  // Up to here the target is untouched, so a failure in any step above leaves the previous
  // settings in place.
  if (auto renamed = fs.rename(temp, path); !renamed) return fail(std::move(renamed).error());
  // The new content is in place; a folder flush failure only weakens its
  // survival of a power loss, so it is logged rather than reported.
  if (auto dir = fs.sync_directory(folder); !dir) {
    log_event(EventLevel::Warn, "provider settings folder flush failed",
              {{"error_kind", dir.error().operation}, {"settings_file", std::string(kProviderSettingsLogPath)}});
  }
  return Unit{};
}

std::optional<std::string> sanitized_endpoint(const std::optional<std::string>& endpoint) {
  if (!endpoint) return std::nullopt;
  auto normalized = provider_url_error_message(*endpoint);
  if (!normalized || normalized->empty()) return std::nullopt;
  return *normalized;
}

}  // namespace

std::string_view rerank_mode_text(RerankExecutionMode mode) {
  switch (mode) {
    case RerankExecutionMode::Off: return "off";
    case RerankExecutionMode::Local: return "local";
    case RerankExecutionMode::Remote: return "remote";
  }
  return "off";
}

std::optional<RerankExecutionMode> parse_rerank_execution_mode(std::string_view text) {
  const std::string word = ascii_lower(trim_unicode_white_space(text));
  if (word == "off") return RerankExecutionMode::Off;
  if (word == "local") return RerankExecutionMode::Local;
  if (word == "remote") return RerankExecutionMode::Remote;
  return std::nullopt;
}

ProviderSettingsFile default_provider_settings() {
  const ProviderSetting recommended{"recommended", std::nullopt, std::nullopt};
  return ProviderSettingsFile{recommended, recommended, recommended, std::nullopt};
}

std::string provider_settings_text(const ProviderSettingsFile& settings) {
  JsonWriter writer;
  writer.begin_object();
  write_setting(writer.key("llm"), settings.llm);
  write_setting(writer.key("embedding"), settings.embedding);
  write_setting(writer.key("rerank"), settings.rerank);
  if (settings.ranking) writer.key("ranking").begin_object().member("mode", settings.ranking->mode).end_object();
  writer.end_object();
  return writer.take();
}

// Despite the name, success carries the normalised URL, and the message is in the error record. A
// blank input is a success with an empty text, which is why sanitized_endpoint checks for both.
Result<std::string, ErrorEnvelope> provider_url_error_message(std::string_view text) {
  // This runs on the raw text, before trimming, so a pasted trailing newline or tab is refused
  // rather than trimmed away. Bytes from 0x80 up pass, which lets non-ASCII text reach the parser.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return make_err(invalid_url(user_message(KnowledgeMessageKey::url_has_control_characters), user_message(KnowledgeMessageKey::check_and_fill_valid_url)));
  }
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return std::string();
  auto parsed = url::parse_url(trimmed);
  if (!parsed) return make_err(invalid_url(user_message(KnowledgeMessageKey::url_format_invalid), user_message(KnowledgeMessageKey::fill_http_or_https_url)));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return make_err(invalid_url(user_message(KnowledgeMessageKey::url_scheme_unsupported), user_message(KnowledgeMessageKey::provider_url_needs_http_scheme)));
  }
  if (!parsed->host || parsed->host->empty()) {
    return make_err(invalid_url(user_message(KnowledgeMessageKey::url_missing_host), user_message(KnowledgeMessageKey::fill_url_with_valid_host)));
  }
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return make_err(invalid_url(user_message(KnowledgeMessageKey::url_must_not_hold_credentials), user_message(KnowledgeMessageKey::put_credentials_in_api_key_field)));
  }
  if (parsed->query || parsed->fragment) {
    return make_err(invalid_url(user_message(KnowledgeMessageKey::url_must_not_hold_query),
                                user_message_with(KnowledgeMessageKey::fill_base_url_without_query, {kExampleBase})));
  }
  // Trailing slashes go so that spellings differing only there compare equal: a path of "/v1//"
  // ends as "/v1".
  std::string href = parsed->href();
  while (!href.empty() && href.back() == '/') href.pop_back();
  return href;
}

Status<ErrorEnvelope> persist_settings(FileSystem& fs, const fs::path& path, const ProviderSettingsFile& settings) {
  // A bare file name has no parent, and the temporary file must still land beside the target for
  // the rename to stay within one file system.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto made = fs.create_directories(folder); !made) return make_err(storage_error());
  const std::string bytes = provider_settings_text(settings);
  for (int attempt = 1;; ++attempt) {
    auto written = write_once(fs, folder, path, bytes);
    if (written) return Unit{};
    const IoError& error = written.error();
    std::vector<EventField> fields{{"error_kind", error.operation},
                                   {"raw_os_error", std::to_string(error.errno_value)},
                                   {"attempt", std::to_string(attempt)},
                                   {"settings_file", std::string(kProviderSettingsLogPath)}};
    // Any step of write_once that reports one of these errno values is retried, not just the
    // rename. The pause grows by 25 ms an attempt, from 25 ms after the first to 175 ms after the
    // seventh, so the calling thread sleeps 700 ms at most. The eighth failure, or any other errno
    // at once, falls through to the error below.
    if (is_transient_lock(error.errno_value) && attempt < kMaxPersistAttempts) {
      log_event(EventLevel::Warn, "atomic persist_settings blocked by another handle, retrying", std::move(fields));
      std::this_thread::sleep_for(std::chrono::milliseconds(25 * attempt));
      continue;
    }
    log_event(EventLevel::Error, "atomic persist_settings failed", std::move(fields));
    return make_err(storage_error());
  }
}

ProviderSettingsFile load_provider_settings(FileSystem& fs, const fs::path& path) {
  auto bytes = fs.read_file(path, kMaxSettingsFileBytes);
  // A file that cannot be read, broken JSON, a top level that is not an object and a record that
  // does not convert all give the defaults, and the file on disk stays as it is.
  if (!bytes) return default_provider_settings();
  auto parsed = parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return default_provider_settings();
  const nlohmann::json value = std::move(parsed).value();
  auto read = from_json_object<ProviderSettingsFile>(value);
  if (!read) return default_provider_settings();
  ProviderSettingsFile settings = std::move(read).value();
  // Kept to see whether the check changed anything, so that a load of unchanged settings writes
  // nothing. A trailing slash alone, as in "/v1/", counts as a change.
  const ProviderSettingsFile stored = settings;
  for (ProviderSetting* setting : {&settings.llm, &settings.embedding, &settings.rerank}) {
    setting->endpoint = sanitized_endpoint(setting->endpoint);
  }
  if (settings == stored) return settings;
  if (auto persisted = persist_settings(fs, path, settings); !persisted) {
    log_event(EventLevel::Error, "failed to write back sanitized provider settings; failing closed to prevent secret leakage",
              {{"error_code", std::string(wire_text(persisted.error().error_code))},
               {"settings_file", std::string(kProviderSettingsLogPath)}});
    // The rejected text, which may hold a user name and password, can still be in the file here,
    // so the repaired settings are not used as if the repair had been saved.
    return default_provider_settings();
  }
  return settings;
}

}  // namespace ombrix::knowledge
