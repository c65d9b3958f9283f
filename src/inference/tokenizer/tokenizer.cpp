/*
 * Builds a Tokenizer from the text of a tokenizer.json and encodes UTF-8 texts or pairs into ids,
 * type ids and attention masks. Loading fills one Impl section by section: added tokens need the
 * model and normalizers, and the truncation check needs the template. Encoding cuts out raw added
 * tokens, normalizes the rest, cuts out normalized added tokens, splits the remainder into words
 * and passes them to the Unigram model. The ids are then truncated, put into the template and
 * padded across the batch. Errors are returned as TokenizerError values.
 */
#include "inference/tokenizer/tokenizer.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>

#include "core/base64.h"
#include "core/json_parse.h"
#include "core/utf8.h"
#include "inference/tokenizer/charsmap.h"
#include "inference/tokenizer/pattern.h"
#include "inference/tokenizer/unigram.h"

namespace ombrix::inference {
namespace {

using nlohmann::json;
using detail::PrecompiledCharsMap;
using detail::ReplacePattern;
using detail::UnigramModel;
using detail::VocabEntry;
using Kind = TokenizerError::Kind;

constexpr std::size_t kMaxJsonDepth = 64;
// The same bound serves several lists: each Sequence, the total of normalizers and of
// pre-tokenizers, the pieces of a template and the ids of one special token.
constexpr std::size_t kMaxComponents = 64;  // normalizers, pre-tokenizers, template pieces

TokenizerError error(Kind kind, std::string message) { return TokenizerError{kind, std::move(message)}; }

// ---- JSON field access: absent and null read alike, wrong kinds are Malformed.

const json* field(const json& object, const char* key) {
  // The returned pointer refers into `object`, so it is valid only while the parsed document
  // lives.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

TokenizerResult<std::string> string_field(const json& object, const char* key, const char* where) {
  const json* value = field(object, key);
  if (!value || !value->is_string()) {
    return make_err(error(Kind::Malformed, std::string(where) + "." + key + " must be a string"));
  }
  return value->get<std::string>();
}

// An absent or null key yields the fallback, while a present value of another kind, such as the
// number 1, is an error and is not converted.
TokenizerResult<bool> bool_field(const json& object, const char* key, bool fallback, const char* where) {
  const json* value = field(object, key);
  if (!value) return fallback;
  if (!value->is_boolean()) return make_err(error(Kind::Malformed, std::string(where) + "." + key + " must be a boolean"));
  return value->get<bool>();
}

// Unlike bool_field this has no fallback: an absent key is an error too, so callers with an
// optional number test field() first. Negative numbers and fractions such as 2.0 are refused, as
// the parser does not store them as unsigned.
TokenizerResult<std::uint64_t> uint_field(const json& object, const char* key, const char* where) {
  const json* value = field(object, key);
  if (!value || !value->is_number_unsigned()) {
    return make_err(error(Kind::Malformed, std::string(where) + "." + key + " must be a non-negative integer"));
  }
  return value->get<std::uint64_t>();
}

// Returns a view into the string held by `component`, not a copy, so the JSON node must outlive
// the result. The read functions use it only while their node is alive.
TokenizerResult<std::string_view> type_of(const json& component, const char* where) {
  if (!component.is_object()) return make_err(error(Kind::Malformed, std::string(where) + " must be an object"));
  const json* type = field(component, "type");
  if (!type || !type->is_string()) return make_err(error(Kind::Malformed, std::string(where) + ".type must be a string"));
  return std::string_view(type->get_ref<const std::string&>());
}

// An absent direction means Right. Any value other than the two exact strings is refused,
// including different capitals.
TokenizerResult<Direction> direction_field(const json& object, const char* where) {
  const json* value = field(object, "direction");
  if (!value) return Direction::Right;
  if (*value == "Right") return Direction::Right;
  if (*value == "Left") return Direction::Left;
  return make_err(error(Kind::Malformed, std::string(where) + ".direction must be \"Right\" or \"Left\""));
}

// Standard base64 with padding, as the file stores the character map.
TokenizerResult<std::string> decode_base64(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return make_err(error(Kind::Malformed, "precompiled_charsmap is not base64"));
  return std::move(*bytes);
}

// ---- Unicode classes of the added-token rules (the reference uses \s and \w).

char32_t last_scalar(std::string_view text) {
  // `text` must not be empty, since size() - 1 would wrap. The caller checks start > 0 first. The
  // loop then steps back over continuation bytes (10xxxxxx) to the lead byte: for "aé", bytes 61
  // C3 A9, it goes from index 2 to 1.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
  std::size_t at = start;
  return decode_utf8_at(text, at).value_or(U'\uFFFD');
}

char32_t first_scalar(std::string_view text) {
  std::size_t at = 0;
  return decode_utf8_at(text, at).value_or(U'\uFFFD');
}

// Counts letters, marks, decimal digits, connector punctuation and the join controls as parts of a
// word. So "_" next to a single_word token blocks the match, while "-" or a space does not.
bool is_word_scalar(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  constexpr std::uint32_t kWordCategories = U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK;
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & kWordCategories) != 0 ||
         u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL);
}

// Start of the white space that ends `text`.
std::size_t trailing_space_start(std::string_view text) {
  // Walks backwards one character at a time and moves `at` only after a character has proved to be
  // white space. For "ab  " the result is 2; without trailing white space it is text.size().
  std::size_t at = text.size();
  while (at > 0) {
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) --start;
    std::size_t probe = start;
    const auto c = decode_utf8_at(text, probe);
    if (!c || !is_unicode_white_space(*c)) break;
    at = start;
  }
  return at;
}

// Length of the white space that starts `text`.
std::size_t leading_space_length(std::string_view text) {
  // Returns a byte count, not a character count: an ideographic space (U+3000) adds 3. `next` is a
  // separate cursor because decoding moves it past a character that may turn out not to be white
  // space.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = at;
    const auto c = decode_utf8_at(text, next);
    if (!c || !is_unicode_white_space(*c)) break;
    at = next;
  }
  return at;
}

