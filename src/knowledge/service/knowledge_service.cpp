/*
 * Runs the knowledge features behind one service object: provider settings and keys, consent,
 * search, import, removal, rebuild and local models. Saved settings are loaded once at creation,
 * kept under a mutex, and turned into seeds that the runtime receives when a provider is saved or
 * a consent changes. Document records come from the library, engine work from the runtime and
 * model files from the model manager, and their failures are turned into error envelopes with a
 * message and a next step. Two further pieces of shared state, the last connection outcome per
 * capability and whether the last search was reranked, have their own mutexes and feed the
 * provider views. Keys are read through the secrets store when needed and are not part of the
 * settings file.
 */
#include "knowledge/service/knowledge_service.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_set>

#include "core/core_messages.h"
#include "core/event_log.h"
#include "core/utf8.h"
#include "knowledge/ingest/source_excerpt.h"
#include "knowledge/knowledge_messages.h"

namespace ombrix::knowledge {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMinTotalMemory = 8ull << 30;
constexpr std::uint64_t kMinAvailableMemory = 2'068'600'013ull;
// 200 MiB, that is 200 × 1024 × 1024 bytes. The check against it uses "greater than", so a file of
// exactly this size is accepted.
constexpr std::int64_t kMaxImportBytes = 209'715'200;
constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();
constexpr std::string_view kEmbeddingModel = "bge-m3-int8";
constexpr std::string_view kLocalRerankModel = "bge-reranker-v2-m3";
// As many results as a search asks for by default.
constexpr std::size_t kWarmUpResults = 10;

ErrorEnvelope envelope(StableErrorCode code, std::string message, std::string next_step) {
  return ErrorEnvelope::make(code, std::move(message), std::move(next_step));
}

ErrorEnvelope store_failure() {
  return envelope(StableErrorCode::InternalError, user_message(KnowledgeMessageKey::knowledge_store_failed), user_message(KnowledgeMessageKey::retry_knowledge_kept));
}

ErrorEnvelope search_failure() {
  return envelope(StableErrorCode::InternalError, user_message(KnowledgeMessageKey::search_failed), user_message(KnowledgeMessageKey::retry_later_knowledge_unchanged));
}

// The embedding provider's address as a message names it, after a space;
// nothing when none is set.
std::string shown_endpoint(const ProviderSetting& embedding) {
  // The leading space belongs to the result, so a message can place the address directly after a
  // word and reads correctly when there is no address at all.
  if (!embedding.endpoint || embedding.endpoint->empty()) return {};
  return " " + normalize_provider_endpoint(*embedding.endpoint);
}

// The search could not embed its query and the full-text leg found nothing:
// the answer names the provider and how its request failed (a redacted
// label, never its key), not an empty result.
ErrorEnvelope query_not_embedded(const std::string& failure, const ProviderSetting& embedding) {
  return envelope(StableErrorCode::KnowledgeNotReady,
                  user_message_with(KnowledgeMessageKey::embedding_service_unanswered_search_unfinished, {failure}),
                  user_message_with(KnowledgeMessageKey::confirm_embedding_service_reachable, {shown_endpoint(embedding)}));
}

// The engine's start waits for the embedding provider: what the user sees
// names the provider and what helps, and says that no restart is needed.
std::string provider_wait_next_step(const ProviderSetting& embedding) {
  return user_message_with(KnowledgeMessageKey::waiting_for_embedding_service, {shown_endpoint(embedding)});
}

// An index that is not usable under the active model: while its confirmed
// rebuild runs the answer says so and how far it is, since there is nothing
// left to confirm.
ErrorEnvelope invalid_index(const std::optional<RebuildProgress>& rebuild, std::string_view refused,
                            std::string_view next_step) {
  // The caller's own next step, which asks for a confirmation, is used only while no rebuild runs.
  // The code stays IndexModelInvalid in both cases, so a client that tests the code sees one state
  // and only the texts differ.
  if (!rebuild) {
    return envelope(StableErrorCode::IndexModelInvalid, user_message_with(KnowledgeMessageKey::index_invalid_because, {refused}),
                    std::string(next_step));
  }
  std::string progress;
  // A rebuild that has not counted its chunks yet reports a total of 0. The progress text then
  // stays empty instead of showing "0 of 0"; with 120 of 400 embedded, both numbers are filled in.
  if (rebuild->total > 0) {
    progress = user_message_with(KnowledgeMessageKey::rebuild_chunks_done,
                                 {std::to_string(rebuild->embedded), std::to_string(rebuild->total)});
  }
  return envelope(StableErrorCode::IndexModelInvalid, user_message_with(KnowledgeMessageKey::index_rebuilding_because, {refused}),
                  user_message_with(KnowledgeMessageKey::rebuild_confirmed_in_progress, {progress}));
}

ErrorEnvelope not_found() {
  return envelope(StableErrorCode::KnowledgeNotFound, user_message(KnowledgeMessageKey::knowledge_document_not_found), user_message(KnowledgeMessageKey::refresh_knowledge_list));
}

// Lowers only A to Z and leaves other bytes alone, so multi-byte UTF-8 names pass through intact
// and the result does not depend on the process locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts 1, on, yes and true in either case and with white space around them, so " On " switches
// on. An unset variable, invalid UTF-8 or another word such as "enabled" counts as off. The UTF-8
// check comes before the trimming, which works on Unicode text.
bool env_switch_on(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return false;
  const std::string word = ascii_lower(trim_unicode_white_space(*value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool has_endpoint(const ProviderSetting& setting) { return setting.endpoint && !setting.endpoint->empty(); }

// Saturates instead of wrapping, because the answers carry 32-bit counts and lengths: 3 GiB
// (3221225472) becomes 2147483647, and a negative value becomes 0.
std::int32_t clamp_int32(std::int64_t value) {
  if (value > kMaxInt32) return static_cast<std::int32_t>(kMaxInt32);
  if (value < 0) return 0;
  return static_cast<std::int32_t>(value);
}

// The engine's own account of a failed start, as an answer shows it: one
// line of at most 400 bytes, cut at a character boundary.
std::string shown_engine_detail(std::string detail) {
  constexpr std::size_t kMaxDetailBytes = 400;
  // Control characters, line breaks included, become spaces one for one, so the text stays on one
  // line and its length does not change before the cut. The cast to unsigned matters: as signed
  // chars, UTF-8 bytes from 0x80 up would be negative and would also pass the "below 0x20" test.
  for (char& c : detail) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  if (detail.size() > kMaxDetailBytes) {
    // The byte at the cut is the first one dropped. If it is a UTF-8 continuation byte, the
    // character straddles the limit, so the cut moves back to that character's lead byte. With a
    // three-byte character at bytes 399 to 401, byte 400 is a continuation byte and the cut ends
    // at 399, which drops the whole character.
    std::size_t cut = kMaxDetailBytes;
    while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) --cut;
    detail.resize(cut);
    detail += "…";
  }
  return detail;
}

// A failed runtime that no waiting mends: no embedder is set up (the local
// model's check failed, which is what a fresh data folder meets), or the
// engine could not start for the reason it named. Nothing for any other
// failure, whose answer stays the general one.
std::optional<ErrorEnvelope> failed_runtime_envelope(const RuntimeFailureView& failure) {
  if (failure.code == "engine_init_failed") {
    // Without the engine's own words there is nothing specific to tell, so the caller falls back
    // to its general answer.
    if (failure.detail.empty()) return std::nullopt;
    return envelope(StableErrorCode::KnowledgeNotReady, user_message(KnowledgeMessageKey::knowledge_unavailable),
                    user_message_with(KnowledgeMessageKey::knowledge_engine_start_failed, {shown_engine_detail(failure.detail)}));
  }
  if (failure.code == "models_dir_unwritable") {
    return envelope(StableErrorCode::KnowledgeNotReady, user_message(KnowledgeMessageKey::knowledge_unavailable),
                    user_message(KnowledgeMessageKey::models_folder_unwritable));
  }
  // The local model is not there, damaged or not verified, and no
  // provider embeds instead.
  if (failure.code != "missing_file" && failure.code != "unreadable" && failure.code != "integrity_failed" &&
      failure.code != "invalid_offline_preset") {
    return std::nullopt;
  }
  return envelope(StableErrorCode::KnowledgeNotReady, user_message(KnowledgeMessageKey::knowledge_unavailable),
                  user_message(KnowledgeMessageKey::no_usable_embedding_model));
}

// The engine or its folder failed, not the model's check.
bool is_engine_failure(const RuntimeFailureView& failure) {
  return failure.code == "engine_init_failed" || failure.code == "models_dir_unwritable";
}

// A model whose download failed: the transfer's reason, cleaned as an
// engine's is, and the offline import that needs no network.
std::optional<std::string> failed_download_step(const ModelPreparationView& view) {
  // Both fields must match: a model that failed for another reason, such as a check of its files,
  // gets no download advice. When the transfer left no detail, the tag itself serves as the
  // reason.
  if (view.status != "failed" || view.error_tag != "download_failed") return std::nullopt;
  const std::string reason = view.error_detail ? shown_engine_detail(*view.error_detail) : *view.error_tag;
  return user_message_with(KnowledgeMessageKey::model_download_failed_because, {reason, view.capability});
}

std::string failure_message(const std::optional<std::string>& category, const std::optional<std::string>& reason) {
  // The category is dereferenced without a test, so callers must pass one that holds a value;
  // list_documents checks it first. The order of the tests decides the text: an engine failure
  // without a reason falls through to the general "retry" message at the end.
  if (*category == "parse_failed") return user_message(KnowledgeMessageKey::file_unreadable_maybe_encrypted);
  // The engine said why it could not take the file, and it is not the
  // file: the reason says what helps.
  if (*category == "engine_failed" && reason && !reason->empty()) return user_message(KnowledgeMessageKey::file_not_added_to_knowledge);
  if (*category == "invalid_grant") return user_message(KnowledgeMessageKey::unsupported_import_format);
  if (*category == "io_failed") return user_message(KnowledgeMessageKey::import_file_over_200_mb);
  return user_message(KnowledgeMessageKey::file_unreadable_retry);
}

// The final path component as shown to the user.
std::string display_name_of(const fs::path& path) {
  std::string name = path.filename().string();
  // A path that ends in a slash has an empty last component, and a name that is not valid UTF-8
  // cannot be put into an answer. Both are shown as "document", which has no extension, so the
  // import check then refuses such a file by its type.
  if (name.empty() || !is_valid_utf8(name)) name = "document";
  return display_filename_from_path(name);
}

// Builds the remote reranker only for the Remote mode and a saved endpoint; otherwise the ranking
// configuration carries no provider. Consent is not looked at here. The key may be absent in the
// result, and a missing model name is replaced by the default.
std::optional<RemoteRerankProvider> remote_rerank_of(const ProviderSettingsFile& settings, RerankExecutionMode mode,
                                                     const ProviderSecrets& secrets) {
  if (mode != RerankExecutionMode::Remote || !settings.rerank.endpoint) return std::nullopt;
  RemoteRerankProvider provider;
  provider.endpoint = *settings.rerank.endpoint;
  provider.model = settings.rerank.model.value_or(std::string(kDefaultRemoteRerankModel));
  provider.display_name = std::string(kRemoteRerankDisplayName);
  provider.api_key = secrets.read("rerank");
  return provider;
}

// Decides whether this machine may run the local reranker; no value means it may. A figure of 0 is
// taken as a failed probe and tested first, since it would otherwise read as too little memory.
// Total memory comes before available memory: a machine with exactly 8 GiB (8589934592 bytes)
// passes the first limit and can still be refused by the second. The returned strings are compared
// by ensure_local_rerank_allowed, so a change here must be made there too.
std::optional<std::string> memory_gate_reason(const MemoryFigures& memory) {
  if (memory.total_bytes == 0 || memory.available_bytes == 0) return "memory_probe_failed";
  if (memory.total_bytes < kMinTotalMemory) return "physical_memory_below_8gib";
  if (memory.available_bytes < kMinAvailableMemory) return "available_memory_insufficient";
  return std::nullopt;
}

// The self-hosted LLM is confirmed without asking: its material never
// leaves the machine or the local network.
void ensure_self_hosted_llm_consent(KnowledgeLibrary& library, const std::optional<LlmSeed>& seed) {
  // A remote endpoint is left alone, so its consent has to come from record_consent. A failed
  // write is logged and does not stop the LLM from being applied.
  if (!seed || !is_local_or_private_endpoint(seed->endpoint)) return;
  auto recorded = library.record_provider_consent(provider_origin_from_endpoint(seed->endpoint, std::nullopt),
                                                  ConsentDecision::Confirmed,
                                                  normalize_provider_endpoint(seed->endpoint));
  if (!recorded) log_event(EventLevel::Warn, "self-hosted llm consent ensure failed", {{"error", "storage"}});
}

}  // namespace

// Gives the stable label that the log carries for a failed retrieval. The switch has no default,
// which lets the compiler warn when a new kind is added without a label; the last return covers a
// value outside the enumeration.
std::string_view runtime_error_kind_text(RuntimeError::Kind kind) {
  switch (kind) {
    case RuntimeError::Kind::NotPublished: return "not_published";
    case RuntimeError::Kind::IndexNotReady: return "index_not_ready";
    case RuntimeError::Kind::Retrieval: return "retrieval";
    case RuntimeError::Kind::TimedOut: return "timed_out";
    case RuntimeError::Kind::Store: return "store";
    case RuntimeError::Kind::QueryNotEmbedded: return "query_not_embedded";
  }
  return "retrieval";
}

// Copies the value at once, because the storage that getenv points to can change with a later
// change of the environment. An unset variable gives nothing, while one set to an empty text gives
// an empty string.
std::optional<std::string> read_process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A saved ranking choice wins over the environment, even when it is Off or cannot be parsed. For
// example, a saved "off" with the variable set to "1" stays off with the source "persisted", while
// no saved choice with "1" gives Local with the source "bootstrap".
RequestedRerankMode requested_rerank_mode(const std::optional<RankingSetting>& ranking,
                                          const std::optional<std::string>& env_value) {
  if (ranking) {
    if (auto mode = parse_rerank_execution_mode(ranking->mode)) return {*mode, "persisted"};
    return {RerankExecutionMode::Off, "default"};
  }
  if (env_switch_on(env_value)) return {RerankExecutionMode::Local, "bootstrap"};
  return {RerankExecutionMode::Off, "default"};
}

// Takes the text after the last dot, or the whole name when there is no dot. "Report.PDF" gives
// "pdf", "notes.markdown" gives "md", and "README" or an unknown extension gives "txt". It only
// labels a file; whether the file is accepted is decided by validate_import_file.
std::string coarse_type_for_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string ext = ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext == "md" || ext == "markdown") return "md";
  for (std::string_view known : {"pdf", "docx", "csv", "xlsx", "pptx", "epub"}) {
    if (ext == known) return ext;
  }
  return "txt";
}

