// Replies read through the shared positioned reader give the values and the
// refusal texts the providers' own reader gave before it was folded into
// core: each expected text below was recorded from that reader.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knowledge/providers/wire_records.h"

namespace ombrix::knowledge {
namespace {

template <typename T, typename Show>
std::string outcome(const Result<T, WireDecodeError>& result, Show show) {
  return result ? show(*result) : "refused: " + result.error().message;
}

std::string embedding(std::string_view body) {
  return outcome(decode_embedding_response(body), [](const EmbeddingResponse& reply) {
    nlohmann::json shown = nlohmann::json::array();
    for (const auto& item : reply.data) shown.push_back(item.embedding);
    return shown.dump();
  });
}

std::string chat(std::string_view body) {
  return outcome(decode_chat_completion_response(body), [](const ChatCompletionResponse& reply) {
    nlohmann::json shown = nlohmann::json::array();
    for (const auto& choice : reply.choices) shown.push_back({choice.message.role, choice.message.content});
    return shown.dump();
  });
}

std::string rerank(std::string_view body) {
  return outcome(decode_rerank_response(body), [](const RerankResponse& reply) {
    nlohmann::json shown = nlohmann::json::array();
    for (const auto& item : reply.results) shown.push_back({item.index, item.relevance_score});
    return shown.dump();
  });
}

std::string generic(std::string_view text) {
  return outcome(parse_generic_json(text), [](const nlohmann::json& value) {
    // Number kinds show as a suffix: u unsigned, i negative integer.
    std::string kinds;
    for (const auto& item : value.is_array() ? value : nlohmann::json::array()) {
      kinds += item.type_name();
      kinds += item.is_number_unsigned() ? "u " : item.is_number_integer() ? "i " : " ";
    }
    return value.dump() + " " + kinds;
  });
}

TEST(WireReaderParity, RepliesReadAsBefore) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string input;
    std::string expected;
  };
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  const std::vector<Case> cases = {
      {embedding, R"({"data":[{"embedding":[0.25,-1,3e-2,1E2,-0.0]},{"embedding":[]}],"model":"m"})", "[[0.25,-1.0,0.029999999329447746,100.0,-0.0],[]]"},
      {embedding, R"({"data":[{"embedding":[1,2,]}]})", "refused: trailing comma at line 1 column 28"},
      {embedding, R"({"data":[{"embedding":[1]},]})", "refused: trailing comma at line 1 column 28"},
      {embedding, R"({"data":[],})", "refused: trailing comma at line 1 column 12"},
      {embedding, R"({"data":[{"index":0}]})", "refused: missing field `embedding` at line 1 column 20"},
      {embedding, R"({"object":"list"})", "refused: missing field `data` at line 1 column 17"},
      {embedding, R"({"data":[{"embedding":[true]}]})", "refused: invalid type: boolean `true`, expected f32 at line 1 column 27"},
      {embedding, R"({"data":[{"embedding":["0.5"]}]})", "refused: invalid type: string \"0.5\", expected f32 at line 1 column 28"},
      {embedding, R"({"data":{}})", "refused: invalid type: map, expected a sequence at line 1 column 8"},
      {embedding, R"({"data":[{"embedding":{"0":1}}]})", "refused: invalid type: map, expected a sequence at line 1 column 22"},
      {embedding, R"({"data":[{"embedding":[18446744073709551616,-9223372036854775809,1e38]}]})", "[[1.8446744073709552e+19,-9.223372036854776e+18,9.999999680285692e+37]]"},
      {embedding, R"({"data":[{"embedding":[1e400]}]})", "refused: number out of range at line 1 column 28"},
      {embedding, R"({"data":[{"embedding":[-]}]})", "refused: invalid number at line 1 column 25"},
      {embedding, R"({"data":[{"embedding":[1.]}]})", "refused: invalid number at line 1 column 26"},
      {embedding, R"({"data":[{"embedding":[1e+]}]})", "refused: invalid number at line 1 column 27"},
      {embedding, R"({"data":[{"embedding":[.5]}]})", "refused: expected value at line 1 column 24"},
      {embedding, "{\"data\":[],\"model\":\"\xff\"}", "[]"},
      {embedding, "{\"data\":[],\"\xc3\x28\":1}", "refused: invalid unicode code point at line 1 column 15"},
      {embedding, "\xEF\xBB\xBF{\"data\":[]}", "refused: expected value at line 1 column 1"},
      {embedding, R"({"data":[],"data":[{"embedding":[1]}]})", "refused: duplicate field `data` at line 1 column 17"},
      {embedding, R"({"data":[{"embedding":[1],"embedding":[2]}]})", "refused: duplicate field `embedding` at line 1 column 37"},
      {embedding, R"({"x":{"a":1,"a":2},"data":[]})", "[]"},
      {embedding, "{\"x\":" + std::string(400, '[') + std::string(400, ']') + ",\"data\":[]}", "[]"},
      {embedding, "{\"data\":[{\"embedding\":" + std::string(130, '[') + "}]}", "refused: invalid type: sequence, expected f32 at line 1 column 23"},
      {embedding, "{\"data\":[{\"embedding\":[1]}]}\n\n", "[[1.0]]"},
      {embedding, "{\"data\":\n[{\"embedding\":\n[1,\n2 3]}]}", "refused: expected `,` or `]` at line 4 column 3"},
      {embedding, R"({"data":[{"embedding":[1]}]} x)", "refused: trailing characters at line 1 column 30"},
      {embedding, std::string("{\"data\":[]}\0", 12), "refused: trailing characters at line 1 column 12"},
      {chat, R"({"choices":[{"message":{"role":"\u00e9\ud83d\ude00","content":"a\"\\\/\b\f\n\r\t"}}]})", "[[\"\xC3\xA9\xF0\x9F\x98\x80\",\"a\\\"\\\\/\\b\\f\\n\\r\\t\"]]"},
      {chat, R"({"choices":[{"message":{"role":"\u0000","content":""}}]})", "[[\"\\u0000\",\"\"]]"},
      {chat, R"({"choices":[{"message":{"role":"\ud83dx","content":""}}]})", "refused: unexpected end of hex escape at line 1 column 39"},
      {chat, R"({"choices":[{"message":{"role":"\u12","content":""}}]})", "refused: invalid escape at line 1 column 38"},
      {chat, R"({"choices":[{"message":{"role":"\uZZZZ","content":""}}]})", "refused: invalid escape at line 1 column 38"},
      {chat, "{\"choices\":[{\"message\":{\"role\":\"\xed\xa0\x80\",\"content\":\"\"}}]}", "refused: invalid unicode code point at line 1 column 36"},
      {chat, "{\"choices\":[{\"message\":{\"role\":\"\xc0\x80\",\"content\":\"\"}}]}", "refused: invalid unicode code point at line 1 column 35"},
      {chat, R"({"choices":[{"message":{"role":"a","content":"b","role":"c"}}]})", "refused: duplicate field `role` at line 1 column 55"},
      {chat, R"({"choices":[{"message":{"role":1,"content":"b"}}]})", "refused: invalid type: integer `1`, expected a string at line 1 column 32"},
      {chat, R"({"choices":[{"message":{"role":"a","content":false}}]})", "refused: invalid type: boolean `false`, expected a string at line 1 column 50"},
      {chat, R"({"choices":[{"message":{"role":"a","content":[]}}]})", "refused: invalid type: sequence, expected a string at line 1 column 45"},
      {chat, R"({"choices":[{"message":{"role":"a","content":nul}}]})", "refused: expected ident at line 1 column 49"},
      {chat, R"({"choices":[{"message":{"role":"a"}}]})", "refused: missing field `content` at line 1 column 35"},
      {rerank, R"({"results":[{"index":18446744073709551615,"relevance_score":-0.5}]})", "[[18446744073709551615,-0.5]]"},
      {rerank, R"({"results":[{"index":18446744073709551616,"relevance_score":0}]})", "refused: invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 41"},
      {rerank, R"({"results":[{"index":-9223372036854775808,"relevance_score":0}]})", "refused: invalid value: integer `-9223372036854775808`, expected usize at line 1 column 41"},
      {rerank, R"({"results":[{"index":1e2,"relevance_score":0}]})", "refused: invalid type: floating point `100.0`, expected usize at line 1 column 24"},
      {rerank, R"({"results":[{"index":"1","relevance_score":0}]})", "refused: invalid type: string \"1\", expected usize at line 1 column 24"},
      {rerank, R"({"results":[[1]]})", "refused: invalid length 1, expected struct RerankItem with 2 elements at line 1 column 15"},
      {rerank, R"({"results":[[1,2,3]]})", "refused: trailing characters at line 1 column 18"},
      {generic, R"([0,-0,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.5,1e308,true,null,"s",{}])", "[0,-0.0,-1,18446744073709551615,1.8446744073709552e+19,-9223372036854775808,-9.223372036854776e+18,1.5,1e+308,true,null,\"s\",{}] numberu number numberi numberu number numberi number number number boolean null string object "},
      {generic, R"({"b":[{"y":1,"x":2}],"a":{"k":1,"k":[2]},"":null})", "{\"\":null,\"a\":{\"k\":[2]},\"b\":[{\"x\":2,\"y\":1}]} "},
      {generic, deep, deep + " array "},
      {generic, too_deep, "refused: recursion limit exceeded at line 1 column 128"},
      {generic, "[1e309]", "refused: number out of range at line 1 column 6"},
      {generic, "[1,[2,{\"a\":[3,]}]]", "refused: trailing comma at line 1 column 15"},
      {generic, "{\"a\":1 \"b\":2}", "refused: expected `,` or `}` at line 1 column 8"},
      {generic, "[1 2]", "refused: expected `,` or `]` at line 1 column 4"},
      {generic, "{\"a\"}", "refused: expected `:` at line 1 column 5"},
      {generic, "{1:2}", "refused: key must be a string at line 1 column 2"},
      {generic, "[\"a\x1f\"]", "refused: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {generic, "[tru", "refused: EOF while parsing a value at line 1 column 4"},
      {generic, "[truex]", "refused: expected `,` or `]` at line 1 column 6"},
      {generic, "{\"a\":[", "refused: EOF while parsing a list at line 1 column 6"},
      {generic, "\"\xf4\x90\x80\x80\"", "refused: invalid unicode code point at line 1 column 6"},
      {generic, " \t\r\n[]", "[] "},
      {generic, "\x0b[]", "refused: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.input), c.expected)
        << nlohmann::json(c.input).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace
}  // namespace ombrix::knowledge