// ---- Added tokens.

struct AddedToken {
  std::string content;  // as matched: normalized tokens hold their normalized form
  std::int64_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
};

// A piece of an input: text still to tokenize, or an added token's id.
struct Piece {
  // Stays empty when `token` is set; encode_sequence looks at `token` first.
  std::string text;
  std::optional<std::int64_t> token;
};

// Finds added tokens leftmost-longest, without overlap, as the reference's
// Aho-Corasick automaton does, then applies each token's word and strip rules.
class AddedTokenMatcher {
 public:
  // Inserts the content byte by byte into a trie whose nodes refer to each other by index. If two
  // tokens end at the same node, which can happen when two contents normalize to the same text,
  // the first one added stays and the later one is dropped with its rules. Empty content is
  // skipped, because it would mark the root as a token.
  void add(AddedToken token) {
    if (token.content.empty()) return;
    std::size_t node = 0;
    for (const char c : token.content) {
      auto& children = nodes_[node].children;
      const auto it = children.find(static_cast<unsigned char>(c));
      if (it != children.end()) {
        node = it->second;
      } else {
        children.emplace(static_cast<unsigned char>(c), nodes_.size());
        node = nodes_.size();
        // This may reallocate nodes_ and so invalidate the `children` reference, which is
        // therefore fetched again for each byte and not used after this line.
        nodes_.emplace_back();
      }
    }
    if (!nodes_[node].token) {
      nodes_[node].token = tokens_.size();
      tokens_.push_back(std::move(token));
    }
  }

  bool empty() const { return tokens_.empty(); }

  // Splits `text` into pieces; empty text pieces are dropped.
  void split(std::string_view text, std::vector<Piece>& out) const {
    if (tokens_.empty()) {
      if (!text.empty()) out.push_back(Piece{std::string(text), std::nullopt});
      return;
    }
    // Invariant of the loop: the bytes from `emitted` to `at` have been scanned but not yet
    // output. They leave as one text piece when a token is accepted or the input ends.
    std::size_t emitted = 0;  // text before this is in `out`
    for (std::size_t at = 0; at < text.size();) {
      const auto match = longest_at(text, at);
      if (!match) {
        ++at;
        continue;
      }
      const AddedToken& token = tokens_[match->first];
      std::size_t start = at;
      std::size_t stop = at + match->second;
      // The scan goes on behind the token before the word rule is tested. A rejected match is thus
      // skipped as a whole, with no second try for a shorter token at the same place, and its
      // bytes stay in the pending text because `emitted` has not moved.
      at = stop;
      if (token.single_word) {
        const bool word_before = start > 0 && is_word_scalar(last_scalar(text.substr(0, start)));
        const bool word_after = stop < text.size() && is_word_scalar(first_scalar(text.substr(stop)));
        if (word_before || word_after) continue;
      }
      // The maximum with `emitted` keeps white space from being claimed twice. In "A  B", where A
      // strips right and B strips left, A ends the output at 3; B's white space would start at 1,
      // but its start stays at 3 and no text piece arises between them.
      if (token.lstrip) start = std::max(trailing_space_start(text.substr(0, start)), emitted);
      if (token.rstrip) stop += leading_space_length(text.substr(stop));
      if (emitted < start) out.push_back(Piece{std::string(text.substr(emitted, start - emitted)), std::nullopt});
      // The token piece carries only the id; the matched bytes and the stripped white space are
      // not passed on.
      out.push_back(Piece{std::string(), token.id});
      emitted = stop;
    }
    if (emitted < text.size()) out.push_back(Piece{std::string(text.substr(emitted)), std::nullopt});
  }

 private:
  struct Node {
    std::map<unsigned char, std::size_t> children;
    std::optional<std::size_t> token;
  };

  // The longest token starting at `at`: its index and byte length.
  std::optional<std::pair<std::size_t, std::size_t>> longest_at(std::string_view text, std::size_t at) const {
    // The walk continues past the first token end in search of a longer one, and `best` keeps the
    // last end seen. With tokens "ab" and "abcd", the text "abcx" reaches the node for "abc",
    // fails at "x" and returns "ab" with length 2.
    std::optional<std::pair<std::size_t, std::size_t>> best;
    std::size_t node = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const auto& children = nodes_[node].children;
      const auto it = children.find(static_cast<unsigned char>(text[i]));
      if (it == children.end()) break;
      node = it->second;
      if (nodes_[node].token) best = std::make_pair(*nodes_[node].token, i + 1 - at);
    }
    return best;
  }

  // Node 0 is the root and exists from the start, so add and longest_at can index it even when no
  // token was added.
  std::vector<Node> nodes_{1};
  std::vector<AddedToken> tokens_;
};

// ---- Normalizer and pre-tokenizer steps.

using NormalizerStep = std::variant<PrecompiledCharsMap, ReplacePattern>;

struct WhitespaceSplit {};
struct Metaspace {
  // One UTF-8 character, possibly of several bytes; read_pre_tokenizer enforces this.
  std::string replacement;
  bool prepend = true;
  bool split = true;
};
using PreTokenizerStep = std::variant<WhitespaceSplit, Metaspace>;

// ---- Post-processing template.

struct TemplatePiece {
  std::optional<std::size_t> sequence;  // 0 for A, 1 for B; nothing for a special token
  std::vector<std::int64_t> ids;        // a special token's ids
  std::int64_t type_id = 0;
};

// read_post_processor makes sure that `single` uses A and not B, and that `pair` uses both.
// apply_template relies on this when it dereferences the second sequence.
struct Template {
  std::vector<TemplatePiece> single;
  std::vector<TemplatePiece> pair;
};

// Counts the ids that a template adds by itself; sequence pieces have empty `ids` and add nothing.
// For a special token, A and another special token of one id each, the result is 2.
std::size_t added_count(const std::vector<TemplatePiece>& pieces) {
  std::size_t count = 0;
  for (const auto& piece : pieces) count += piece.ids.size();
  return count;
}