// Checks a path before the library sees it, in the order presence, kind, size, extension. The
// first failing check names the reason, so an oversized file of an unsupported type is reported as
// too large.
Status<ErrorEnvelope> validate_import_file(const fs::path& path) {
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) {
    return make_err(envelope(StableErrorCode::InvalidArgument, user_message(KnowledgeMessageKey::selected_file_missing_or_irregular), user_message(KnowledgeMessageKey::choose_supported_local_file)));
  }
  struct stat own {};
  // stat follows a symbolic link and lstat looks at the link itself. Both are needed: the first
  // describes the target, the second finds out that the chosen path is a link, which is refused
  // even when its target is a regular file.
  const bool is_link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  if (!S_ISREG(followed.st_mode) || is_link) {
    return make_err(envelope(StableErrorCode::InvalidArgument, user_message(KnowledgeMessageKey::single_regular_file_only), user_message(KnowledgeMessageKey::do_not_choose_folder_or_special_file)));
  }
  if (followed.st_size > kMaxImportBytes) {
    return make_err(envelope(StableErrorCode::PayloadTooLarge, user_message(KnowledgeMessageKey::import_file_over_200_mb), user_message(KnowledgeMessageKey::choose_smaller_file)));
  }
  const std::string name = display_name_of(path);
  const std::size_t dot = name.rfind('.');
  // As in coarse_type_for_name, a name without a dot counts as its own extension: "README" is
  // refused here, while a file named just "md" passes. Unlike there, an unknown extension is not
  // treated as text.
  const std::string ext = ascii_lower(dot == std::string::npos ? name : name.substr(dot + 1));
  for (std::string_view known : {"md", "markdown", "txt", "csv", "pdf", "docx", "xlsx", "pptx", "epub"}) {
    if (ext == known) return Unit{};
  }
  return make_err(envelope(StableErrorCode::InvalidArgument,
                           user_message(KnowledgeMessageKey::unsupported_import_format), user_message(KnowledgeMessageKey::use_supported_file_type)));
}

// Maps what the library reports to what a user can act on. An engine failure is shown as a missing
// consent when its category is ProviderBlocked, because the user can settle that in the settings;
// other engine failures and storage failures share the general store message.
ErrorEnvelope knowledge_error_to_user_error(const LibraryError& error) {
  switch (error.kind) {
    case LibraryErrorKind::InvalidGrant:
      return envelope(StableErrorCode::InvalidArgument, user_message(KnowledgeMessageKey::import_grant_invalid), user_message(KnowledgeMessageKey::choose_file_again));
    case LibraryErrorKind::DedupeHit:
    case LibraryErrorKind::NotFound:
      return not_found();
    case LibraryErrorKind::Engine:
      if (error.category == IngestFailureCategory::ProviderBlocked) {
        return envelope(StableErrorCode::ProviderConsentRequired, user_message(KnowledgeMessageKey::provider_consent_missing),
                        user_message(KnowledgeMessageKey::confirm_in_knowledge_settings));
      }
      return store_failure();
    case LibraryErrorKind::Storage:
      return store_failure();
  }
  return store_failure();
}

