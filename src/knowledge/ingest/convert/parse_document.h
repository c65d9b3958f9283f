#pragma once
// The one entry of document parsing: the gates, then the local text path,
// the cloud parsing service when it is configured, and local extraction,
// which also takes over, after one warning, whenever the service fails.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "knowledge/ingest/document_parser.h"
#include "knowledge/ingest/local_extraction.h"

namespace ombrix::knowledge {

// The cloud service is asked only when enabled with both a base URL and an
// API token.
struct CloudParseSettings {
  bool enabled = false;
  std::optional<std::string> base_url;
  std::optional<std::string> api_token;

  bool complete() const { return enabled && base_url && api_token; }
};

// The cloud document-parsing client as the parse flow uses it.
class CloudDocumentParser {
 public:
  virtual ~CloudDocumentParser() = default;
  virtual const CloudParseSettings& settings() const = 0;
  // The whole file as one Markdown text, or the service's failure.
  virtual boost::asio::awaitable<Result<std::string, ParseError>> parse(std::string_view bytes,
                                                                        std::string_view file_name,
                                                                        std::string language) const = 0;
};

// Parses one file. The bytes, name and both collaborators must outlive the
// call. Awaits only on the cloud path; a cloud failure never reaches the
// caller. `stopped`, when given, is asked now and then on this thread while
// the file is read and converted here (work_stop.h); once it has answered
// true the outcome, whatever it says, is of no use.
boost::asio::awaitable<Result<ParsedDocument, ParseError>> parse_document(const CloudDocumentParser& cloud,
                                                                           const DocumentConverter& converter,
                                                                           std::string_view bytes,
                                                                           std::string_view file_name,
                                                                           std::optional<std::string> language,
                                                                           std::function<bool()> stopped = {});

}  // namespace ombrix::knowledge
