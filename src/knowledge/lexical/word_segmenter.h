#pragma once
// Chinese word segmentation for the knowledge engine's lexical paths: the
// full-text index tokenizer, query-term extraction and the sparse index all
// cut Chinese text with one process-wide segmenter over jieba's dictionary.
// The segmenter is built on first use (concurrent first users wait) and is
// then shared read-only; it only ever sees runs of CJK ideographs or whole
// texts, never partial characters.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ombrix::knowledge {

// Bumped whenever the words the search cut gives for a text may change
// (segmenter rules or dictionary), so that indexes built with the old cut
// are rebuilt.
inline constexpr std::string_view kWordSegmenterVersion = "jieba-search-3.5.8-1";

// The CJK ideograph ranges: U+3400–U+4DBF, U+4E00–U+9FFF, U+F900–U+FAFF and
// U+20000–U+2A6DF.
bool is_cjk_ideograph(char32_t c);

struct SegmentedWord {
  std::string text;
  std::size_t start = 0;  // byte offsets in the text that was cut
  std::size_t end = 0;
  // For the search cut: the dictionary words of 2 and 3 characters inside
  // this word, in text order.
  std::vector<SegmentedWord> parts;
};

class WordSegmenter {
 public:
  // Loads the dictionary ("jieba.dict.utf8") and the character model
  // ("hmm_model.utf8") from `folder`; fails, naming the file, when either is
  // missing or unreadable.
  static Result<std::unique_ptr<WordSegmenter>, std::string> load(const std::filesystem::path& folder);
  ~WordSegmenter();
  WordSegmenter(const WordSegmenter&) = delete;
  WordSegmenter& operator=(const WordSegmenter&) = delete;

  // The dictionary words of `text` in order, without guessing words missing
  // from the dictionary: such characters come back one by one. Runs of ASCII
  // letters and digits come back whole. Invalid UTF-8 comes back as it is,
  // one byte per word.
  std::vector<std::string> cut(std::string_view text) const;

  // The search cut of a run of CJK ideographs: the dictionary words of the
  // run in order (as `cut` gives them), each long word (3 or more
  // characters) with the dictionary words of 2 and 3 characters inside it as
  // its parts, all with their byte offsets in `run`.
  std::vector<SegmentedWord> cut_for_search(std::string_view run) const;

  struct Impl;

 private:
  explicit WordSegmenter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where the dictionary files are: the "jieba" folder beside the running
// executable (where the build and an installation put them), else the
// folder of the npm package the build was made from.
std::filesystem::path word_segmenter_dictionary_dir();

// The process-wide segmenter over word_segmenter_dictionary_dir(), loaded on
// the first call. A failed load is reported to every caller.
Result<const WordSegmenter*, std::string> shared_word_segmenter();

}  // namespace ombrix::knowledge
