// Request bodies as written, and replies and stored values as read, with the
// exact refusal texts and positions.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "knowledge/providers/wire_records.h"

namespace ombrix::knowledge {
namespace {

// Turns an outcome into one string so a test can compare it directly. A success yields
// "<decoded>", which makes an input that should have been refused show up as a plain text mismatch
// instead of a read of an error that isn't there.
template <typename T>
std::string refusal(const Result<T, WireDecodeError>& result) {
  return result ? std::string("<decoded>") : result.error().message;
}

// Fixes the exact bytes of each body: no spaces, keys in struct order, and an unset optional left
// out entirely rather than written as null.
TEST(WireRequests, AreCompactInDeclaredOrder) {
  ChatCompletionRequest chat{"m", 0.2f, {{"user", "hi"}}, std::nullopt, std::nullopt};
  // The temperature must be printed from the float itself. Widened to double first, 0.2f would
  // come out as 0.20000000298023224.
  EXPECT_EQ(encode_chat_completion_request(chat),
            R"({"model":"m","temperature":0.2,"messages":[{"role":"user","content":"hi"}]})");
  chat.max_tokens = 4096;
  chat.response_format = ResponseFormat{"json_object"};
  // JSON has no NaN, so the key stays and its value becomes null.
  chat.temperature = std::numeric_limits<float>::quiet_NaN();
  chat.messages = {{"user", "\"q\"\n\x01 \xE4\xB8\xAD"}};
  EXPECT_EQ(encode_chat_completion_request(chat),
            R"({"model":"m","temperature":null,"messages":[{"role":"user","content":"\"q\"\n\u0001 中"}],)"
            R"("max_tokens":4096,"response_format":{"type":"json_object"}})");
  EXPECT_EQ(encode_embedding_request("m", {"a", "b"}), R"({"model":"m","input":["a","b"]})");
  EXPECT_EQ(encode_rerank_request({"m", "q", {"d1", "d2"}, 2}),
            R"({"model":"m","query":"q","documents":["d1","d2"],"top_n":2})");
  // A whole number keeps its ".0", so it still reads as a float, while a large power of ten uses
  // an exponent without a plus sign.
  EXPECT_EQ(format_f32(1.0f), "1.0");
  EXPECT_EQ(format_f32(0.7f), "0.7");
  EXPECT_EQ(format_f32(1e20f), "1e20");
}

