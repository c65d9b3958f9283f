#include "diagnostics/export_file_name.h"

#include <ctime>
#include <vector>

#include "core/utf8.h"
#include "diagnostics/diagnostics_messages.h"
#include "diagnostics/text_rules.h"

namespace ombrix::diagnostics {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool check_export_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return false;
  return true;
}

Result<std::string, ErrorEnvelope> suggested_export_file_name(const std::optional<std::string>& suggested,
                                                              std::string_view default_name) {
  if (!suggested) return std::string(default_name);
  const std::string_view trimmed = trim_unicode_white_space(*suggested);
  if (trimmed.empty()) return std::string(default_name);
  if (!check_export_file_name(trimmed)) {
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(DiagnosticsMessageKey::export_name_must_be_plain),
                                        user_message(DiagnosticsMessageKey::remove_drive_and_folders)));
  }
  if (code_point_count(trimmed) > kMaxExportFileNameChars) {
    return make_err(
        ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(DiagnosticsMessageKey::export_name_too_long), user_message(DiagnosticsMessageKey::shorten_file_name)));
  }
  return std::string(trimmed);
}

std::optional<SplitExportPath> split_export_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t slash = text.find('/', at);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    const std::string_view part = std::string_view(text).substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  SplitExportPath split;
  split.name = std::string(parts.back());
  std::string folder = !text.empty() && text.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    folder += parts[i];
  }
  split.folder = folder;
  return split;
}

Result<std::string, ErrorEnvelope> export_file_name(const std::filesystem::path& path) {
  auto split = split_export_path(path);
  if (!split || !is_valid_utf8(split->name) || !check_export_file_name(split->name)) {
    return make_err(ErrorEnvelope::make(StableErrorCode::ExportFailed, user_message(DiagnosticsMessageKey::export_file_name_undetermined),
                                        user_message(DiagnosticsMessageKey::choose_plain_file_name)));
  }
  return std::move(split->name);
}

std::string default_export_file_name(std::string_view prefix, std::int64_t epoch_ms) {
  const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm local{};
  char stamp[32] = "19700101-0000";
  if (::localtime_r(&seconds, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &local);
  return std::string(prefix) + stamp + ".txt";
}

}  // namespace ombrix::diagnostics
