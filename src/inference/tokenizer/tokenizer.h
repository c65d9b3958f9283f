#pragma once
// The tokenizer of the local embedding and rerank models, read from the
// model's "tokenizer.json": the Unigram model with its precompiled character
// map, the Replace normalizer, the WhitespaceSplit and Metaspace
// pre-tokenizers, added and special tokens, the single and pair templates,
// longest-first truncation and padding. Its ids are those of the Hugging Face
// tokenizers library for the same file; components the file names but this
// reader does not know are refused when the file is loaded, never skipped.
//
// A loaded Tokenizer is immutable apart from its truncation and padding
// settings; encoding is const and may run on several threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "inference/tokenizer/tokenizer_error.h"

namespace ombrix::inference {

// Bounds on what a file and an input may cost. The defaults fit the largest
// multilingual tokenizers (a 250,000-piece vocabulary in a 17 MB file).
struct TokenizerLimits {
  std::size_t max_file_bytes = 64u << 20;
  std::size_t max_vocab_entries = 1'000'000;
  std::size_t max_added_tokens = 10'000;
  std::size_t max_token_bytes = 1024;  // one vocabulary piece or added token
  std::size_t max_text_bytes = 1u << 20;  // one input text; encoding needs ~16 bytes per byte
};

enum class Direction { Right, Left };

// Longest-first truncation: the sequences are cut, together with the tokens
// the template adds, to at most `max_length` ids.
struct TruncationParams {
  std::size_t max_length = 512;
  Direction direction = Direction::Right;
};

// Padding to the longest encoding of a batch, or to `fixed_length` when set,
// rounded up to a multiple of `pad_to_multiple_of` when that is above zero.
// Padded positions get `pad_id`, `pad_type_id` and attention mask 0.
struct PaddingParams {
  std::optional<std::size_t> fixed_length;
  std::size_t pad_to_multiple_of = 0;
  Direction direction = Direction::Right;
  std::int64_t pad_id = 0;
  std::int64_t pad_type_id = 0;
};

// One encoded input, the three rows a model is fed; all have the same length.
struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::int64_t> attention_mask;
  bool operator==(const Encoding&) const = default;
};

class Tokenizer {
 public:
  // Reads the text of a "tokenizer.json". Its own "truncation" and "padding"
  // sections become the initial settings.
  static TokenizerResult<Tokenizer> from_json(std::string_view json, const TokenizerLimits& limits = {});

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Refused with InvalidSettings when `max_length` cannot hold the tokens the
  // single template adds; a pair is checked when it is encoded.
  Status<TokenizerError> set_truncation(std::optional<TruncationParams> params);
  std::optional<TruncationParams> truncation() const;
  void set_padding(std::optional<PaddingParams> params);
  std::optional<PaddingParams> padding() const;

  // One text, with the single template, truncated and padded by the settings.
  TokenizerResult<Encoding> encode(std::string_view text) const;
  // A pair (a query and a document for a cross-encoder), with the pair template.
  TokenizerResult<Encoding> encode_pair(std::string_view first, std::string_view second) const;
  // Each text as encode() would, then padded together; the first failing
  // text fails the batch.
  TokenizerResult<std::vector<Encoding>> encode_batch(const std::vector<std::string>& texts) const;
  // (`first`, each of `seconds`) as pairs, padded together.
  TokenizerResult<std::vector<Encoding>> encode_pair_batch(std::string_view first,
                                                           const std::vector<std::string>& seconds) const;

  // The id of a vocabulary piece or added token, as the file defines it.
  std::optional<std::int64_t> token_to_id(std::string_view token) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::inference