// A struct may arrive as an object with named keys or as an array with its fields in order, and
// both forms must give the same value.
TEST(WireReplies, DecodeInBothFormsAndSkipUnknownKeys) {
  // The unknown keys sit at several levels and hold nested values, so skipping has to consume
  // whole subtrees. The final newline checks that whitespace after the value is accepted.
  auto chat = decode_chat_completion_response(
      R"({"id":"x","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"x","extra":[{"a":[]}]}}],"usage":{"n":1}})"
      "\n");
  ASSERT_TRUE(chat) << chat.error().message;
  ASSERT_EQ(chat->choices.size(), 1u);
  EXPECT_EQ(chat->choices[0].message, (ChatMessage{"assistant", "x"}));

  // From the outside in, the four brackets are the response, its list of choices, one choice and
  // its message.
  auto array_form = decode_chat_completion_response(R"([[[["assistant","x"]]]])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->choices[0].message.content, "x");
  auto empty = decode_chat_completion_response(R"({"choices":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->choices.empty());

  // Integers, a negative number and an exponent form must all land in the same float vector.
  auto embedding = decode_embedding_response(R"({"data":[{"index":1,"embedding":[1, 0, -2, 1.5e0]}]})");
  ASSERT_TRUE(embedding);
  EXPECT_EQ(embedding->data[0].embedding, (std::vector<float>{1.0f, 0.0f, -2.0f, 1.5f}));
  // The form is chosen per element, so one list can mix them: the first result is an object, and
  // [1,2] is read as index 1 with score 2.0.
  auto rerank = decode_rerank_response(R"({"results":[{"index":3,"relevance_score":0.25},[1,2]]})");
  ASSERT_TRUE(rerank);
  EXPECT_EQ(rerank->results[0].index, 3u);
  EXPECT_EQ(rerank->results[1].relevance_score, 2.0f);
}

// Compares whole messages, so a change in wording, in the order of checks or in how far the cursor
// has moved shows up here.
TEST(WireReplies, RefusalsNameTheFaultAndWhereItIs) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> chat_cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
       "invalid type: null, expected a string at line 1 column 57"},
      {R"({"choices":[{"message":{"content":"x"}}]})", "missing field `role` at line 1 column 38"},
      {R"({"choices":[{"message":{"role":"assistant","content":"x"}}],"choices":[]})",
       "duplicate field `choices` at line 1 column 69"},
      {"[]", "invalid length 0, expected struct ChatCompletionResponse with 1 element at line 1 column 2"},
      {R"({"choices":[]}{})", "trailing characters at line 1 column 15"},
      {"\xEF\xBB\xBF{\"choices\":[]}", "expected value at line 1 column 1"},
      {"```json\n{\"choices\":[]}\n```", "expected value at line 1 column 1"},
      {R"({"choices":[],})", "trailing comma at line 1 column 15"},
      {R"({"choices":[5]})", "invalid type: integer `5`, expected struct ChatChoice at line 1 column 13"},
      {R"({"choices":"no"})", "invalid type: string \"no\", expected a sequence at line 1 column 15"},
      {R"({"x":[1,],"choices":[]})", "expected value at line 1 column 9"},
      {R"({"x":{"a" 1},"choices":[]})", "expected `:` at line 1 column 11"},
      {R"({"choices":[] "x":1})", "expected `,` or `}` at line 1 column 15"},
      {R"({"choices":[{"message":["a","b",]}]})", "trailing comma at line 1 column 33"},
      {R"({"choices":[{"message":["a","b","c"]}]})", "trailing characters at line 1 column 33"},
      {R"({"choices":[{"message":{"role":"a\q","content":""}}]})", "invalid escape at line 1 column 35"},
      {"{\"choices\":[{\"message\":{\"role\":\"a\x01\",\"content\":\"\"}}]}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 34"},
      {"{\"choices\":[{\"message\":{\"role\":\"\xff\",\"content\":\"\"}}]}",
       "invalid unicode code point at line 1 column 34"},
      {R"({"choices":[{"message":{"role":"\ud800","content":""}}]})", "unexpected end of hex escape at line 1 column 39"},
      {R"({"choices":[{"message":{"role":"\udc00","content":""}}]})", "lone leading surrogate in hex escape at line 1 column 38"},
      {R"({"choices":[{"message":{"role":"a","content":"b"}}])", "EOF while parsing an object at line 1 column 51"},
      {R"({"choices":[{"message":{"role":"a","content":"b)", "EOF while parsing a string at line 1 column 47"},
      {R"({"choices":[01]})", "invalid number at line 1 column 14"},
      {R"({"choices":[)", "EOF while parsing a list at line 1 column 12"},
      {R"({"choices":[{"message":["a" "b"]}]})", "expected `,` or `]` at line 1 column 29"},
      {R"({"choices":tru})", "expected ident at line 1 column 15"},
      {R"({choices:[]})", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : chat_cases) {
    EXPECT_EQ(refusal(decode_chat_completion_response(c.input)), c.message) << c.input;
  }
  // The string is read whole before its type is refused: 22 bytes come before it and the quoted
  // text takes 6, which gives column 28.
  EXPECT_EQ(refusal(decode_embedding_response(R"({"data":[{"embedding":"AAAA"}]})")),
            "invalid type: string \"AAAA\", expected a sequence at line 1 column 28");
  // Each element is checked on its own, so the position lies just after the null and not at the
  // start of the list.
  EXPECT_EQ(refusal(decode_embedding_response(R"({"data":[{"embedding":[1,null]}]})")),
            "invalid type: null, expected f32 at line 1 column 29");
  // The syntax is valid, but the value overflows a double to infinity, which JSON numbers can't
  // express, so it is refused.
  EXPECT_EQ(refusal(decode_embedding_response(R"({"data":[{"embedding":[1e999]}]})")),
            "number out of range at line 1 column 28");
  // A negative integer is the right kind of number outside the range, hence "invalid value". The
  // fraction in the next check is the wrong kind, hence "invalid type".
  EXPECT_EQ(refusal(decode_rerank_response(R"({"results":[{"index":-1,"relevance_score":0.5}]})")),
            "invalid value: integer `-1`, expected usize at line 1 column 23");
  EXPECT_EQ(refusal(decode_rerank_response(R"({"results":[{"index":1.5,"relevance_score":0.5}]})")),
            "invalid type: floating point `1.5`, expected usize at line 1 column 24");
}