// Direction names the side that is cut. For the ids 1 2 3 4 5 and length 3, Right keeps 1 2 3 and
// Left keeps 3 4 5.
void truncate_to(std::vector<std::int64_t>& ids, std::size_t length, Direction direction) {
  if (ids.size() <= length) return;
  if (direction == Direction::Right) {
    ids.resize(length);
  } else {
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(length));
  }
}

// Longest-first: both sequences keep as much as they can of `max_length`,
// the shorter one whole when it fits in its half.
void truncate_longest_first(std::vector<std::int64_t>& first, std::vector<std::int64_t>* second,
                            std::size_t max_length, Direction direction) {
  if (!second) {
    truncate_to(first, max_length, direction);
    return;
  }
  if (first.size() + second->size() <= max_length) return;
  std::size_t shorter = std::min(first.size(), second->size());
  // The first branch avoids an unsigned wrap of max_length - shorter. With lengths 10 and 3 and a
  // maximum of 8, the shorter keeps 3 and the longer gets max(3, 5) = 5, which fits exactly.
  std::size_t longer = shorter > max_length ? shorter : std::max(shorter, max_length - shorter);
  if (shorter + longer > max_length) {
    // Reached when the shorter sequence does not fit in its half either. With lengths 10 and 6 and
    // a maximum of 9, 6 + 6 exceeds 9, so the shorter gets 4 and the longer 5.
    shorter = max_length / 2;
    longer = shorter + max_length % 2;
  }
  // On equal lengths the first sequence counts as the shorter one, so an odd maximum gives its
  // extra id to the second: 10 and 10 with a maximum of 9 become 4 and 5.
  const bool first_is_shorter = first.size() <= second->size();
  truncate_to(first, first_is_shorter ? shorter : longer, direction);
  truncate_to(*second, first_is_shorter ? longer : shorter, direction);
}

// Fills the three rows by the same amount on the same side, so that position i keeps describing
// the same token in each. The mask gets 0 for padding, where apply_template wrote 1 for real ids.
// An encoding that already has the length or more is left as it is; padding does not cut.
void pad_to(Encoding& encoding, std::size_t length, const PaddingParams& params) {
  if (encoding.ids.size() >= length) return;
  const std::size_t missing = length - encoding.ids.size();
  const auto pad = [&](std::vector<std::int64_t>& row, std::int64_t value) {
    if (params.direction == Direction::Right) {
      row.insert(row.end(), missing, value);
    } else {
      row.insert(row.begin(), missing, value);
    }
  };
  pad(encoding.ids, params.pad_id);
  pad(encoding.type_ids, params.pad_type_id);
  pad(encoding.attention_mask, 0);
}

// Finds one target length for the whole batch and pads each encoding to it. A fixed length takes
// the place of the longest encoding, and either one is rounded up to the multiple: 13 with a
// multiple of 8 has remainder 5, so 3 are added to reach 16. A multiple of 0 means no rounding and
// also avoids a division by zero.
void pad_batch(std::vector<Encoding>& batch, const PaddingParams& params) {
  std::size_t target = 0;
  if (params.fixed_length) {
    target = *params.fixed_length;
  } else {
    for (const auto& encoding : batch) target = std::max(target, encoding.ids.size());
  }
  if (params.pad_to_multiple_of > 0 && target % params.pad_to_multiple_of != 0) {
    target += params.pad_to_multiple_of - target % params.pad_to_multiple_of;
  }
  for (auto& encoding : batch) pad_to(encoding, target, params);
}

}  // namespace

// Holds the loaded tokenizer and its current settings. After loading, only `truncation` and
// `padding` change, through the setters. They have no lock, so a setter must not run while another
// thread encodes.
struct Tokenizer::Impl {
  TokenizerLimits limits;
  // Optional only because Impl is created before the model is read. read_added_tokens,
  // encode_sequence and token_to_id dereference it without a test, which holds because from_json
  // fails when there is no model.
  std::optional<UnigramModel> model;
  std::vector<NormalizerStep> normalizers;
  std::vector<PreTokenizerStep> pre_tokenizers;
  std::optional<Template> post_template;
  AddedTokenMatcher raw_tokens;         // matched in the text as given
  AddedTokenMatcher normalized_tokens;  // matched in the normalized text
  // Keyed by the content as written in the file, before normalization, so token_to_id finds a
  // token by its original spelling.
  std::unordered_map<std::string, std::int64_t> added_ids;
  std::unique_ptr<icu::BreakIterator> graphemes;  // prototype, cloned per call
  mutable std::mutex graphemes_mutex;             // ICU does not promise concurrent clones
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;

  TokenizerResult<std::string> normalize(std::string_view text, icu::BreakIterator* breaker) const;
  void pre_tokenize(std::string text, std::vector<std::string>& words) const;
  TokenizerResult<std::vector<std::int64_t>> encode_sequence(std::string_view text) const;
  TokenizerResult<Encoding> encode(std::string_view first, std::optional<std::string_view> second) const;
  Encoding apply_template(const std::vector<std::int64_t>& first, const std::vector<std::int64_t>* second) const;
  std::size_t template_added(bool pair) const;

  Status<TokenizerError> read_model(const json& model);
  Status<TokenizerError> read_normalizer(const json& normalizer, std::size_t depth);
  Status<TokenizerError> read_pre_tokenizer(const json& pre_tokenizer, std::size_t depth);
  Status<TokenizerError> read_post_processor(const json& post_processor);
  Status<TokenizerError> read_added_tokens(const json& added_tokens);
  Status<TokenizerError> read_truncation(const json& truncation);
  Status<TokenizerError> read_padding(const json& padding);
};

// ---- Loading.

