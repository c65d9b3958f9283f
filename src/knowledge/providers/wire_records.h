#pragma once
// The JSON records exchanged with OpenAI-compatible providers, the answers
// of the engine's own prompts, and the stored sparse-index statistics.
// Requests are written as compact JSON in declared key order; replies and
// stored values are read by the strict reader (wire_decoder.h), whose
// refusal texts callers log and store.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "knowledge/providers/wire_decoder.h"

namespace ombrix::knowledge {

// --- requests (written only) and the chat message ---------------------------------

struct ChatMessage {
  std::string role;
  std::string content;
  static const wire::RecordDef& wire_record();
  bool operator==(const ChatMessage&) const = default;
};

struct ResponseFormat {
  std::string type;  // "json_object"
};

struct ChatCompletionRequest {
  std::string model;
  float temperature = 0.0f;
  std::vector<ChatMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  std::optional<ResponseFormat> response_format;
};

struct EmbeddingRequest {
  std::string model;
  std::vector<std::string> input;
};

struct RerankRequest {
  std::string model;
  std::string query;
  std::vector<std::string> documents;
  std::uint64_t top_n = 0;
};

std::string encode_chat_completion_request(const ChatCompletionRequest& request);
// Written from the caller's texts without copying them into a record.
std::string encode_embedding_request(std::string_view model, const std::vector<std::string>& input);
std::string encode_rerank_request(const RerankRequest& request);

// The shortest decimal text that reads back as the same 32-bit float, with
// ".0" on whole numbers; "null" when not finite.
std::string format_f32(float value);

// --- replies ------------------------------------------------------------------------

struct ChatChoice {
  ChatMessage message;
  static const wire::RecordDef& wire_record();
};

struct ChatCompletionResponse {
  std::vector<ChatChoice> choices;
  static const wire::RecordDef& wire_record();
};

struct EmbeddingItem {
  std::vector<float> embedding;
  static const wire::RecordDef& wire_record();
};

struct EmbeddingResponse {
  std::vector<EmbeddingItem> data;
  static const wire::RecordDef& wire_record();
};

struct RerankItem {
  std::uint64_t index = 0;
  float relevance_score = 0.0f;
  static const wire::RecordDef& wire_record();
};

struct RerankResponse {
  std::vector<RerankItem> results;
  static const wire::RecordDef& wire_record();
};

// Reply bodies are bytes: their strings must be valid UTF-8.
Result<ChatCompletionResponse, WireDecodeError> decode_chat_completion_response(std::string_view body);
Result<EmbeddingResponse, WireDecodeError> decode_embedding_response(std::string_view body);
Result<RerankResponse, WireDecodeError> decode_rerank_response(std::string_view body);

// One JSON value of no fixed shape: unsigned, negative and float numbers
// kept apart, object members sorted by name, a repeated name keeping its
// later value.
Result<nlohmann::json, WireDecodeError> parse_generic_json(std::string_view text);

// --- answers of the engine's prompts -------------------------------------------------

struct BlockBoundary {
  std::string start_block;
  std::string end_block;
  static const wire::RecordDef& wire_record();
  bool operator==(const BlockBoundary&) const = default;
};

struct ChunkingResponse {
  std::vector<BlockBoundary> chunks;
  static const wire::RecordDef& wire_record();
};

struct IdeaBlock {
  std::string critical_question;
  std::string trusted_answer;
  std::vector<std::string> entities;
  std::vector<std::string> keywords;
  static const wire::RecordDef& wire_record();
  bool operator==(const IdeaBlock&) const = default;
};

struct IdeaBlockList {
  std::vector<IdeaBlock> ideablocks;
  static const wire::RecordDef& wire_record();
};

Result<ChunkingResponse, WireDecodeError> decode_chunking_response(std::string_view text);
Result<IdeaBlockList, WireDecodeError> decode_idea_block_list(std::string_view text);
Result<IdeaBlock, WireDecodeError> decode_idea_block(std::string_view text);

// --- sparse-index statistics -----------------------------------------------------------

// One counted unit of a document: its distinct terms and its token count.
struct DocContribution {
  std::vector<std::string> terms;
  std::uint64_t token_len = 0;
  bool operator==(const DocContribution&) const = default;
};

class Bm25State {
 public:
  std::map<std::string, std::uint32_t> vocab;
  std::map<std::string, std::uint64_t> doc_freq;
  std::uint64_t total_docs = 0;
  std::uint64_t sum_token_len = 0;
  std::uint32_t vocab_counter = 0;
  std::set<std::string> removed_doc_ids;
  std::map<std::string, std::vector<DocContribution>> doc_contributions;

  // Counts one unit; new terms get the next id (the counter wraps at 2^32).
  void add_contribution(const DocContribution& unit);
  // Uncounts one unit; counters stop at 0, term ids are kept.
  void remove_contribution(const DocContribution& unit);
  // Replaces what `doc_id` contributed: its recorded units, else `previous`
  // unless the document was removed since. An empty id only adds.
  void upsert_document(const std::string& doc_id, std::vector<DocContribution> units,
                       const std::vector<DocContribution>& previous);
  // Subtracts the document's recorded units (else `fallback`) once; false
  // when it was already removed.
  bool remove_document(const std::string& doc_id, const std::vector<DocContribution>& fallback);

  static const wire::RecordDef& wire_record();
};

// Compact JSON with the keys in stored order, maps and sets sorted.
std::string encode_bm25_state(const Bm25State& state);
Result<Bm25State, WireDecodeError> decode_bm25_state(std::string_view bytes);

// One document's units as the JSON array the state record keeps them in.
std::string encode_doc_contributions(const std::vector<DocContribution>& units);
Result<std::vector<DocContribution>, WireDecodeError> decode_doc_contributions(std::string_view bytes);

}  // namespace ombrix::knowledge