// Pins the depth limit from both sides, and shows that it applies to values being built and not to
// values being skipped.
TEST(WireReplies, NestingIsBoundedWhileDecodingOnly) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_generic_json(deep_ok));
  // The 128th opening bracket is the one refused, and the column names that bracket. The closing
  // brackets are never reached.
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(refusal(parse_generic_json(too_deep)), "recursion limit exceeded at line 1 column 128");
  // A skipped value may nest as deep as it likes.
  const std::string skipped = "{\"x\":" + std::string(300, '[') + std::string(300, ']') + ",\"choices\":[]}";
  // Skipping keeps its open brackets in a vector rather than in nested calls, so 300 levels use no
  // call stack and don't touch the depth counter.
  EXPECT_TRUE(decode_chat_completion_response(skipped));
}

TEST(GenericJson, KeepsNumberKindsAndSortsMembers) {
  auto value = parse_generic_json(R"({"b":1,"a":2,"a":3})");
  ASSERT_TRUE(value);
  // Of two members with the same key the last one wins, and the output is in key order rather than
  // input order.
  EXPECT_EQ(value->dump(), R"({"a":3,"b":1})");
  auto numbers = parse_generic_json(R"([5,-5,5.0,-0,18446744073709551616])");
  ASSERT_TRUE(numbers);
  EXPECT_TRUE((*numbers)[0].is_number_unsigned());
  // In nlohmann::json is_number_integer is also true for unsigned values, so the second test is
  // needed to show that -5 is stored as signed.
  EXPECT_TRUE((*numbers)[1].is_number_integer() && !(*numbers)[1].is_number_unsigned());
  EXPECT_TRUE((*numbers)[2].is_number_float());
  // A negative zero becomes a float because an integer can't hold its sign, which the signbit
  // check then confirms.
  EXPECT_TRUE((*numbers)[3].is_number_float());
  EXPECT_TRUE(std::signbit((*numbers)[3].get<double>()));
  // This is 2^64, one more than the largest unsigned 64-bit value, so it falls back to a float
  // instead of failing.
  EXPECT_TRUE((*numbers)[4].is_number_float());
}

