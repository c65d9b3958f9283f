#pragma once
// Fetching client-ID metadata documents without letting a remote client
// aim our requests at the user's own network: only https, every address a
// host name resolves to must be public (checked again on each connection
// the HTTPS client opens), redirects are followed by hand and only within
// the first URL's origin, and the whole fetch is bounded in time, requests
// and body bytes.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "oauth/metadata_resolver.h"

namespace ombrix::oauth {

// An IPv4 or IPv6 address; IPv4 keeps its 4 bytes at the front.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  // Numeric text only ("192.0.2.1", "::1"); no host names, no brackets.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// False for loopback, private, shared, link-local, documentation,
// benchmarking, multicast and reserved ranges of both families; IPv6
// addresses that carry an IPv4 address (mapped, compatible, NAT64) are
// judged by that address.
bool is_public_address(const IpAddress& address);

// Which addresses a fetch may connect to. The product uses
// is_public_address; tests that serve documents on 127.0.0.1 pass their own.
using AddressPolicy = std::function<bool(const IpAddress&)>;

// The URL to fetch for a metadata-document client id: an absolute https URL
// with a host and no user name or password, its fragment removed.
std::optional<std::string> validate_metadata_url(std::string_view text);

// One answer of the network side.
struct MetadataResponse {
  std::uint16_t status = 0;
  bool content_encoding = false;
  std::optional<std::string> location;  // only when every byte is a tab or printable ASCII
  std::string body;                     // stops just past kMaxMetadataBodyBytes
};

inline constexpr std::size_t kMaxMetadataBodyBytes = 65'536;
inline constexpr int kMaxMetadataRedirects = 3;

using Deadline = std::chrono::steady_clock::time_point;

// The network side of a fetch; replaceable as a whole in tests.
class MetadataTransport {
 public:
  virtual ~MetadataTransport() = default;
  // Every address of `host`; a failure or an empty list ends the fetch.
  virtual Result<std::vector<SocketAddress>, std::string> resolve(const std::string& host, std::uint16_t port,
                                                                  Deadline deadline) = 0;
  // One GET of `url`, connecting only to `addresses`.
  virtual Result<MetadataResponse, std::string> fetch(const std::string& url,
                                                      const std::vector<SocketAddress>& addresses,
                                                      Deadline deadline) = 0;
};

// The document in `body` if it is one JSON object (no repeated key, nothing
// after it but white space) that names `expected_id` byte for byte as its
// client_id, declares at least one redirect URI, the authorization_code
// grant and the code response type, and lets public clients use the token
// endpoint.
std::optional<ClientMetadataDocument> validate_client_metadata(std::string_view body, std::string_view expected_id);

// Fetches and validates the document of `client_id`: at most four requests
// (three redirects, each within the first URL's origin), every resolved
// address passing `allowed`, all before `deadline`.
std::optional<ClientMetadataDocument> fetch_client_metadata(MetadataTransport& transport,
                                                            const AddressPolicy& allowed,
                                                            std::string_view client_id, Deadline deadline);

struct HttpsTransportOptions {
  AddressPolicy allowed = is_public_address;
  // Extra trust anchors (tests); the system store otherwise.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds request_limit{5000};
};

// The system resolver and libcurl: no proxy, no automatic redirects, the
// host pinned to the addresses handed in, and every socket checked against
// `allowed` before it connects.
std::shared_ptr<MetadataTransport> https_metadata_transport(HttpsTransportOptions options = {});

// The resolver's fetcher over a transport.
std::shared_ptr<ClientMetadataFetcher> metadata_document_fetcher(std::shared_ptr<MetadataTransport> transport,
                                                                 AddressPolicy allowed = is_public_address);

}  // namespace ombrix::oauth
