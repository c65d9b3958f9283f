#pragma once
// One semantic-chunking attempt: the document as numbered Markdown blocks in
// the prompt template, one chat call (resent once when the answer does not
// decode), and the answered block ranges turned back into level-1 spans.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "knowledge/ingest/ingest_llm_config.h"
#include "knowledge/ingest/text_span.h"
#include "knowledge/providers/llm_client.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

// The spans of the model's answer, never empty for a text with blocks; an
// empty list at once (no file read, no request) for a blank text. Chat
// errors come back unchanged, a consent refusal included; the own errors
// are internal: an unreadable prompt file, or two undecodable answers.
// `text`, `client` and `settings` must outlive the call; cancelling it
// abandons the chat call in flight.
boost::asio::awaitable<Result<std::vector<TextSpan>, RagError>> request_semantic_spans(
    std::string_view text, const LlmClient& client, const IngestLlmConfig& settings);

// The template with every "{document}" and "{blocks}" replaced by the
// listing in one left-to-right pass: text brought in by a replacement is
// never searched again.
std::string fill_chunking_prompt(std::string_view prompt_template, std::string_view listing);

}  // namespace ombrix::knowledge
