#pragma once
// The metadata object stored with an ingested document, and the cleaning of
// error texts recorded against a document.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::knowledge {

// The caller's description of a document being ingested.
struct IngestOptions {
  std::string platform;
  std::string source;
  std::vector<std::string> tags;
  std::string org_id;
  std::string user_id;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> language;
  bool is_public = false;
};

// The ten members "is_public", "language", "org_id", "parse_engine",
// "platform", "source", "tags", "title", "url", "user_id"; absent optional
// texts are null, empty texts stay empty strings.
nlohmann::json build_document_metadata(const IngestOptions& options, const std::optional<std::string>& parse_engine);

// Every http:// or https:// address (scheme in any case) replaced by
// "[redacted-url]" up to the white space or quote, parenthesis, '>' or ']'
// that ends it; the result cut to 512 characters. Stored error texts must
// not carry endpoints or signed download links.
std::string redact_urls(std::string_view message);

}  // namespace ombrix::knowledge
