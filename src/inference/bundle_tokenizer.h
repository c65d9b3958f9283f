#pragma once
// The tokenizer of a local model bundle, made from its four description
// files: "tokenizer.json" for the model itself, "tokenizer_config.json" for
// the length limit and padding token, "config.json" for the padding id and
// "special_tokens_map.json" for the special tokens.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.h"
#include "inference/tokenizer/tokenizer.h"

namespace ombrix::inference {

struct TokenizerFiles {
  std::string tokenizer;
  std::string config;
  std::string special_tokens_map;
  std::string tokenizer_config;
};

// One bundle file read whole; the failure reads "<full path>: <error>".
Result<std::string, std::string> read_model_file(const std::filesystem::path& folder, const std::string& name);

// The four files in the order tokenizer.json, config.json,
// special_tokens_map.json, tokenizer_config.json; the first failure ends it.
Result<TokenizerFiles, std::string> read_tokenizer_files(const std::filesystem::path& folder);

// Truncates to `max_tokens` or the bundle's own smaller "model_max_length",
// pads each batch to its longest text. Refused without a numeric
// "model_max_length", a text "pad_token", an integer "pad_token_id", or with
// a special token the tokenizer does not know.
Result<Tokenizer, std::string> build_tokenizer(const TokenizerFiles& files, std::size_t max_tokens);

}  // namespace ombrix::inference
