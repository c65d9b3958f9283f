/*
 * Maps a failure class to the message and next step shown to the user, and recognises package
 * parts that a save must refuse. Both kinds of refusal carry the same error code and the same
 * message prefix, and differ in the label after it. Part names are lowercased first and then
 * matched against lowercase patterns, so the patterns must stay lowercase.
 */
#include "spreadsheet_host/save_failure.h"

#include <algorithm>

#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

// Holds views and not copies, so the message texts must outlive it; save_failure_envelope copies
// them into strings.
struct ClassText {
  std::string_view label;
  std::string_view next_step;
};

ClassText class_text(SaveFailureKind kind) {
  switch (kind) {
    case SaveFailureKind::AccessDenied:
      return {user_message(SpreadsheetHostMessageKey::target_read_only), user_message(SpreadsheetHostMessageKey::check_permissions_or_save_elsewhere)};
    case SaveFailureKind::DiskFull:
      return {user_message(SpreadsheetHostMessageKey::disk_full), user_message(SpreadsheetHostMessageKey::free_disk_space)};
    case SaveFailureKind::Io:
      return {user_message(SpreadsheetHostMessageKey::failed_while_writing), user_message(SpreadsheetHostMessageKey::retry_save_original_unchanged)};
    case SaveFailureKind::Mismatch:
      return {user_message(SpreadsheetHostMessageKey::read_back_mismatch), user_message(SpreadsheetHostMessageKey::retry_save_previous_version_kept)};
    case SaveFailureKind::Database:
      return {user_message(SpreadsheetHostMessageKey::database_transaction_failed), user_message(SpreadsheetHostMessageKey::retry_save_previous_version_kept)};
  }
  // Reached only by a value that has no case above; it gets the same texts as Io.
  return {user_message(SpreadsheetHostMessageKey::failed_while_writing), user_message(SpreadsheetHostMessageKey::retry_save_original_unchanged)};
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Expects a name already in lower case. "xl/vbaProject.bin" arrives as "xl/vbaproject.bin" and
// matches the first test.
std::optional<std::string_view> unsupported_label(std::string_view lower) {
  if (lower.ends_with("/vbaproject.bin")) return user_message(SpreadsheetHostMessageKey::vba_project_part_label);
  if (lower.ends_with("/connections.xml")) return user_message(SpreadsheetHostMessageKey::external_connections_label);
  // The ending matters: "xl/querytables/querytable1.xml" matches, while its "querytable1.xml.rels"
  // companion does not.
  if (lower.find("querytable") != std::string_view::npos && lower.ends_with(".xml")) return user_message(SpreadsheetHostMessageKey::external_query_tables_label);
  if (lower.starts_with("xl/externallinks/") || lower.find("/externallink") != std::string_view::npos) {
    return user_message(SpreadsheetHostMessageKey::external_links_label);
  }
  return std::nullopt;
}

}  // namespace

ErrorEnvelope save_failure_envelope(SaveFailureKind kind) {
  const ClassText text = class_text(kind);
  return ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::save_failed_prefix) + std::string(text.label),
                             std::string(text.next_step));
}

ErrorEnvelope unsupported_content_envelope(std::string_view label) {
  return ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::save_failed_prefix) + std::string(label),
                             user_message(SpreadsheetHostMessageKey::save_simplified_copy_first));
}

// The order of the names decides which label is reported when several parts are refused, because
// the search stops at the first match.
std::optional<std::string> detect_unsupported_package_parts(std::span<const std::string> names) {
  for (const auto& name : names) {
    if (auto label = unsupported_label(ascii_lower(name))) return std::string(*label);
  }
  return std::nullopt;
}

}  // namespace ombrix::spreadsheet_host
