/*
 * Finds the split of a word into vocabulary pieces with the highest total score and appends the
 * ids of its pieces. build() stores the vocabulary, maps the text of each piece to an id and lays
 * the distinct pieces out as a byte trie in two flat arrays. encode() walks that trie forward from
 * each character, filling a table with the best split of each prefix, then goes backward through
 * the table to recover the pieces. It only reads the model; the table is local to the call.
 */
#include "inference/tokenizer/unigram.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>

#include "core/utf8.h"

namespace ombrix::inference::detail {
namespace {

// SentencePiece scores an uncovered character this far below the worst piece.
constexpr double kUnknownPenalty = 10.0;

}  // namespace

TokenizerResult<UnigramModel> UnigramModel::build(std::vector<VocabEntry> vocab, std::optional<std::size_t> unk_id) {
  if (vocab.empty()) return make_err(TokenizerError{TokenizerError::Kind::Malformed, "Unigram vocab is empty"});
  if (unk_id && *unk_id >= vocab.size()) {
    return make_err(TokenizerError{TokenizerError::Kind::Malformed, "Unigram unk_id lies outside the vocab"});
  }
  UnigramModel model;
  model.vocab_ = std::move(vocab);
  if (unk_id) model.unk_id_ = static_cast<std::int64_t>(*unk_id);
  double min_score = std::numeric_limits<double>::infinity();
  for (std::size_t id = 0; id < model.vocab_.size(); ++id) {
    // The keys are views into the strings of `vocab_`, so the vector must be filled before this
    // loop and left unchanged afterwards. Moving the model keeps the vector's buffer, and with it
    // the views.
    model.piece_ids_[model.vocab_[id].piece] = static_cast<std::int64_t>(id);
    min_score = std::min(min_score, model.vocab_[id].score);
  }
  // Taken from the worst score in the file: if that is -12.5, an unknown character scores -22.5.
  model.unk_score_ = min_score - kUnknownPenalty;
  model.build_trie();
  return model;
}

// Built from the sorted distinct pieces, so each node's edges are contiguous
// and ordered by label.
void UnigramModel::build_trie() {
  std::vector<std::string_view> pieces;
  pieces.reserve(piece_ids_.size());
  for (const auto& [piece, id] : piece_ids_) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  std::sort(pieces.begin(), pieces.end());

  // A node still to be filled: pieces [begin, end) all share the first `depth` bytes, which spell
  // the path to `node`.
  struct Pending {
    std::uint32_t node;
    std::size_t begin, end, depth;
  };
  nodes_.assign(1, Node{});
  std::vector<Pending> stack{{0, 0, pieces.size(), 0}};
  while (!stack.empty()) {
    const Pending job = stack.back();
    stack.pop_back();
    std::size_t i = job.begin;
    // A piece equal to the shared prefix sorts before its extensions, so it can only be the first
    // of the range. Once it is passed, the rest are longer than `depth` and can be indexed there.
    if (i < job.end && pieces[i].size() == job.depth) {
      nodes_[job.node].id = piece_ids_.at(pieces[i]);
      ++i;
    }
    nodes_[job.node].first_edge = static_cast<std::uint32_t>(edges_.size());
    std::vector<Pending> children;
    while (i < job.end) {
      const auto label = static_cast<unsigned char>(pieces[i][job.depth]);
      std::size_t j = i + 1;
      while (j < job.end && static_cast<unsigned char>(pieces[j][job.depth]) == label) ++j;
      const auto child_index = static_cast<std::uint32_t>(nodes_.size());
      // Growing `nodes_` may move its elements, which is why nodes are reached by index here and
      // no reference is kept.
      nodes_.push_back(Node{});
      edges_.push_back(Edge{label, child_index});
      children.push_back(Pending{child_index, i, j, job.depth + 1});
      i = j;
    }
    nodes_[job.node].edge_count = static_cast<std::uint32_t>(edges_.size()) - nodes_[job.node].first_edge;
    // Children wait until this node's loop is done; handling one earlier would put its edges in
    // the middle of this node's run.
    stack.insert(stack.end(), children.begin(), children.end());
  }
}

// The binary search relies on edges ordered by unsigned byte, which is how string_view compares
// characters in the sort, so bytes above 127 are found too.
std::optional<std::uint32_t> UnigramModel::child(std::uint32_t node, unsigned char label) const {
  const Node& n = nodes_[node];
  const auto begin = edges_.begin() + n.first_edge;
  const auto end = begin + n.edge_count;
  const auto it = std::lower_bound(begin, end, label, [](const Edge& e, unsigned char l) { return e.label < l; });
  if (it == end || it->label != label) return std::nullopt;
  return it->child;
}

std::optional<std::int64_t> UnigramModel::piece_id(std::string_view piece) const {
  const auto it = piece_ids_.find(piece);
  if (it == piece_ids_.end()) return std::nullopt;
  return it->second;
}

Status<TokenizerError> UnigramModel::encode(std::string_view word, std::vector<std::int64_t>& ids) const {
  // 16 bytes per byte of the word: texts are bounded, so is this table.
  constexpr std::int32_t kUnreached = -2;
  constexpr std::int32_t kNoUnknown = -1;
  struct Best {
    double score = 0;
    std::uint32_t start = 0;
    std::int32_t id = kUnreached;
  };
  const std::size_t size = word.size();
  // Start offsets are stored in 32 bits.
  if (size >= UINT32_MAX) return make_err(TokenizerError{TokenizerError::Kind::TooLarge, "word is too long to tokenize"});
  std::vector<Best> best(size + 1);
  best[0].id = kNoUnknown;
  // Keeps the better of two splits of the first `end` bytes. With a at -1, b at -2 and ab at -2.5,
  // the word "ab" gets -2.5 at position 2 from start 0; the later -1 + -2 = -3 does not replace
  // it. On a tie the earlier offer stays, the one with the longer last piece.
  const auto offer = [&](std::size_t end, std::size_t start, std::int64_t id, double score) {
    Best& target = best[end];
    const double candidate = best[start].score + score;
    if (target.id == kUnreached || candidate > target.score) {
      target = Best{candidate, static_cast<std::uint32_t>(start), static_cast<std::int32_t>(id)};
    }
  };
  for (std::size_t start = 0; start < size;) {
    const std::size_t char_length = std::max<std::size_t>(1, utf8_sequence_length(word, start));
    bool covered = false;
    std::uint32_t node = 0;
    for (std::size_t end = start; end < size;) {
      const auto next = child(node, static_cast<unsigned char>(word[end]));
      if (!next) break;
      node = *next;
      ++end;
      const std::int64_t id = nodes_[node].id;
      if (id < 0) continue;
      offer(end, start, id, vocab_[static_cast<std::size_t>(id)].score);
      if (end - start == char_length) covered = true;
    }
    // Needed even when a longer piece starts here, because the next character must have a reached
    // position to build on. With only "ab" and "b" known, "ab" jumps from 0 to 2 and this offer
    // fills 1. Without an unknown token the stored id is -1, which counts as reached and leads to
    // an error only if the best split passes through it.
    if (!covered) offer(start + char_length, start, unk_id_.value_or(kNoUnknown), unk_score_);
    start += char_length;
  }

  // Walk back, fusing neighbouring unknown characters into one piece.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [start, end) of each piece, last first
  std::vector<bool> unknown;
  for (std::size_t end = size; end > 0;) {
    const Best& node = best[end];
    const bool is_unknown = unk_id_ && node.id == *unk_id_;
    if (is_unknown && !unknown.empty() && unknown.back()) {
      spans.back().first = node.start;
    } else {
      spans.emplace_back(node.start, end);
      unknown.push_back(is_unknown);
    }
    end = node.start;
  }
  // The spans were collected from the end of the word, so they are read in reverse. Ids are looked
  // up by text: a fused run that is not itself a piece yields a single unknown id. On an error,
  // ids of earlier pieces have already been appended.
  for (std::size_t i = spans.size(); i-- > 0;) {
    const std::string_view piece = word.substr(spans[i].first, spans[i].second - spans[i].first);
    if (const auto id = piece_id(piece)) {
      ids.push_back(*id);
    } else if (unk_id_) {
      ids.push_back(*unk_id_);
    } else {
      return make_err(TokenizerError{TokenizerError::Kind::InvalidInput,
                                     "text holds a character the vocabulary cannot encode"});
    }
  }
  return Unit{};
}

}  // namespace ombrix::inference::detail
