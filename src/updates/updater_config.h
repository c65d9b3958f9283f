#pragma once
// The updater's settings: the built-in configuration document of the build,
// which a document named by OMBRIX_UPDATER_CONFIG replaces as a whole (the
// same shape, for a staging server and for tests).
//
// Members of "/plugins/updater": "endpoints" (exactly one https URL),
// "pubkey" (base64 of the minisign public-key file that signs releases),
// "installerCommand" (program and leading arguments; the package's path is
// appended) and "caFile" (optional PEM trust anchors in place of the
// system's).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "updates/update_source.h"

namespace ombrix::updates {

struct UpdaterConfiguration {
  FrozenUpdaterEndpoint endpoint;
  std::string public_key;
  std::vector<std::string> installer_command;
  std::optional<std::string> ca_file;
};

// The built-in document.
const nlohmann::json& built_in_updater_document();

// The document in effect: the file named by OMBRIX_UPDATER_CONFIG when that
// is set (absent when it cannot be read as JSON), else the built-in one.
std::optional<nlohmann::json> effective_updater_document();

// The endpoint must pass the freeze; the other members, when present, must
// have their types (a wrong type reads as an unreadable configuration).
Result<UpdaterConfiguration, SourceRefusal> read_updater_configuration(const nlohmann::json& document);

}  // namespace ombrix::updates