Status<TokenizerError> Tokenizer::Impl::read_model(const json& node) {
  auto type = type_of(node, "model");
  if (!type) return make_err(type.error());
  if (*type != "Unigram") return make_err(error(Kind::Unsupported, "model type " + std::string(*type) + " is not supported"));
  auto byte_fallback = bool_field(node, "byte_fallback", false, "model");
  if (!byte_fallback) return make_err(byte_fallback.error());
  if (*byte_fallback) return make_err(error(Kind::Unsupported, "Unigram byte_fallback is not supported"));
  const json* vocab = field(node, "vocab");
  if (!vocab || !vocab->is_array()) return make_err(error(Kind::Malformed, "model.vocab must be an array"));
  // The second bound keeps the number of entries within a signed 32-bit integer, whatever limit
  // the caller passes.
  if (vocab->size() > limits.max_vocab_entries || vocab->size() > INT32_MAX) return make_err(error(Kind::TooLarge, "model.vocab has too many entries"));
  std::vector<VocabEntry> entries;
  entries.reserve(vocab->size());
  for (const auto& entry : *vocab) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      return make_err(error(Kind::Malformed, "model.vocab entries must be [piece, score]"));
    }
    std::string piece = entry[0].get<std::string>();
    if (piece.size() > limits.max_token_bytes) return make_err(error(Kind::TooLarge, "a vocabulary piece is too long"));
    entries.push_back(VocabEntry{std::move(piece), entry[1].get<double>()});
  }
  std::optional<std::size_t> unk_id;
  if (field(node, "unk_id")) {
    auto id = uint_field(node, "unk_id", "model");
    if (!id) return make_err(id.error());
    // An id beyond the vocabulary is clamped to entries.size(), one past the last index, so the
    // narrowing cast cannot turn a huge number into a valid index. The size has to be read here,
    // before `entries` is moved into build.
    unk_id = static_cast<std::size_t>(std::min<std::uint64_t>(*id, entries.size()));
  }
  auto built = UnigramModel::build(std::move(entries), unk_id);
  if (!built) return make_err(built.error());
  model.emplace(std::move(*built));
  return Unit{};
}

// Flattens nested Sequences into `normalizers` by recursion, in file order, which is the order in
// which normalize applies them. from_json starts at depth 0, so a Sequence is accepted at depths 0
// to 4 and refused at 5.
Status<TokenizerError> Tokenizer::Impl::read_normalizer(const json& node, std::size_t depth) {
  auto type = type_of(node, "normalizer");
  if (!type) return make_err(type.error());
  if (*type == "Sequence") {
    const json* steps = field(node, "normalizers");
    if (!steps || !steps->is_array()) return make_err(error(Kind::Malformed, "normalizer.normalizers must be an array"));
    if (depth > 4 || steps->size() > kMaxComponents) return make_err(error(Kind::TooLarge, "normalizer sequence is too large"));
    for (const auto& step : *steps) {
      if (auto read = read_normalizer(step, depth + 1); !read) return read;
    }
    return Unit{};
  }
  // The check on each Sequence bounds only one list; this one bounds the total over nested lists.
  if (normalizers.size() >= kMaxComponents) return make_err(error(Kind::TooLarge, "too many normalizers"));
  if (*type == "Precompiled") {
    auto encoded = string_field(node, "precompiled_charsmap", "normalizer");
    if (!encoded) return make_err(encoded.error());
    auto blob = decode_base64(*encoded);
    if (!blob) return make_err(blob.error());
    auto map = PrecompiledCharsMap::parse(*blob);
    if (!map) return make_err(map.error());
    normalizers.emplace_back(std::move(*map));
    return Unit{};
  }
  if (*type == "Replace") {
    const json* pattern = field(node, "pattern");
    // Requiring exactly one key rules out a pattern that holds both String and Regex, so the
    // choice below is unambiguous.
    if (!pattern || !pattern->is_object() || pattern->size() != 1) {
      return make_err(error(Kind::Malformed, "Replace.pattern must hold String or Regex"));
    }
    const bool regex = pattern->contains("Regex");
    if (!regex && !pattern->contains("String")) return make_err(error(Kind::Malformed, "Replace.pattern must hold String or Regex"));
    auto text = string_field(*pattern, regex ? "Regex" : "String", "Replace.pattern");
    if (!text) return make_err(text.error());
    auto content = string_field(node, "content", "Replace");
    if (!content) return make_err(content.error());
    auto compiled = ReplacePattern::compile(regex ? ReplacePattern::Kind::Regex : ReplacePattern::Kind::Literal,
                                            *text, std::move(*content));
    if (!compiled) return make_err(compiled.error());
    normalizers.emplace_back(std::move(*compiled));
    return Unit{};
  }
  return make_err(error(Kind::Unsupported, "normalizer type " + std::string(*type) + " is not supported"));
}

// Works like read_normalizer: nested Sequences are flattened into `pre_tokenizers` under the same
// depth and count bounds. Unknown types are refused at load time instead of being skipped, since
// skipping one would change the ids without notice.
Status<TokenizerError> Tokenizer::Impl::read_pre_tokenizer(const json& node, std::size_t depth) {
  auto type = type_of(node, "pre_tokenizer");
  if (!type) return make_err(type.error());
  if (*type == "Sequence") {
    const json* steps = field(node, "pretokenizers");
    if (!steps || !steps->is_array()) return make_err(error(Kind::Malformed, "pre_tokenizer.pretokenizers must be an array"));
    if (depth > 4 || steps->size() > kMaxComponents) return make_err(error(Kind::TooLarge, "pre_tokenizer sequence is too large"));
    for (const auto& step : *steps) {
      if (auto read = read_pre_tokenizer(step, depth + 1); !read) return read;
    }
    return Unit{};
  }
  if (pre_tokenizers.size() >= kMaxComponents) return make_err(error(Kind::TooLarge, "too many pre-tokenizers"));
  if (*type == "WhitespaceSplit") {
    pre_tokenizers.emplace_back(WhitespaceSplit{});
    return Unit{};
  }
  if (*type != "Metaspace") {
    return make_err(error(Kind::Unsupported, "pre_tokenizer type " + std::string(*type) + " is not supported"));
  }
  Metaspace metaspace;
  auto replacement = string_field(node, "replacement", "Metaspace");
  if (!replacement) return make_err(replacement.error());
  if (auto count = utf8_code_points(*replacement); !count || *count != 1) {
    return make_err(error(Kind::Malformed, "Metaspace.replacement must be one character"));
  }
  metaspace.replacement = std::move(*replacement);
  auto split = bool_field(node, "split", true, "Metaspace");
  if (!split) return make_err(split.error());
  metaspace.split = *split;
  // prepend_scheme takes precedence, and add_prefix_space is consulted only when it is absent or
  // null. With neither key the marker is prepended.
  if (const json* scheme = field(node, "prepend_scheme")) {
    if (*scheme == "always") {
      metaspace.prepend = true;
    } else if (*scheme == "never") {
      metaspace.prepend = false;
    } else if (*scheme == "first") {
      return make_err(error(Kind::Unsupported, "Metaspace prepend_scheme \"first\" is not supported"));
    } else {
      return make_err(error(Kind::Malformed, "Metaspace.prepend_scheme must be always, never or first"));
    }
  } else {
    auto legacy = bool_field(node, "add_prefix_space", true, "Metaspace");
    if (!legacy) return make_err(legacy.error());
    metaspace.prepend = *legacy;
  }
  pre_tokenizers.emplace_back(std::move(metaspace));
  return Unit{};
}

