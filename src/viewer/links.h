#pragma once
// One-time links that let a browser open a read-only view of one workbook or
// document. Only a digest of each nonce is stored; the nonce itself exists
// only inside the link handed to the caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_envelope.h"
#include "core/random.h"
#include "core/result.h"
#include "storage/sqlite.h"

namespace ombrix::viewer {

enum class ViewerApp : std::uint8_t { Sheets = 0, Docs = 1 };

// "sheets" or "docs".
std::string_view viewer_app_text(ViewerApp app);
std::optional<ViewerApp> viewer_app_from_text(std::string_view text);

// Opens a connection to the domain database with foreign keys on; nothing
// when it cannot be opened.
using DomainOpener = std::function<std::optional<sqlite::Connection>()>;

// Milliseconds since the Unix epoch.
using WallClock = std::function<std::int64_t()>;

struct BrowserNonceStore {
  DomainOpener open_database;
  std::chrono::milliseconds link_lifetime = std::chrono::seconds(7200);
  RandomSource* random = nullptr;
  WallClock wall_clock;
};

struct IssuedBrowserLink {
  std::string nonce;  // 64 lower-case hex characters
  std::string resource_id;
  std::int64_t expires_at = 0;
  ViewerApp app = ViewerApp::Sheets;
};

struct ConsumedBrowserLink {
  std::string resource_id;
  ViewerApp app = ViewerApp::Sheets;
};

Result<IssuedBrowserLink, ErrorEnvelope> issue_browser_open_link(const BrowserNonceStore& store, ViewerApp app,
                                                                 const std::string& resource_id);

// Redeems a link exactly once: the row is marked consumed by an update that
// only matches an open row, so of two racing redemptions at most one wins.
Result<ConsumedBrowserLink, ErrorEnvelope> consume_browser_open_link(const BrowserNonceStore& store,
                                                                     std::string_view nonce, ViewerApp app);

}  // namespace ombrix::viewer
