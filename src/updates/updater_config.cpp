#include "updates/updater_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/json_parse.h"

namespace ombrix::updates {
namespace {

// The release signing key's public half, as the minisign tool writes its
// public-key file, in base64.
constexpr const char* kReleasePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDU3QTVDOEVFQUUxMDRGOApSV1Q0Qk9IcWpseDYxVndnWS90NlEvS1c1"
    "MzlTR1Z6bGdCd1pTTFJlVHlybFluK3lMakRxYUt0ego=";

constexpr std::size_t kMaxDocumentBytes = 64 * 1024;

}  // namespace

const nlohmann::json& built_in_updater_document() {
  static const nlohmann::json document = {
      {"plugins",
       {{"updater",
         {{"endpoints", {"https://updates.tolv.com/ombrix/{{target}}/{{arch}}/latest.json"}},
          {"pubkey", kReleasePublicKey},
          {"installerCommand", {"pkexec", "dpkg", "--install"}}}}}}};
  return document;
}

std::optional<nlohmann::json> effective_updater_document() {
  const char* path = std::getenv("OMBRIX_UPDATER_CONFIG");
  if (path == nullptr || path[0] == '\0') return built_in_updater_document();
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(kMaxDocumentBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxDocumentBytes) return std::nullopt;
  auto document = parse_json(text);
  if (!document) return std::nullopt;
  return std::move(document).value();
}

Result<UpdaterConfiguration, SourceRefusal> read_updater_configuration(const nlohmann::json& document) {
  auto endpoint = frozen_updater_endpoint(document);
  if (!endpoint) return make_err(endpoint.error());
  const nlohmann::json& updater = document["plugins"]["updater"];
  UpdaterConfiguration configuration{std::move(endpoint).value(), {}, {}, {}};
  if (auto it = updater.find("pubkey"); it != updater.end()) {
    if (!it->is_string()) return make_err(SourceRefusal::Unreadable);
    configuration.public_key = it->get<std::string>();
  }
  if (auto it = updater.find("installerCommand"); it != updater.end()) {
    if (!it->is_array()) return make_err(SourceRefusal::Unreadable);
    for (const auto& part : *it) {
      if (!part.is_string()) return make_err(SourceRefusal::Unreadable);
      configuration.installer_command.push_back(part.get<std::string>());
    }
  }
  if (auto it = updater.find("caFile"); it != updater.end()) {
    if (!it->is_string()) return make_err(SourceRefusal::Unreadable);
    configuration.ca_file = it->get<std::string>();
  }
  return configuration;
}

}  // namespace ombrix::updates