Status<TokenizerError> Tokenizer::Impl::read_post_processor(const json& node) {
  auto type = type_of(node, "post_processor");
  if (!type) return make_err(type.error());
  if (*type != "TemplateProcessing") {
    return make_err(error(Kind::Unsupported, "post_processor type " + std::string(*type) + " is not supported"));
  }
  const json* specials = field(node, "special_tokens");
  if (specials && !specials->is_object()) return make_err(error(Kind::Malformed, "special_tokens must be an object"));
  // Reads one of the two templates; `pair` says whether sequence B must occur. Special tokens are
  // resolved to their ids here through special_tokens, so encoding needs no lookup by name.
  const auto read_template = [&](const char* key, bool pair) -> TokenizerResult<std::vector<TemplatePiece>> {
    const json* pieces = field(node, key);
    if (!pieces || !pieces->is_array()) return make_err(error(Kind::Malformed, std::string("template ") + key + " must be an array"));
    if (pieces->size() > kMaxComponents) return make_err(error(Kind::TooLarge, std::string("template ") + key + " is too long"));
    std::vector<TemplatePiece> out;
    bool uses[2] = {false, false};
    for (const auto& piece : *pieces) {
      const bool is_sequence = piece.is_object() && piece.size() == 1 && piece.contains("Sequence");
      const bool is_special = piece.is_object() && piece.size() == 1 && piece.contains("SpecialToken");
      if (!is_sequence && !is_special) return make_err(error(Kind::Malformed, "template pieces must be Sequence or SpecialToken"));
      // The piece has exactly one key at this point, so begin() is its body whichever of the two
      // kinds it is.
      const json& body = piece.begin().value();
      if (!body.is_object()) return make_err(error(Kind::Malformed, "template piece must be an object"));
      auto id = string_field(body, "id", "template piece");
      if (!id) return make_err(id.error());
      auto type_id = uint_field(body, "type_id", "template piece");
      if (!type_id) return make_err(type_id.error());
      TemplatePiece out_piece;
      // Clamped before the cast, so a huge value cannot become negative as a signed integer.
      out_piece.type_id = static_cast<std::int64_t>(std::min<std::uint64_t>(*type_id, INT32_MAX));
      if (is_sequence) {
        if (*id != "A" && *id != "B") return make_err(error(Kind::Malformed, "template sequences are A or B"));
        out_piece.sequence = *id == "A" ? 0 : 1;
        uses[*out_piece.sequence] = true;
      } else {
        const json* entry = specials ? field(*specials, id->c_str()) : nullptr;
        const json* ids = entry && entry->is_object() ? field(*entry, "ids") : nullptr;
        if (!ids || !ids->is_array()) return make_err(error(Kind::Malformed, "template special token " + *id + " is not defined"));
        if (ids->size() > kMaxComponents) return make_err(error(Kind::TooLarge, "template special token has too many ids"));
        for (const auto& value : *ids) {
          if (!value.is_number_unsigned() || value.get<std::uint64_t>() > INT32_MAX) {
            return make_err(error(Kind::Malformed, "template special token ids must be non-negative integers"));
          }
          out_piece.ids.push_back(value.get<std::int64_t>());
        }
      }
      out.push_back(std::move(out_piece));
    }
    // Both templates need A; B must be present in the pair template and absent from the single
    // one. If B were let into the single template, apply_template would dereference a null second
    // sequence.
    if (!uses[0] || uses[1] != pair) {
      return make_err(error(Kind::Malformed, pair ? "pair template must use A and B" : "single template must use only A"));
    }
    return out;
  };
  auto single = read_template("single", false);
  if (!single) return make_err(single.error());
  auto pair = read_template("pair", true);
  if (!pair) return make_err(pair.error());
  post_template = Template{std::move(*single), std::move(*pair)};
  return Unit{};
}