// Tells by the written host alone whether an endpoint is on this machine or in a private or
// link-local range. No name is resolved, so a host name other than localhost counts as remote even
// if it points to a private address. The answer decides whether an API key is demanded and whether
// LLM consent is recorded without asking.
bool is_local_or_private_endpoint(std::string_view endpoint) {
  const std::string normalized = normalize_provider_endpoint(endpoint);
  if (normalized == kRedactedInvalidEndpoint) return false;
  std::string_view rest = normalized;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) rest.remove_prefix(scheme_end + 3);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    // An IPv6 host stands in brackets because it contains colons itself. The closing bracket's
    // position minus one is the length after the opening one: in "[::1]:8080" the bracket is at 4,
    // so three characters from position 1 give "::1".
    host = std::string(rest.substr(1, rest.find(']') == std::string_view::npos ? rest.npos : rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  // Trailing dots have been dropped by now, so "localhost." is treated like "localhost". A host
  // made of nothing but dots ends up empty and is refused.
  if (host.empty()) return false;
  host = ascii_lower(host);
  if (host == "localhost") return true;
  unsigned char v4[4];
  if (::inet_pton(AF_INET, host.c_str(), v4) == 1) {
    return v4[0] == 10 || v4[0] == 127 || (v4[0] == 169 && v4[1] == 254) ||
           (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) || (v4[0] == 192 && v4[1] == 168);
  }
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(v6, v6 + 16, kLoopback)) return true;
    // The mask ignores the lowest bit, so first bytes 0xFC and 0xFD both match: the unique local
    // range fc00::/7.
    if ((v6[0] & 0xFE) == 0xFC) return true;
    // Link-local addresses are fe80::/10, where the top two bits of the second byte must be 10.
    // For febf:: 0xBF & 0xC0 is 0x80 and matches; for fec0:: the result is 0xC0 and does not.
    return v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80;
  }
  return false;
}

// --- Record and start ---

KnowledgeService::KnowledgeService(KnowledgeServiceDeps deps, fs::path settings_path, ProviderSettingsFile settings)
    : deps_(std::move(deps)),
      secrets_(deps_.credentials),
      settings_path_(std::move(settings_path)),
      settings_(std::move(settings)) {}

// Creates the service and applies the saved LLM, so the runtime has its LLM seed before the caller
// gets the object. The embedding provider and the ranking are not applied here. The object must be
// owned by a shared_ptr, because save_provider later takes a weak pointer to it.
std::shared_ptr<KnowledgeService> KnowledgeService::apply_saved_llm_provider(KnowledgeServiceDeps deps,
                                                                             const fs::path& knowledge_folder) {
  fs::path path = knowledge_folder / kProviderSettingsFileName;
  // The settings are read before deps and path are moved into the service; after the moves neither
  // may be used here.
  ProviderSettingsFile settings = load_provider_settings(*deps.fs, path);
  std::shared_ptr<KnowledgeService> service(new KnowledgeService(std::move(deps), std::move(path), std::move(settings)));
  service->apply_llm();
  return service;
}

// Works out the ranking from the settings file without a service object, by the same precedence
// and provider rules that the service uses later. The mode can be Remote while no remote provider
// is set, when no endpoint is saved.
RankingConfig KnowledgeService::resolve_ranking_config(FileSystem& fs, const fs::path& knowledge_folder,
                                                       const ProviderSecrets& secrets,
                                                       const EnvironmentReader& environment) {
  const ProviderSettingsFile settings = load_provider_settings(fs, knowledge_folder / kProviderSettingsFileName);
  RankingConfig config;
  config.mode = requested_rerank_mode(settings.ranking, environment("RERANKER_ENABLED")).mode;
  config.remote = remote_rerank_of(settings, config.mode, secrets);
  return config;
}

// Returns a copy taken under the lock. Callers can then read keys, ask the library or write files
// without holding the mutex, and all the fields they look at come from one moment.
ProviderSettingsFile KnowledgeService::provider_settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void KnowledgeService::set_settings(ProviderSettingsFile settings) {
  std::lock_guard lock(settings_mutex_);
  settings_ = std::move(settings);
}

// True for the custom mode or a saved endpoint. A recommended setup that relies on the default
// local endpoint counts as not configured here, although llm_seed can still build a seed for it
// once a model is named.
bool KnowledgeService::llm_configured() const {
  std::lock_guard lock(settings_mutex_);
  return settings_.llm.mode == "custom" || has_endpoint(settings_.llm);
}

// Builds what the runtime needs to reach the LLM, or nothing when the settings do not suffice. A
// model name is required in both modes. A missing key becomes an empty string and does not prevent
// the seed, since a self-hosted server may need none.
std::optional<LlmSeed> KnowledgeService::llm_seed() const {
  const ProviderSetting llm = provider_settings().llm;
  std::string base;
  if (llm.endpoint) {
    // On success provider_url_error_message yields the endpoint in its checked form, and that
    // value is used, not the saved text.
    if (auto normalized = provider_url_error_message(*llm.endpoint)) base = *normalized;
  }
  if (base.empty()) {
    // A custom provider without a usable address gives no seed. Falling back to the local default
    // here would send the user's requests to a server they did not choose.
    if (llm.mode == "custom") return std::nullopt;
    base = std::string(kDefaultLocalLlmEndpoint);
  }
  if (!llm.model || llm.model->empty()) return std::nullopt;
  return LlmSeed{base, secrets_.read("llm").value_or(""), *llm.model};
}

// Unlike the LLM seed there is no default endpoint: the mode must be custom, the endpoint must be
// accepted, a model must be named and the endpoint's origin must have a confirmed consent. If one
// is missing, apply_embedding passes on no seed. The outcome therefore changes with consent as
// well as with settings, so apply_embedding has to run after either changes.
std::optional<EmbeddingSeed> KnowledgeService::embedding_seed() {
  const ProviderSetting embedding = provider_settings().embedding;
  if (embedding.mode != "custom" || !has_endpoint(embedding)) return std::nullopt;
  if (!embedding.model || embedding.model->empty()) return std::nullopt;
  auto base = provider_url_error_message(*embedding.endpoint);
  if (!base || base->empty()) return std::nullopt;
  if (!is_endpoint_consented(*base)) return std::nullopt;
  return EmbeddingSeed{*base, secrets_.read("embedding").value_or(""), *embedding.model};
}

void KnowledgeService::apply_embedding() { deps_.runtime->switch_embedding(embedding_seed()); }

// The consent for a self-hosted endpoint is recorded before the runtime gets the seed, so it is
// already in place when the LLM is first used. The seed is moved away in the last step and must
// not be read after it.
void KnowledgeService::apply_llm() {
  std::optional<LlmSeed> seed = llm_seed();
  ensure_self_hosted_llm_consent(*deps_.library, seed);
  deps_.runtime->swap_llm(std::move(seed));
}

RankingConfig KnowledgeService::ranking_config_for_mode(RerankExecutionMode mode) const {
  return RankingConfig{mode, remote_rerank_of(provider_settings(), mode, secrets_)};
}

// --- Provider status and consent ---

bool KnowledgeService::is_endpoint_consented(std::string_view endpoint) {
  // Consent is stored per origin, not per full endpoint, so the question must be asked with the
  // same origin function that record_consent uses. A dismissed consent and one that was not asked
  // for both answer false.
  return deps_.library->consent_decision(provider_origin_from_endpoint(endpoint, std::nullopt)) ==
         ConsentDecision::Confirmed;
}

// Keeps the latest outcome per capability in memory, replacing the one before. provider_status
// shows it, and save_provider erases it, because an outcome for the old settings says nothing
// about the new ones.
void KnowledgeService::record_connection_status(std::string_view capability, std::string outcome) {
  std::lock_guard lock(connection_mutex_);
  connection_status_.insert_or_assign(std::string(capability), std::move(outcome));
}

// Three values are possible: no search since the ranking mode last changed, the last search was
// reranked, or it was not. ranking_status reads each of them differently.
std::optional<bool> KnowledgeService::last_search_reranked() const {
  std::lock_guard lock(reranked_mutex_);
  return last_search_reranked_;
}

void KnowledgeService::set_last_search_reranked(std::optional<bool> value) {
  std::lock_guard lock(reranked_mutex_);
  last_search_reranked_ = value;
}

