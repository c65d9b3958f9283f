/*
 * Turns the JSON files of a model folder into a configured tokenizer in two steps. Reading only
 * collects raw bytes under a size cap; parsing and checking wait until the build step, so
 * malformed JSON is reported there and not while reading. Failures travel as text in a `Result`,
 * and the first one ends the work.
 */
#include "inference/bundle_tokenizer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"

namespace ombrix::inference {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxConfigBytes = 1u << 20;
constexpr std::size_t kMaxTokenizerBytes = 64u << 20;

// Gives the smaller of the bundle's length and `cap`. The value is read as a double because a file
// may hold a huge number: with a cap of 512, 1e30 gives 512 and 128 gives 128. Comparing before
// the cast matters, since casting a double that does not fit `std::size_t` is undefined.
Result<std::size_t, std::string> max_length_of(const json& tokenizer_config, std::size_t cap) {
  const auto it = tokenizer_config.find("model_max_length");
  if (it == tokenizer_config.end() || !it->is_number())
    return make_err(std::string("tokenizer_config.json lacks a numeric model_max_length"));
  const double limit = it->get<double>();
  // The negated form would refuse a NaN too, which `limit < 1` would let through.
  if (!(limit >= 1)) return make_err(std::string("tokenizer_config.json has a model_max_length below 1"));
  return limit < static_cast<double>(cap) ? static_cast<std::size_t>(limit) : cap;
}

// Text that is not JSON reads as null, which the object checks refuse.
json json_or_null(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(parsed).value() : json();
}

// A special token the tokenizer cannot produce would silently change the ids.
Status<std::string> check_special_tokens(const Tokenizer& tokenizer, const json& map) {
  if (!map.is_object()) return make_err(std::string("special_tokens_map.json is not a JSON object"));
  for (const auto& [key, value] : map.items()) {
    // An entry of the map may be one token or a list of them; a single one is wrapped so that one
    // loop serves both.
    const std::vector<json> entries = value.is_array() ? value.get<std::vector<json>>() : std::vector<json>{value};
    for (const auto& entry : entries) {
      const json* content = &entry;
      // A token is either plain text or an object with its text under "content". The `contains`
      // test must come first, because `[]` on a const object requires the key to exist. An object
      // without it is refused below as not a text.
      if (entry.is_object() && entry.contains("content")) content = &entry["content"];
      if (!content->is_string()) return make_err("special token " + key + " is not a text");
      if (!tokenizer.token_to_id(content->get<std::string>()))
        return make_err("special token " + content->get<std::string>() + " is not in tokenizer.json");
    }
  }
  return Unit{};
}

}  // namespace

Result<std::string, std::string> read_model_file(const std::filesystem::path& folder, const std::string& name) {
  const auto path = folder / name;
  const std::size_t limit = name == "tokenizer.json" ? kMaxTokenizerBytes : kMaxConfigBytes;
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_err(path.string() + ": " + std::strerror(errno));
  std::string bytes;
  char chunk[65536];
  // The last read is usually short and sets the fail bit, yet `gcount` still counts its bytes, so
  // the second condition keeps them. A file of 70,000 bytes arrives as 65,536 and then 4,464; the
  // next read yields 0 and ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Checked per chunk, so an oversize file is dropped at most one chunk past the limit. A file
    // of exactly `limit` bytes passes.
    if (bytes.size() > limit) return make_err(path.string() + ": file exceeds " + std::to_string(limit) + " bytes");
  }
  // Reaching the end also sets the fail bit, so only `bad()` tells a real read error apart.
  if (in.bad()) return make_err(path.string() + ": read error");
  return bytes;
}

Result<TokenizerFiles, std::string> read_tokenizer_files(const std::filesystem::path& folder) {
  TokenizerFiles files;
  // The pointers aim into the local `files`, which is returned only once all four are filled.
  const std::pair<const char*, std::string*> order[] = {{"tokenizer.json", &files.tokenizer},
                                                        {"config.json", &files.config},
                                                        {"special_tokens_map.json", &files.special_tokens_map},
                                                        {"tokenizer_config.json", &files.tokenizer_config}};
  for (const auto& [name, out] : order) {
    auto bytes = read_model_file(folder, name);
    if (!bytes) return make_err(std::move(bytes).error());
    *out = std::move(bytes).value();
  }
  return files;
}

Result<Tokenizer, std::string> build_tokenizer(const TokenizerFiles& files, std::size_t max_tokens) {
  const json config = json_or_null(files.config);
  const json tokenizer_config = json_or_null(files.tokenizer_config);
  const json special = json_or_null(files.special_tokens_map);
  if (!config.is_object()) return make_err(std::string("config.json is not a JSON object"));
  if (!tokenizer_config.is_object()) return make_err(std::string("tokenizer_config.json is not a JSON object"));
  auto max_length = max_length_of(tokenizer_config, max_tokens);
  if (!max_length) return make_err(std::move(max_length).error());
  const auto pad_token = tokenizer_config.find("pad_token");
  if (pad_token == tokenizer_config.end() || !pad_token->is_string())
    return make_err(std::string("tokenizer_config.json lacks a text pad_token"));
  // `pad_id` points into `config`, which must stay alive and unchanged until the id is read below.
  // An id of 0 is accepted, while 0.0 is not an integer here.
  const auto pad_id = config.find("pad_token_id");
  if (pad_id == config.end() || !pad_id->is_number_integer())
    return make_err(std::string("config.json lacks an integer pad_token_id"));

  auto tokenizer = Tokenizer::from_json(files.tokenizer);
  if (!tokenizer) return make_err("tokenizer.json: " + tokenizer.error().message);
  // This check has to wait for the parsed tokenizer, since it looks up each special token there.
  if (auto known = check_special_tokens(*tokenizer, special); !known) return make_err(std::move(known).error());
  if (auto set = tokenizer->set_truncation(TruncationParams{*max_length, Direction::Right}); !set)
    return make_err("truncation: " + set.error().message);
  // Only the id is set; the other padding settings keep the defaults of the struct.
  PaddingParams padding;
  padding.pad_id = pad_id->get<std::int64_t>();
  tokenizer->set_padding(padding);
  return std::move(tokenizer).value();
}

}  // namespace ombrix::inference