// Gives ids to the added tokens and sorts them into two matchers: tokens marked normalized are
// searched in normalized text, the others in the raw input. It calls normalize and
// model->piece_id, so the model and the normalizers have to be read before it.
Status<TokenizerError> Tokenizer::Impl::read_added_tokens(const json& node) {
  if (!node.is_array()) return make_err(error(Kind::Malformed, "added_tokens must be an array"));
  if (node.size() > limits.max_added_tokens) return make_err(error(Kind::TooLarge, "too many added tokens"));
  // Ids follow the reference: a token that is a vocabulary piece takes the
  // piece's id; any other takes the next id after the vocabulary and the
  // tokens already added, whatever the file says.
  std::int64_t next_id = static_cast<std::int64_t>(model->size());
  for (const auto& entry : node) {
    if (!entry.is_object()) return make_err(error(Kind::Malformed, "added_tokens entries must be objects"));
    auto content = string_field(entry, "content", "added token");
    if (!content) return make_err(content.error());
    if (content->size() > limits.max_token_bytes) return make_err(error(Kind::TooLarge, "an added token is too long"));
    AddedToken token;
    token.content = *content;
    // A token that does not carry the key counts as normalized.
    bool normalized = true;
    // Each target's initial value doubles as the fallback, so an absent key leaves the default in
    // place.
    for (auto [key, target] : {std::pair{"single_word", &token.single_word}, std::pair{"lstrip", &token.lstrip},
                               std::pair{"rstrip", &token.rstrip}, std::pair{"normalized", &normalized}}) {
      auto value = bool_field(entry, key, *target, "added token");
      if (!value) return make_err(value.error());
      *target = *value;
    }
    // Empty and repeated contents are skipped before an id is assigned, so they use up no number
    // and the first entry of a repeated content decides its rules.
    if (token.content.empty() || added_ids.count(token.content) != 0) continue;
    // Example with a vocabulary of 1000 pieces: a token that is piece 0 gets 0, and the next two
    // that are not pieces get 1000 and 1001.
    if (const auto piece = model->piece_id(token.content)) {
      token.id = *piece;
    } else {
      token.id = next_id++;
    }
    next_id = std::max(next_id, token.id + 1);
    added_ids.emplace(token.content, token.id);
    if (normalized) {
      // The prototype iterator is used directly, without clone or lock, because no other thread
      // can reach this Impl during loading.
      auto normal = normalize(token.content, graphemes.get());
      if (!normal) return make_err(normal.error());
      // The content is replaced only after added_ids has stored the original spelling. The matcher
      // needs the normalized form, because it searches text that has passed through the same
      // steps.
      token.content = std::move(*normal);
      normalized_tokens.add(std::move(token));
    } else {
      raw_tokens.add(std::move(token));
    }
  }
  return Unit{};
}

Status<TokenizerError> Tokenizer::Impl::read_truncation(const json& node) {
  if (!node.is_object()) return make_err(error(Kind::Malformed, "truncation must be an object"));
  auto max_length = uint_field(node, "max_length", "truncation");
  if (!max_length) return make_err(max_length.error());
  // Other strategies and a nonzero stride are refused because encoding implements only the
  // longest-first cut without overlap; accepting them would give results that differ from the
  // file's settings.
  if (const json* strategy = field(node, "strategy"); strategy && *strategy != "LongestFirst") {
    return make_err(error(Kind::Unsupported, "only LongestFirst truncation is supported"));
  }
  if (const json* stride = field(node, "stride"); stride && *stride != 0) {
    return make_err(error(Kind::Unsupported, "truncation with a stride is not supported"));
  }
  auto direction = direction_field(node, "truncation");
  if (!direction) return make_err(direction.error());
  truncation = TruncationParams{static_cast<std::size_t>(*max_length), *direction};
  return Unit{};
}

Status<TokenizerError> Tokenizer::Impl::read_padding(const json& node) {
  if (!node.is_object()) return make_err(error(Kind::Malformed, "padding must be an object"));
  PaddingParams params;
  const json* strategy = field(node, "strategy");
  // An object with the key Fixed sets the length; an absent strategy or "BatchLongest" leaves it
  // unset, which pad_batch reads as "pad to the longest".
  if (strategy && strategy->is_object() && strategy->contains("Fixed")) {
    auto fixed = uint_field(*strategy, "Fixed", "padding.strategy");
    if (!fixed) return make_err(fixed.error());
    params.fixed_length = static_cast<std::size_t>(*fixed);
  } else if (strategy && *strategy != "BatchLongest") {
    return make_err(error(Kind::Malformed, "padding.strategy must be BatchLongest or Fixed"));
  }
  if (field(node, "pad_to_multiple_of")) {
    auto multiple = uint_field(node, "pad_to_multiple_of", "padding");
    if (!multiple) return make_err(multiple.error());
    params.pad_to_multiple_of = static_cast<std::size_t>(*multiple);
  }
  auto direction = direction_field(node, "padding");
  if (!direction) return make_err(direction.error());
  params.direction = *direction;
  for (auto [key, target] : {std::pair{"pad_id", &params.pad_id}, std::pair{"pad_type_id", &params.pad_type_id}}) {
    // An absent key keeps the default of PaddingParams; the test is needed because uint_field
    // treats absence as an error.
    if (!field(node, key)) continue;
    auto value = uint_field(node, key, "padding");
    if (!value) return make_err(value.error());
    *target = static_cast<std::int64_t>(std::min<std::uint64_t>(*value, INT32_MAX));
  }
  padding = params;
  return Unit{};
}

// Checks the size before parsing, then reads the sections in an order that matters: the model
// first, the normalizer before the added tokens. The first error ends loading, and no half-built
// Tokenizer gets out. Apart from the model each section may be absent or null, and the step it
// describes is then left out.
TokenizerResult<Tokenizer> Tokenizer::from_json(std::string_view text, const TokenizerLimits& limits) {
  if (text.size() > limits.max_file_bytes) return make_err(error(Kind::TooLarge, "tokenizer.json is too large"));
  auto parsed = parse_json(text, kMaxJsonDepth);
  if (!parsed) return make_err(error(Kind::Malformed, "tokenizer.json is not JSON: " + parsed.error().message));
  const json& root = *parsed;
  if (!root.is_object()) return make_err(error(Kind::Malformed, "tokenizer.json must hold an object"));

  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  UErrorCode status = U_ZERO_ERROR;
  // ICU returns an owned raw pointer, which `graphemes` takes over. The root locale keeps
  // segmentation independent of the machine's language settings.
  impl->graphemes.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !impl->graphemes) return make_err(error(Kind::Unsupported, "no grapheme segmentation"));

  const json* model = field(root, "model");
  if (!model) return make_err(error(Kind::Malformed, "tokenizer.json has no model"));
  if (auto read = impl->read_model(*model); !read) return make_err(read.error());
  if (const json* node = field(root, "normalizer")) {
    if (auto read = impl->read_normalizer(*node, 0); !read) return make_err(read.error());
  }
  if (const json* node = field(root, "pre_tokenizer")) {
    if (auto read = impl->read_pre_tokenizer(*node, 0); !read) return make_err(read.error());
  }
  if (const json* node = field(root, "post_processor")) {
    if (auto read = impl->read_post_processor(*node); !read) return make_err(read.error());
  }
  if (const json* node = field(root, "added_tokens")) {
    if (auto read = impl->read_added_tokens(*node); !read) return make_err(read.error());
  }
  if (const json* node = field(root, "truncation")) {
    if (auto read = impl->read_truncation(*node); !read) return make_err(read.error());
  }
  if (const json* node = field(root, "padding")) {
    if (auto read = impl->read_padding(*node); !read) return make_err(read.error());
  }
  Tokenizer tokenizer(std::move(impl));
  // read_truncation stores the value unchecked. Passing it through the setter applies the same
  // test against the template as a later call by a user would.
  if (auto fits = tokenizer.set_truncation(tokenizer.impl_->truncation); !fits) return make_err(fits.error());
  return tokenizer;
}