// Builds the view of one provider for display. The key itself does not enter the view: it carries
// only whether one exists and a fixed mask in its place.
ProviderSettingView KnowledgeService::provider_status(std::string_view capability, const ProviderSetting& setting) {
  ProviderSettingView view;
  view.capability = std::string(capability);
  const bool custom = setting.mode == "custom";
  view.mode = custom ? "custom" : "recommended";
  // An endpoint is shown for a custom provider. The LLM shows one in the recommended mode too, the
  // saved one or the local default; embedding and rerank leave it empty there, and record_consent
  // then has nothing to record.
  if (custom || capability == "llm") {
    if (has_endpoint(setting)) {
      view.endpoint = *setting.endpoint;
    } else if (!custom) {
      view.endpoint = std::string(kDefaultLocalLlmEndpoint);
    }
  }
  if (setting.model) {
    view.model_name = *setting.model;
  } else if (capability == "rerank") {
    view.model_name = std::string(kLocalRerankModel);
  } else if (capability == "embedding") {
    view.model_name = std::string(kEmbeddingModel);
  }
  view.has_credential = secrets_.read(capability).has_value();
  if (view.has_credential) view.masked_key = std::string(kMaskedKey);
  {
    std::lock_guard lock(connection_mutex_);
    auto found = connection_status_.find(capability);
    // Without a recorded outcome, as at start or after a save, the status is "unknown".
    view.connection_status = found == connection_status_.end() ? "unknown" : found->second;
  }
  if (!custom) {
    view.consent_status = "not_required";
  } else if (!view.endpoint) {
    // A custom LLM without an endpoint is still reported as needing consent; for the other two
    // capabilities there is nothing to consent to until an endpoint is saved.
    view.consent_status = capability == "llm" ? "required" : "not_required";
  } else {
    view.consent_status = is_endpoint_consented(*view.endpoint) ? "confirmed" : "required";
  }
  if (capability == "embedding") {
    const std::string prep = deps_.models->kind_status(ModelKind::Embedding).status;
    // Folds the model manager's states into three: downloading and verifying both show as
    // "downloading", loaded stays, and everything else, a failed download included, is "missing".
    view.load_status = (prep == "downloading" || prep == "verifying") ? "downloading"
                       : prep == "loaded"                              ? "loaded"
                                                                       : "missing";
  }
  return view;
}

// Compares the ranking the user asked for with the one in effect. First the preconditions of the
// mode set a state: consent for Remote, memory and a loaded model for Local. Then the result of
// the last search can take "ready" back. For example, Local with a loaded model whose last search
// was not reranked ends as "failed", with Off in effect and the fallback flag set.
RankingView KnowledgeService::ranking_status(const ProviderSettingsFile& settings) {
  const RequestedRerankMode requested =
      requested_rerank_mode(settings.ranking, deps_.environment("RERANKER_ENABLED"));
  RerankExecutionMode effective = RerankExecutionMode::Off;
  std::string model_state = "not_loaded";
  std::optional<std::string> gate;
  switch (requested.mode) {
    case RerankExecutionMode::Off:
      break;
    case RerankExecutionMode::Remote:
      if (has_endpoint(settings.rerank) && is_endpoint_consented(*settings.rerank.endpoint)) {
        effective = RerankExecutionMode::Remote;
        model_state = "ready";
      } else {
        model_state = "blocked";
      }
      break;
    case RerankExecutionMode::Local: {
      // The memory is probed on each call, so the gate can open or close between two calls. A
      // closed gate ends the case before the model's state is asked for.
      gate = memory_gate_reason(deps_.memory());
      if (gate) {
        model_state = "blocked";
        break;
      }
      const std::string prep = deps_.models->kind_status(ModelKind::Rerank).status;
      if (prep == "downloading" || prep == "verifying") {
        model_state = "downloading";
      } else if (prep == "loaded") {
        model_state = "ready";
        effective = RerankExecutionMode::Local;
      } else if (prep == "failed") {
        model_state = "failed";
      }
      break;
    }
  }
  if (model_state == "ready") {
    const std::optional<bool> reranked = last_search_reranked();
    // Comparing an optional with a bool makes an empty one differ from both true and false. Local
    // is therefore trusted until a search proves otherwise, whereas Remote has to be proved:
    // before the first search it shows "not_loaded", and only a reranked search leaves it "ready".
    if (requested.mode == RerankExecutionMode::Local && reranked == false) {
      model_state = "failed";
      effective = RerankExecutionMode::Off;
    } else if (requested.mode == RerankExecutionMode::Remote && reranked != true) {
      model_state = reranked.has_value() ? "failed" : "not_loaded";
      effective = RerankExecutionMode::Off;
    }
  }
  RankingView view;
  view.requested_mode = std::string(rerank_mode_text(requested.mode));
  view.effective_mode = std::string(rerank_mode_text(effective));
  view.model_state = model_state;
  // Off requested and Off in effect is not a fallback. Local or Remote counts as one while its
  // preconditions are unmet or its result has not held.
  view.fallback_active = effective != requested.mode;
  view.hard_gate_reason = gate;
  if (model_state == "failed") {
    view.resource_advice = user_message(KnowledgeMessageKey::rerank_not_applied_check_config);
  } else if (gate) {
    view.resource_advice = user_message(KnowledgeMessageKey::local_rerank_not_started_free_memory);
  } else {
    view.resource_advice = user_message(KnowledgeMessageKey::local_rerank_memory_estimate);
  }
  view.source = requested.source;
  return view;
}

// All three provider views and the ranking are built from one copy of the settings, so a save that
// happens meanwhile cannot mix old and new values within the settings they show.
KnowledgeProvidersResult KnowledgeService::provider_statuses() {
  const ProviderSettingsFile settings = provider_settings();
  KnowledgeProvidersResult result;
  result.llm = provider_status("llm", settings.llm);
  result.embedding = provider_status("embedding", settings.embedding);
  result.rerank = provider_status("rerank", settings.rerank);
  result.ranking = ranking_status(settings);
  result.model_preparation.embedding = deps_.models->kind_status(ModelKind::Embedding);
  result.model_preparation.rerank = deps_.models->kind_status(ModelKind::Rerank);
  // Pointers are used so that the loop fills in the two views inside the result, not copies of
  // them. The next step stays empty for a model whose download did not fail.
  for (ModelPreparationView* view : {&result.model_preparation.embedding, &result.model_preparation.rerank}) {
    view->next_step = failed_download_step(*view);
  }
  return result;
}

// Guards the local reranker's download and import. The mode must already be Local, by the saved
// choice or the environment, and the memory gate must be open, so that no model is fetched for a
// machine that cannot run it. The library is not asked and nothing is changed.
Status<ErrorEnvelope> KnowledgeService::ensure_local_rerank_allowed() {
  std::optional<RankingSetting> ranking;
  {
    std::lock_guard lock(settings_mutex_);
    ranking = settings_.ranking;
  }
  if (requested_rerank_mode(ranking, deps_.environment("RERANKER_ENABLED")).mode != RerankExecutionMode::Local) {
    return make_err(envelope(StableErrorCode::InvalidArgument, user_message(KnowledgeMessageKey::local_rerank_not_enabled), user_message(KnowledgeMessageKey::choose_local_rerank_in_ranking)));
  }
  if (auto reason = memory_gate_reason(deps_.memory())) {
    std::string next = *reason == "memory_probe_failed"          ? user_message(KnowledgeMessageKey::memory_probe_failed_retry_later)
                       : *reason == "physical_memory_below_8gib" ? user_message(KnowledgeMessageKey::physical_memory_below_8_gib)
                                                                  : user_message(KnowledgeMessageKey::available_memory_low);
    return make_err(envelope(StableErrorCode::KnowledgeNotReady, user_message(KnowledgeMessageKey::local_rerank_unavailable), std::move(next)));
  }
  return Unit{};
}

// Stores the user's yes or no for the endpoint that the provider view shows now. A capability
// other than rerank or embedding is treated as the LLM. Without an endpoint the call succeeds and
// changes nothing.
ServiceResult<KnowledgeProvidersResult> KnowledgeService::record_consent(std::string_view capability, bool confirmed) {
  KnowledgeProvidersResult current = provider_statuses();
  const ProviderSettingView& status = capability == "rerank"      ? current.rerank
                                      : capability == "embedding" ? current.embedding
                                                                  : current.llm;
  if (!status.endpoint) return current;
  const std::string& endpoint = *status.endpoint;
  auto recorded = deps_.library->record_provider_consent(provider_origin_from_endpoint(endpoint, std::nullopt),
                                                         confirmed ? ConsentDecision::Confirmed
                                                                   : ConsentDecision::Dismissed,
                                                         normalize_provider_endpoint(endpoint));
  if (!recorded) return make_err(store_failure());
  // embedding_seed depends on the consent just stored, so it has to be worked out again: a
  // confirmation can make the provider available, and a dismissal takes it away. The statuses are
  // then built anew because those read above hold the old consent.
  if (capability == "embedding") apply_embedding();
  return provider_statuses();
}

// --- Provider save ---

