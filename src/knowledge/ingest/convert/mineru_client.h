#pragma once
// The MinerU cloud parsing service: one file uploaded into a one-file
// batch, the batch polled until it is finished, and the Markdown taken out
// of the result archive. Every failure is a coded ParseError; the parse flow
// then extracts the file locally.

#include <chrono>
#include <memory>
#include <string>

#include "knowledge/ingest/convert/parse_document.h"
#include "knowledge/providers/provider_request_client.h"

namespace ombrix::knowledge {

struct MineruSettings {
  CloudParseSettings service;
  std::string model_version = "vlm";
  std::chrono::milliseconds poll_interval{std::chrono::seconds(5)};
  // Counted from the end of the upload.
  std::chrono::milliseconds poll_deadline{std::chrono::seconds(300)};
  std::chrono::milliseconds client_timeout{std::chrono::seconds(120)};
  // Largest reply body, the result archive included.
  std::size_t max_reply_bytes = 256u << 20;
  // Largest Markdown member taken out of the archive.
  std::size_t max_markdown_bytes = 64u << 20;
};

class MineruClient final : public CloudDocumentParser {
 public:
  // Plain error "failed to build MinerU HTTP client: ..." when libcurl
  // cannot be set up.
  // Its requests run on `transfers` (see HttpClient::create).
  static Result<std::shared_ptr<MineruClient>, ParseError> create(MineruSettings settings,
                                                                  boost::asio::any_io_executor transfers);

  const CloudParseSettings& settings() const override { return settings_.service; }
  boost::asio::awaitable<Result<std::string, ParseError>> parse(std::string_view bytes, std::string_view file_name,
                                                                std::string language) const override;

  MineruClient(MineruSettings settings, std::shared_ptr<HttpClient> http)
      : settings_(std::move(settings)), http_(std::move(http)) {}

 private:
  MineruSettings settings_;
  std::shared_ptr<HttpClient> http_;
};

// The Markdown of a result archive: the first member ending in "full.md",
// else the first ending in ".md" in any case.
Result<std::string, ParseError> markdown_from_result_archive(std::string_view archive, std::size_t max_markdown_bytes);

}  // namespace ombrix::knowledge