// ---- Encoding.

TokenizerResult<std::string> Tokenizer::Impl::normalize(std::string_view text, icu::BreakIterator* breaker) const {
  // Each step reads the output of the one before, so `current` is replaced after every step. With
  // no normalizers the text is returned unchanged.
  std::string current(text);
  for (const auto& step : normalizers) {
    TokenizerResult<std::string> next = std::visit(
        [&](const auto& normalizer) -> TokenizerResult<std::string> {
          if constexpr (std::is_same_v<std::decay_t<decltype(normalizer)>, PrecompiledCharsMap>) {
            // Only the character map needs grapheme boundaries, so `breaker` is dereferenced only
            // here. Callers pass an iterator that no other thread is using.
            return normalizer.normalize(current, *breaker);
          } else {
            return normalizer.replace_all(current);
          }
        },
        step);
    if (!next) return make_err(next.error());
    current = std::move(*next);
  }
  return current;
}

// Runs the text through the steps, where each step splits every piece left by the one before, and
// appends the final words to `words` without clearing it. With no steps the whole text is one
// word.
void Tokenizer::Impl::pre_tokenize(std::string text, std::vector<std::string>& words) const {
  std::vector<std::string> current;
  current.push_back(std::move(text));
  for (const auto& step : pre_tokenizers) {
    std::vector<std::string> next;
    for (auto& piece : current) {
      if (piece.empty()) continue;
      if (std::holds_alternative<WhitespaceSplit>(step)) {
        std::size_t start = 0;
        for (std::size_t at = 0; at < piece.size();) {
          std::size_t after = at;
          const auto c = decode_utf8_at(piece, after);
          if (!c) { ++at; continue; }
          if (is_unicode_white_space(*c)) {
            // The test drops empty words between adjacent white space: "a  b" gives "a" and "b",
            // as `start` has already moved to 2 when the second space is reached.
            if (start < at) next.push_back(piece.substr(start, at - start));
            start = after;
          }
          at = after;
        }
        if (start < piece.size()) next.push_back(piece.substr(start));
        continue;
      }
      const auto& meta = std::get<Metaspace>(step);
      std::string replaced;
      replaced.reserve(piece.size() + meta.replacement.size());
      // No marker is prepended when the piece already starts with one, or with a space, which the
      // loop below turns into one. Both " hi" and "hi" thus begin with a single marker. This
      // applies to each piece, so after a WhitespaceSplit every word gets its own.
      if (meta.prepend && piece.rfind(meta.replacement, 0) != 0 && piece.front() != ' ') {
        replaced += meta.replacement;
      }
      for (const char c : piece) {
        if (c == ' ') {
          replaced += meta.replacement;
        } else {
          replaced.push_back(c);
        }
      }
      if (!meta.split) {
        next.push_back(std::move(replaced));
        continue;
      }
      // Each replacement character starts a new word.
      std::size_t start = 0;
      // The search starts at byte 1 so that a marker at the start does not produce an empty first
      // word. With "_" as the marker, "a  b" becomes "_a__b" and is split into "_a", "_" and "_b".
      for (std::size_t at = replaced.find(meta.replacement, 1); at != std::string::npos;
           at = replaced.find(meta.replacement, at + meta.replacement.size())) {
        next.push_back(replaced.substr(start, at - start));
        start = at;
      }
      next.push_back(replaced.substr(start));
    }
    current = std::move(next);
  }
  for (auto& word : current) {
    if (!word.empty()) words.push_back(std::move(word));
  }
}

// Checks length and UTF-8 once for the whole text and then collects ids in text order. Empty text
// gives an empty list, not an error.
TokenizerResult<std::vector<std::int64_t>> Tokenizer::Impl::encode_sequence(std::string_view text) const {
  if (text.size() > limits.max_text_bytes) return make_err(error(Kind::TooLarge, "text is too long to tokenize"));
  if (!is_valid_utf8(text)) return make_err(error(Kind::InvalidInput, "text is not UTF-8"));
  std::unique_ptr<icu::BreakIterator> breaker;
  {
    // A break iterator keeps a current text and position, so each call works on its own clone. The
    // lock covers only the cloning; the rest of the encoding runs in parallel.
    std::lock_guard lock(graphemes_mutex);
    breaker.reset(graphemes->clone());
  }
  if (!breaker) return make_err(error(Kind::WorkLimit, "out of memory"));

  std::vector<Piece> raw;
  // Raw tokens are cut out first, since normalization could change their spelling and hide them.
  // Their text reaches neither the normalizers nor the model.
  raw_tokens.split(text, raw);
  std::vector<std::int64_t> ids;
  std::vector<Piece> pieces;
  std::vector<std::string> words;
  for (auto& piece : raw) {
    if (piece.token) {
      ids.push_back(*piece.token);
      continue;
    }
    auto normal = normalize(piece.text, breaker.get());
    if (!normal) return make_err(normal.error());
    // `pieces` and `words` are declared outside the loops and cleared here to reuse their storage;
    // without the clear, earlier words would be encoded again.
    pieces.clear();
    normalized_tokens.split(*normal, pieces);
    for (auto& inner : pieces) {
      if (inner.token) {
        ids.push_back(*inner.token);
        continue;
      }
      words.clear();
      pre_tokenize(std::move(inner.text), words);
      for (const auto& word : words) {
        if (auto encoded = model->encode(word, ids); !encoded) return make_err(encoded.error());
      }
    }
  }
  return ids;
}