ServiceResult<KnowledgeProvidersResult> KnowledgeService::save_provider(const KnowledgeProviderSaveInput& request) {
  const std::string& capability = request.capability;
  // The save works in two halves. Every check comes first, so a refused request leaves settings,
  // keys and runtime as they were. After that come the writes, in an order that keeps a key from
  // being paired with the wrong endpoint, and last the runtime is told.
  if (capability != "llm" && capability != "embedding" && capability != "rerank") {
    return make_err(envelope(StableErrorCode::InvalidArgument, user_message(KnowledgeMessageKey::unknown_provider_kind), user_message(KnowledgeMessageKey::choose_provider_kind)));
  }
  std::optional<RerankExecutionMode> execution_mode;
  if (request.rerank_execution_mode) {
    if (capability != "rerank") {
      return make_err(envelope(StableErrorCode::InvalidArgument, user_message(KnowledgeMessageKey::rerank_mode_only_for_rerank),
                               user_message(KnowledgeMessageKey::submit_rerank_mode_with_capability)));
    }
    execution_mode = parse_rerank_execution_mode(*request.rerank_execution_mode);
    if (!execution_mode) {
      return make_err(envelope(StableErrorCode::InvalidArgument, user_message(KnowledgeMessageKey::invalid_rerank_mode), user_message(KnowledgeMessageKey::rerank_mode_choices)));
    }
  }
  // A request that carries a rerank mode and nothing else only switches the ranking. The saved
  // rerank endpoint, model and key must then survive, so this flag keeps both the provider
  // overwrite and the endpoint comparison from happening.
  const bool mode_only = execution_mode && !request.endpoint && !request.model_name && !request.api_key;
  std::optional<std::string> new_endpoint;
  // An empty endpoint is treated like an absent one, so new_endpoint stays unset and the save
  // clears whatever endpoint was there.
  if (request.endpoint && !request.endpoint->empty()) {
    auto normalized = provider_url_error_message(*request.endpoint);
    if (!normalized) return make_err(std::move(normalized).error());
    new_endpoint = std::move(normalized).value();
  }
  const bool key_supplied = request.api_key && !request.api_key->empty();
  const bool custom = request.mode == "custom";
  const auto missing_rerank_key = [] {
    return envelope(StableErrorCode::InvalidArgument, user_message(KnowledgeMessageKey::remote_rerank_needs_api_key), user_message(KnowledgeMessageKey::fill_api_key_not_stored_in_config));
  };
  if (capability == "rerank") {
    bool stored_required = false;
    // Choosing the Remote mode demands a key, supplied now or stored earlier, wherever the
    // endpoint is. Saving a custom endpoint without that mode demands one only when the endpoint
    // is neither local nor private.
    if (execution_mode == RerankExecutionMode::Remote) {
      stored_required = !key_supplied;
    } else if (custom && new_endpoint) {
      const bool local = new_endpoint && !new_endpoint->empty() && is_local_or_private_endpoint(*new_endpoint);
      stored_required = !local && !key_supplied;
    }
    if (stored_required && !secrets_.read("rerank")) return make_err(missing_rerank_key());
  }

  const ProviderSettingsFile current = provider_settings();
  const ProviderSetting& current_setting = capability == "llm"         ? current.llm
                                           : capability == "embedding" ? current.embedding
                                                                       : current.rerank;
  const std::optional<RerankExecutionMode> current_ranking =
      current.ranking ? parse_rerank_execution_mode(current.ranking->mode) : std::nullopt;
  // Compares the normalized new endpoint with the saved one, and an absent one counts as a value
  // too: going from a saved address to none is a change, which later drops the old key. A
  // mode-only request has no endpoint either, but must not count as clearing it.
  const bool endpoint_changed = !mode_only && new_endpoint != current_setting.endpoint;

  if (capability == "llm" && custom) {
    if (!new_endpoint || new_endpoint->empty()) {
      return make_err(envelope(StableErrorCode::InvalidArgument, user_message(KnowledgeMessageKey::custom_provider_needs_url), user_message(KnowledgeMessageKey::fill_openai_compatible_url)));
    }
    // A stored key counts only while the endpoint stays the same. Saving the same remote address
    // again without a key passes; moving to another remote address needs a new key, since the old
    // one belongs to the old provider.
    const bool satisfied = is_local_or_private_endpoint(*new_endpoint) || key_supplied ||
                           (!endpoint_changed && secrets_.read("llm").has_value());
    if (!satisfied) {
      return make_err(envelope(StableErrorCode::InvalidArgument, user_message(KnowledgeMessageKey::remote_vendor_needs_api_key), user_message(KnowledgeMessageKey::fill_key_not_echoed)));
    }
  }

  ProviderSettingsFile next = current;
  // The ranking is set independently of the provider fields, so one request can change both.
  // Without an execution mode the saved ranking is carried over from the current settings.
  if (execution_mode) next.ranking = RankingSetting{std::string(rerank_mode_text(*execution_mode))};
  ProviderSetting* target = capability == "llm" ? &next.llm : capability == "embedding" ? &next.embedding : &next.rerank;
  if (!mode_only) {
    *target = ProviderSetting{custom ? "custom" : "recommended", new_endpoint, request.model_name};
  }

  // A new endpoint is first saved without any endpoint, so that neither the
  // file nor the memory ever pairs it with the key of the old endpoint.
  if (endpoint_changed) {
    ProviderSettingsFile detached = next;
    (capability == "llm" ? detached.llm : capability == "embedding" ? detached.embedding : detached.rerank).endpoint =
        std::nullopt;
    if (auto written = persist_settings(*deps_.fs, settings_path_, detached); !written) {
      return make_err(std::move(written).error());
    }
    set_settings(std::move(detached));
  }
  const bool had_key = secrets_.read(capability).has_value();
  if (key_supplied) {
    // The key is replaced while the endpoint is still detached. If this step fails, the call
    // returns with no endpoint saved, so the key that remains is not used for the new address.
    if (auto stored = secrets_.store(capability, *request.api_key); !stored) return make_err(std::move(stored).error());
  } else if (endpoint_changed && had_key) {
    // The endpoint moved and no new key came with it, so the old key is deleted. For an embedding
    // provider moved from one address to another without a key, the new address is then used
    // without one.
    if (auto removed = secrets_.remove(capability); !removed) return make_err(std::move(removed).error());
  }
  // The file is written before the memory is updated. If the write fails, memory keeps what was
  // last saved: the detached settings when the endpoint changed, otherwise the earlier ones.
  if (auto written = persist_settings(*deps_.fs, settings_path_, next); !written) {
    return make_err(std::move(written).error());
  }
  set_settings(next);
  {
    std::lock_guard lock(connection_mutex_);
    if (auto found = connection_status_.find(capability); found != connection_status_.end()) {
      connection_status_.erase(found);
    }
  }

  // Both calls read the settings through provider_settings, so they must come after set_settings,
  // or the runtime would be given the previous provider.
  if (capability == "llm") apply_llm();
  if (capability == "embedding") apply_embedding();
  // An explicit choice made for the first time counts as a change, even if the environment had
  // already selected the same mode, because current_ranking is empty then. Saving the same mode
  // again does not restart the ranking.
  if (execution_mode && execution_mode != current_ranking) {
    // What the last search did under the old mode says nothing about the new one, so the flag is
    // cleared before the new ranking starts and can report back.
    set_last_search_reranked(std::nullopt);
    bool start = true;
    if (*execution_mode == RerankExecutionMode::Remote) {
      const ProviderSetting rerank = provider_settings().rerank;
      // Without an endpoint or a confirmed consent the remote ranking is not started. The choice
      // itself is already saved and stays.
      if (!has_endpoint(rerank) || !is_endpoint_consented(*rerank.endpoint)) {
        set_last_search_reranked(false);
        start = false;
      }
    }
    if (start) {
      // The callback may run after the service is gone. A weak pointer neither keeps the service
      // alive through the runtime nor leaves a dangling one; if the lock fails, the report is
      // dropped.
      std::weak_ptr<KnowledgeService> weak = weak_from_this();
      deps_.runtime->reinitialize_ranking(ranking_config_for_mode(*execution_mode), [weak] {
        if (auto service = weak.lock()) service->set_last_search_reranked(false);
      });
    }
  }
  return provider_statuses();
}

// --- Search, status, listing ---

