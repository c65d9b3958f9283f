#pragma once
// The Unigram model: the best-scoring split of a word into vocabulary pieces
// (Viterbi over the pieces that start at each character), with characters no
// piece covers scored as the unknown token and runs of them fused into one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "inference/tokenizer/tokenizer_error.h"

namespace ombrix::inference::detail {

struct VocabEntry {
  std::string piece;
  double score = 0;
};

class UnigramModel {
 public:
  // Malformed for an empty vocabulary or an unknown id outside it.
  static TokenizerResult<UnigramModel> build(std::vector<VocabEntry> vocab, std::optional<std::size_t> unk_id);

  // Appends the ids of `word`; InvalidInput when a character is not covered
  // and the model has no unknown token.
  Status<TokenizerError> encode(std::string_view word, std::vector<std::int64_t>& ids) const;

  std::optional<std::int64_t> piece_id(std::string_view piece) const;
  std::size_t size() const { return vocab_.size(); }

 private:
  struct Node {
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    std::int64_t id = -1;  // the piece that ends here
  };
  struct Edge {
    unsigned char label;
    std::uint32_t child;
  };

  void build_trie();
  std::optional<std::uint32_t> child(std::uint32_t node, unsigned char label) const;

  std::vector<VocabEntry> vocab_;
  std::optional<std::int64_t> unk_id_;
  double unk_score_ = 0;
  // A repeated piece maps to its last id, as in the reference library.
  std::unordered_map<std::string_view, std::int64_t> piece_ids_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

}  // namespace ombrix::inference::detail
