// What the update endpoint answers: the first byte picks the part. Even:
// the rest is the manifest's JSON text, read and asked for this machine's
// entry. Odd: the rest is a signature (the base64 text of a minisign
// signature file, as a manifest carries it) on its first line and the
// package bytes after it, verified against the fixed trusted key below. A
// signature that verifies must stop verifying once the package changes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_parse.h"
#include "updates/minisign.h"
#include "updates/update_manifest.h"

namespace {

void read_manifest(std::string_view text) {
  auto document = ombrix::parse_json(text);
  if (!document) return;
  auto manifest = ombrix::updates::read_update_manifest(*document);
  if (!manifest) return;
  if (manifest->pub_date) (void)ombrix::updates::is_rfc3339_date_time(*manifest->pub_date);
  (void)ombrix::updates::select_platform_entry(*manifest, "linux", "x86_64", "appimage");
  (void)ombrix::updates::select_platform_entry(*manifest, "linux", "x86_64", "unknown");
}

// The updater settings' key: a minisign public-key file, base64.
constexpr std::string_view kTrustedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEY0RDQyNTI0OTU4NUE0NgpSV1JQVFVKU1NWaGFSdlN3Z0dkNkNzVm0z"
    "OGtPd05ORzRRMHBHZjRWNmE3YjRWRnpXZHZtbjloKwo=";

void verify(std::string_view text) {
  const auto signature_end = text.find('\n');
  if (signature_end == std::string_view::npos) return;
  const std::string_view signature = text.substr(0, signature_end);
  const std::string_view package = text.substr(signature_end + 1);
  if (!ombrix::updates::verify_minisign(kTrustedKey, signature, package)) return;
  std::string changed(package);
  changed.push_back('\0');
  if (ombrix::updates::verify_minisign(kTrustedKey, signature, changed)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_manifest(rest);
  } else {
    verify(rest);
  }
  return 0;
}
