/*
 * Writes requests and stored state as JSON, lists the fields of each record type for the decoder,
 * and keeps the BM25 term statistics. A decode function hands its input to wire::decode, which
 * walks the type's wire_record table and the tables of records nested in it. Bm25State changes
 * through upsert_document and remove_document, which apply units with add_contribution and
 * remove_contribution. Those two must stay mirror images, or the totals drift from the units
 * recorded in doc_contributions.
 */
#include "knowledge/providers/wire_records.h"

#include <charconv>
#include <cmath>

#include "core/json_writer.h"

namespace ombrix::knowledge {

namespace wire {

// A unit is stored as [terms, token count].
template <>
struct Reader<DocContribution> {
  // Borrowing the pair reader enforces exactly two values: [["a","b"],2] gives terms a and b with
  // token_len 2. `out` is touched only after both parts were read.
  static Step read(Cursor& cursor, DocContribution& out) {
    std::pair<std::vector<std::string>, std::uint64_t> pair;
    auto step = Reader<std::pair<std::vector<std::string>, std::uint64_t>>::read(cursor, pair);
    if (!step) return step;
    out.terms = std::move(pair.first);
    out.token_len = pair.second;
    return Unit{};
  }
};

}  // namespace wire

using wire::field;
using wire::Presence;
using wire::RecordDef;

// --- encoding ------------------------------------------------------------------------

std::string format_f32(float value) {
  // JSON has no spelling for NaN or infinity, so they are written as null.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  // to_chars without a precision gives the shortest text that reads back as the same float, so
  // 0.7f becomes 0.7 and not the longer digits of its double value. Such text fits easily in 64
  // characters.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = e == std::string::npos ? "" : text.substr(e + 1);
  if (!exponent.empty()) {
    const bool negative = exponent.front() == '-';
    // Drops the plus sign and the zero padding: "1e-07" becomes "1e-7" and "1e+20" becomes "1e20".
    // The sign was saved above because this search skips it as well.
    std::size_t digits = exponent.find_first_not_of("+-0");
    exponent = (negative ? "-" : "") + (digits == std::string::npos ? "0" : exponent.substr(digits));
    return mantissa + "e" + exponent;
  }
  // Keeps whole numbers recognisable as floats: 1 is written as 1.0.
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  return mantissa;
}

std::string encode_chat_completion_request(const ChatCompletionRequest& request) {
  JsonWriter writer;
  writer.begin_object();
  writer.member("model", request.model);
  // format_f32 already returns JSON text, so it goes in raw; writing it as a string would add
  // quotes.
  writer.key("temperature").raw(format_f32(request.temperature));
  writer.key("messages").begin_array();
  for (const auto& message : request.messages) {
    writer.begin_object().member("role", message.role).member("content", message.content).end_object();
  }
  writer.end_array();
  // Unset options are left out rather than sent as null. A limit that is set to 0 is still
  // written.
  if (request.max_tokens) writer.member("max_tokens", *request.max_tokens);
  if (request.response_format) {
    writer.key("response_format").begin_object().member("type", request.response_format->type).end_object();
  }
  writer.end_object();
  return writer.take();
}

std::string encode_embedding_request(std::string_view model, const std::vector<std::string>& input) {
  JsonWriter writer;
  writer.begin_object().member("model", model).key("input").begin_array();
  for (const auto& text : input) writer.string(text);
  writer.end_array().end_object();
  return writer.take();
}

std::string encode_rerank_request(const RerankRequest& request) {
  JsonWriter writer;
  writer.begin_object().member("model", request.model).member("query", request.query);
  writer.key("documents").begin_array();
  for (const auto& document : request.documents) writer.string(document);
  writer.end_array();
  writer.member("top_n", request.top_n).end_object();
  return writer.take();
}

// --- record tables ------------------------------------------------------------------------

const RecordDef& ChatMessage::wire_record() {
  // The table is built on the first call and lives until the program ends, so the returned
  // reference stays valid. Its name appears in fault messages, and its order is the one the array
  // form is read in.
  static const RecordDef def{"ChatMessage", {field<&ChatMessage::role>("role"), field<&ChatMessage::content>("content")}};
  return def;
}

const RecordDef& ChatChoice::wire_record() {
  static const RecordDef def{"ChatChoice", {field<&ChatChoice::message>("message")}};
  return def;
}

const RecordDef& ChatCompletionResponse::wire_record() {
  // Only `choices` is listed: other members of the response are checked as JSON and skipped, so
  // extra ones do not fail the decode.
  static const RecordDef def{"ChatCompletionResponse", {field<&ChatCompletionResponse::choices>("choices")}};
  return def;
}

const RecordDef& EmbeddingItem::wire_record() {
  static const RecordDef def{"EmbeddingItem", {field<&EmbeddingItem::embedding>("embedding")}};
  return def;
}

const RecordDef& EmbeddingResponse::wire_record() {
  static const RecordDef def{"EmbeddingResponse", {field<&EmbeddingResponse::data>("data")}};
  return def;
}

const RecordDef& RerankItem::wire_record() {
  // The explicit UsizeReader changes only the wording of a refused index, which names "usize"
  // instead of "u64".
  static const RecordDef def{"RerankItem",
                             {field<&RerankItem::index, wire::UsizeReader>("index"),
                              field<&RerankItem::relevance_score>("relevance_score")}};
  return def;
}

const RecordDef& RerankResponse::wire_record() {
  static const RecordDef def{"RerankResponse", {field<&RerankResponse::results>("results")}};
  return def;
}

const RecordDef& BlockBoundary::wire_record() {
  static const RecordDef def{"BlockBoundary",
                             {field<&BlockBoundary::start_block>("start_block"),
                              field<&BlockBoundary::end_block>("end_block")}};
  return def;
}

const RecordDef& ChunkingResponse::wire_record() {
  static const RecordDef def{"ChunkingResponse", {field<&ChunkingResponse::chunks>("chunks")}};
  return def;
}

const RecordDef& IdeaBlock::wire_record() {
  // The defaulted fields come last, so the array form may stop early: ["q","a"] is a full record
  // with entities and keywords left at their initial values.
  static const RecordDef def{"IdeaBlock",
                             {field<&IdeaBlock::critical_question>("critical_question"),
                              field<&IdeaBlock::trusted_answer>("trusted_answer"),
                              field<&IdeaBlock::entities>("entities", Presence::Defaulted),
                              field<&IdeaBlock::keywords>("keywords", Presence::Defaulted)}};
  return def;
}

const RecordDef& IdeaBlockList::wire_record() {
  static const RecordDef def{"IdeaBlockList", {field<&IdeaBlockList::ideablocks>("ideablocks")}};
  return def;
}

const RecordDef& Bm25State::wire_record() {
  // The name in the table, not the C++ type name, is what faults print. State without the last two
  // members still loads, with both left at their initial values.
  static const RecordDef def{"BM25State",
                             {field<&Bm25State::vocab>("vocab"), field<&Bm25State::doc_freq>("doc_freq"),
                              field<&Bm25State::total_docs>("total_docs"),
                              field<&Bm25State::sum_token_len>("sum_token_len"),
                              field<&Bm25State::vocab_counter>("vocab_counter"),
                              field<&Bm25State::removed_doc_ids>("removed_doc_ids", Presence::Defaulted),
                              field<&Bm25State::doc_contributions>("doc_contributions", Presence::Defaulted)}};
  return def;
}

// --- decoding ---------------------------------------------------------------------------------

Result<ChatCompletionResponse, WireDecodeError> decode_chat_completion_response(std::string_view body) {
  // Passing true has the cursor check that strings in the raw response bytes are valid UTF-8.
  return wire::decode<ChatCompletionResponse>(body, true);
}

Result<EmbeddingResponse, WireDecodeError> decode_embedding_response(std::string_view body) {
  return wire::decode<EmbeddingResponse>(body, true);
}

Result<RerankResponse, WireDecodeError> decode_rerank_response(std::string_view body) {
  return wire::decode<RerankResponse>(body, true);
}

Result<nlohmann::json, WireDecodeError> parse_generic_json(std::string_view text) {
  return wire::decode<nlohmann::json>(text, true);
}

Result<ChunkingResponse, WireDecodeError> decode_chunking_response(std::string_view text) {
  // No UTF-8 check here, so the caller must pass text that is already valid.
  return wire::decode<ChunkingResponse>(text, false);
}

Result<IdeaBlockList, WireDecodeError> decode_idea_block_list(std::string_view text) {
  return wire::decode<IdeaBlockList>(text, false);
}

Result<IdeaBlock, WireDecodeError> decode_idea_block(std::string_view text) {
  return wire::decode<IdeaBlock>(text, false);
}

Result<Bm25State, WireDecodeError> decode_bm25_state(std::string_view bytes) {
  return wire::decode<Bm25State>(bytes, true);
}

namespace {

// Must match Reader<DocContribution>: one unit with terms a and b and length 2 is written as
// [[["a","b"],2]], the outer array being the list of units.
void write_units(JsonWriter& writer, const std::vector<DocContribution>& units) {
  writer.begin_array();
  for (const auto& unit : units) {
    writer.begin_array().begin_array();
    for (const auto& term : unit.terms) writer.string(term);
    writer.end_array().unsigned_integer(unit.token_len).end_array();
  }
  writer.end_array();
}

}  // namespace

std::string encode_bm25_state(const Bm25State& state) {
  JsonWriter writer;
  // Keys must match those in Bm25State::wire_record, or decode_bm25_state will not find them. Both
  // members that may be absent on reading are written even when empty.
  writer.begin_object();
  writer.key("vocab").begin_object();
  for (const auto& [term, id] : state.vocab) writer.member(term, id);
  writer.end_object();
  writer.key("doc_freq").begin_object();
  for (const auto& [term, count] : state.doc_freq) writer.member(term, count);
  writer.end_object();
  writer.member("total_docs", state.total_docs);
  writer.member("sum_token_len", state.sum_token_len);
  writer.member("vocab_counter", state.vocab_counter);
  writer.key("removed_doc_ids").begin_array();
  for (const auto& id : state.removed_doc_ids) writer.string(id);
  writer.end_array();
  writer.key("doc_contributions").begin_object();
  for (const auto& [doc_id, units] : state.doc_contributions) {
    writer.key(doc_id);
    write_units(writer, units);
  }
  writer.end_object();
  writer.end_object();
  return writer.take();
}

std::string encode_doc_contributions(const std::vector<DocContribution>& units) {
  JsonWriter writer;
  write_units(writer, units);
  return writer.take();
}

Result<std::vector<DocContribution>, WireDecodeError> decode_doc_contributions(std::string_view bytes) {
  return wire::decode<std::vector<DocContribution>>(bytes, true);
}

// --- statistics updates ---------------------------------------------------------------------

void Bm25State::add_contribution(const DocContribution& unit) {
  // total_docs counts units, not document ids: a document of three units adds 3.
  ++total_docs;
  sum_token_len += unit.token_len;
  // A term counts once per unit however often it occurs. Terms a, b, a with token_len 3 add 3 to
  // sum_token_len but 1 each to the frequencies of a and b. The views point into unit.terms, which
  // must not change during the loop.
  std::set<std::string_view> counted;
  for (const auto& term : unit.terms) {
    if (!counted.insert(term).second) continue;
    // The lookup comes first because emplace would evaluate vocab_counter++ even for a known term
    // and so skip an id.
    if (vocab.find(term) == vocab.end()) vocab.emplace(term, vocab_counter++);
    ++doc_freq[term];
  }
}

// Leaves vocab alone, so a term keeps its id after its last unit is gone and gets the same one if
// it returns.
void Bm25State::remove_contribution(const DocContribution& unit) {
  if (total_docs > 0) --total_docs;
  // Stops at zero instead of wrapping: a sum of 5 less a unit of 8 gives 0.
  sum_token_len = sum_token_len > unit.token_len ? sum_token_len - unit.token_len : 0;
  std::set<std::string_view> counted;
  for (const auto& term : unit.terms) {
    if (!counted.insert(term).second) continue;
    auto entry = doc_freq.find(term);
    if (entry != doc_freq.end() && entry->second > 0) --entry->second;
  }
}

void Bm25State::upsert_document(const std::string& doc_id, std::vector<DocContribution> units,
                                const std::vector<DocContribution>& previous) {
  // Without an id there is nothing to record the units under, so they are only counted, and a
  // later upsert cannot replace them.
  if (doc_id.empty()) {
    for (const auto& unit : units) add_contribution(unit);
    return;
  }
  // A removed document has already been subtracted, so `previous` must not be subtracted again
  // below. Erasing the id also makes it removable again.
  const bool was_removed = removed_doc_ids.erase(doc_id) > 0;
  auto stored = doc_contributions.find(doc_id);
  if (stored != doc_contributions.end()) {
    // Recorded units win over `previous`, since they are what was counted. Replacing two recorded
    // units by three takes total_docs from 5 to 3, then to 6.
    std::vector<DocContribution> recorded = std::move(stored->second);
    doc_contributions.erase(stored);
    for (const auto& unit : recorded) remove_contribution(unit);
  } else if (!was_removed) {
    for (const auto& unit : previous) remove_contribution(unit);
  }
  for (const auto& unit : units) add_contribution(unit);
  // Must follow the counting loop, as the move empties `units`. An empty list leaves no entry, so
  // a later upsert falls back on its `previous` argument.
  if (!units.empty()) doc_contributions[doc_id] = std::move(units);
}

bool Bm25State::remove_document(const std::string& doc_id, const std::vector<DocContribution>& fallback) {
  // A second removal of the same id changes nothing and returns false, which keeps its units from
  // being subtracted twice.
  if (!doc_id.empty() && removed_doc_ids.contains(doc_id)) return false;
  // The fallback applies only when no units are recorded under the id, or when the id is empty.
  std::vector<DocContribution> units = fallback;
  if (!doc_id.empty()) {
    auto stored = doc_contributions.find(doc_id);
    if (stored != doc_contributions.end()) {
      units = std::move(stored->second);
      doc_contributions.erase(stored);
    }
  }
  for (const auto& unit : units) remove_contribution(unit);
  // Marked even if no units were found, so true means the removal was applied, not that any count
  // changed.
  if (!doc_id.empty()) removed_doc_ids.insert(doc_id);
  return true;
}

}  // namespace ombrix::knowledge