std::optional<ErrorEnvelope> KnowledgeService::knowledge_unavailable_message() {
  // Gives the reason why the knowledge base cannot be used now, or nothing when it is ready.
  // search and reindex_document ask it first. States that end the switch with a break share the
  // last answer, which tells the user to wait for the engine.
  switch (deps_.runtime->state()) {
    case KnowledgeRuntimeState::Ready:
      return std::nullopt;
    case KnowledgeRuntimeState::InvalidModel:
      return invalid_index(deps_.runtime->rebuild_progress(), user_message(KnowledgeMessageKey::cannot_search_or_ingest_now), user_message(KnowledgeMessageKey::confirm_rebuild_in_knowledge));
    case KnowledgeRuntimeState::Failed:
      if (auto failure = deps_.runtime->failed_because()) {
        // The inner variable hides the envelope function within this if statement only. When the
        // failure has no specific answer, control leaves the block and falls through to the
        // general one shared with Stopping.
        if (auto envelope = failed_runtime_envelope(*failure)) return envelope;
      }
      [[fallthrough]];
    case KnowledgeRuntimeState::Stopping:
      return envelope(StableErrorCode::KnowledgeNotReady, user_message(KnowledgeMessageKey::knowledge_unavailable), user_message(KnowledgeMessageKey::retry_later_knowledge_kept));
    case KnowledgeRuntimeState::Initializing:
      if (deps_.runtime->start_waits_for_embedding_provider()) {
        return envelope(StableErrorCode::KnowledgeNotReady, user_message(KnowledgeMessageKey::knowledge_waiting_for_embedding_service),
                        provider_wait_next_step(provider_settings().embedding));
      }
      break;
    case KnowledgeRuntimeState::NotStarted:
    case KnowledgeRuntimeState::PreparingModels:
      break;
  }
  return envelope(StableErrorCode::KnowledgeNotReady, user_message(KnowledgeMessageKey::knowledge_not_ready), user_message(KnowledgeMessageKey::wait_for_knowledge_engine));
}

// Runs one search from the state check to the shaped result. The active documents scope the
// retrieval, its hits are filtered against the same set, and the origins are then fetched for the
// documents that remain. The set is one snapshot, so a document added meanwhile is not found until
// the next search.
ServiceResult<KnowledgeSearchOutcome> KnowledgeService::search(const std::string& query, std::size_t limit) {
  // This state is tested ahead of the general check only for its wording:
  // knowledge_unavailable_message would also refuse it, but with texts that speak of both
  // searching and ingesting.
  if (deps_.runtime->state() == KnowledgeRuntimeState::InvalidModel) {
    return make_err(invalid_index(deps_.runtime->rebuild_progress(), user_message(KnowledgeMessageKey::cannot_search_now), user_message(KnowledgeMessageKey::confirm_rebuild_then_search)));
  }
  if (auto refusal = knowledge_unavailable_message()) return make_err(std::move(*refusal));
  KnowledgeLibrary& library = *deps_.library;
  // The library's active set is read once: it scopes the retrieval and
  // filters its hits, instead of a lookup per hit in each pass. It is shared,
  // never copied, whatever the size of the library.
  auto active = library.active_documents();
  if (!active) return make_err(search_failure());
  const std::shared_ptr<const DocumentSet> active_ids = std::move(active).value();
  RetrievalRequest request;
  request.query = query;
  request.top_k = limit;
  request.scope = RetrievalFilter{};
  request.scope->documents = active_ids;
  auto retrieved = deps_.runtime->retrieve(std::move(request));
  if (!retrieved) {
    log_event(EventLevel::Warn, "knowledge search retrieval failed",
              {{"kind", std::string(runtime_error_kind_text(retrieved.error().kind))},
               {"error", retrieved.error().message}});
    // This failure gets its own answer, because the user can act on an unreachable embedding
    // provider; the other kinds share the general search failure. Either way the last-reranked
    // flag keeps its earlier value.
    if (retrieved.error().kind == RuntimeError::Kind::QueryNotEmbedded) {
      return make_err(query_not_embedded(retrieved.error().message, provider_settings().embedding));
    }
    return make_err(search_failure());
  }
  std::vector<RetrievalHit> hits;
  for (RetrievalHit& hit : retrieved->hits) {
    // Besides dropping documents outside the snapshot, this test removes hits without a document
    // id. The loop below dereferences the id without a check and relies on that.
    if (hit.doc_id && active_ids->contains(*hit.doc_id)) hits.push_back(std::move(hit));
  }
  // A retrieval that does not say whether it reranked counts as not reranked. ranking_status uses
  // this to notice that a requested reranker is not taking effect.
  set_last_search_reranked(retrieved->reranked.value_or(false));

  // Origins are asked of the hits' own documents: a listing window would
  // miss every older document and cost a read per listed one.
  std::vector<std::string> hit_doc_ids;
  for (const RetrievalHit& hit : hits) {
    // A linear look-up keeps the ids distinct and in the order of the hits. Several hits from one
    // document then cost one origin look-up: hits from A, A and B ask for A and B.
    if (std::find(hit_doc_ids.begin(), hit_doc_ids.end(), *hit.doc_id) == hit_doc_ids.end()) {
      hit_doc_ids.push_back(*hit.doc_id);
    }
  }
  std::vector<ListedOrigin> origins;
  // With no hits left the library is not asked at all, and the outcome goes on to report no
  // evidence.
  if (!hit_doc_ids.empty()) {
    auto found = library.document_origins(hit_doc_ids);
    if (!found) return make_err(store_failure());
    origins.reserve(found->size());
    for (DocumentOrigin& document : *found) origins.push_back({std::move(document.doc_id), std::move(document.origin)});
  }
  KnowledgeSearchOutcome outcome;
  outcome.hits = shape_search_hits(hits, origins,
                                   [&active_ids](const std::string& doc_id) { return active_ids->contains(doc_id); });
  std::set<std::string> documents;
  for (const KnowledgeSearchHit& hit : outcome.hits) documents.insert(hit.doc_id);
  // Counts distinct documents, not hits: three hits from two documents give 2. It is taken after
  // shaping, so hits that shaping drops do not count.
  outcome.document_count = documents.size();
  outcome.conflict_detection = llm_configured() ? "none" : "unavailable";
  outcome.no_evidence = outcome.hits.empty();
  return outcome;
}

// Sends one retrieval of the same form as a real search and throws the result away, so that the
// first search by a user finds the path already read in. It does nothing unless the runtime is
// ready, reports failures only to the log, and leaves the last-reranked flag alone, since no user
// search took place.
void KnowledgeService::warm_search_path() {
  if (deps_.runtime->state() != KnowledgeRuntimeState::Ready) return;
  auto active = deps_.library->active_documents();
  if (!active) return;
  RetrievalRequest request;
  // Latin and Chinese words, so that both the word cutter and the
  // full-text index are read.
  request.query = "知识库 search";
  request.top_k = kWarmUpResults;
  request.scope = RetrievalFilter{};
  request.scope->documents = std::move(active).value();
  const auto start = std::chrono::steady_clock::now();
  auto retrieved = deps_.runtime->retrieve(std::move(request));
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!retrieved) {
    log_event(EventLevel::Info, "knowledge search warm-up failed", {{"error", retrieved.error().message}});
    return;
  }
  log_event(EventLevel::Debug, "knowledge search path warmed", {{"ms", std::to_string(millis.count())}});
}

// Collects the state of the library, the runtime and the embedding provider into one answer. A
// runtime that is not ready is described in the result, not returned as an error; only a failed
// document count makes the call fail.
ServiceResult<KnowledgeStatusResult> KnowledgeService::status() {
  auto count = deps_.library->count_documents();
  if (!count) return make_err(store_failure());
  KnowledgeStatusResult result;
  result.document_count = clamp_int32(*count);
  result.ready = deps_.runtime->state() == KnowledgeRuntimeState::Ready;
  result.index_invalid = deps_.runtime->state() == KnowledgeRuntimeState::InvalidModel;
  result.llm_configured = llm_configured();
  if (deps_.runtime->state() == KnowledgeRuntimeState::Failed) {
    if (auto failure = deps_.runtime->failed_because()) {
      // Only the next step is taken over, because the ready flag already tells that the knowledge
      // base is unavailable. A failure without a specific answer leaves the reason empty.
      if (auto refusal = failed_runtime_envelope(*failure)) result.not_ready_reason = std::move(refusal->next_step);
      // No model to embed with because its download failed: the reason
      // and the offline route, not a plain "download it".
      if (!is_engine_failure(*failure)) {
        if (auto download = failed_download_step(deps_.models->kind_status(ModelKind::Embedding))) {
          result.not_ready_reason = std::move(download);
        }
      }
    }
  }
  if (deps_.runtime->state() == KnowledgeRuntimeState::Initializing &&
      deps_.runtime->start_waits_for_embedding_provider()) {
    // What the provider itself said when it refused is more precise than the general text about
    // waiting, so it comes first.
    auto refusal = deps_.runtime->start_refused_by_embedding_provider();
    result.not_ready_reason = refusal ? std::move(*refusal) : provider_wait_next_step(provider_settings().embedding);
  }
  if (auto progress = deps_.runtime->rebuild_progress()) {
    result.rebuild = KnowledgeRebuildProgress{progress->embedded, progress->total};
  }
  // The field stays unset when no document waits. The check on the provider's reach below uses its
  // presence to tell that some do.
  if (const auto waiting = deps_.runtime->documents_waiting_for_embedding_provider(); waiting > 0) {
    result.documents_waiting_for_embedding_provider = clamp_int32(static_cast<std::int64_t>(waiting));
  }
  // The provider's status is left out when the runtime has no reach to report. A failure text is
  // given for an unreachable or refusing provider only.
  if (auto reach = deps_.runtime->embedding_provider_reach()) {
    EmbeddingProviderStatus provider;
    switch (reach->reach) {
      case EmbeddingProviderReach::Reach::Unknown: provider.reach = "unknown"; break;
      case EmbeddingProviderReach::Reach::Reachable: provider.reach = "reachable"; break;
      case EmbeddingProviderReach::Reach::Unreachable:
        provider.reach = "unreachable";
        provider.failure = reach->failure;
        break;
      case EmbeddingProviderReach::Reach::Refused:
        provider.reach = "refused";
        provider.failure = reach->failure;
        break;
    }
    // A request that passed since (a search's query) does not make the
    // provider fit for the documents whose leaves it keeps refusing.
    if (provider.reach != "refused" && result.documents_waiting_for_embedding_provider) {
      // Example: a search's query succeeded, so the reach is "reachable", but five documents still
      // wait because the provider refused their text. The status then becomes "refused" with that
      // reason.
      if (auto refusal = deps_.runtime->embedding_wait_refusal()) {
        provider.reach = "refused";
        provider.failure = std::move(*refusal);
      }
    }
    result.embedding_provider = std::move(provider);
  }
  return result;
}

