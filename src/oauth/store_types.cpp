/*
 * Maps the enums of the OAuth store to fixed texts and reads two of them back. The functions keep
 * no state, and the printed views point at string literals, so they stay valid for the whole run.
 * The preregistered state prints and parses with the same three spellings, which must change
 * together. Scope parsing is looser than scope printing: several inputs lead to one value, which
 * prints in one canonical order.
 */
#include "oauth/store_types.h"

namespace ombrix::oauth {

std::string_view scope_text(OAuthScope scope) {
  return scope == OAuthScope::McpOfflineAccess ? "mcp offline_access" : "mcp";
}

std::string_view store_error_name(StoreError error) {
  return error == StoreError::CommitUnknown ? "CommitUnknown" : "Unavailable";
}

std::string_view registry_error_name(const RegistryError& error) {
  switch (error.kind) {
    case RegistryErrorKind::AlreadyExists: return "AlreadyExists";
    case RegistryErrorKind::Capacity: return "Capacity";
    case RegistryErrorKind::BuiltInProtected: return "BuiltInProtected";
    case RegistryErrorKind::Store: return "Store";
    case RegistryErrorKind::NotPending: return "NotPending";
  }
  // Reached only when kind holds a value outside the enumerators. With no default label in the
  // switch, a compiler can warn when a new enumerator lacks its case.
  return "Store";
}

std::string_view preregistered_state_text(PreregisteredState state) {
  switch (state) {
    case PreregisteredState::PendingCallback: return "pending_callback";
    case PreregisteredState::Active: return "active";
    case PreregisteredState::Disabled: return "disabled";
  }
  return "pending_callback";
}

std::optional<PreregisteredState> parse_preregistered_state(std::string_view text) {
  if (text == "pending_callback") return PreregisteredState::PendingCallback;
  if (text == "active") return PreregisteredState::Active;
  if (text == "disabled") return PreregisteredState::Disabled;
  return std::nullopt;
}

std::optional<OAuthScope> parse_scope(const std::optional<std::string>& text) {
  if (!text) return OAuthScope::Mcp;
  bool mcp = false;
  bool offline = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    // When no space is left, find gives npos and substr takes the whole remainder; the next line
    // then empties rest, which ends the loop.
    const std::string_view piece = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (piece.empty()) continue;
    if (piece == "mcp") {
      mcp = true;
    } else if (piece == "offline_access") {
      offline = true;
    } else {
      return std::nullopt;
    }
  }
  // Checked after the loop because order is free: "offline_access mcp" passes, while
  // "offline_access" alone, "" and " " end here with mcp still false.
  if (!mcp) return std::nullopt;
  return offline ? OAuthScope::McpOfflineAccess : OAuthScope::Mcp;
}

}  // namespace ombrix::oauth