std::size_t Tokenizer::Impl::template_added(bool pair) const {
  if (!post_template) return 0;
  return added_count(pair ? post_template->pair : post_template->single);
}

// Lays out the final sequence and gives each position a type id and a mask of 1. Without a
// template the first sequence gets type 0 and the second type 1. `second` is null for a single
// text, and that also selects the single template.
Encoding Tokenizer::Impl::apply_template(const std::vector<std::int64_t>& first,
                                         const std::vector<std::int64_t>* second) const {
  Encoding out;
  const auto append = [&](const std::vector<std::int64_t>& ids, std::int64_t type_id) {
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    out.type_ids.insert(out.type_ids.end(), ids.size(), type_id);
    out.attention_mask.insert(out.attention_mask.end(), ids.size(), 1);
  };
  if (!post_template) {
    append(first, 0);
    if (second) append(*second, 1);
    return out;
  }
  for (const auto& piece : second ? post_template->pair : post_template->single) {
    if (!piece.sequence) {
      append(piece.ids, piece.type_id);
    } else {
      append(*piece.sequence == 0 ? first : *second, piece.type_id);
    }
  }
  return out;
}

// Truncates the ids before the template is applied, so the special tokens are not cut and their
// number is taken off max_length first. For a maximum of 10 and a template that adds 2, the
// sequences share 8.
TokenizerResult<Encoding> Tokenizer::Impl::encode(std::string_view first, std::optional<std::string_view> second) const {
  auto a = encode_sequence(first);
  if (!a) return make_err(a.error());
  std::optional<std::vector<std::int64_t>> b;
  if (second) {
    auto encoded = encode_sequence(*second);
    if (!encoded) return make_err(encoded.error());
    b = std::move(*encoded);
  }
  if (truncation) {
    const std::size_t added = template_added(second.has_value());
    // The setter checks only the single template. If that adds 2 ids and the pair template 4, a
    // maximum of 3 is accepted there and works for single texts, but pairs end here; without this
    // test the subtraction below would wrap.
    if (truncation->max_length < added) {
      return make_err(error(Kind::InvalidSettings, "truncation max_length cannot hold the template's special tokens"));
    }
    truncate_longest_first(*a, b ? &*b : nullptr, truncation->max_length - added, truncation->direction);
  }
  return apply_template(*a, b ? &*b : nullptr);
}

// ---- Public surface.

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defaulted here because Impl is a complete type only
// in this file, and deleting it needs the full definition. A moved-from Tokenizer has no Impl and
// may only be assigned to or destroyed.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Status<TokenizerError> Tokenizer::set_truncation(std::optional<TruncationParams> params) {
  // Tests the single template only. On failure the previous setting stays in force; nullopt passes
  // and turns truncation off.
  if (params && params->max_length < impl_->template_added(false)) {
    return make_err(error(Kind::InvalidSettings, "truncation max_length cannot hold the template's special tokens"));
  }
  impl_->truncation = params;
  return Unit{};
}

std::optional<TruncationParams> Tokenizer::truncation() const { return impl_->truncation; }
void Tokenizer::set_padding(std::optional<PaddingParams> params) { impl_->padding = params; }
std::optional<PaddingParams> Tokenizer::padding() const { return impl_->padding; }

TokenizerResult<Encoding> Tokenizer::encode(std::string_view text) const {
  // Goes through the batch path, so padding applies to one text as well: with a fixed length it is
  // filled up, otherwise it is its own longest. One input gives one encoding, so front() exists on
  // success.
  auto batch = encode_batch({std::string(text)});
  if (!batch) return make_err(batch.error());
  return std::move(batch->front());
}

TokenizerResult<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second) const {
  auto batch = encode_pair_batch(first, {std::string(second)});
  if (!batch) return make_err(batch.error());
  return std::move(batch->front());
}

// Returns the encodings in input order. The first text that fails ends the call with its error,
// and the encodings already made are dropped.
TokenizerResult<std::vector<Encoding>> Tokenizer::encode_batch(const std::vector<std::string>& texts) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto encoded = impl_->encode(text, std::nullopt);
    if (!encoded) return make_err(encoded.error());
    out.push_back(std::move(*encoded));
  }
  // Padding has to wait until all texts are encoded, since the target length may depend on the
  // longest of them.
  if (impl_->padding) pad_batch(out, *impl_->padding);
  return out;
}

// Pairs `first` with each entry of `seconds`, and tokenizes `first` anew each time. Truncation is
// decided pair by pair, so `first` may keep more ids next to a short second text than next to a
// long one.
TokenizerResult<std::vector<Encoding>> Tokenizer::encode_pair_batch(std::string_view first,
                                                                    const std::vector<std::string>& seconds) const {
  std::vector<Encoding> out;
  out.reserve(seconds.size());
  for (const auto& second : seconds) {
    auto encoded = impl_->encode(first, std::string_view(second));
    if (!encoded) return make_err(encoded.error());
    out.push_back(std::move(*encoded));
  }
  if (impl_->padding) pad_batch(out, *impl_->padding);
  return out;
}

// Added tokens are looked up before the vocabulary, by their spelling in the file. A token that is
// also a piece has the piece's id in both places, so the order does not change its result.
std::optional<std::int64_t> Tokenizer::token_to_id(std::string_view token) const {
  if (const auto it = impl_->added_ids.find(std::string(token)); it != impl_->added_ids.end()) return it->second;
  return impl_->model->piece_id(token);
}

}  // namespace ombrix::inference