// Builds the document list, up to kListingWindow entries, and adds to each library record what the
// runtime knows of it: ingest progress, refused text and what it waits for. Later assignments to
// the failure reason replace earlier ones, so the order of the steps decides which reason is
// shown.
ServiceResult<KnowledgeDocumentListResult> KnowledgeService::list_documents() {
  // The id itself is not used; the call fails early when the default library cannot be resolved,
  // before a list is read.
  if (auto library = deps_.library->default_library_id(); !library) return make_err(store_failure());
  auto listed = deps_.library->list_documents(0, kListingWindow);
  if (!listed) return make_err(store_failure());
  KnowledgeDocumentListResult result;
  result.library_name = std::string(kLibraryName);
  // Asked once for the listing, and only when a document needs them.
  std::optional<std::optional<std::string>> wait_refusal_read;
  // The outer optional tells whether the runtime has been asked, the inner one holds its answer.
  // An answer of "no refusal" is thus remembered too, and a long list of waiting documents still
  // asks once.
  auto wait_refusal = [&]() -> const std::optional<std::string>& {
    if (!wait_refusal_read) wait_refusal_read = deps_.runtime->embedding_wait_refusal();
    return *wait_refusal_read;
  };
  std::optional<std::optional<std::string>> engine_wait_read;
  auto engine_wait = [&]() -> const std::optional<std::string>& {
    if (!engine_wait_read) engine_wait_read = deps_.runtime->engine_wait_reason();
    return *engine_wait_read;
  };
  for (const LibraryDocument& document : *listed) {
    KnowledgeDocumentEntry entry;
    entry.doc_id = document.doc_id;
    entry.display_name = document.display_name;
    entry.coarse_type = document.coarse_type;
    entry.byte_length = clamp_int32(document.byte_length);
    entry.origin = document.origin;
    entry.parse_status = document.status_label;
    if (document.failure_category) {
      entry.failure_message = failure_message(document.failure_category, document.failure_reason);
    }
    entry.failure_reason = document.failure_reason;
    // An active document part of whose text the provider refused: that part
    // is found by its words only, and the listing says why.
    if (entry.parse_status == "ready" && !entry.failure_reason) {
      // The document's own failure reason has priority, so the runtime is asked only for a ready
      // document without one.
      entry.failure_reason = deps_.runtime->embedding_refusal(entry.doc_id);
    }
    if (entry.parse_status == "pending") entry.progress = deps_.runtime->ingest_progress(entry.doc_id);
    if (deps_.runtime->waits_for_embedding_provider(entry.doc_id)) {
      entry.waiting_for = "embeddingProvider";
      // While the document waits for the provider, the reason for the wait replaces the stored
      // one. Waiting for the provider is tested before waiting for the engine, so an entry names
      // one cause.
      if (auto refusal = wait_refusal()) entry.failure_reason = *refusal;
    } else if (entry.parse_status == "pending" && !entry.progress) {
      // Kept until an engine can take it; the listing says what it waits for.
      if (auto reason = engine_wait()) {
        entry.waiting_for = "knowledgeEngine";
        entry.failure_reason = *reason;
      }
    }
    result.documents.push_back(std::move(entry));
  }
  // Counts the entries in this answer. library_page, in contrast, takes its total from the
  // library's own count.
  result.total = clamp_int32(static_cast<std::int64_t>(result.documents.size()));
  result.index_invalid = deps_.runtime->state() == KnowledgeRuntimeState::InvalidModel;
  return result;
}

ServiceResult<std::string> KnowledgeService::resolve_default_library() {
  auto id = deps_.library->default_library_id();
  if (!id) return make_err(store_failure());
  return std::move(id).value();
}

// Returns one page together with the count of the whole library, so a caller can work out whether
// more follows. Count and page are two separate reads, so a change between them can make them
// differ by a document.
ServiceResult<LibraryPage> KnowledgeService::library_page(std::int64_t offset, std::int64_t limit) {
  if (auto library = deps_.library->default_library_id(); !library) return make_err(store_failure());
  auto total = deps_.library->count_documents();
  if (!total) return make_err(store_failure());
  auto page = deps_.library->list_documents(offset, limit);
  if (!page) return make_err(store_failure());
  return LibraryPage{*total, std::move(page).value()};
}

// An unknown id is a success with an empty value, not an error. Callers that need the document
// have to test both levels, as remove_document does.
ServiceResult<std::optional<LibraryDocument>> KnowledgeService::find_document(std::string_view doc_id) {
  auto found = deps_.library->find_document(doc_id);
  if (!found) return make_err(store_failure());
  return std::move(found).value();
}

ServiceResult<AiIngest> KnowledgeService::ingest_ai_file(const fs::path& path) {
  return ai_ingest_of(deps_.library->ingest_ai_path(path));
}

ServiceResult<AiIngest> KnowledgeService::ingest_ai_content(const std::string& title, const std::string& content) {
  return ai_ingest_of(deps_.library->ingest_ai_content(title, content));
}

// Common end of both AI ingest calls. A staged path in the result means that content is still
// waiting to be ingested, which the caller sees as the pending flag; the document id is returned
// either way.
ServiceResult<AiIngest> KnowledgeService::ai_ingest_of(Result<StagedAiImport, LibraryError> staged) {
  if (!staged) return make_err(knowledge_error_to_user_error(staged.error()));
  const bool pending = staged->staged_path.has_value();
  return AiIngest{std::move(staged->doc_id), pending};
}

// --- Import, removal, reindex, rebuild ---

ImportFileEntry KnowledgeService::import_one(const std::string& library_id, const fs::path& path) {
  // Imports one file and reports every outcome inside the entry. A refused file therefore does not
  // stop the others chosen with it, and the user sees each one with its own reason.
  ImportFileEntry entry;
  entry.basename = display_name_of(path);
  entry.coarse_type = coarse_type_for_name(entry.basename);
  // A refused file reports its size too: "over 200 MiB" beside a length of
  // 0 would contradict itself. Only a file that cannot be read has none.
  std::error_code size_error;
  const std::uintmax_t size = fs::file_size(path, size_error);
  // The size is limited before the cast to a signed type. A very large unsigned value could
  // otherwise turn negative, which clamp_int32 would report as 0.
  if (!size_error) entry.byte_length = clamp_int32(static_cast<std::int64_t>(std::min<std::uintmax_t>(size, kMaxInt32)));
  if (auto valid = validate_import_file(path); !valid) {
    entry.error = std::move(valid).error();
    return entry;
  }
  auto imported = deps_.library->import_file(library_id, path);
  if (!imported) {
    // The library names the step that failed. A grant that could not be issued gets its own text,
    // and errors from the later steps go through the general mapping.
    if (imported.error().step == FileImportError::Step::IssueGrant) {
      entry.error = envelope(StableErrorCode::InvalidArgument, user_message(KnowledgeMessageKey::cannot_issue_import_grant), user_message(KnowledgeMessageKey::choose_file_again_then_retry));
    } else {
      entry.error = knowledge_error_to_user_error(imported.error().error);
    }
    return entry;
  }
  // The same content added again: what its provider refused of it is
  // asked for anew.
  if (imported->same_as) (void)deps_.runtime->retry_refused_leaves(*imported->same_as);
  // Reached for new content and for content that the library already has; both count as accepted.
  entry.grant_id = std::move(imported->grant_id);
  entry.accepted = true;
  return entry;
}