TEST(PromptAnswers, DecodeWithDefaultsAndExactRefusals) {
  // The unknown "note" key is skipped, and the second boundary uses the array form in the same
  // list.
  auto chunks = decode_chunking_response(R"({"chunks":[{"start_block":"B001","end_block":"B003","note":"x"},["B004","B005"]]})");
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->chunks, (std::vector<BlockBoundary>{{"B001", "B003"}, {"B004", "B005"}}));
  // The two list fields may be absent and then come out empty. The question and the answer are
  // required.
  auto block = decode_idea_block(R"({"critical_question":"q","trusted_answer":"a"})");
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, (IdeaBlock{"q", "a", {}, {}}));
  // Defaults also apply in the array form: three elements are enough because only the last list is
  // missing. One element is refused further down, since the answer has no default.
  auto short_block = decode_idea_block(R"(["q","a",["e"]])");
  ASSERT_TRUE(short_block);
  EXPECT_EQ(short_block->entities, std::vector<std::string>{"e"});

  struct Case {
    // A plain function pointer lets decoders with different result types share one table. It works
    // because the lambdas below capture nothing and all return the refusal text.
    std::string (*decode)(std::string_view);
    std::string input;
    std::string message;
  };
  auto chunking = [](std::string_view t) { return refusal(decode_chunking_response(t)); };
  auto list = [](std::string_view t) { return refusal(decode_idea_block_list(t)); };
  auto single = [](std::string_view t) { return refusal(decode_idea_block(t)); };
  // Absent and null differ: leaving "entities" out is accepted, while "entities":null is refused.
  // A missing field is reported once the closing brace is reached, so {} gives column 2.
  const std::vector<Case> cases = {
      {chunking, "{}", "missing field `chunks` at line 1 column 2"},
      {chunking, R"({"chunks":[{"start_block":"B001"}]})", "missing field `end_block` at line 1 column 33"},
      {chunking, R"({"chunks":[{"start_block":1,"end_block":"b"}]})",
       "invalid type: integer `1`, expected a string at line 1 column 27"},
      {chunking, R"({"chunks":[["B1"]]})", "invalid length 1, expected struct BlockBoundary with 2 elements at line 1 column 17"},
      {list, "{}", "missing field `ideablocks` at line 1 column 2"},
      {list, R"({"ideablocks":[{"trusted_answer":"a"}]})", "missing field `critical_question` at line 1 column 37"},
      {list, R"({"ideablocks":[{}]})", "missing field `critical_question` at line 1 column 17"},
      {single, R"({"critical_question":"q","trusted_answer":"a","entities":null})",
       "invalid type: null, expected a sequence at line 1 column 61"},
      {single, R"(["q"])", "invalid length 1, expected struct IdeaBlock with 4 elements at line 1 column 5"},
      {single, R"([])", "invalid length 0, expected struct IdeaBlock with 4 elements at line 1 column 2"},
      {single, "\"text\"", "invalid type: string \"text\", expected struct IdeaBlock at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.message) << c.input;
}

TEST(Bm25StateRecord, RoundTripsAndReadsStoredForms) {
  // Builds a state with one unit that has no document id, one recorded document, and one removed
  // id that was never added.
  Bm25State state;
  state.add_contribution({{"a", "b"}, 7});
  state.upsert_document("d1", {{{"b", "c"}, 3}}, {});
  state.remove_document("gone", {});
  const std::string stored = encode_bm25_state(state);
  // Term ids follow first appearance, so a, b and c get 0, 1 and 2. The term b occurs in both
  // units and has frequency 2, and the lengths add up to 7 + 3 = 10. Only d1 appears under
  // doc_contributions, because a unit added without an id is counted but not recorded.
  EXPECT_EQ(stored,
            R"({"vocab":{"a":0,"b":1,"c":2},"doc_freq":{"a":1,"b":2,"c":1},"total_docs":2,"sum_token_len":10,)"
            R"("vocab_counter":3,"removed_doc_ids":["gone"],"doc_contributions":{"d1":[[["b","c"],3]]}})");
  auto read = decode_bm25_state(stored);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(encode_bm25_state(*read), stored);

  // The last two fields may be absent. A key repeated inside a map takes the later value, here 2,
  // whereas a repeated struct field is refused below.
  auto minimal = decode_bm25_state(
      R"({"vocab":{"t":1,"t":2},"doc_freq":{},"total_docs":0,"sum_token_len":0,"vocab_counter":3,"extra":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->vocab.at("t"), 2u);
  EXPECT_TRUE(minimal->removed_doc_ids.empty());
  // Six of the seven positions are given, so the contributions default to empty, and the repeated
  // removed id collapses into one.
  auto array_form = decode_bm25_state(R"([{},{},1,2,3,["x","x"]])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->removed_doc_ids.size(), 1u);

  EXPECT_EQ(refusal(decode_bm25_state(R"({"vocab":{},"doc_freq":{},"total_docs":0,"sum_token_len":0})")),
            "missing field `vocab_counter` at line 1 column 59");
  // The value is 2^32, one past the largest 32-bit id, and must be refused rather than truncated
  // to 0.
  EXPECT_EQ(refusal(decode_bm25_state(R"({"vocab":{"t":4294967296}})")),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 24");
  EXPECT_EQ(refusal(decode_bm25_state(R"({"vocab":null})")), "invalid type: null, expected a map at line 1 column 13");
  // The duplicate is refused as soon as the second key has been read, before its value: that key's
  // closing quote is byte 19.
  EXPECT_EQ(refusal(decode_bm25_state(R"({"vocab":{},"vocab":{}})")), "duplicate field `vocab` at line 1 column 19");
  // A recorded unit has exactly two positions, its terms and its length. The extra 2 is byte 32.
  EXPECT_EQ(refusal(decode_bm25_state(R"([{},{},1,2,3,[],{"d":[[["t"],1,2]]}])")),
            "trailing characters at line 1 column 32");
  EXPECT_EQ(refusal(decode_bm25_state(R"([{},{},-1])")), "invalid value: integer `-1`, expected u64 at line 1 column 9");
}

TEST(Bm25Updates, KeepCountersConsistentAndRemovalIdempotent) {
  Bm25State state;
  // Subtracting from an empty state must stop at zero, since the unsigned counters would otherwise
  // wrap to huge values. It must not create a row for the unknown term either.
  state.remove_contribution({{"x"}, 5});
  EXPECT_EQ(state.total_docs, 0u);
  EXPECT_EQ(state.sum_token_len, 0u);
  EXPECT_TRUE(state.doc_freq.empty());

  state.add_contribution({{"a", "b", "a"}, 7});  // a term counts once per unit
  EXPECT_EQ(state.vocab, (std::map<std::string, std::uint32_t>{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(state.doc_freq, (std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 1}}));
  EXPECT_EQ(state.vocab_counter, 2u);

  // Re-upserting subtracts the recorded units first.
  state.upsert_document("d", {{{"c"}, 2}, {{"c", "a"}, 3}}, {});
  // The caller's list is ignored because units are on record for "d". Before this call there are 3
  // units with length 7 + 2 + 3 = 12. Taking off the two recorded units and adding the new one
  // gives 2 units and 12 - 5 + 1 = 8.
  state.upsert_document("d", {{{"a"}, 1}}, {{{"never-subtracted"}, 100}});
  EXPECT_EQ(state.total_docs, 2u);
  EXPECT_EQ(state.sum_token_len, 8u);
  EXPECT_EQ(state.doc_freq.at("c"), 0u);  // kept at zero
  EXPECT_EQ(state.doc_contributions.at("d").size(), 1u);

  // Removal happens once; a later upsert does not subtract the caller's list again.
  EXPECT_TRUE(state.remove_document("d", {}));
  // The id is already marked as removed, so nothing is subtracted even though a list is passed,
  // and the return value says so.
  EXPECT_FALSE(state.remove_document("d", {{{"a"}, 1}}));
  EXPECT_EQ(state.total_docs, 1u);
  // Adding the document again clears the removed mark. The count goes from 1 to 2. If the caller's
  // list had been subtracted as well, it would have stayed at 1.
  state.upsert_document("d", {{{"c"}, 4}}, {{{"a", "b"}, 7}});
  EXPECT_FALSE(state.removed_doc_ids.contains("d"));
  EXPECT_EQ(state.total_docs, 2u);
  EXPECT_EQ(state.vocab.at("c"), 2u);  // the old id is reused

  // An empty new list subtracts and leaves no entry.
  state.upsert_document("d", {}, {});
  EXPECT_FALSE(state.doc_contributions.contains("d"));
  EXPECT_FALSE(state.removed_doc_ids.contains("d"));
  EXPECT_EQ(state.total_docs, 1u);

  // An empty id counts only, and its removal can repeat.
  state.upsert_document("", {{{"z"}, 1}}, {});
  // No mark is kept for an empty id, so both calls subtract: the count goes from 2 to 1 to 0. The
  // frequency of z reaches 0 on the first call and stays there on the second.
  EXPECT_TRUE(state.remove_document("", {{{"z"}, 1}}));
  EXPECT_TRUE(state.remove_document("", {{{"z"}, 1}}));
  EXPECT_TRUE(state.doc_contributions.empty());
  EXPECT_EQ(state.total_docs, 0u);
  EXPECT_EQ(state.doc_freq.at("z"), 0u);

  Bm25State wrapping;
  // Starts at the largest 32-bit id to pin what happens at the edge: "last" takes that id, the
  // counter wraps, and "first" gets 0. It also shows that ids follow the order given, not
  // alphabetical order.
  wrapping.vocab_counter = 4294967295u;
  wrapping.add_contribution({{"last", "first"}, 1});
  EXPECT_EQ(wrapping.vocab.at("last"), 4294967295u);
  EXPECT_EQ(wrapping.vocab.at("first"), 0u);
}

}  // namespace
}  // namespace ombrix::knowledge
