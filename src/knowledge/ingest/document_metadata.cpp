/*
 * Builds the JSON metadata object for a document and strips web addresses from error messages. The
 * two jobs share no state: one copies the options into fixed keys, the other scans a message from
 * left to right, copying plain stretches and swapping each address for a marker.
 */
#include "knowledge/ingest/document_metadata.h"

#include <algorithm>

#include "core/utf8.h"
#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

constexpr std::size_t kMaxRedactedChars = 512;

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Needs i to be the first byte of a character within the text. A byte that does not decode does
// not end the address.
bool ends_address(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == '"' || c == '\'' || c == ')' || c == '>' || c == ']') return true;
  std::size_t at = i;
  const auto scalar = decode_utf8_at(text, at);
  return scalar && is_unicode_white_space(*scalar);
}

}  // namespace

nlohmann::json build_document_metadata(const IngestOptions& options, const std::optional<std::string>& parse_engine) {
  nlohmann::json metadata = nlohmann::json::object();
  metadata["platform"] = options.platform;
  metadata["title"] = text_or_null(options.title);
  metadata["url"] = text_or_null(options.url);
  metadata["source"] = options.source;
  metadata["tags"] = options.tags;
  metadata["org_id"] = options.org_id;
  metadata["user_id"] = options.user_id;
  metadata["is_public"] = options.is_public;
  metadata["language"] = text_or_null(options.language);
  metadata["parse_engine"] = text_or_null(parse_engine);
  return metadata;
}

std::string redact_urls(std::string_view message) {
  // ASCII lower-casing keeps every byte where it was, so positions found in
  // the copy are positions in the message.
  const auto lowered = ascii_lower(message);
  std::string out;
  std::size_t rest = 0;
  while (rest < message.size()) {
    const auto plain = lowered.find("http://", rest);
    const auto secure = lowered.find("https://", rest);
    // npos is the largest size_t, so min picks whichever scheme occurs first, and gives npos only
    // when neither is left.
    const auto at = std::min(plain, secure);
    if (at == std::string::npos) break;
    out.append(message.substr(rest, at - rest));
    out += "[redacted-url]";
    auto end = at;
    while (end < message.size() && !ends_address(message, end)) end += char_width_at(message, end);
    rest = end;
  }
  if (rest < message.size()) out.append(message.substr(rest));
  // Cut only after redaction, so the limit cannot split an address before it is recognised.
  return std::string(take_chars(out, kMaxRedactedChars));
}

}  // namespace ombrix::knowledge