// Lets the user choose files and imports them one after another. The call itself fails only for an
// invalid index, a failing picker or an unresolved library; problems with single files are in
// their entries. No other runtime state is refused here, since pending documents are kept until an
// engine can take them.
ServiceResult<KnowledgeAddFilesResult> KnowledgeService::add_files(KnowledgeFilePicker& picker) {
  // Tested before the picker opens, so the user is not asked to choose files that could not be
  // taken in.
  if (deps_.runtime->state() == KnowledgeRuntimeState::InvalidModel) {
    return make_err(invalid_index(deps_.runtime->rebuild_progress(), user_message(KnowledgeMessageKey::cannot_ingest_now), user_message(KnowledgeMessageKey::confirm_rebuild_then_add_files)));
  }
  auto picked = picker.pick_files();
  if (!picked) return make_err(std::move(picked).error());
  KnowledgeAddFilesResult result;
  // Closing the picker without a choice is a normal outcome, marked as cancelled, and the library
  // is not touched.
  if (!*picked) {
    result.cancelled = true;
    return result;
  }
  auto library_id = resolve_default_library();
  if (!library_id) return make_err(std::move(library_id).error());
  const std::vector<fs::path>& paths = **picked;
  // The first kMaxFilesPerImport paths are imported; paths after them get no entry in the result.
  const std::size_t count = std::min(paths.size(), kMaxFilesPerImport);
  for (std::size_t i = 0; i < count; ++i) result.files.push_back(import_one(*library_id, paths[i]));
  return result;
}

// Deletes a document once the confirmer has agreed. The document is looked up first because the
// question shows its name, and so that an unknown id is refused without asking. Cancelling is a
// success that removed nothing.
ServiceResult<KnowledgeRemoveResult> KnowledgeService::remove_document(const std::string& doc_id,
                                                                       RemovalConfirmer& confirmer) {
  auto found = deps_.library->find_document(doc_id);
  if (!found) return make_err(store_failure());
  if (!*found) return make_err(not_found());
  auto answer = confirmer.confirm_removal((*found)->display_name);
  if (!answer) return make_err(std::move(answer).error());
  switch (*answer) {
    case RemovalAnswer::Cancelled:
      return KnowledgeRemoveResult{true, false};
    // The confirmer could not ask here, so the call is refused and the next step carries the
    // document's id for confirming it in the window. Nothing has been marked for deletion at this
    // point.
    case RemovalAnswer::InteractionRequired:
      return make_err(envelope(StableErrorCode::InteractionRequired, user_message(KnowledgeMessageKey::delete_needs_desktop_confirmation),
                               user_message_with(KnowledgeMessageKey::confirm_removal_in_knowledge_window, {doc_id})));
    case RemovalAnswer::Confirmed:
      break;
  }
  if (auto deleted = delete_confirmed(doc_id); !deleted) return make_err(std::move(deleted).error());
  return KnowledgeRemoveResult{false, true};
}

Status<ErrorEnvelope> KnowledgeService::delete_confirmed(const std::string& doc_id) {
  // Only this step can make the removal fail. Its error is mapped for the user, whereas a failure
  // of the second step is just logged.
  if (auto marked = deps_.library->mark_document_deleting(doc_id); !marked) {
    return make_err(knowledge_error_to_user_error(marked.error()));
  }
  // Once marked, the document has left the library: it is no longer listed
  // or searched, and its delete is journalled. When the engine cannot take
  // it now (not ready, or failing) the delete stays pending and the start-up
  // recovery finishes it, so the removal has happened all the same.
  if (auto deleted = deps_.library->process_pending_delete(doc_id); !deleted) {
    log_event(EventLevel::Warn, "knowledge delete left pending",
              {{"doc_id", doc_id}, {"error", knowledge_error_to_user_error(deleted.error()).message}});
  }
  return Unit{};
}

Status<ErrorEnvelope> KnowledgeService::reindex_document(const std::string& doc_id) {
  // All three ways of sending a document again need a working engine, so the call is refused
  // before anything is looked up.
  if (auto refusal = knowledge_unavailable_message()) return make_err(std::move(*refusal));
  auto found = deps_.library->find_document(doc_id);
  if (!found) return make_err(store_failure());
  if (!*found) return make_err(not_found());
  // Every listed document can be sent again: a ready one has what its
  // provider refused asked for anew, a pending one that no engine took is
  // taken up now, a failed one goes through the ingest again.
  if ((*found)->status_label == "ready") {
    // The runtime's false is answered as a missing document, in the same way as an id that the
    // library does not know.
    if (!deps_.runtime->retry_refused_leaves(doc_id)) return make_err(not_found());
    return Unit{};
  }
  auto retried = (*found)->status_label == "pending" ? deps_.library->resume_pending_ingest(doc_id)
                                                       : deps_.library->retry_failed_ingest(doc_id);
  if (!retried) return make_err(knowledge_error_to_user_error(retried.error()));
  return Unit{};
}

// Starts the rebuild or reports on it. A rebuild that ran and failed is a normal result with the
// state "failed"; an error is returned only when it could not start.
ServiceResult<KnowledgeRebuildResult> KnowledgeService::rebuild_index() {
  auto outcome = deps_.runtime->rebuild_index();
  if (!outcome) {
    log_event(EventLevel::Warn, "knowledge index rebuild could not start", {{"error", outcome.error()}});
    return make_err(envelope(StableErrorCode::IndexModelInvalid, user_message(KnowledgeMessageKey::cannot_start_rebuild), user_message(KnowledgeMessageKey::confirm_index_invalid_then_retry)));
  }
  switch (*outcome) {
    case RebuildOutcome::Completed: return KnowledgeRebuildResult{"ready", std::nullopt};
    case RebuildOutcome::Failed: return KnowledgeRebuildResult{"failed", std::nullopt};
    case RebuildOutcome::Running: break;
  }
  // The rebuild can end between the two calls, and then there is no progress left to read. A
  // default value stands in for it, and the state is still given as "running".
  const RebuildProgress progress = deps_.runtime->rebuild_progress().value_or(RebuildProgress{});
  return KnowledgeRebuildResult{"running", KnowledgeRebuildProgress{progress.embedded, progress.total}};
}

// --- Local models and the provider test ---

ServiceResult<ModelKind> KnowledgeService::model_kind_of(std::string_view capability) {
  // Only embedding and rerank have local models, so "llm" is refused here although save_provider
  // accepts it.
  if (capability == "embedding") return ModelKind::Embedding;
  if (capability == "rerank") return ModelKind::Rerank;
  return make_err(envelope(StableErrorCode::InvalidArgument, user_message(KnowledgeMessageKey::unknown_model_capability), user_message(KnowledgeMessageKey::choose_embedding_or_rerank)));
}

// Starts the transfer and returns the model's state at that moment, without waiting for the end.
// The empty folder argument is what sets this call apart from import_model, which passes the
// folder to read from. The embedding model has no memory or mode condition.
ServiceResult<ModelPreparationView> KnowledgeService::download_model(std::string_view capability) {
  auto kind = model_kind_of(capability);
  if (!kind) return make_err(std::move(kind).error());
  if (*kind == ModelKind::Rerank) {
    if (auto allowed = ensure_local_rerank_allowed(); !allowed) return make_err(std::move(allowed).error());
  }
  return deps_.models->start_kind(*kind, std::nullopt);
}

// Does not ask whether local reranking is allowed, so a transfer can still be cancelled after the
// mode was changed or memory became short.
ServiceResult<bool> KnowledgeService::cancel_model(std::string_view capability) {
  auto kind = model_kind_of(capability);
  if (!kind) return make_err(std::move(kind).error());
  return deps_.models->cancel_kind(*kind);
}

ServiceResult<KnowledgeModelResult> KnowledgeService::import_model(std::string_view capability,
                                                                   ModelFolderPicker& picker) {
  auto kind = model_kind_of(capability);
  if (!kind) return make_err(std::move(kind).error());
  if (*kind == ModelKind::Rerank) {
    if (auto allowed = ensure_local_rerank_allowed(); !allowed) return make_err(std::move(allowed).error());
  }
  // A model that is already being prepared answers with its current state, and the folder picker
  // is not opened for a choice that could not be used.
  if (deps_.models->is_kind_busy(*kind)) return KnowledgeModelResult{false, deps_.models->kind_status(*kind)};
  auto folder = picker.pick_folder();
  if (!folder) return make_err(std::move(folder).error());
  // Closing the picker gives a cancelled result without a model state. The outer test above covers
  // a picker that failed, this one a user who chose nothing.
  if (!*folder) return KnowledgeModelResult{true, std::nullopt};
  return KnowledgeModelResult{false, deps_.models->start_kind(*kind, **folder)};
}

ServiceResult<ProviderTestResult> KnowledgeService::test_provider(const KnowledgeProviderTestInput& input) {
  // The tester is an optional dependency. Calling an empty function object would throw, so its
  // absence is answered as an error first.
  if (!deps_.provider_tester) {
    return make_err(envelope(StableErrorCode::InternalError, user_message(KnowledgeMessageKey::connection_test_unavailable), user_message(CoreMessageKey::retry_later)));
  }
  return deps_.provider_tester(*this, input);
}

}  // namespace ombrix::knowledge
